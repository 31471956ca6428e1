// A signed-in main page against the stand-in's sample workspace, for the meetings surfaces.

export async function openSignedIn(h, { member = 'u-ada', answers = {}, storage = {}, beforeLoad, locale } = {}) {
  const token = h.service.tokenFor(member);
  const p = await h.openPage({
    answers: { load_auth_token: () => ({ token, seq: 1 }), ...answers },
    storage: { 'kivo.permission_primed': '1', ...storage },
    beforeLoad,
    locale,
  });
  p.token = token;
  return p;
}

// The workspace's meetings of a member, as the stand-in holds them.
export function workspaceMeetings(h, member = 'u-ada') {
  return h.service.workspace.of(member).meetings;
}

// A meeting added to a member's workspace: a copy of `from` with `fields` (an `id` of its own among
// them), served by the stand-in like the others.
export function addMeeting(h, from, fields, member = 'u-ada') {
  const ws = h.service.workspace.of(member);
  const meeting = { ...structuredClone(from), ...fields };
  ws.meetings.push(meeting);
  ws.byId.set(meeting.id, meeting);
  return meeting;
}

// The next request of that method to that route fails as a lost connection would.
export function offlineOnce(p, method, route) {
  return p.page.evaluate(([m, r]) => {
    const real = window.fetch;
    window.fetch = (url, options) => {
      if ((options?.method ?? 'GET') === m && String(url).endsWith('/api/desktop/v1/' + r)) {
        window.fetch = real;
        return Promise.reject(new TypeError('Failed to fetch'));
      }
      return real(url, options);
    };
  }, [method, route]);
}

// The texts of the toasts on screen, oldest first.
export const toasts = (p) => p.page.locator('#toasts .toast-text').allTextContents();

// The shared confirmation dialog as a member meets it: the focus lands on Cancel, Tab and Shift+Tab
// stay inside, the page behind is dimmed, and Escape cancels it. With `reopen` (what opens the
// dialog again), Enter is pressed first, and `entered` says whether it closed the dialog: with the
// focus on Cancel, Enter cancels too. Answers the dialog's title and whether its action is marked
// destructive; the dialog is gone afterwards.
export async function escapeConfirmDialog(p, reopen) {
  await p.page.waitForSelector('.modal-layer .dialog');
  let entered;
  if (reopen) {
    const focused = await p.page.evaluate(() => document.activeElement?.dataset.action ?? null);
    await p.page.keyboard.press('Enter');
    entered = focused === 'cancel' && (await p.page.locator('.modal-layer').count()) === 0;
    if ((await p.page.locator('.modal-layer').count()) === 0) await reopen();
    await p.page.waitForSelector('.modal-layer .dialog');
  }
  const inside = () => p.page.evaluate(() => !!document.activeElement?.closest('.modal-layer .dialog'));
  const seen = await p.page.evaluate(() => {
    const layer = document.querySelector('.modal-layer');
    return {
      title: layer.querySelector('h2').textContent,
      destructive: layer.querySelector('[data-action="confirm"]').classList.contains('danger'),
      focused: document.activeElement?.dataset.action ?? null,
      backdrop: getComputedStyle(layer).backgroundColor,
      covers: (() => {
        const box = layer.getBoundingClientRect();
        return box.width >= innerWidth && box.height >= innerHeight;
      })(),
    };
  });
  const trapped = [];
  for (const key of ['Tab', 'Tab', 'Tab', 'Shift+Tab', 'Shift+Tab', 'Shift+Tab']) {
    await p.page.keyboard.press(key);
    trapped.push(await inside());
  }
  await p.page.keyboard.press('Escape');
  const gone = (await p.page.locator('.modal-layer').count()) === 0;
  return { ...seen, dimmed: seen.covers && seen.backdrop !== 'rgba(0, 0, 0, 0)', trapped: trapped.every(Boolean), gone, ...(reopen ? { entered } : {}) };
}

// Any dialog as a member meets it with the keyboard: whether the focus starts inside it, whether
// Tab and Shift+Tab (more often than it has controls) keep it there, whether Escape closes it, and
// where the focus goes then (the `id` or the text of the focused element).
export async function dialogKeyboard(p, dialog) {
  await p.page.waitForSelector(dialog);
  const inside = () => p.page.evaluate((d) => !!document.activeElement?.closest(d), dialog);
  const startsInside = await inside();
  const trapped = [];
  for (const key of ['Tab', 'Tab', 'Tab', 'Tab', 'Tab', 'Shift+Tab', 'Shift+Tab', 'Shift+Tab', 'Shift+Tab', 'Shift+Tab', 'Shift+Tab']) {
    await p.page.keyboard.press(key);
    trapped.push(await inside());
  }
  await p.page.keyboard.press('Escape');
  const gone = await p.page.evaluate((d) => {
    const node = document.querySelector(d);
    return !node || node.getClientRects().length === 0;
  }, dialog);
  const focus = await p.page.evaluate(() => {
    const at = document.activeElement;
    return !at || at === document.body ? 'body' : at.id || at.textContent.trim();
  });
  return { startsInside, trapped: trapped.every(Boolean), gone, focus };
}
