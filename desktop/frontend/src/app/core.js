// Main page: shared helpers every later script relies on ($, invoke, storage, text escaping).
// All scripts of the page are classic scripts sharing one global scope, loaded in a fixed order.
'use strict';

const $ = (selector, root) => (root || document).querySelector(selector);
const $$ = (selector, root) => Array.from((root || document).querySelectorAll(selector));

// Every date and time the page shows goes through `formatDate`. A style without a `locale` is
// written in the member's own, so one screen never mixes two styles ("Sep" beside "Sept", "13:57"
// beside "9:30 AM"); a style with one reads the same whatever the member's locale, where the words
// are fixed: days of due dates in British English, the weekday of a series and the due dates of a
// copied recap in US English. The styles:
const DATE_STYLES = {
  day: { day: 'numeric', month: 'short' }, // 20 Oct
  dayYear: { day: 'numeric', month: 'short', year: 'numeric' }, // 20 Oct 2026
  weekdayDay: { weekday: 'short', day: 'numeric', month: 'short' }, // Tue 20 Oct
  longDay: { weekday: 'long', day: 'numeric', month: 'long' }, // Tuesday 20 October
  month: { month: 'short' }, // Oct
  clock: { hour: 'numeric', minute: '2-digit' }, // 13:57, or 1:57 PM
  dayTime: { day: 'numeric', month: 'short', hour: 'numeric', minute: '2-digit' }, // 20 Oct, 13:57
  weekdayDayTime: { weekday: 'short', day: 'numeric', month: 'short', hour: 'numeric', minute: '2-digit' },
  dayYearTime: { day: 'numeric', month: 'short', year: 'numeric', hour: 'numeric', minute: '2-digit' },
  britishDay: { locale: 'en-GB', day: 'numeric', month: 'short' }, // 20 Oct
  britishDayYear: { locale: 'en-GB', day: 'numeric', month: 'short', year: 'numeric' }, // 20 Oct 2026
  englishWeekday: { locale: 'en-US', weekday: 'long' }, // Tuesday
  americanDayYear: { locale: 'en-US', month: 'short', day: 'numeric', year: 'numeric' }, // Oct 20, 2026
};

// The formatters are built on first use: building the first one loads the locale data, which costs
// more than running the rest of the page's scripts, and the first paint shows no date.
const dateFormats = new Map();

function dateFormat(style) {
  let format = dateFormats.get(style);
  if (!format) {
    const { locale, ...options } = DATE_STYLES[style];
    format = new Intl.DateTimeFormat(locale, options);
    dateFormats.set(style, format);
  }
  return format;
}

// A date, a timestamp or milliseconds as a Date; null when it does not parse.
function dateOf(value) {
  const date = value instanceof Date ? value : new Date(value);
  return value == null || value === '' || Number.isNaN(date.getTime()) ? null : date;
}

// A date, a timestamp or milliseconds in one of the styles above; empty when it does not parse.
// British English writes September's short form with four letters ("Sept"); the page's short months
// all have three, so "25 Sep" stands beside "16 Oct" and "Sep 16" alike.
function formatDate(value, style) {
  const date = dateOf(value);
  if (!date) return '';
  const text = dateFormat(style).format(date);
  return DATE_STYLES[style].month === 'short' ? text.replace(/\bSept\b/, 'Sep') : text;
}

// The desktop bridge the shell injects before the page's scripts; absent in a plain browser.
function bridge() {
  return window.kivo && typeof window.kivo.invoke === 'function' ? window.kivo : null;
}

// Calls a backend command; rejects at once when there is no bridge.
function invoke(command, args) {
  const b = bridge();
  if (!b) return Promise.reject(new Error('The desktop bridge is not available.'));
  return b.invoke(command, args || {});
}

// Whether a backend command answered exactly true; a failure or any other answer reads as false.
function invokeIsTrue(command, args) {
  return invoke(command, args).then((answer) => answer === true, () => false);
}

// Listens for a backend event; resolves to the unlisten function (or a no-op without the bridge).
function listen(name, handler) {
  const b = bridge();
  if (!b || !b.event) return Promise.resolve(() => {});
  return b.event.listen(name, (message) => handler(message ? message.payload : undefined));
}

// Local storage that never throws: a read failure reads as absent, a write failure answers false.
const store = {
  get(key) {
    try {
      return window.localStorage.getItem(key);
    } catch {
      return null;
    }
  },
  set(key, value) {
    try {
      window.localStorage.setItem(key, value);
      return true;
    } catch {
      return false;
    }
  },
  remove(key) {
    try {
      window.localStorage.removeItem(key);
      return true;
    } catch {
      return false;
    }
  },
  json(key, fallback) {
    const raw = store.get(key);
    if (raw === null) return fallback;
    try {
      return JSON.parse(raw);
    } catch {
      return fallback;
    }
  },
};

function escapeHtml(text) {
  return String(text == null ? '' : text)
    .replace(/&/g, '&amp;')
    .replace(/</g, '&lt;')
    .replace(/>/g, '&gt;')
    .replace(/"/g, '&quot;')
    .replace(/'/g, '&#39;');
}

// Appends the children that are there (not null, undefined or false): the DOM's own append writes
// a null or undefined child as the text "null" or "undefined".
function appendPresent(node, ...children) {
  node.append(...children.flat().filter((child) => child !== null && child !== undefined && child !== false));
  return node;
}

// Builds an element. Text (including anything the service sent) is always set as text, never
// parsed as markup: `text` becomes a text node and children may be strings or nodes.
function el(tag, attributes, ...children) {
  const node = document.createElement(tag);
  for (const [name, value] of Object.entries(attributes || {})) {
    if (value === undefined || value === null || value === false) continue;
    if (name === 'class') node.className = value;
    else if (name === 'text') node.textContent = value;
    else if (name === 'dataset') Object.assign(node.dataset, value);
    else if (name.startsWith('on') && typeof value === 'function') node.addEventListener(name.slice(2), value);
    else node.setAttribute(name, value === true ? '' : String(value));
  }
  return appendPresent(node, ...children);
}

// Sets a node's text only when it changes. Writing the same text again still replaces the text
// node, and a press on a button whose text node was replaced before the release is no click.
function setText(node, text) {
  if (node && node.textContent !== text) node.textContent = text;
}

function randomHex(bytes) {
  const c = window.crypto;
  if (!c || typeof c.getRandomValues !== 'function') return null;
  const buffer = new Uint8Array(bytes);
  c.getRandomValues(buffer);
  return Array.from(buffer, (b) => b.toString(16).padStart(2, '0')).join('');
}

function uuid() {
  if (window.crypto && typeof window.crypto.randomUUID === 'function') return window.crypto.randomUUID();
  return 'cap-' + Date.now() + '-' + Math.random().toString(16).slice(2, 10);
}

async function sha256Hex(text) {
  const digest = await window.crypto.subtle.digest('SHA-256', new TextEncoder().encode(text));
  return Array.from(new Uint8Array(digest), (b) => b.toString(16).padStart(2, '0')).join('');
}

// What to do with a link the page cannot open. An email link is no web page: its address goes to
// the member's email program, not the browser.
function linkRefusal(url) {
  const mail = /^\s*mailto:([^?#]*)/i.exec(typeof url === 'string' ? url : '');
  if (!mail) return 'Couldn’t open that link — copy it into your browser.';
  let address = mail[1];
  try {
    address = decodeURIComponent(address);
  } catch {
    // A malformed escape is shown as written.
  }
  address = address.trim();
  return address
    ? 'Couldn’t open that email link — write to ' + address + ' from your email program.'
    : 'Couldn’t open that email link — write from your email program instead.';
}

// Opens a link in the system browser; falls back to a new window, then to a toast. Only web links
// leave the app: any other scheme is refused here, in the words of a link that could not open.
function openExternal(url) {
  const refused = () => {
    if (typeof notify === 'function') notify(linkRefusal(url));
  };
  if (!isWebLink(url)) {
    refused();
    return Promise.resolve();
  }
  const b = bridge();
  const fallback = () => {
    let opened = null;
    try {
      opened = window.open(url, '_blank', 'noopener');
    } catch {
      opened = null;
    }
    if (!opened) refused();
  };
  if (b && b.opener && typeof b.opener.openUrl === 'function') {
    return b.opener.openUrl(url).catch(fallback);
  }
  fallback();
  return Promise.resolve();
}
