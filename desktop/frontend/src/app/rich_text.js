// Main page: safe rich text, safe markdown, request paths and the date helpers every view uses.
//
// Bodies written by other participants (agenda items, comments, action items, recaps) arrive as
// HTML. The service sanitises them on write; the page sanitises again before showing them, because
// the page can call recording and Story-sources commands. The sanitiser is DOMPurify (loaded as its
// own hashed script before app.js), limited to a short list of formatting tags and to links whose
// address is http, https or mailto. Without DOMPurify nothing is parsed: the markup shows as text.

const RICH_ALLOWED_TAGS = ['P', 'BR', 'STRONG', 'B', 'EM', 'I', 'U', 'S', 'STRIKE', 'DEL', 'CODE', 'PRE', 'BLOCKQUOTE', 'UL', 'OL', 'LI', 'A', 'H1', 'H2', 'H3'];
const RICH_LINK_SCHEME = /^(?:https?|mailto):/i;

// A private DOMPurify instance, so that the hook below never touches another caller's instance.
const richPurifier = (() => {
  if (typeof window.DOMPurify !== 'function') return null;
  const purifier = window.DOMPurify(window);
  if (!purifier || !purifier.isSupported) return null;
  purifier.addHook('uponSanitizeAttribute', (node, data) => {
    // Only a link's address survives, and only with a scheme that cannot run anything.
    const keep = data.attrName === 'href' && node.nodeName === 'A' && RICH_LINK_SCHEME.test(String(data.attrValue || '').trim());
    if (!keep) data.keepAttr = false;
  });
  return purifier;
})();

const RICH_CONFIG = {
  ALLOWED_TAGS: RICH_ALLOWED_TAGS.map((tag) => tag.toLowerCase()),
  ALLOWED_ATTR: ['href'],
  ALLOWED_URI_REGEXP: RICH_LINK_SCHEME,
  ALLOW_DATA_ARIA_ATTR: false,
  ALLOW_DATA_ATTR: false,
  ALLOW_ARIA_ATTR: false,
  ALLOW_UNKNOWN_PROTOCOLS: false,
  KEEP_CONTENT: true,
  WHOLE_DOCUMENT: false,
  RETURN_DOM: false,
  RETURN_TRUSTED_TYPE: false,
};

function sanitizeRichHtml(html) {
  const text = html == null ? '' : String(html);
  if (!text) return '';
  if (!richPurifier) return escapeHtml(text);
  return richPurifier.sanitize(text, RICH_CONFIG);
}

// A row's rich body: the sanitised `body_html`, else the escaped `body`.
function richBody(item) {
  const html = item && typeof item.body_html === 'string' ? item.body_html : '';
  if (html.trim()) return sanitizeRichHtml(html);
  return escapeHtml(item && item.body != null ? item.body : '');
}

// The text inside some HTML, read from an inert template (nothing loads, nothing runs).
function htmlText(html) {
  const template = document.createElement('template');
  template.innerHTML = sanitizeRichHtml(html);
  return template.content.textContent || '';
}

// A row's plain text for labels: `body` unless it holds markup, else the text of `body_html`.
function plainBody(item) {
  const body = item && item.body != null ? String(item.body) : '';
  const text = body && !body.includes('<') ? body : htmlText(item && item.body_html != null ? item.body_html : body);
  const trimmed = text.replace(/\s+/g, ' ').trim().slice(0, 120);
  return trimmed || 'item';
}

// A meeting's recap as text: the text itself, else the object's tldr, else its overview.
function summaryText(summary) {
  if (typeof summary === 'string') return summary;
  if (summary && typeof summary === 'object') {
    if (typeof summary.tldr === 'string' && summary.tldr) return summary.tldr;
    if (typeof summary.overview === 'string' && summary.overview) return summary.overview;
  }
  return '';
}

// Service answers as HTML: list lines and **bold**, everything else escaped text.
function miniMarkdown(text) {
  const lines = String(text == null ? '' : text).split(/\r?\n/).map((line) => line.replace(/\s+$/, ''));
  const inline = (value) => escapeHtml(value).replace(/\*\*([^*]+)\*\*/g, '<strong>$1</strong>');
  const out = [];
  let list = null;
  const closeList = () => {
    if (list) out.push('<ul>' + list.join('') + '</ul>');
    list = null;
  };
  for (const line of lines) {
    const item = /^\s*(?:[-*•]|\d+[.)])\s+(.*)$/.exec(line);
    if (item) {
      if (!list) list = [];
      list.push('<li>' + inline(item[1].trim()) + '</li>');
    } else if (!line.trim()) {
      closeList();
    } else {
      closeList();
      out.push('<p>' + inline(line.trim()) + '</p>');
    }
  }
  closeList();
  return out.join('');
}

// Every id placed in a request path goes through here, so an id holding "/", "?", "#" or ".."
// can never reach another route: apiRoute`meetings/${id}/share` -> /api/desktop/v1/meetings/m%2F1/share
function pathId(id) {
  return encodeURIComponent(String(id == null ? '' : id));
}

function apiRoute(strings, ...ids) {
  let path = '/api/desktop/v1/';
  strings.forEach((part, index) => {
    path += part;
    if (index < ids.length) path += pathId(ids[index]);
  });
  return path;
}

// Due dates are calendar days, written as UTC midnight: the day is read from the text, never
// shifted by the time zone.
function dueDay(value) {
  const match = /(\d{4})-(\d{2})-(\d{2})/.exec(String(value == null ? '' : value));
  if (!match) return null;
  const day = new Date(Number(match[1]), Number(match[2]) - 1, Number(match[3]));
  return Number.isNaN(day.getTime()) ? null : day;
}

// "30 Oct", or "15 Jan 2027" outside the current year, in British English whatever the locale.
function formatDay(date, now) {
  const day = date instanceof Date ? date : new Date(date);
  if (Number.isNaN(day.getTime())) return '';
  const current = now instanceof Date ? now : new Date();
  return formatDate(day, day.getFullYear() === current.getFullYear() ? 'britishDay' : 'britishDayYear');
}

function formatDue(value, now) {
  const day = dueDay(value);
  return day ? formatDay(day, now) : '';
}

// The last millisecond of the due day in local time; Infinity (never overdue) without a date.
function dueEndMs(value) {
  const day = dueDay(value);
  if (!day) return Infinity;
  return new Date(day.getFullYear(), day.getMonth(), day.getDate(), 23, 59, 59, 999).getTime();
}

// A timestamp with short month, day, hour and minute in the member's locale (comment times).
function formatTime(value) {
  return formatDate(value, 'dayTime');
}

// The local clock time of a timestamp in the member's locale, empty when unreadable.
function clockTime(value) {
  return formatDate(value, 'clock');
}

// The same without its AM/PM mark ("2:30" for 2:30 PM; a 24-hour clock reads as it is).
function clockTimeUnmarked(value) {
  const date = dateOf(value);
  if (!date) return '';
  return dateFormat('clock').formatToParts(date).filter((part) => part.type !== 'dayPeriod').map((part) => part.value).join('').trim();
}

function parseMs(value) {
  if (value == null || value === '') return NaN;
  const ms = value instanceof Date ? value.getTime() : typeof value === 'number' ? value : Date.parse(value);
  return Number.isFinite(ms) ? ms : NaN;
}

function sameLocalDay(a, b) {
  return a.getFullYear() === b.getFullYear() && a.getMonth() === b.getMonth() && a.getDate() === b.getDate();
}

function localTimezone() {
  try {
    return Intl.DateTimeFormat().resolvedOptions().timeZone || null;
  } catch {
    return null;
  }
}

function isWebLink(url) {
  return typeof url === 'string' && /^https?:\/\//i.test(url.trim());
}
