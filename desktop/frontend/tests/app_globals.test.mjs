// The page's scripts share one global scope: a second top-level declaration of a name silently
// replaces the first (a function) or stops the page (a const). Every name is declared once.

import assert from 'node:assert/strict';
import { readdirSync, readFileSync } from 'node:fs';
import path from 'node:path';
import { test } from 'node:test';
import { fileURLToPath } from 'node:url';

import { chromium } from 'playwright-core';

import { CHROMIUM_ARGS } from './harness.mjs';

const frontend = path.resolve(path.dirname(fileURLToPath(import.meta.url)), '..');

test('every top-level name of app.js is declared by one script only', () => {
  const assets = JSON.parse(readFileSync(path.join(frontend, 'assets.json'), 'utf8'));
  const seen = new Map();
  const twice = [];
  for (const file of assets.joined['/app.js']) {
    const text = readFileSync(path.join(frontend, file), 'utf8');
    for (const match of text.matchAll(/^(?:async )?function\*? ([A-Za-z0-9_$]+)|^(?:const|let|var|class) ([A-Za-z0-9_$]+)/gm)) {
      const name = match[1] ?? match[2];
      if (seen.has(name)) twice.push(`${name}: ${seen.get(name)} and ${file}`);
      else seen.set(name, file);
    }
  }
  assert.deepEqual(twice, []);
});

// A deferred script runs after every script without `defer`, wherever the latter stands, so one
// plain script among them would run before the app it builds on. Deferred, the browser also fetches
// them side by side instead of one after another.
test('every script of the main page is deferred, so they run in the order the page lists them', () => {
  const page = readFileSync(path.join(frontend, 'public', 'index.html'), 'utf8').replace(/<template\b[\s\S]*?<\/template>/gi, '');
  const scripts = [...page.matchAll(/<script\b([^>]*)>/gi)].map((match) => match[1]);
  assert.ok(scripts.length > 0);
  assert.deepEqual(scripts.filter((attributes) => !/\bdefer\b/.test(attributes)), []);
});

// The browser asks for a font only once it lays out text in it, after the styles and scripts, and
// the page is not loaded until the font is; a preload asks for it with the stylesheets. A preload
// without `crossorigin` is not the request the font face makes, so the font would come twice.
test('every font of the main page is preloaded in the mode its font face asks for it', () => {
  const page = readFileSync(path.join(frontend, 'public', 'index.html'), 'utf8');
  const fonts = readFileSync(path.join(frontend, 'public', 'fonts.css'), 'utf8');
  const faces = [...fonts.matchAll(/url\('([^']+)'\)/g)].map((match) => match[1]).sort();
  const preloads = [...page.matchAll(/<link\b([^>]*)>/gi)]
    .map((match) => match[1])
    .filter((attributes) => /\brel="preload"/.test(attributes) && /\bas="font"/.test(attributes));
  assert.ok(faces.length > 0);
  assert.deepEqual(preloads.map((attributes) => /\bhref="([^"]+)"/.exec(attributes)[1]).sort(), faces);
  assert.deepEqual(preloads.filter((attributes) => !/\bcrossorigin\b/.test(attributes)), []);
});

// A call guarded by `typeof name === 'function'` does nothing, silently, when the name is a typo or
// a function that was renamed or never written: the control it serves goes dead without an error.
// Every guarded name must be something the page declares (a global of one of its scripts, or a
// binding of the file the guard is in) or that the browser itself offers.
test('every function a script guards with typeof is one the page or the browser defines', async () => {
  const assets = JSON.parse(readFileSync(path.join(frontend, 'assets.json'), 'utf8'));
  const sourcesOf = (script) => assets.joined['/' + script] ?? [path.join('public', script)];
  const pages = readdirSync(path.join(frontend, 'public')).filter((name) => name.endsWith('.html'));
  const guardsNamingNothing = [];
  let guards = 0;
  const browser = await chromium.launch({ executablePath: '/usr/bin/chromium', args: CHROMIUM_ARGS });
  try {
    const blank = await browser.newPage();
    for (const pageName of pages) {
      const page = readFileSync(path.join(frontend, 'public', pageName), 'utf8');
      const scripts = [...page.matchAll(/<script\b([^>]*)\bsrc="([^"]+)"/gi)]
        .filter(([, attributes, src]) => !/type="module"/.test(attributes) && !src.startsWith('vendor/'))
        .map(([, , src]) => src);
      const files = scripts.flatMap(sourcesOf).map((file) => ({ file, text: readFileSync(path.join(frontend, file), 'utf8') }));
      const globals = new Set();
      for (const { text } of files)
        for (const match of text.matchAll(/^(?:async )?function\*? ([A-Za-z0-9_$]+)|^(?:const|let|var|class) ([A-Za-z0-9_$]+)/gm)) globals.add(match[1] ?? match[2]);
      const unknown = [];
      for (const { file, text } of files) {
        for (const match of text.matchAll(/typeof\s+([A-Za-z_$][\w$]*)\s*[!=]==?\s*'function'/g)) {
          guards++;
          const name = match[1];
          if (!globals.has(name) && !bindsLocally(text, name)) unknown.push({ page: pageName, file, name });
        }
      }
      const browserNames = await blank.evaluate((names) => names.filter((name) => name in globalThis), [...new Set(unknown.map((u) => u.name))]);
      for (const u of unknown) if (!browserNames.includes(u.name)) guardsNamingNothing.push(`${u.page}: ${u.file} guards ${u.name}`);
    }
  } finally {
    await browser.close();
  }
  assert.ok(guards > 50, 'the guards were found: ' + guards);
  assert.deepEqual([...new Set(guardsNamingNothing)], []);
});

// Whether a file binds `name` itself: a declaration, a destructured name or a parameter.
function bindsLocally(text, name) {
  const n = name.replace(/\$/g, '\\$');
  const word = new RegExp('\\b' + n + '\\b');
  if (new RegExp('\\b(?:const|let|var|function|class)\\s+' + n + '\\b').test(text)) return true;
  if (new RegExp('\\b' + n + '\\s*=>').test(text)) return true;
  for (const match of text.matchAll(/(?:\b(?:const|let|var)\s*[{[]([^=;]*)[}\]]\s*=)|(?:\(([^()]*)\)\s*=>)|(?:\bfunction\b[^(]*\(([^()]*)\))/g))
    if (word.test(match[1] ?? match[2] ?? match[3] ?? '')) return true;
  return false;
}
