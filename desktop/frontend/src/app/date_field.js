// Main page: a date chooser in the page's own words. The engine's date field writes a date as
// numbers in its own order ("09/17/2026"); this one offers a day, a month by name and a year, each
// a list, in the member's locale order, so a chosen date reads as every other date on the page.
//
//   dateField({ value: '2026-09-17', max: '2026-12-14', label: 'From', optional, disabled, dataset })
//
// The control's `value` is "YYYY-MM-DD", or empty while an optional date has an unchosen part; a
// date past `max` or before `min` is pulled back to it. A choice that makes a new date (or clears
// an optional one) fires one bubbling `change` event from the control itself, so delegated handlers
// read `event.target.value` as from an input.

// How many years the year list offers: back from a latest date, or ahead from the current year.
const DATE_FIELD_YEARS_BACK = 15;
const DATE_FIELD_YEARS_AHEAD = 5;

function dateFieldParts(text) {
  const match = /^(\d{4})-(\d{2})-(\d{2})$/.exec(String(text || ''));
  return match ? { year: Number(match[1]), month: Number(match[2]), day: Number(match[3]) } : null;
}

function dateFieldText({ year, month, day }) {
  return String(year).padStart(4, '0') + '-' + String(month).padStart(2, '0') + '-' + String(day).padStart(2, '0');
}

// The order the member's locale writes a day, a month and a year in.
function dateFieldOrder() {
  const parts = new Intl.DateTimeFormat(undefined, { day: 'numeric', month: 'long', year: 'numeric' }).formatToParts(new Date(2026, 8, 17));
  const order = parts.map((part) => part.type).filter((type) => type === 'day' || type === 'month' || type === 'year');
  return order.length === 3 ? order : ['day', 'month', 'year'];
}

function dateField({ value, min, max, label, optional, disabled, dataset } = {}) {
  const today = new Date();
  const high = dateFieldParts(max);
  const low = dateFieldParts(min);
  const chosen = dateFieldParts(value);
  // A date with a latest day looks back: its years run from that one down. Any other looks ahead
  // (a due date): from last year up.
  const thisYear = today.getFullYear();
  let years = high
    ? Array.from({ length: high.year - (low ? low.year : high.year - DATE_FIELD_YEARS_BACK) + 1 }, (_, i) => high.year - i)
    : Array.from({ length: DATE_FIELD_YEARS_AHEAD + 2 }, (_, i) => (low ? Math.max(low.year, thisYear - 1) : thisYear - 1) + i);
  if (chosen && !years.includes(chosen.year)) years = high ? [...years, chosen.year].sort((a, b) => b - a) : [chosen.year, ...years].sort((a, b) => a - b);
  const monthName = new Intl.DateTimeFormat(undefined, { month: 'long' });
  const choices = {
    day: Array.from({ length: 31 }, (_, i) => [i + 1, String(i + 1)]),
    month: Array.from({ length: 12 }, (_, i) => [i + 1, monthName.format(new Date(2026, i, 1))]),
    year: years.map((year) => [year, String(year)]),
  };
  const names = { day: 'Day', month: 'Month', year: 'Year' };
  const lists = {};
  for (const part of ['day', 'month', 'year']) {
    lists[part] = el('select', { 'aria-label': (label ? label + ' ' : '') + names[part].toLowerCase(), dataset: { datePart: part }, disabled: disabled || null },
      optional ? el('option', { value: '', text: names[part] }) : null,
      choices[part].map(([number, text]) => el('option', { value: String(number), text })));
  }
  const node = el('span', { class: 'date-field', role: 'group', 'aria-label': label || null, dataset: dataset || {} }, dateFieldOrder().map((part) => lists[part]));
  const show = (parts) => {
    for (const part of ['day', 'month', 'year']) lists[part].value = parts ? String(parts[part]) : optional ? '' : lists[part].value;
  };
  // A real date within the bounds: a 31st of a shorter month is its last day.
  const bound = ({ year, month, day }) => {
    const parts = { year, month, day: Math.min(day, new Date(year, month, 0).getDate()) };
    if (high && dateFieldText(parts) > dateFieldText(high)) return { ...high };
    if (low && dateFieldText(parts) < dateFieldText(low)) return { ...low };
    return parts;
  };
  // The lists as they stand, or null while a part is unchosen.
  const read = () => {
    const [day, month, year] = ['day', 'month', 'year'].map((part) => Number(lists[part].value));
    return day && month && year ? bound({ year, month, day }) : null;
  };
  show(chosen || (optional ? null : bound({ year: today.getFullYear(), month: today.getMonth() + 1, day: today.getDate() })));
  Object.defineProperty(node, 'value', {
    get: () => {
      const parts = read();
      return parts ? dateFieldText(parts) : '';
    },
    set: (text) => show(dateFieldParts(text)),
  });
  Object.defineProperty(node, 'disabled', {
    get: () => lists.day.disabled,
    set: (off) => {
      for (const list of Object.values(lists)) list.disabled = !!off;
    },
  });
  // A date half chosen is no date yet: the control waits, so that a redraw on its change does not
  // take back the parts already chosen. Emptying every part clears an optional date.
  let told = node.value;
  node.addEventListener('change', (event) => {
    if (event.target === node) return;
    event.stopPropagation();
    const parts = read();
    if (parts) show(parts);
    const empty = ['day', 'month', 'year'].every((part) => !lists[part].value);
    if ((!parts && !empty) || node.value === told) return;
    told = node.value;
    node.dispatchEvent(new Event('change', { bubbles: true }));
  });
  return node;
}

// A time of day in the page's own words, beside a `dateField`: one list of the day's times every
// quarter of an hour, each written as the member's clock writes it ("15:30" or "3:30 PM"); a given
// time between them is offered too.
//
//   timeField({ value: '15:19', label: 'New start time' })
//
// The control's `value` is "HH:MM" in 24-hour form.
const TIME_FIELD_STEP_MINUTES = 15;

function timeField({ value, label } = {}) {
  const match = /^(\d{1,2}):(\d{2})$/.exec(String(value || ''));
  const given = match ? Math.min(23, Number(match[1])) * 60 + Math.min(59, Number(match[2])) : 9 * 60;
  const times = Array.from({ length: (24 * 60) / TIME_FIELD_STEP_MINUTES }, (_, i) => i * TIME_FIELD_STEP_MINUTES);
  if (!times.includes(given)) times.push(given);
  const text = (minutes) => String(Math.floor(minutes / 60)).padStart(2, '0') + ':' + String(minutes % 60).padStart(2, '0');
  const list = el('select', { class: 'time-field', 'aria-label': label || 'Time', dataset: { timePart: 'time' } },
    times.sort((a, b) => a - b).map((minutes) => el('option', { value: text(minutes), text: formatDate(new Date(2026, 0, 1, Math.floor(minutes / 60), minutes % 60), 'clock') })));
  list.value = text(given);
  return list;
}
