// Safe rich text, safe markdown, request paths, due dates and the date chooser, in the built page.

import assert from 'node:assert/strict';
import { after, before, test } from 'node:test';

import { startHarness } from './harness.mjs';

let h;
let p;
before(async () => {
  h = await startHarness();
  p = await h.openPage();
});
after(() => h?.close());

const sanitize = (html) => p.page.evaluate((value) => sanitizeRichHtml(value), html);

test('the sanitiser keeps formatting and safe links and removes everything that can run or load', async () => {
  const cases = [
    // [input, expected output]
    ['<p>Ship <strong>Friday</strong> <em>if</em> <u>QA</u> <s>passes</s></p>', '<p>Ship <strong>Friday</strong> <em>if</em> <u>QA</u> <s>passes</s></p>'],
    ['<ul><li>one</li><li><code>two</code></li></ul><h2>Next</h2><blockquote>q</blockquote>', '<ul><li>one</li><li><code>two</code></li></ul><h2>Next</h2><blockquote>q</blockquote>'],
    // A pasted image with an error handler is unwrapped: nothing loads.
    ['<p>see <img src=x onerror="window.__pwned=1">this</p>', '<p>see this</p>'],
    // A javascript: link keeps its text and loses its address, whatever its case or padding.
    ['<a href="javascript:window.__pwned=1">click</a>', '<a>click</a>'],
    ['<a href="  JaVaScRiPt:alert(1)">x</a>', '<a>x</a>'],
    ['<a href="java&#x09;script:alert(1)">x</a>', '<a>x</a>'],
    ['<a href="data:text/html,<script>alert(1)</script>">x</a>', '<a>x</a>'],
    ['<a href="https://example.com/a?b=1" target="_blank" onclick="x()" style="color:red">ok</a>', '<a href="https://example.com/a?b=1">ok</a>'],
    ['<a href="mailto:ada@example.com">mail</a>', '<a href="mailto:ada@example.com">mail</a>'],
    // Attributes on allowed tags go; unknown tags are replaced by their children.
    ['<p class="x" id="y" style="a" data-k="v">t</p><div><span title="t">in</span></div>', '<p>t</p>in'],
    ['<h4>four</h4><table><tr><td>cell</td></tr></table>', 'fourcell'],
    // Scripts, styles, frames, forms and SVG never survive, nor does their code.
    ['a<script>window.__pwned=1</script>b', 'ab'],
    ['<style>body{display:none}</style>x', 'x'],
    ['<iframe src="https://evil.example"></iframe>y', 'y'],
    ['<svg><a xlink:href="javascript:alert(1)"><text>z</text></a></svg>', ''],
    ['<form action="https://evil.example"><button formaction="javascript:x">b</button></form>', 'b'],
    // Comments go, and markup hidden in them never comes back to life.
    ['<p>a<!-- <img src=x onerror=alert(1)> -->b</p>', '<p>ab</p>'],
    // Mutation XSS: content that re-parses into live markup once serialised.
    ['<noscript><p title="</noscript><img src=x onerror=window.__pwned=1>">', ''],
    ['<math><mtext><table><mglyph><style><img src=x onerror=window.__pwned=1>', ''],
    ['<form><math><mtext></form><form><mglyph><style></math><img src onerror=window.__pwned=1>', ''],
    ['', ''],
  ];
  for (const [input, expected] of cases) {
    const out = await sanitize(input);
    assert.ok(!/onerror|javascript:|<img|<script|<svg|<style|<iframe|<math/i.test(out), `${input} -> ${out}`);
    if (expected !== '' || input === '') assert.equal(out, expected, input);
  }
  // Painted into the page, nothing ran.
  await p.page.evaluate((inputs) => {
    const host = document.createElement('div');
    for (const input of inputs) host.insertAdjacentHTML('beforeend', sanitizeRichHtml(input));
    document.body.append(host);
  }, cases.map(([input]) => input));
  await p.page.waitForTimeout(50);
  assert.equal(await p.page.evaluate(() => window.__pwned), undefined);
  assert.deepEqual(await p.page.evaluate(() => RICH_ALLOWED_TAGS.length), 20);
});

test('bodies and labels: the escaped body without HTML, the text of the HTML for labels', async () => {
  const seen = await p.page.evaluate(() => ({
    plain: richBody({ body: '<b>not bold</b> & more' }),
    rich: richBody({ body: 'x', body_html: '<p><b>bold</b><img src=x></p>' }),
    label: plainBody({ body: '<p>ignored</p>', body_html: '<p>Send <b>the deck</b></p>' }),
    labelPlain: plainBody({ body: 'Book the room' }),
    labelEmpty: plainBody({ body_html: '<p> </p>' }),
    labelLong: plainBody({ body: 'x'.repeat(200) }).length,
    escaped: escapeHtml(`<a href="x" title='y'>&</a>`),
    summaryText: [summaryText('plain'), summaryText({ tldr: 'short' }), summaryText({ overview: 'long' }), summaryText({ other: 1 })],
  }));
  assert.deepEqual(seen, {
    plain: '&lt;b&gt;not bold&lt;/b&gt; &amp; more',
    rich: '<p><b>bold</b></p>',
    label: 'Send the deck',
    labelPlain: 'Book the room',
    labelEmpty: 'item',
    labelLong: 120,
    escaped: '&lt;a href=&quot;x&quot; title=&#39;y&#39;&gt;&amp;&lt;/a&gt;',
    summaryText: ['plain', 'short', 'long', ''],
  });
});

test('mini markdown formats only list lines and double-asterisk bold; markup stays text', async () => {
  const out = await p.page.evaluate(() =>
    miniMarkdown('Lead with **bold** and <img src=x onerror=alert(1)>\n- one\n* two  \n1. three\n2) four\n\n• five\n**a*b** stays\n   \nlast'));
  assert.equal(
    out,
    '<p>Lead with <strong>bold</strong> and &lt;img src=x onerror=alert(1)&gt;</p>' +
      '<ul><li>one</li><li>two</li><li>three</li><li>four</li></ul>' +
      '<ul><li>five</li></ul><p>**a*b** stays</p><p>last</p>',
  );
});

test('every id in a request path is encoded', async () => {
  const paths = await p.page.evaluate(() => [
    apiRoute`meetings/${'m-1'}`,
    apiRoute`meetings/${'../me'}/share`,
    apiRoute`action-items/${'a/b?c#d'}`,
    apiRoute`meetings/${42}/comments/${'c 1'}`,
  ]);
  assert.deepEqual(paths, [
    '/api/desktop/v1/meetings/m-1',
    '/api/desktop/v1/meetings/..%2Fme/share',
    '/api/desktop/v1/action-items/a%2Fb%3Fc%23d',
    '/api/desktop/v1/meetings/42/comments/c%201',
  ]);
});

test('due dates are calendar days in every time zone, overdue only after local midnight', async () => {
  for (const timezoneId of ['Pacific/Kiritimati', 'America/Los_Angeles', 'Pacific/Pago_Pago']) {
    const context = await h.browser.newContext({ timezoneId, locale: 'en-GB' });
    const page = await context.newPage();
    await page.goto(`${h.assets.base}/index.html`);
    const seen = await page.evaluate(() => {
      const now = new Date(2026, 5, 1);
      return {
        due: formatDue('2026-10-20T00:00:00+00:00', now),
        nextYear: formatDue('2027-01-15', now),
        none: formatDue(null, now),
        end: new Date(dueEndMs('2026-10-20T00:00:00Z')).toString().slice(0, 24),
        never: dueEndMs('') === Infinity,
      };
    });
    assert.deepEqual(seen, { due: '20 Oct', nextYear: '15 Jan 2027', none: '', end: 'Tue Oct 20 2026 23:59:59', never: true }, timezoneId);
    await context.close();
  }
});

// The date chooser writes a date in the member's words and order, never the engine's numbers,
// and its value is always a real date within its bounds.
test('the date chooser: the locale’s order and month names, real dates within the bounds, one change event', async () => {
  const orders = { 'en-GB': ['day', 'month', 'year'], 'en-US': ['month', 'day', 'year'] };
  for (const [locale, order] of Object.entries(orders)) {
    const q = await h.openPage({ locale });
    assert.deepEqual(await q.page.evaluate(() => [...dateField({ value: '2026-09-17' }).children].map((list) => list.dataset.datePart)), order, locale);
    await q.close();
  }
  const cases = [
    // [options, the parts chosen afterwards (day, month, year) or null, the value read, whether a
    // change is told]
    [{ value: '2026-09-17' }, null, '2026-09-17', false],
    [{ value: '2026-01-31' }, ['31', '2', '2026'], '2026-02-28', true],
    [{ value: '2024-01-31' }, ['31', '2', '2024'], '2024-02-29', true],
    [{ value: '2026-12-01', max: '2026-12-14' }, ['31', '12', '2026'], '2026-12-14', true],
    [{ value: '2026-12-20', min: '2026-12-14' }, ['1', '12', '2026'], '2026-12-14', true],
    [{ value: '2026-12-14', max: '2026-12-14' }, ['20', '12', '2026'], '2026-12-14', false],
    [{ value: '', optional: true }, null, '', false],
    // Half a date is no date yet: nothing is told, so a redraw keeps the parts chosen.
    [{ value: '', optional: true }, ['3', '', '2026'], '', false],
    [{ value: '', optional: true }, ['3', '4', '2026'], '2026-04-03', true],
    [{ value: '2026-04-03', optional: true }, ['', '', ''], '', true],
  ];
  for (const [options, chosen, expected, told] of cases) {
    const seen = await p.page.evaluate(([opts, parts]) => {
      const field = dateField({ ...opts, dataset: { probe: '1' } });
      const heard = [];
      document.body.append(field);
      document.body.addEventListener('change', (event) => heard.push([event.target.dataset.probe, event.target.value]), { once: true });
      if (parts) {
        ['day', 'month', 'year'].forEach((part, i) => {
          field.querySelector(`[data-date-part="${part}"]`).value = parts[i];
        });
        field.querySelector('[data-date-part="year"]').dispatchEvent(new Event('change', { bubbles: true }));
      }
      field.remove();
      return { value: field.value, heard };
    }, [options, chosen]);
    assert.equal(seen.value, expected, JSON.stringify(options) + ' ' + chosen);
    assert.deepEqual(seen.heard, told ? [['1', expected]] : [], 'one change, from the chooser itself');
  }
  assert.deepEqual(await p.page.evaluate(() => [...dateField({ value: '2026-09-17' }).querySelector('[data-date-part="month"]').options].map((o) => o.textContent).slice(0, 3)), ['January', 'February', 'March']);
  // A date with a latest day looks back from it; a due date looks ahead from last year.
  const years = (options) => p.page.evaluate((opts) => [...dateField(opts).querySelector('[data-date-part="year"]').options].map((o) => o.value).filter(Boolean), options);
  assert.deepEqual((await years({ max: '2026-12-14', optional: true })).slice(0, 3), ['2026', '2025', '2024']);
  const thisYear = new Date().getFullYear();
  assert.deepEqual((await years({ optional: true })).slice(0, 3), [thisYear - 1, thisYear, thisYear + 1].map(String));
  assert.ok((await years({ value: '2001-05-02', optional: true })).includes('2001'), 'a date long past keeps its year');
});

test('the page loaded the sanitiser with its integrity hash and no refusal', async () => {
  assert.match(await p.page.getAttribute('script[src="vendor/purify.js"]', 'integrity'), /^sha256-/);
  // Chromium reports the policy against an event-handler attribute as soon as the markup is parsed,
  // even in an inert document where it could never run; those reports are the only ones allowed.
  const others = p.problems.filter((line) => !line.includes('Executing inline event handler violates'));
  assert.deepEqual(others, []);
});
