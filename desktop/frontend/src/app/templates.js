// Main page: meeting templates. The Templates view lists the member's own, the workspace's and
// kivo's library by category; a template starts a note whose notes body is seeded with its outline;
// typing "/" at the start of a line of the notes opens a menu that inserts a template's outline at
// the caret. A member's own words are never overwritten by an outline.

const TEMPLATES_STALE_MS = 300000;
const AGENDA_LOOSE_SECTION = 'Talking points';
const AGENDA_LOOSE_FALLBACK = 'Other talking points';
const TEMPLATE_SLASH_MAX = 8;
const TEMPLATE_SLASH_QUERY_MAX = 40;
const TEMPLATE_SLASH_LINE_PX = 25;
const TEMPLATE_SLASH_BLUR_MS = 120;
const TILE_COLORS = ['coral', 'sky', 'plum', 'mint', 'amber'];

let templates = [];
let templatesLoaded = false;
let templateCategoryOrder = [];
let templatesFetchedAt = 0;
let libraryFilter = null;
let templatesLoadFailed = false;
// The outline and title last written into the composer from a template.
let templateSeed = { outline: null, title: null };

function isGeneralSectionTitle(title) {
  return String(title == null ? '' : title).replace(/\s+/g, ' ').trim().toLowerCase() === 'talking points';
}

// An older template's plain-text section reads as a title without prompts.
function sectionTitle(section) {
  if (typeof section === 'string') return section.trim();
  return section && typeof section.title === 'string' ? section.title.trim() : '';
}

function sectionPrompts(section) {
  if (!section || typeof section !== 'object' || !Array.isArray(section.prompts)) return [];
  return section.prompts.map((prompt) => String(prompt == null ? '' : prompt).trim()).filter(Boolean);
}

// Sections as an outline: "# title" and "- prompt" lines, blocks split by a blank line, always
// ending with the talking-points block and a line break so the caret lands on a fresh line.
function agendaSeed(sections) {
  if (!Array.isArray(sections) || !sections.length) return '';
  const blocks = [];
  for (const section of sections) {
    const title = sectionTitle(section);
    const prompts = sectionPrompts(section);
    if (!title && !prompts.length) continue;
    blocks.push([title ? '# ' + title : null, ...prompts.map((prompt) => '- ' + prompt)].filter(Boolean).join('\n'));
  }
  if (!blocks.length) return '';
  if (!isGeneralSectionTitle(sectionTitle(sections[sections.length - 1]))) blocks.push('# ' + AGENDA_LOOSE_SECTION);
  return blocks.join('\n\n') + '\n';
}

function templateById(id) {
  return templates.find((template) => String(template.id) === String(id)) || null;
}

function forgetTemplateSeed() {
  templateSeed = { outline: null, title: null };
}

// Writes a template's outline and name into the composer only where the member has not typed.
function applyTemplate(id) {
  const template = templateById(id);
  const { title, notes } = composerText();
  let nextNotes = null;
  let nextTitle = null;
  const outline = template ? agendaSeed(template.sections) : '';
  if (!notes || notes === templateSeed.outline) {
    nextNotes = outline;
    templateSeed.outline = outline;
  }
  const name = template && typeof template.name === 'string' ? template.name : '';
  if (!title || title === templateSeed.title) {
    nextTitle = name;
    templateSeed.title = name;
  }
  setComposerText(nextTitle, nextNotes);
}

async function useTemplate(id) {
  const started = await startNewNote();
  if (!started) return;
  editorTemplateId = String(id);
  applyTemplate(id);
  const notes = $('#capture-notes');
  if (notes) notes.focus();
}

async function refreshTemplates() {
  const token = getToken();
  if (!token) return;
  templatesFetchedAt = Date.now();
  let body = null;
  try {
    const response = await api('/api/desktop/v1/templates');
    body = response.ok ? await response.json().catch(() => null) : null;
  } catch {
    body = null;
  }
  if (getToken() !== token) return;
  if (!body || !Array.isArray(body.templates)) {
    templatesFetchedAt = 0;
    if (!templatesLoaded) templatesLoadFailed = true;
    if (currentView() === 'templates') renderTemplatesView();
    return;
  }
  templates = body.templates.filter((template) => template && typeof template === 'object');
  templateCategoryOrder = Array.isArray(body.category_order) ? body.category_order.map(String) : [];
  templatesLoaded = true;
  templatesLoadFailed = false;
  if (currentView() === 'templates') renderTemplatesView();
}

// ---- The Templates view ------------------------------------------------------------------------

// Initials for a tile: "1:1" stays "1:1"; "Team sync" -> "TS"; "Retro" -> "RE"; "" -> "·".
function templateInitials(name) {
  const text = String(name == null ? '' : name).trim();
  if (!text) return '·';
  if (/^[0-9]/.test(text)) {
    const first = text.split(/\s+/)[0];
    const kept = first.replace(/[^0-9:/+]/g, '');
    return (kept || first).slice(0, kept ? 3 : 2);
  }
  const words = text.split(/\s+/).map((word) => word.replace(/[^\p{L}\p{N}]/gu, '')).filter(Boolean);
  if (!words.length) return '·';
  if (words.length === 1) return Array.from(words[0]).slice(0, 2).join('').toUpperCase();
  return (Array.from(words[0])[0] + Array.from(words[1])[0]).toUpperCase();
}

function templateMeta(template) {
  const parts = [];
  const minutes = Number(template.duration_minutes);
  if (Number.isFinite(minutes) && minutes > 0) parts.push(minutes + ' min');
  const count = Array.isArray(template.sections) ? template.sections.length : 0;
  parts.push(count + (count === 1 ? ' section' : ' sections'));
  return parts.join(' · ');
}

function templateTile(template, index) {
  return el('span', { class: 'template-tile tint-' + TILE_COLORS[index % TILE_COLORS.length], 'aria-hidden': 'true', text: templateInitials(template.name) });
}

function templateRow(template, index) {
  return el('li', { class: 'template-row', role: 'button', tabindex: '0', dataset: { templateId: String(template.id) }, onclick: () => useTemplate(template.id), onkeydown: (event) => event.key === 'Enter' && useTemplate(template.id) },
    templateTile(template, index),
    el('span', { class: 'row-main' }, el('span', { class: 'template-name', text: template.name || 'Template' }), el('span', { class: 'fine', text: templateMeta(template) })),
    el('span', { class: 'button', text: 'Use' }));
}

function templateCard(template, index) {
  return el('li', { class: 'template-card', role: 'button', tabindex: '0', dataset: { templateId: String(template.id) }, onclick: () => useTemplate(template.id), onkeydown: (event) => event.key === 'Enter' && useTemplate(template.id) },
    templateTile(template, index),
    el('span', { class: 'template-name', text: template.name || 'Template' }),
    template.description ? el('span', { class: 'fine', text: template.description }) : null,
    el('span', { class: 'fine', text: templateMeta(template) }));
}

function libraryGroups(library) {
  const order = [...templateCategoryOrder];
  for (const template of library) {
    const key = String(template.category || '');
    if (!order.includes(key)) order.push(key);
  }
  return order.map((key) => ({ key, items: library.filter((template) => String(template.category || '') === key) })).filter((group) => group.items.length);
}

function renderTemplatesView() {
  const host = $('section.view[data-view="templates"]');
  if (!host) return;
  if (!templatesLoaded) {
    if (templatesLoadFailed) renderLoadFailure(host, 'your templates', () => refreshTemplates());
    else fill(host, el('p', { class: 'empty-line', text: 'Loading…' }));
    return;
  }
  const mine = templates.filter((template) => template.scope === 'mine');
  const shared = templates.filter((template) => template.scope === 'workspace');
  const library = templates.filter((template) => template.scope === 'library');
  const groups = libraryGroups(library);
  if (libraryFilter !== null && !groups.some((group) => group.key === libraryFilter)) libraryFilter = null;
  const shown = libraryFilter === null ? groups : groups.filter((group) => group.key === libraryFilter);
  const build = BUILT_IN_WEB_ORIGIN() + '/me/templates';
  const workspace = typeof workspaceLabel === 'function' ? workspaceLabel() : '';
  fill(host,
    el('section', { class: 'templates-mine' },
      el('header', { class: 'pane-head' }, el('h2', { text: 'Yours' }),
        el('a', { href: build, class: 'link-button', id: 'templates-build', text: 'Build one', onclick: (event) => { event.preventDefault(); openExternal(build); } })),
      mine.length
        ? el('ul', { class: 'template-rows' }, mine.map((template, index) => templateRow(template, index)))
        : el('p', { class: 'fine', text: 'You haven’t built a private template yet. Start from any card below and make it yours.' })),
    shared.length
      ? el('section', { class: 'templates-shared' },
        el('header', { class: 'pane-head' }, el('h2', { text: workspace ? 'Shared by ' + workspace : 'Shared by your workspace' }),
          el('span', { class: 'count', text: shared.length + (shared.length === 1 ? ' template' : ' templates') })),
        el('ul', { class: 'template-rows' }, shared.map((template, index) => templateRow(template, index + 2))))
      : null,
    el('section', { class: 'templates-library' },
      el('header', { class: 'pane-head' }, el('h2', { text: 'kivo’s library' }), el('span', { class: 'count', text: library.length + ' starter agendas' })),
      groups.length
        ? el('div', { class: 'chip-row', role: 'group', 'aria-label': 'Categories' },
          el('button', { type: 'button', class: 'filter-chip', 'aria-pressed': String(libraryFilter === null), text: 'All', onclick: () => { libraryFilter = null; renderTemplatesView(); } }),
          groups.map((group) => el('button', {
            type: 'button', class: 'filter-chip', dataset: { category: group.key }, 'aria-pressed': String(libraryFilter === group.key),
            text: group.items[0].category_label || group.key,
            onclick: () => { libraryFilter = group.key; renderTemplatesView(); },
          })))
        : null,
      shown.length
        ? shown.map((group) => el('div', { class: 'template-group', dataset: { category: group.key } },
          el('h3', { text: group.items[0].category_label || '' }),
          group.items[0].category_blurb ? el('p', { class: 'fine', text: group.items[0].category_blurb }) : null,
          el('ul', { class: 'template-cards' }, group.items.map((template, index) => templateCard(template, index)))))
        : el('p', { class: 'fine', text: 'No templates in kivo’s library yet.' })));
}

// ---- The slash menu ------------------------------------------------------------------------------

let templateSlashMenu = null; // {node, items, highlight, start, end}

function templateSlashQuery(text, caret) {
  const before = text.slice(0, caret);
  const lineStart = before.lastIndexOf('\n') + 1;
  const line = before.slice(lineStart);
  const match = /^\/([^\n/]{0,40})$/.exec(line);
  if (!match || match[1].length > TEMPLATE_SLASH_QUERY_MAX) return null;
  return { query: match[1], start: lineStart, end: caret };
}

function templateSlashMatches(query) {
  const wanted = query.trim().toLowerCase();
  return templates.filter((template) => !wanted || String(template.name || '').toLowerCase().includes(wanted)).slice(0, TEMPLATE_SLASH_MAX);
}

function closeTemplateSlashMenu() {
  if (templateSlashMenu) templateSlashMenu.node.remove();
  templateSlashMenu = null;
}

function drawTemplateSlashMenu(notes, found) {
  const items = templateSlashMatches(found.query);
  if (!templateSlashMenu) {
    const node = el('ul', { class: 'slash-menu menu', role: 'listbox', 'aria-label': 'Templates' });
    notes.parentElement.append(node);
    templateSlashMenu = { node, items: [], highlight: 0 };
  }
  Object.assign(templateSlashMenu, { items, highlight: 0, start: found.start, end: found.end });
  const { node } = templateSlashMenu;
  if (!items.length) {
    fill(node, el('li', { class: 'fine', text: templatesLoaded ? 'No template matches' : 'Templates are still loading…' }));
  } else {
    fill(node, items.map((template, index) => el('li', {
      role: 'option',
      class: 'slash-item',
      'aria-selected': index === 0 ? 'true' : 'false',
      text: template.name || 'Template',
      onpointerdown: (event) => {
        event.preventDefault();
        insertSlashTemplate(notes, template);
      },
    })));
  }
  // Just below the line being typed on.
  const lineHeight = parseFloat(getComputedStyle(notes).lineHeight);
  const height = Number.isFinite(lineHeight) && lineHeight > 0 ? lineHeight : TEMPLATE_SLASH_LINE_PX;
  const line = notes.value.slice(0, found.start).split('\n').length;
  node.style.top = notes.offsetTop + line * height - notes.scrollTop + 4 + 'px';
  node.style.left = notes.offsetLeft + 'px';
}

function highlightTemplateSlash(step) {
  if (!templateSlashMenu || !templateSlashMenu.items.length) return;
  const count = templateSlashMenu.items.length;
  templateSlashMenu.highlight = (templateSlashMenu.highlight + step + count) % count;
  $$('.slash-item', templateSlashMenu.node).forEach((node, index) => node.setAttribute('aria-selected', String(index === templateSlashMenu.highlight)));
}

function insertSlashTemplate(notes, template) {
  if (!templateSlashMenu) return;
  const { start, end } = templateSlashMenu;
  const outline = agendaSeed(template.sections) || (template.name || '') + '\n';
  editorTemplateId = String(template.id);
  notes.value = notes.value.slice(0, start) + outline + notes.value.slice(end);
  const caret = start + outline.length;
  notes.setSelectionRange(caret, caret);
  closeTemplateSlashMenu();
  notes.focus();
  notes.dispatchEvent(new Event('input', { bubbles: true }));
}

function wireSlashMenu() {
  const notes = $('#capture-notes');
  if (!notes) return;
  let blurTimer = null;
  notes.addEventListener('input', () => {
    const found = templateSlashQuery(notes.value, notes.selectionStart);
    if (!found) closeTemplateSlashMenu();
    else drawTemplateSlashMenu(notes, found);
  });
  notes.addEventListener('keydown', (event) => {
    if (!templateSlashMenu) return;
    if (event.key === 'ArrowDown' || event.key === 'ArrowUp') {
      event.preventDefault();
      highlightTemplateSlash(event.key === 'ArrowDown' ? 1 : -1);
    } else if (event.key === 'Enter' || event.key === 'Tab') {
      const template = templateSlashMenu.items[templateSlashMenu.highlight];
      if (!template) return;
      event.preventDefault();
      insertSlashTemplate(notes, template);
    } else if (event.key === 'Escape') {
      event.preventDefault();
      event.stopPropagation();
      closeTemplateSlashMenu();
    }
  });
  notes.addEventListener('blur', () => {
    clearTimeout(blurTimer);
    blurTimer = setTimeout(closeTemplateSlashMenu, TEMPLATE_SLASH_BLUR_MS);
  });
  notes.addEventListener('focus', () => clearTimeout(blurTimer));
}

wireSlashMenu();
viewArrivals.templates = () => {
  renderTemplatesView();
  refreshTemplates();
};
signedInRefreshers.templates = () => refreshTemplates();
window.addEventListener('focus', () => {
  if (getToken() && Date.now() - templatesFetchedAt > TEMPLATES_STALE_MS) refreshTemplates();
});
onMemberReset(() => {
  templates = [];
  templatesLoaded = false;
  templatesLoadFailed = false;
  templateCategoryOrder = [];
  templatesFetchedAt = 0;
  libraryFilter = null;
  forgetTemplateSeed();
  closeTemplateSlashMenu();
});
