// The service's web pages that Kivo opens in a browser and that hold nothing the stand-in keeps:
// the account menu's Integrations, Settings, Guide and Report a problem, the vault chip and the
// calendar hint (Integrations again), the templates page, the download page, a recipe's copied
// link, the goals' web page and the year in review's signed links (the sample member's). Each is a small page that says what the service shows there and what to do here instead.
// The pages with the stand-in's data behind them (sign-in, a recap link, the member's week) are
// the server's own.

const escape = (text) => String(text).replace(/[&<>"']/g, (c) => ({ '&': '&amp;', '<': '&lt;', '>': '&gt;', '"': '&quot;', "'": '&#39;' })[c]);

const PAGES = {
  '/me/integrations': {
    title: 'Integrations',
    lines: [
      'On the kivo service this page connects your calendar (Google or Outlook), Slack and the vault.',
      'The local stand-in connects nothing: its sample workspace comes with its calendar filled.',
    ],
  },
  '/me/settings': {
    title: 'Settings',
    lines: [
      'On the kivo service this page holds your account’s settings.',
      'The local stand-in keeps none. Kivo’s own settings are under Preferences in the app’s account menu.',
    ],
  },
  '/me/guide': {
    title: 'Guide',
    lines: [
      'On the kivo service this page shows how to record, share and ask across your meetings.',
      'For the local stand-in, the README of Kivo desktop says what to try: signing in, letting Kivo hear speech, sharing and Story sources.',
    ],
  },
  '/me/report': {
    title: 'Report a problem',
    lines: [
      'On the kivo service this page sends a problem report to the kivo team.',
      'The local stand-in sends nothing. What Kivo did on this machine is in its capture log, capture.log in ~/.local/state/team.kivo.desktop.',
    ],
  },
  '/me/templates': {
    title: 'Templates',
    lines: [
      'On the kivo service this page builds meeting templates of your own.',
      'The local stand-in builds none: start from a template of the library under Templates in the app.',
    ],
  },
  '/download': {
    title: 'Download kivo',
    lines: [
      'On the kivo service this page offers the newest kivo for your computer.',
      'The local stand-in offers no download: scripts/run builds Kivo desktop from its sources.',
    ],
  },
  '/me/goals': {
    title: 'Goals',
    lines: [
      'On the kivo service this page shows your team’s goals for the cycle and their history.',
      'The local stand-in has no web app: update your goals from Goals in the app’s account menu.',
    ],
  },
  '/ripples/2026/story': {
    title: 'Your 2026',
    lines: [
      'On the kivo service this signed link opens your year in review to share or thank someone.',
      'The local stand-in shares nothing: the slides are in the app, under Your 2026 on Home.',
    ],
  },
  '/ripples/2026/ripples-2026.pdf': {
    title: 'Your 2026 as a PDF',
    lines: [
      'On the kivo service this signed link downloads your year in review as a PDF.',
      'The local stand-in makes no PDF: the slides are in the app, under Your 2026 on Home.',
    ],
  },
  '/me/meetings/recipes': {
    title: 'Recipe',
    lines: [
      'On the kivo service this link opens the recipe {recipe} in kivo on the web.',
      'The local stand-in has no web app: run the recipe from Recipes in the app.',
    ],
  },
};

// `url` is a parsed request URL. Returns {status, html} for one of these pages, else null.
export function webPage(url) {
  const page = PAGES[url.pathname];
  if (!page) return null;
  const recipe = url.searchParams.get('recipe');
  const lines = page.lines.map((line) => escape(line).replace('{recipe}', recipe ? '“' + escape(recipe) + '”' : 'you copied'));
  const html = [
    `<!doctype html><meta charset="utf-8"><title>${escape(page.title)} · kivo</title>`,
    `<h1>${escape(page.title)}</h1>`,
    ...lines.map((line) => `<p>${line}</p>`),
  ].join('\n');
  return { status: 200, html };
}
