// Main page: long lists and long texts, drawn a part at a time. Whatever the service answers (a
// typed note of 200,000 lines summarised line by line, a whole note sent as one transcript line),
// the page lays out a bounded number of rows and characters; the rest waits under a fold that
// says how much is left and shows more when asked.

const LONG_TEXT_CHARS = 20000;

// "1 more point", "199,950 more points": counts are written the same way whatever the locale.
function countOf(n, one, many) {
  return n.toLocaleString('en-GB') + ' ' + (n === 1 ? one : many);
}

// The row that stands for the hidden part of a list: how many are left, and a button that shows
// `more` of them. `tag` is the list's own row element (li in a list, div elsewhere).
function foldRow(tag, attributes, left, more, onMore) {
  return el(tag, { ...attributes, class: 'list-fold' },
    el('span', { class: 'fine', text: left }), ' ',
    el('button', { type: 'button', class: 'link-button', text: more, onclick: onMore }));
}

// Whether a text is drawn a part at a time: a fold never hides less than half a part.
const isLongText = (text) => String(text == null ? '' : text).length > LONG_TEXT_CHARS * 1.5;

// A text that may be far longer than anyone reads at once: its first LONG_TEXT_CHARS characters,
// then how many are left and a button that adds as many again each time, in place.
function longTextNode(tag, attributes, text) {
  const whole = String(text == null ? '' : text);
  if (!isLongText(whole)) return el(tag, { ...attributes, text: whole });
  let shown = LONG_TEXT_CHARS;
  const words = el('span', { text: whole.slice(0, shown) });
  const left = el('span', { class: 'fine' });
  const more = el('button', { type: 'button', class: 'link-button', text: 'Show more' });
  const rest = el('span', { class: 'long-text-rest' }, '… ', left, ' ', more);
  const count = () => setText(left, countOf(whole.length - shown, 'more character', 'more characters'));
  count();
  more.addEventListener('click', () => {
    shown = whole.length - shown <= LONG_TEXT_CHARS * 1.5 ? whole.length : shown + LONG_TEXT_CHARS;
    words.textContent = whole.slice(0, shown);
    if (shown < whole.length) count();
    else rest.remove();
  });
  return el(tag, attributes, words, rest);
}
