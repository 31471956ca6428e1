// Main page: the rich-text composer and editor of talking points and action items. An editable
// region with a toolbar; formatting writes tags (never styled spans), and the region's HTML is
// what gets posted, through the sanitiser.

const RICH_TOOLBAR = [
  { key: 'bold', label: 'B', title: 'Bold', command: 'bold' },
  { key: 'italic', label: 'I', title: 'Italic', command: 'italic' },
  { key: 'underline', label: 'U', title: 'Underline', command: 'underline' },
  { key: 'strike', label: 'S', title: 'Strikethrough', command: 'strikeThrough' },
  { key: 'code', label: '</>', title: 'Code', tag: 'CODE' },
  { key: 'quote', label: '❝', title: 'Quote', tag: 'BLOCKQUOTE' },
  { key: 'bullets', label: '•', title: 'Bullet list', command: 'insertUnorderedList' },
  { key: 'numbers', label: '1.', title: 'Numbered list', command: 'insertOrderedList' },
  { key: 'link', label: '🔗', title: 'Link', tag: 'A' },
  null,
  { key: 'undo', label: '↶', title: 'Undo', command: 'undo', plain: true },
  { key: 'redo', label: '↷', title: 'Redo', command: 'redo', plain: true },
];

const WEB_ADDRESS = /^https?:\/\//i;

function richText(html) {
  return htmlText(html).replace(/\u00a0/g, ' ').trim();
}

function selectionInside(region) {
  const selection = document.getSelection();
  if (!selection || !selection.rangeCount) return null;
  const range = selection.getRangeAt(0);
  return region.contains(range.commonAncestorContainer) ? range : null;
}

function ancestorTag(region, tag) {
  const range = selectionInside(region);
  let node = range ? range.startContainer : null;
  while (node && node !== region) {
    if (node.nodeName === tag) return true;
    node = node.parentNode;
  }
  return false;
}

function restoreRange(range) {
  const selection = document.getSelection();
  selection.removeAllRanges();
  selection.addRange(range);
}

// Code wraps the selected text, escaped, in a code element; nothing without a selection.
function richCode(region) {
  const range = selectionInside(region);
  if (!range || range.collapsed) return;
  document.execCommand('insertHTML', false, '<code>' + escapeHtml(range.toString()) + '</code>');
}

// Asks for an address; only http and https links go in. Without a selection the address becomes
// its own linked text.
function richLink(region, sync) {
  const kept = selectionInside(region);
  const saved = kept ? kept.cloneRange() : null;
  const field = el('input', { type: 'url', class: 'field', placeholder: 'https://…', 'aria-label': 'Link URL' });
  openActionModal('Add a link', el('label', { class: 'field-label' }, 'Link URL', field), 'Add link', () => {
    const url = field.value.trim();
    if (!WEB_ADDRESS.test(url)) return false;
    region.focus();
    if (saved) restoreRange(saved);
    else restoreRange(endOf(region));
    if (saved && !saved.collapsed) document.execCommand('createLink', false, url);
    else document.execCommand('insertHTML', false, '<a href="' + escapeHtml(url) + '">' + escapeHtml(url) + '</a>');
    sync();
    return true;
  }, { fields: true, required: 'Enter a valid http(s) URL.' });
}

function endOf(region) {
  const range = document.createRange();
  range.selectNodeContents(region);
  range.collapse(false);
  return range;
}

// A toolbar bound to one region; its buttons show which formats are active at the caret.
function richToolbar(region) {
  const buttons = [];
  const sync = () => {
    if (!selectionInside(region)) return;
    for (const { item, button } of buttons) {
      if (item.plain) continue;
      let on = false;
      try {
        on = item.tag ? ancestorTag(region, item.tag) : document.queryCommandState(item.command);
      } catch {
        on = false;
      }
      button.setAttribute('aria-pressed', String(!!on));
    }
  };
  const run = (item) => {
    region.focus();
    document.execCommand('styleWithCSS', false, false);
    if (item.key === 'code') richCode(region);
    else if (item.key === 'quote') document.execCommand('formatBlock', false, 'blockquote');
    else if (item.key === 'link') {
      richLink(region, sync);
      return;
    } else document.execCommand(item.command, false, null);
    sync();
  };
  const bar = el('div', { class: 'rich-toolbar', role: 'toolbar', 'aria-label': 'Formatting' }, RICH_TOOLBAR.map((item) => {
    if (!item) return el('span', { class: 'rich-separator', 'aria-hidden': 'true' });
    const button = el('button', { type: 'button', class: 'icon-button', title: item.title, 'aria-label': item.title, 'aria-pressed': item.plain ? null : 'false', dataset: { format: item.key }, text: item.label,
      // Keeps the caret (and the selection) in the region while the button is pressed.
      onmousedown: (event) => event.preventDefault(),
      onclick: () => run(item) });
    buttons.push({ item, button });
    return button;
  }));
  for (const type of ['keyup', 'mouseup', 'focus', 'input']) region.addEventListener(type, sync);
  return bar;
}

function richRegion(label, seedHtml) {
  const region = el('div', { class: 'rich-region', contenteditable: 'true', role: 'textbox', 'aria-multiline': 'true', 'aria-label': label, 'data-placeholder': label, 'data-verbatim': '' });
  if (seedHtml) region.innerHTML = sanitizeRichHtml(seedHtml);
  return region;
}

// Takes out of the region what an add sent, which has landed: what was typed after the send stays.
// The sent words are found as the start of the region's text (the region's nodes may have been
// moved or rebuilt by a repaint meanwhile); when they were changed nothing is taken out, so no
// typing is ever lost.
function richDropSent(region, html) {
  if (region.innerHTML === html) {
    region.innerHTML = '';
    return;
  }
  const plain = (text) => text.replace(/\u00a0/g, ' ');
  const holder = document.createElement('div');
  holder.innerHTML = html;
  const sent = plain(holder.textContent || '');
  if (!sent || !plain(region.textContent || '').startsWith(sent)) return;
  // The point just after the sent words' last character.
  const walker = document.createTreeWalker(region, NodeFilter.SHOW_TEXT);
  let left = sent.length;
  let node = walker.nextNode();
  while (node && left > node.length) {
    left -= node.length;
    node = walker.nextNode();
  }
  if (!node) return;
  const range = document.createRange();
  range.setStart(region, 0);
  range.setEnd(node, left);
  range.deleteContents();
  // The lines the sent words leave empty go; the new words start where the region starts.
  while (region.firstChild && region.firstChild !== region.lastChild && !plain(region.firstChild.textContent || '').trim()) region.firstChild.remove();
  const first = region.firstChild;
  if (first && first.nodeType === Node.TEXT_NODE) first.textContent = first.textContent.replace(/^[\s\u00a0]+/, '');
}

// An editable region whose HTML is posted; `add` answers whether the write landed. Once it lands
// the region keeps only what was typed after the send (newer typing is never lost, and a second
// Add never sends the first words again).
function richComposer(placeholder, add, cancel) {
  const region = richRegion(placeholder, '');
  const button = el('button', { type: 'button', class: 'button primary', text: 'Add' });
  button.addEventListener('click', async () => {
    const html = region.innerHTML;
    if (!richText(html)) return;
    button.disabled = true;
    const landed = await add(sanitizeRichHtml(html));
    button.disabled = false;
    if (landed) richDropSent(region, html);
  });
  return el('div', { class: 'rich-composer' }, richToolbar(region), region,
    el('div', { class: 'editor-buttons' }, cancel ? el('button', { type: 'button', class: 'button', text: 'Cancel', onclick: () => {
      if (richText(region.innerHTML)) region.innerHTML = '';
      else cancel();
    } }) : null, button));
}

// Editing a row's body in place: the region seeded with its HTML, Save and Cancel, and any extra
// fields (an action item's due date) between them. `save` receives the sanitised HTML, or '' when
// the region holds no text.
function richEditor(seedHtml, save, cancel, extra) {
  const region = richRegion('Edit', seedHtml);
  const editor = el('div', { class: 'rich-composer rich-editor' }, richToolbar(region), region, extra || null,
    el('div', { class: 'editor-buttons' },
      el('button', { type: 'button', class: 'button', text: 'Cancel', onclick: cancel }),
      el('button', { type: 'button', class: 'button primary', text: 'Save', onclick: () => save(richText(region.innerHTML) ? sanitizeRichHtml(region.innerHTML) : '') })));
  editor.addEventListener('keydown', (event) => {
    if (event.key === 'Escape') {
      event.stopPropagation();
      cancel();
    }
  });
  return editor;
}
