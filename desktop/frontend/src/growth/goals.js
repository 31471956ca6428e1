// Goals: the member's goals of the current cycle with a quick health update. Setting, re-planning
// and dropping goals stay on the web. Every answer that arrives after the bearer changed is dropped.
'use strict';

function goalsEmpty() {
  return { page: null, loaded: false, failed: false, openId: null, draft: null, saving: false, message: '' };
}

let goals = goalsEmpty();

function goalsKey() {
  return typeof uuid === 'function' ? uuid() : Date.now() + '-' + Math.random().toString(36).slice(2);
}

// One service request with a JSON answer. Never throws: {ok, status, data}; status 0 when the
// service did not answer, data {} when the body is not a JSON object.
async function apiJson(path, method, body) {
  const options = { method: method || 'GET' };
  if (body !== undefined) options.body = JSON.stringify(body);
  try {
    const response = await api('/api/desktop/v1/' + path, options);
    let data = {};
    try {
      const text = await response.text();
      data = text ? JSON.parse(text) : {};
    } catch {
      data = {};
    }
    return { ok: response.ok, status: response.status, data: data && typeof data === 'object' ? data : {} };
  } catch {
    return { ok: false, status: 0, data: {} };
  }
}

function goalsApplyCapability(on) {
  const item = $('#account-menu [data-action="goals"]');
  if (item) item.hidden = !on;
  if (!on && currentView() === 'goals') switchView('home');
}

function goalsReset() {
  goals = goalsEmpty();
  const view = $('section.view[data-view="goals"]');
  if (view) view.replaceChildren();
}

async function loadGoals() {
  const bearer = getToken();
  const answer = await apiJson('goals', 'GET');
  if (getToken() !== bearer) return;
  if (answer.status === 403) {
    goalsApplyCapability(false);
    return;
  }
  goals.loaded = true;
  goals.failed = !answer.ok;
  if (answer.ok) goals.page = answer.data;
  renderGoals();
}

function goalsWords() {
  const framing = (goals.page && goals.page.framing) || {};
  return { one: framing.one || 'goal', many: framing.many || 'goals', a: framing.a || 'a goal' };
}

function goalsOpenForm(goal) {
  goals.openId = goal.id;
  goals.draft = { health: goal.updated ? goal.health : '', note: '', value: '', key: goalsKey() };
  goals.message = '';
  renderGoals();
}

async function goalsSave(goal) {
  if (goals.saving || !goals.draft || !goals.draft.health) return;
  const bearer = getToken();
  const draft = goals.draft;
  const page = goals.page || {};
  goals.saving = true;
  goals.message = '';
  renderGoals();
  const answer = await apiJson('goals/' + encodeURIComponent(goal.id) + '/update', 'POST', {
    health: draft.health, note: draft.note || null, value: goal.numeric && draft.value !== '' ? Number(draft.value) : null,
    key: draft.key, based_on: goal.based_on || null, period: page.cycle && page.cycle.period ? page.cycle.period.key || null : null,
  });
  if (getToken() !== bearer) return;
  goals.saving = false;
  if (answer.ok) {
    if (answer.data.goals) goals.page = answer.data.goals;
    if (goals.openId === goal.id) {
      goals.openId = null;
      goals.draft = null;
    }
    goals.message = typeof answer.data.message === 'string' ? answer.data.message : '';
  } else if (answer.status === 409) {
    // Updated elsewhere or a new period began: keep what was typed, and the retry is a new request.
    goals.message = answer.data.message || 'It changed since you opened it. Check the latest, then save again.';
    draft.key = goalsKey();
    loadGoals();
  } else {
    goals.message = answer.status === 0 ? 'You’re offline. Your update isn’t saved yet: try again when you’re back.' : answer.data.message || 'Couldn’t save that. Try again.';
  }
  renderGoals();
}

function goalRow(goal) {
  const page = goals.page || {};
  const choices = Array.isArray(page.health_choices) ? page.health_choices : [];
  const chosen = choices.find((choice) => choice.value === goal.health);
  const row = el('li', { class: 'goal-row', 'data-goal': goal.id },
    el('h3', { class: 'goal', text: goal.title }),
    el('span', { class: 'chip', text: goal.updated && chosen ? chosen.label : 'Not updated' }),
    goal.measure ? el('p', { class: 'goal', text: goal.measure }) : null,
    !goal.updated && goal.last ? el('p', { class: 'hint', text: 'Last: ' + goal.last.label }) : null,
    goal.supports ? el('p', { class: 'hint goal', text: goal.supports.label + ': ' + goal.supports.title }) : null);
  if (goals.openId !== goal.id) {
    if (goal.can_update) row.append(el('button', { type: 'button', class: 'button', 'data-goal-open': goal.id, text: goal.updated ? 'Change this update' : 'Update' }));
    return row;
  }
  const draft = goals.draft;
  const form = el('form', { class: 'goal-form', 'data-goal-form': goal.id },
    el('fieldset', {}, el('legend', { text: 'How it’s going' }), choices.map((choice) => el('label', { class: 'stories-check' },
      el('input', { type: 'radio', name: 'goal-health', id: 'goal-health-' + choice.value, value: choice.value, 'data-goal-health': '1', checked: draft.health === choice.value ? true : null }), ' ' + choice.label))));
  if (goal.numeric) {
    form.append(el('label', { for: 'goal-value', text: 'Where it stands now' + (goal.unit ? ' (' + goal.unit + ')' : '') }),
      el('input', { id: 'goal-value', type: 'number', value: draft.value, 'data-goal-field': 'value' }));
  }
  appendPresent(form, el('label', { for: 'goal-note', text: 'A line on how it’s going (optional)' }),
    el('textarea', { id: 'goal-note', maxlength: String(page.note_max || 500), 'data-goal-field': 'note', 'data-verbatim': true }, draft.note),
    el('p', { class: 'hint', text: 'Only you, your manager and their managers read notes. Behind tells your manager you need something, not that you failed.' }),
    goals.message ? el('p', { class: 'stories-error', role: 'alert', text: goals.message }) : null,
    el('div', { class: 'stories-form-foot' },
      el('button', { type: 'button', class: 'button', id: 'goal-cancel', 'data-goal-cancel': '1', text: 'Cancel' }),
      el('button', { type: 'submit', class: 'button primary', disabled: goals.saving || !draft.health || null, text: goals.saving ? 'Saving…' : 'Save' })));
  row.append(form);
  return row;
}

function renderGoals() {
  const view = $('section.view[data-view="goals"]');
  if (!view) return;
  const words = goalsWords();
  if (!goals.loaded) {
    view.replaceChildren(el('p', { text: 'Loading…' }));
    return;
  }
  if (goals.failed && !goals.page) {
    view.replaceChildren(el('div', { class: 'load-failure' }, el('h2', { text: 'Couldn’t load your goals' }),
      el('p', { text: 'Check your connection, then try again.' }), el('button', { type: 'button', class: 'button', 'data-goals-retry': '1', text: 'Try again' })));
    return;
  }
  const page = goals.page || {};
  const list = Array.isArray(page.goals) ? page.goals : [];
  const head = el('header', {}, el('h1', { text: 'Your ' + words.many }),
    page.cycle ? el('p', { class: 'subtitle', text: (page.cycle.name || '') + (page.cycle.period ? ' · This period: ' + page.cycle.period.label : '') }) : null);
  if (page.needs_update > 0) head.append(el('p', { text: page.needs_update + ' ' + (page.needs_update === 1 ? words.one + ' needs' : words.many + ' need') + ' an update' }));
  if (page.web_url) head.append(el('button', { type: 'button', class: 'link-button', 'data-goals-web': '1', text: 'Open in kivo' }));
  const body = list.length
    ? el('ul', { class: 'goal-list' }, list.map(goalRow))
    : el('div', { class: 'empty-state' }, el('p', { text: 'No ' + words.many + ' yet' }),
      el('p', { text: page.can_set ? 'Set ' + words.a + ' in kivo: what you’re aiming at, and how you’ll know it worked.' : 'This cycle isn’t taking new ones right now.' }));
  const active = document.activeElement;
  const inView = active && view.contains(active);
  const keep = inView && active.id ? active.id : null;
  const row = inView ? active.closest('[data-goal]') : null;
  view.replaceChildren(head, body);
  if (keep && document.getElementById(keep)) document.getElementById(keep).focus();
  if (!row || view.contains(document.activeElement)) return;
  // A control of a goal that went with the drawing (Update, Cancel, Save) hands the focus to what
  // the goal shows now: its form's chosen answer (else its first), or its button once it closed.
  const again = [...view.querySelectorAll('[data-goal]')].find((node) => node.dataset.goal === row.dataset.goal);
  const next = again && (again.querySelector('input[data-goal-health]:checked') || again.querySelector('input[data-goal-health]') || again.querySelector('[data-goal-open]'));
  if (next) next.focus();
}

function wireGoals() {
  const view = $('section.view[data-view="goals"]');
  if (!view) return;
  viewArrivals.goals = () => {
    renderGoals();
    loadGoals();
  };
  view.addEventListener('click', (event) => {
    const button = event.target.closest('button, input[type="radio"]');
    if (!button) return;
    const d = button.dataset;
    const list = (goals.page && goals.page.goals) || [];
    if (d.goalOpen) goalsOpenForm(list.find((goal) => String(goal.id) === d.goalOpen));
    else if (d.goalCancel) {
      goals.openId = null;
      goals.draft = null;
      renderGoals();
    } else if (d.goalHealth && goals.draft) {
      goals.draft.health = button.value;
      renderGoals();
    } else if (d.goalsRetry) loadGoals();
    else if (d.goalsWeb && goals.page && goals.page.web_url) openExternal(goals.page.web_url);
  });
  view.addEventListener('input', (event) => {
    const field = event.target.dataset.goalField;
    if (field && goals.draft) goals.draft[field] = event.target.value;
  });
  view.addEventListener('submit', (event) => {
    event.preventDefault();
    const goal = ((goals.page && goals.page.goals) || []).find((g) => String(g.id) === event.target.dataset.goalForm);
    if (goal) goalsSave(goal);
  });
  onMemberRecord((record) => goalsApplyCapability(!!(record && record.capabilities && record.capabilities.goals === true)));
  onMemberReset(() => goalsReset());
}

wireGoals();
