// Year in review: the member's year told in slides the service draws as PNG images. Slides are
// fetched with the bearer and shown as data: URLs; anything that is not a PNG is never shown.
'use strict';

const RIPPLES_RECHECK_MS = 600000;

function ripplesEmpty() {
  return { data: null, checkedAt: 0, slides: new Map(), slidesKey: null, index: 0, open: false, polls: 0, pollTimer: null, returnFocus: null, handingOff: false };
}

let ripples = ripplesEmpty();

function ripplesReset() {
  if (ripples.pollTimer) clearTimeout(ripples.pollTimer);
  document.removeEventListener('keydown', ripplesViewerKey, true);
  const viewer = $('#ripples-viewer');
  if (viewer) viewer.remove();
  ripples = ripplesEmpty();
}

function ripplesIsPng(bytes) {
  return bytes.length >= 8 && bytes[0] === 0x89 && bytes[1] === 0x50 && bytes[2] === 0x4e && bytes[3] === 0x47;
}

function ripplesAdopt(data) {
  const key = data && data.deck ? data.deck.key : null;
  if (key !== ripples.slidesKey) {
    ripples.slides = new Map();
    ripples.slidesKey = key;
    ripples.cover = null;
    ripples.coverKey = null;
  }
  ripples.data = data;
  const count = data && data.deck && Array.isArray(data.deck.slides) ? data.deck.slides.length : 0;
  if (ripples.index >= count) ripples.index = 0;
}

// Part of the Home refresh: asks at most every 10 minutes unless forced, else only repaints. A
// refusal, or a service without the route, gives no card and no error.
async function refreshRipples(force) {
  if (!force && Date.now() - ripples.checkedAt < RIPPLES_RECHECK_MS) {
    ripplesPaintCard();
    return;
  }
  const bearer = getToken();
  const answer = await apiJson('ripples', 'GET');
  if (getToken() !== bearer || !answer.ok) return;
  ripplesAdopt(answer.data);
  ripples.checkedAt = Date.now();
  ripplesPaintCard();
}

// Where the member's "hide this year" choice is kept: per member, so next year's card shows again.
function ripplesHiddenKey(data) {
  const who = (data && data.member) || meMemberId || 'me';
  return 'kivo.ripples.hidden.' + who;
}

// The Home card: the cover slide once drawn (else a rings mark), the title, the subtitle, View and
// a button that hides this year's card.
function ripplesPaintCard() {
  const host = $('#home-ripples');
  if (!host) return;
  const data = ripples.data;
  const show = !!data && data.available === true && store.get(ripplesHiddenKey(data)) !== String(data.year);
  host.hidden = !show;
  if (!show) {
    host.replaceChildren();
    return;
  }
  const hide = 'Hide your Ripples from Home';
  host.replaceChildren(el('div', { class: 'home-card ripples-card' },
    el('div', { class: 'ripples-tile', 'aria-hidden': 'true' }, ripples.cover ? el('img', { src: ripples.cover, alt: '' }) : el('span', { class: 'ripples-rings' })),
    el('div', { class: 'ripples-card-text' },
      el('h3', { text: (data.title || 'Your Ripples') + (data.opened ? '' : ' is ready') }),
      data.subtitle ? el('p', { class: 'hint', text: data.subtitle }) : null),
    el('button', { type: 'button', class: 'button primary', 'data-ripples-view': '1', text: data.opened ? 'Open' : 'View', onclick: () => openRipples() }),
    el('button', {
      type: 'button', class: 'icon-button', 'aria-label': hide, title: hide, text: '×',
      onclick: () => {
        store.set(ripplesHiddenKey(data), String(data.year));
        ripplesPaintCard();
      },
    })));
  const key = ripples.slidesKey;
  if (!ripples.cover && ripplesStatus(data) === 'ready' && ripplesSlideCount() && ripples.coverKey !== key) {
    ripples.coverKey = key;
    ripplesSlideUrl(0).then((url) => {
      if (url && ripples.slidesKey === key) {
        ripples.cover = url;
        ripplesPaintCard();
      }
    });
  }
}

// A slide as a data: URL, or null when it could not be had or was not a PNG.
async function ripplesSlideUrl(index) {
  if (ripples.slides.has(index)) return ripples.slides.get(index);
  const deck = ripples.data && ripples.data.deck;
  if (!deck || !deck.key) return null;
  const bearer = getToken();
  const key = deck.key;
  let response;
  try {
    response = await api('/api/desktop/v1/ripples/slides/' + index + '?key=' + encodeURIComponent(key), { headers: { Accept: 'image/png' } });
  } catch {
    return null;
  }
  if (getToken() !== bearer || !ripples.data || !ripples.data.deck || ripples.data.deck.key !== key) return null;
  if (response.status === 409) {
    refreshRipples(true);
    return null;
  }
  if (!response.ok) return null;
  const bytes = new Uint8Array(await response.arrayBuffer());
  if (!ripplesIsPng(bytes)) return null;
  let binary = '';
  for (let i = 0; i < bytes.length; i += 0x8000) binary += String.fromCharCode(...bytes.subarray(i, i + 0x8000));
  const url = 'data:image/png;base64,' + btoa(binary);
  ripples.slides.set(index, url);
  return url;
}

const RIPPLES_POLL_MS = 3000;
const RIPPLES_POLL_MAX = 60;

function ripplesStatus(data) {
  const deck = data && data.deck;
  return (deck && deck.status) || (data && data.status) || 'none';
}

function ripplesSlideCount() {
  const deck = ripples.data && ripples.data.deck;
  return deck && Array.isArray(deck.slides) ? deck.slides.length : 0;
}

// Back and Next stop at the ends, and are off while no slide shows.
function ripplesPaintMoves(index, count) {
  const back = $('#ripples-back');
  const next = $('#ripples-next');
  if (back) back.disabled = !(count > 0 && index > 0);
  if (next) next.disabled = !(count > 0 && index < count - 1);
  ripplesHoldFocus();
}

// A control of the viewer that went off or was redrawn under the focus hands it to the viewer,
// so the keys and Tab stay in the viewer rather than on the page behind it.
function ripplesHoldFocus() {
  const viewer = $('#ripples-viewer');
  const at = document.activeElement;
  if (viewer && (!viewer.contains(at) || at.disabled)) viewer.focus();
}

// The viewer's waiting, failed or slow state in place of the slide.
function ripplesPaintState(state) {
  const frame = $('#ripples-slide');
  if (!frame) return;
  // A slide that failed keeps the moves around it; a deck still drawing has none.
  if (state !== 'failed') ripplesPaintMoves(0, 0);
  const data = ripples.data || {};
  const texts = {
    drawing: ['kivo is putting your story together…', data.writing ? 'It’s writing a few cards about your year too. This takes a minute or two.' : 'This takes about a minute.'],
    failed: ['Couldn’t put your story together.', 'Try again in a moment.'],
    slow: ['Your story is taking a while.', 'Close this and open it again in a minute.'],
  }[state];
  frame.replaceChildren(el('div', { class: 'ripples-state', 'data-ripples-state': state, role: 'status' },
    el('p', { text: texts[0] }), el('p', { class: 'hint', text: texts[1] }),
    state === 'failed' ? el('button', { type: 'button', class: 'button', 'data-ripples-retry': '1', text: 'Try again' }) : null));
  ripplesHoldFocus();
}

async function ripplesShowSlide(index) {
  const viewer = $('#ripples-viewer');
  const count = ripplesSlideCount();
  if (!viewer || !count) return;
  index = Math.max(0, Math.min(count - 1, index));
  ripples.index = index;
  ripplesPaintMoves(index, count);
  $('#ripples-count', viewer).textContent = index + 1 + ' of ' + count;
  const strip = $('#ripples-progress', viewer);
  if (strip) strip.style.width = Math.round(((index + 1) / count) * 100) + '%';
  const url = await ripplesSlideUrl(index);
  if (!$('#ripples-viewer') || ripples.index !== index) return;
  if (!url) {
    ripplesPaintState('failed');
    return;
  }
  $('#ripples-slide', viewer).replaceChildren(el('img', { src: url, alt: (ripples.data.deck.slides[index] || {}).label || '' }));
  if (index + 1 < count) ripplesSlideUrl(index + 1);
}

// Paints what the viewer holds for the payload it has: the slide, or the wait while the deck draws.
function ripplesViewerAdopt(data) {
  ripplesAdopt(data);
  ripplesPaintCard();
  if (!$('#ripples-viewer')) return;
  ripplesPaintHandOff();
  const status = ripplesStatus(data);
  if (status === 'none' && data && data.available) {
    ripplesOpenOnService();
  } else if (status === 'making' || (status === 'ready' && data.writing)) {
    ripplesPaintState('drawing');
    ripplesPoll();
  } else if (status === 'ready' && ripplesSlideCount()) {
    ripplesShowSlide(ripples.index);
  } else {
    ripplesPaintState('failed');
  }
}

function ripplesStopPoll() {
  if (ripples.pollTimer) clearTimeout(ripples.pollTimer);
  ripples.pollTimer = null;
}

function ripplesPoll() {
  ripplesStopPoll();
  if (ripples.polls >= RIPPLES_POLL_MAX) {
    ripplesPaintState('slow');
    return;
  }
  const bearer = getToken();
  ripples.pollTimer = setTimeout(async () => {
    ripples.pollTimer = null;
    if (!$('#ripples-viewer') || getToken() !== bearer) return;
    ripples.polls++;
    const answer = await apiJson('ripples', 'GET');
    if (!$('#ripples-viewer') || getToken() !== bearer) return;
    if (!answer.ok || !answer.data) ripplesPoll();
    else if (ripplesStatus(answer.data) === 'none') ripplesOpenOnService();
    else ripplesViewerAdopt(answer.data);
  }, RIPPLES_POLL_MS);
}

async function ripplesOpenOnService() {
  const bearer = getToken();
  const answer = await apiJson('ripples/open', 'POST', {});
  if (!$('#ripples-viewer') || getToken() !== bearer) return;
  if (!answer.ok || !answer.data) ripplesPaintState('failed');
  else if (ripplesStatus(answer.data) === 'none') ripplesPaintState('failed');
  else ripplesViewerAdopt(answer.data);
}

// The viewer's hand-offs to the web: the story (to share it or thank someone) always, the PDF only
// when the service offers one and the deck is ready.
function ripplesPaintHandOff() {
  const host = $('#ripples-handoff');
  if (!host) return;
  const data = ripples.data || {};
  fill(host,
    el('button', { type: 'button', class: 'button', 'data-ripples-link': 'story', disabled: ripples.handingOff, text: 'Share or thank someone' }),
    data.download && ripplesStatus(data) === 'ready'
      ? el('button', { type: 'button', class: 'button', 'data-ripples-link': 'download', disabled: ripples.handingOff, text: 'Download PDF' })
      : null);
  ripplesHoldFocus();
}

// Asks the service for a signed-in link to the web story or the PDF and opens it in the browser.
// Only a web address is opened; an answer for a member who signed out meanwhile is dropped.
async function ripplesHandOff(to) {
  if (ripples.handingOff) return;
  const bearer = getToken();
  ripples.handingOff = true;
  ripplesPaintHandOff();
  const answer = await apiJson('ripples/link?to=' + encodeURIComponent(to), 'GET');
  if (getToken() !== bearer) return;
  ripples.handingOff = false;
  ripplesPaintHandOff();
  const url = answer.ok && typeof answer.data.url === 'string' ? answer.data.url.trim() : '';
  if (!isWebLink(url)) {
    notifyError('Couldn’t open that — check your connection.');
    return;
  }
  openExternal(url);
  notify(to === 'download' ? 'Downloading your story in your browser…' : 'Opening your story in your browser…', 'info');
}

function ripplesCloseViewer() {
  ripplesStopPoll();
  document.removeEventListener('keydown', ripplesViewerKey, true);
  const viewer = $('#ripples-viewer');
  if (viewer) viewer.remove();
  const back = ripples.returnFocus && document.contains(ripples.returnFocus) ? ripples.returnFocus : $('[data-ripples-view]');
  if (back) back.focus();
}

// The viewer's keys, heard on the whole page while it is open: the focus may have left it. Space
// on one of its buttons presses that button.
function ripplesViewerKey(event) {
  if (!$('#ripples-viewer') || event.ctrlKey || event.metaKey || event.altKey) return;
  if (event.key === 'Escape') ripplesCloseViewer();
  else if (event.key === 'ArrowRight' || (event.key === ' ' && !event.target.closest('button'))) ripplesShowSlide(ripples.index + 1);
  else if (event.key === 'ArrowLeft') ripplesShowSlide(ripples.index - 1);
  else return;
  event.preventDefault();
  event.stopPropagation();
}

function openRipples() {
  if ($('#ripples-viewer') || !ripples.data) return;
  const data = ripples.data;
  ripples.polls = 0;
  ripples.returnFocus = document.activeElement;
  const slide = el('div', { id: 'ripples-slide', class: 'ripples-slide' });
  // A click in the left third goes back, elsewhere forward.
  slide.addEventListener('click', (event) => {
    if (!ripplesSlideCount() || !slide.querySelector('img')) return;
    const box = slide.getBoundingClientRect();
    ripplesShowSlide(ripples.index + (event.clientX - box.left < box.width / 3 ? -1 : 1));
  });
  const viewer = el('div', { id: 'ripples-viewer', class: 'gate', role: 'dialog', 'aria-modal': 'true', 'aria-label': data.title || 'Your Ripples', tabindex: '-1' },
    el('div', { class: 'gate-card' },
      el('h2', { text: data.title || 'Your Ripples' }), el('p', { id: 'ripples-count', class: 'hint' }),
      el('div', { class: 'ripples-strip' }, el('div', { id: 'ripples-progress', class: 'ripples-progress' })),
      slide,
      el('div', { class: 'stories-form-foot' },
        el('button', { type: 'button', class: 'button', id: 'ripples-back', disabled: true, text: 'Back', onclick: () => ripplesShowSlide(ripples.index - 1) }),
        el('button', { type: 'button', class: 'button', id: 'ripples-next', disabled: true, text: 'Next', onclick: () => ripplesShowSlide(ripples.index + 1) }),
        el('button', { type: 'button', class: 'button', text: 'Close', onclick: () => ripplesCloseViewer() })),
      el('div', { id: 'ripples-handoff', class: 'stories-row-actions' })));
  document.addEventListener('keydown', ripplesViewerKey, true);
  viewer.addEventListener('click', (event) => {
    const link = event.target.closest('[data-ripples-link]');
    if (link) ripplesHandOff(link.dataset.ripplesLink);
    else if (event.target.closest('[data-ripples-retry]')) {
      ripples.polls = 0;
      ripplesPaintState('drawing');
      ripplesOpenOnService();
    }
  });
  document.body.append(viewer);
  ripplesPaintHandOff();
  viewer.focus();
  if (ripplesStatus(data) === 'ready' && !data.writing && ripplesSlideCount()) ripplesShowSlide(ripples.index);
  else ripplesPaintState('drawing');
  ripplesOpenOnService();
}

onMemberReset(() => ripplesReset());
