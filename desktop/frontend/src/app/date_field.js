// Main page: a date chooser in the page's own words. The engine's date field writes a date as
// numbers in its own order ("09/17/2026"); this one offers a day, a month by name and a year, each
// a list, in the member's locale order, so a chosen date reads as every other date on the page.
//
//   dateField({ value: '2026-09-17', max: '2026-12-14', label: 'From', optional, disabled, dataset })
//
// The control's `value` is "YYYY-MM-DD", or empty while an optional date has an unchosen part; a
// date past `max` or before `min` is pulled back to it. A choice fires one bubbling `change` event
// from the control itself, so delegated handlers read `event.target.value` as from an input.

const DATE_FIELD_YEARS_BACK = 10;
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
  const lastYear = high ? high.year : today.getFullYear() + DATE_FIELD_YEARS_AHEAD;
  const firstYear = Math.min(low ? low.year : lastYear - DATE_FIELD_YEARS_BACK - DATE_FIELD_YEARS_AHEAD, chosen ? chosen.year : lastYear);
  const monthName = new Intl.DateTimeFormat(undefined, { month: 'long' });
  const choices = {
    day: Array.from({ length: 31 }, (_, i) => [i + 1, String(i + 1)]),
    month: Array.from({ length: 12 }, (_, i) => [i + 1, monthName.format(new Date(2026, i, 1))]),
    year: Array.from({ length: lastYear - firstYear + 1 }, (_, i) => [lastYear - i, String(lastYear - i)]),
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
  node.addEventListener('change', (event) => {
    if (event.target === node) return;
    event.stopPropagation();
    const parts = read();
    if (parts) show(parts);
    node.dispatchEvent(new Event('change', { bubbles: true }));
  });
  return node;
}
