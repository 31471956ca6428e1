// Every pop-up menu of the page stays inside the column it opens in: a menu that would run past an
// edge (behind the sidebar, past the window's foot) is moved back inside, or opens upwards when
// there is more room above its control. Menus are placed by their own styles first; this only
// corrects what falls outside, each time a menu shows or its contents change.

const MENU_MARGIN = 8;

function menuBounds(menu) {
  const view = { left: 0, top: 0, right: window.innerWidth, bottom: window.innerHeight };
  const column = menu.closest('#content, .ask-panel, .rail, .modal-layer');
  if (!column) return view;
  const box = column.getBoundingClientRect();
  return {
    left: Math.max(view.left, box.left),
    top: Math.max(view.top, box.top),
    right: Math.min(view.right, box.right),
    bottom: Math.min(view.bottom, box.bottom),
  };
}

function keepMenuInside(menu) {
  if (menu.hidden || !menu.isConnected) return;
  menu.style.removeProperty('translate');
  menu.style.removeProperty('top');
  menu.style.removeProperty('bottom');
  menu.style.removeProperty('max-height');
  const bounds = menuBounds(menu);
  let rect = menu.getBoundingClientRect();
  if (!rect.width && !rect.height) return;

  // Below its control but past the column's foot: upwards when there is more room above.
  const anchor = menu.parentElement ? menu.parentElement.getBoundingClientRect() : rect;
  const below = rect.top >= anchor.top + anchor.height / 2;
  if (below && rect.bottom > bounds.bottom - MENU_MARGIN) {
    const roomAbove = anchor.top - bounds.top;
    const roomBelow = bounds.bottom - anchor.bottom;
    if (roomAbove > roomBelow) {
      menu.style.top = 'auto';
      menu.style.bottom = '100%';
    }
    rect = menu.getBoundingClientRect();
    const room = (roomAbove > roomBelow ? roomAbove : roomBelow) - MENU_MARGIN;
    if (rect.height > room && room > 0) menu.style.maxHeight = room + 'px';
    rect = menu.getBoundingClientRect();
  }

  // Above its control but past the column's top: downwards when there is more room below.
  if (!below && rect.top < bounds.top + MENU_MARGIN) {
    const roomAbove = anchor.top - bounds.top;
    const roomBelow = bounds.bottom - anchor.bottom;
    if (roomBelow > roomAbove) {
      menu.style.top = '100%';
      menu.style.bottom = 'auto';
    }
    rect = menu.getBoundingClientRect();
  }

  let dx = 0;
  if (rect.left < bounds.left + MENU_MARGIN) dx = bounds.left + MENU_MARGIN - rect.left;
  else if (rect.right > bounds.right - MENU_MARGIN) dx = Math.max(bounds.left + MENU_MARGIN - rect.left, bounds.right - MENU_MARGIN - rect.right);
  let dy = 0;
  if (rect.top < bounds.top) dy = bounds.top - rect.top;
  if (dx || dy) menu.style.translate = Math.round(dx) + 'px ' + Math.round(dy) + 'px';
}

function wireMenus() {
  const pending = new Set();
  let queued = false;
  const fitLater = (menu) => {
    pending.add(menu);
    if (queued) return;
    queued = true;
    queueMicrotask(() => {
      queued = false;
      for (const each of pending) keepMenuInside(each);
      pending.clear();
    });
  };
  new MutationObserver((records) => {
    for (const record of records) {
      const target = record.target instanceof Element ? record.target : record.target.parentElement;
      if (!target) continue;
      const menu = target.closest('.menu');
      if (menu) fitLater(menu);
      if (record.type === 'childList') {
        for (const added of record.addedNodes) {
          if (!(added instanceof Element)) continue;
          if (added.matches('.menu')) fitLater(added);
          for (const inner of added.querySelectorAll('.menu')) fitLater(inner);
        }
      }
    }
  }).observe(document.body, { subtree: true, childList: true, attributes: true, attributeFilter: ['hidden'] });
  window.addEventListener('resize', () => $$('.menu:not([hidden])').forEach(keepMenuInside));
}
