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
