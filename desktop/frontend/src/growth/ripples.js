// Year in review: the member's year told in slides the service draws as PNG images. Slides are
// fetched with the bearer and shown as data: URLs; anything that is not a PNG is never shown.
'use strict';

const RIPPLES_RECHECK_MS = 600000;

function ripplesEmpty() {
  return { data: null, checkedAt: 0, slides: new Map(), slidesKey: null, index: 0, open: false };
}

let ripples = ripplesEmpty();

function ripplesReset() {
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
  }
  ripples.data = data;
  const count = data && data.deck && Array.isArray(data.deck.slides) ? data.deck.slides.length : 0;
  if (ripples.index >= count) ripples.index = 0;
}

async function refreshRipples(force) {
  if (!force && Date.now() - ripples.checkedAt < RIPPLES_RECHECK_MS) return;
  const bearer = getToken();
  const answer = await apiJson('ripples', 'GET');
  if (getToken() !== bearer || !answer.ok) return;
  ripplesAdopt(answer.data);
  ripples.checkedAt = Date.now();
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

async function ripplesShowSlide(index) {
  const viewer = $('#ripples-viewer');
  if (!viewer) return;
  ripples.index = index;
  const count = ripples.data.deck.slides.length;
  $('#ripples-count', viewer).textContent = index + 1 + ' of ' + count;
  const url = await ripplesSlideUrl(index);
  if (!$('#ripples-viewer') || ripples.index !== index) return;
  const frame = $('#ripples-slide', viewer);
  frame.replaceChildren(url
    ? el('img', { src: url, alt: (ripples.data.deck.slides[index] || {}).label || '' })
    : el('div', {}, el('p', { text: 'Couldn’t put your story together.' }), el('p', { text: 'Try again in a moment.' })));
}

function openRipples() {
  if ($('#ripples-viewer') || !ripples.data) return;
  const data = ripples.data;
  const viewer = el('div', { id: 'ripples-viewer', class: 'gate', role: 'dialog', 'aria-modal': 'true', 'aria-label': data.title || 'Your Ripples' },
    el('div', { class: 'gate-card' },
      el('h2', { text: data.title || 'Your Ripples' }), el('p', { id: 'ripples-count', class: 'hint' }),
      el('div', { id: 'ripples-slide', class: 'ripples-slide' }),
      el('div', { class: 'stories-form-foot' },
        el('button', { type: 'button', class: 'button', text: 'Back', onclick: () => ripplesShowSlide(Math.max(0, ripples.index - 1)) }),
        el('button', { type: 'button', class: 'button', text: 'Next', onclick: () => ripplesShowSlide(Math.min(data.deck.slides.length - 1, ripples.index + 1)) }),
        el('button', { type: 'button', class: 'button', text: 'Close', onclick: () => viewer.remove() }))));
  document.body.append(viewer);
  if (data.deck && data.deck.status === 'ready' && data.deck.slides.length) ripplesShowSlide(ripples.index);
}

onMemberReset(() => ripplesReset());
