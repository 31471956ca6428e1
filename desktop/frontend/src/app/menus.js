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

// Up and Down move through a menu's items, round from the last to the first; Home and End go to
// either end. Answers whether the key was one of these.
function moveInMenu(menu, event) {
  const step = { ArrowDown: 1, ArrowUp: -1 }[event.key];
  if (!step && event.key !== 'Home' && event.key !== 'End') return false;
  const items = $$('[role="menuitem"]', menu).filter((item) => !item.hidden && !item.disabled && item.getClientRects().length);
  if (!items.length) return false;
  event.preventDefault();
  const at = items.indexOf(document.activeElement);
  let next;
  if (event.key === 'Home') next = 0;
  else if (event.key === 'End') next = items.length - 1;
  else if (at < 0) next = step > 0 ? 0 : items.length - 1;
  else next = (at + step + items.length) % items.length;
  items[next].focus({ focusVisible: true });
  return true;
}

// A menu that drops from its trigger: opening it puts the focus on its first item; Up, Down, Home
// and End move through it; Escape closes it and gives the focus back to the trigger; a click
// outside `wrap` closes it. Returns close(focusBack), for an item that acts.
function wirePopupMenu(wrap, trigger, list) {
  const outside = (event) => {
    if (!wrap.contains(event.target)) close(false);
  };
  const close = (focusBack) => {
    list.hidden = true;
    trigger.setAttribute('aria-expanded', 'false');
    document.removeEventListener('click', outside, true);
    if (focusBack) trigger.focus();
  };
  trigger.setAttribute('aria-expanded', 'false');
  trigger.addEventListener('click', () => {
    if (!list.hidden) {
      close(false);
      return;
    }
    list.hidden = false;
    trigger.setAttribute('aria-expanded', 'true');
    const first = $('[role="menuitem"]:not([disabled])', list);
    if (first) first.focus();
    document.addEventListener('click', outside, true);
  });
  list.addEventListener('keydown', (event) => {
    if (event.key === 'Escape') {
      event.stopPropagation();
      close(true);
    } else moveInMenu(list, event);
  });
  return close;
}

// ---- Tab at the ends of the page ----------------------------------------------------------------

// The controls Tab stops at, in document order, that the member can see.
function tabStops(root) {
  return $$('a[href], button, input, select, textarea, summary, [contenteditable], [tabindex]', root).filter((node) => {
    const editable = node.isContentEditable && !node.hasAttribute('tabindex') && !(node.parentElement && node.parentElement.isContentEditable);
    if (!(node.tabIndex >= 0 || editable) || node.disabled) return false;
    if (node instanceof HTMLInputElement && node.type === 'hidden') return false;
    return node.getClientRects().length > 0 && !node.closest('[inert], [hidden]') && getComputedStyle(node).visibility !== 'hidden';
  });
}

// The page is the whole window: Tab from its last control goes round to the first (and Shift+Tab
// from the first to the last) instead of leaving the page, where the focus would show nowhere. A
// dialog or a gate keeps Tab among its own controls itself.
function wirePageTabWrap() {
  document.addEventListener('keydown', (event) => {
    if (event.key !== 'Tab' || event.defaultPrevented || event.altKey || event.ctrlKey || event.metaKey) return;
    if ($('.modal-layer') || $$('.gate').some((gate) => !gate.hidden)) return;
    const stops = tabStops(document);
    if (!stops.length) return;
    const at = document.activeElement;
    const first = stops[0];
    const last = stops[stops.length - 1];
    const wrapTo = event.shiftKey ? (at === first || at === document.body ? last : null) : at === last ? first : null;
    if (!wrapTo) return;
    event.preventDefault();
    wrapTo.focus({ focusVisible: true });
  });
}
