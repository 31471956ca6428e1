// Platform words: the copy is written with the Mac's words; this rewrites them for the platform the
// program runs on, in text nodes and in the title, aria-label and placeholder attributes. Words
// that members or the service's AI wrote are never rewritten.
//
// The Linux program behaves as the Windows edition (the backend reports "windows"), but its member
// reads Linux words: `wordsFor` picks the word set from the engine the page runs in, and the Linux
// set also rewrites the Windows words that the backend's own messages carry.
'use strict';

const KivoPlatformCopy = (() => {
  // Mac phrase -> [Windows, Linux].
  const PHRASES = [
    ['⌥Space', 'Ctrl+Shift+Space', 'Ctrl+Shift+Space'],
    ['⌘↩', 'Ctrl+Enter', 'Ctrl+Enter'],
    ['⌘↵', 'Ctrl+Enter', 'Ctrl+Enter'],
    ['⌘Q', 'Alt+F4', 'Ctrl+Q'],
    ['⌘M', 'Win+↓', 'Super+H'],
    ['⌘', 'Ctrl+', 'Ctrl+'],
    ['⌥', 'Alt+', 'Alt+'],
    ['⇧', 'Shift+', 'Shift+'],
    ['System Settings › Privacy & Security › Microphone', 'Settings › Privacy & security › Microphone', 'Settings › Sound'],
    ['System Settings › Sound › Input', 'Settings › System › Sound', 'Settings › Sound'],
    ['System Settings → General → Login Items', 'Settings › Apps › Startup', 'your desktop’s startup applications'],
    ['System Settings', 'Settings', 'Settings'],
    ['Kivo for Mac', 'Kivo for Windows', 'Kivo for Linux'],
    ['kivo for Mac', 'kivo for Windows', 'kivo for Linux'],
    ['this Mac’s', 'this PC’s', 'this computer’s'],
    ["this Mac's", "this PC's", "this computer's"],
    ['your Mac’s', 'your PC’s', 'your computer’s'],
    ["your Mac's", "your PC's", "your computer's"],
    ['this Mac', 'this PC', 'this computer'],
    ['your Mac', 'your PC', 'your computer'],
    ['This Mac’s', 'This PC’s', 'This computer’s'],
    ["This Mac's", "This PC's", "This computer's"],
    ['Your Mac’s', 'Your PC’s', 'Your computer’s'],
    ["Your Mac's", "Your PC's", "Your computer's"],
    ['This Mac', 'This PC', 'This computer'],
    ['Your Mac', 'Your PC', 'Your computer'],
  ];
  // Windows words in texts that the Windows edition builds or receives -> Linux words.
  const WINDOWS_TO_LINUX = [
    // Both places are the sound settings on Linux: the sentence names them once.
    ['microphone access is on for desktop apps in Settings › Privacy & security › Microphone, and that the right input is chosen in Settings › System › Sound', 'the right input is chosen in Settings › Sound'],
    ['Settings › Privacy & security › Microphone', 'Settings › Sound'],
    ['Settings › System › Sound', 'Settings › Sound'],
    ['Settings › Apps › Startup', 'your desktop’s startup applications'],
    ['Same as Windows', 'Same as system'],
    ['Update Windows', 'Update your system'],
    ['the sound Windows plays', 'the sound your computer plays'],
    ['available on Windows yet', 'available on Linux yet'],
    ['Kivo for Windows', 'Kivo for Linux'],
    ['kivo for Windows', 'kivo for Linux'],
    ['this PC’s', 'this computer’s'],
    ["this PC's", "this computer's"],
    ['this PC', 'this computer'],
    ['This PC', 'This computer'],
    ['your PC', 'your computer'],
  ];
  // Words of the copy that the Windows edition keeps as written but that read wrong on Linux: a
  // terminal has no capital there, a pointer clicks, and the system asks no permission to record.
  const LINUX_WORDS = [
    ['Two permissions and kivo can listen for you', 'What kivo listens to'],
    ['in Terminal', 'in a terminal'],
    ['tap', 'click'],
    ['taps', 'clicks'],
    ['tapping', 'clicking'],
  ];
  // Outside the Mac the product's name is written "Kivo" wherever the copy says "kivo" as a word
  // (never inside an address, a file name or a key such as kivo-desktop:// or kivo.theme).
  const BRAND = 'kivo';
  const BRAND_PATTERN = '(?<![\\p{L}\\p{N}_./@:-])kivo(?![\\p{L}\\p{N}_/@:-]|\\.[\\p{L}\\p{N}])';
  const brandName = (text) => text.replace(new RegExp(BRAND_PATTERN, 'gu'), 'Kivo');
  // When the new-note hotkey did not register, these come first.
  const NO_HOTKEY = [
    [' (⌥Space)', ''],
    ['⌥Space', 'New note'],
  ];
  const ATTRIBUTES = ['title', 'aria-label', 'placeholder'];
  // Member and AI words: transcript lines, recaps, Ask, meeting, agenda and section titles, action
  // items, comments, names, recipes, templates, goals, shared notes and Story items carry
  // data-verbatim (or one of these classes); scripts and styles are never text to rewrite.
  const VERBATIM =
    '[data-verbatim], script, style, .transcript-line, .recap, .ask-question, .ask-answer, .ask-source, ' +
    '.meeting-title, .agenda-title, .section-title, .action-item, .comment, .person-name, .recipe-name, ' +
    '.recipe-description, .template-name, .template-description, .goal, .shared-note, .story-item';
  const EDITABLE = 'input, textarea, [contenteditable=""], [contenteditable="true"], [contenteditable="plaintext-only"]';

  const cache = new Map();
  let installed = false;

  const isWordChar = (ch) => /[\p{L}\p{N}_]/u.test(ch);
  const escapeRegExp = (text) => text.replace(/[.*+?^${}()|[\]\\]/g, '\\$&');

  function column(platform) {
    return platform === 'windows' ? 1 : platform === 'linux' ? 2 : 0;
  }

  // The replacements of a platform: null when nothing changes (a Mac with its hotkey registered).
  function table(platform, options) {
    const hotkey = !options || options.hotkey !== false;
    const key = platform + (hotkey ? '' : ':nohotkey');
    if (cache.has(key)) return cache.get(key);
    const col = column(platform);
    const rows = [];
    const seen = new Set();
    if (!hotkey) for (const [mac, replacement] of NO_HOTKEY) (rows.push([mac, replacement]), seen.add(mac));
    if (col) for (const row of PHRASES) if (!seen.has(row[0])) (rows.push([row[0], row[col]]), seen.add(row[0]));
    if (platform === 'linux') for (const row of [...WINDOWS_TO_LINUX, ...LINUX_WORDS]) if (!seen.has(row[0])) (rows.push(row), seen.add(row[0]));
    if (!rows.length) {
      cache.set(key, null);
      return null;
    }
    const map = new Map(col ? rows.map(([from, to]) => [from, brandName(to)]) : rows);
    const alternatives = rows
      .map(([mac]) => mac)
      .sort((a, b) => b.length - a.length)
      .map((mac) => {
        const start = isWordChar(mac[0]) ? '(?<![\\p{L}\\p{N}_])' : '';
        const end = isWordChar(mac[mac.length - 1]) ? '(?![\\p{L}\\p{N}_])' : '';
        return start + escapeRegExp(mac) + end;
      });
    const literals = rows.map(([mac]) => escapeRegExp(mac));
    if (col) {
      map.set(BRAND, 'Kivo');
      alternatives.push(BRAND_PATTERN);
      literals.push(BRAND);
    }
    // Every match holds one of the phrases as it stands, so a text without any of them is left at
    // once: most texts of the page hold none, and the full pattern, with its look-arounds and
    // Unicode classes, reads them several times slower than this plain check.
    const compiled = { map, pattern: new RegExp(alternatives.join('|'), 'gu'), anyPhrase: new RegExp(literals.join('|')) };
    cache.set(key, compiled);
    return compiled;
  }

  function translate(text, platform, options) {
    if (typeof text !== 'string' || !text) return text;
    const compiled = table(platform, options);
    if (!compiled || !compiled.anyPhrase.test(text)) return text;
    compiled.pattern.lastIndex = 0;
    if (!compiled.pattern.test(text)) return text;
    compiled.pattern.lastIndex = 0;
    return text.replace(compiled.pattern, (match) => compiled.map.get(match));
  }

  function protectedElement(element) {
    return !!element && !!element.closest && !!element.closest(VERBATIM);
  }

  function rewriteAttributes(element, platform, options) {
    if (protectedElement(element)) return;
    for (const name of ATTRIBUTES) {
      const value = element.getAttribute(name);
      if (value === null) continue;
      const next = translate(value, platform, options);
      if (next !== value) element.setAttribute(name, next);
    }
  }

  function rewriteText(node, platform, options) {
    const parent = node.parentElement;
    if (!parent || protectedElement(parent) || parent.closest(EDITABLE)) return;
    const next = translate(node.nodeValue, platform, options);
    if (next !== node.nodeValue) node.nodeValue = next;
  }

  function applyTo(root, platform, options) {
    if (!root || !table(platform, options)) return;
    if (root.nodeType === Node.TEXT_NODE) {
      rewriteText(root, platform, options);
      return;
    }
    const start = root.nodeType === Node.DOCUMENT_NODE ? root.documentElement : root;
    if (!start || start.nodeType !== Node.ELEMENT_NODE) return;
    if (protectedElement(start)) return;
    rewriteAttributes(start, platform, options);
    const walker = (start.ownerDocument || document).createTreeWalker(start, NodeFilter.SHOW_ELEMENT | NodeFilter.SHOW_TEXT, {
      acceptNode(node) {
        if (node.nodeType === Node.ELEMENT_NODE && node.matches(VERBATIM)) return NodeFilter.FILTER_REJECT;
        return NodeFilter.FILTER_ACCEPT;
      },
    });
    for (let node = walker.nextNode(); node; node = walker.nextNode()) {
      if (node.nodeType === Node.TEXT_NODE) rewriteText(node, platform, options);
      else rewriteAttributes(node, platform, options);
    }
  }

  function install(platform, doc, options) {
    if (installed) return;
    installed = true;
    if (!table(platform, options)) return;
    const target = doc || document;
    applyTo(target, platform, options);
    const observer = new MutationObserver((records) => {
      for (const record of records) {
        if (record.type === 'childList') for (const node of record.addedNodes) applyTo(node, platform, options);
        else if (record.type === 'characterData') rewriteText(record.target, platform, options);
        else if (record.type === 'attributes') rewriteAttributes(record.target, platform, options);
      }
    });
    observer.observe(target.documentElement || target, {
      childList: true,
      subtree: true,
      characterData: true,
      attributes: true,
      attributeFilter: ATTRIBUTES,
    });
  }

  // The word set for the platform the backend reports: Linux words whenever the page runs on Linux.
  function wordsFor(platform, userAgent) {
    const agent = userAgent ?? (typeof navigator !== 'undefined' ? navigator.userAgent : '');
    return /Linux/i.test(agent) && !/Android/i.test(agent) ? 'linux' : platform;
  }

  return { PHRASES, translate, applyTo, install, wordsFor };
})();
