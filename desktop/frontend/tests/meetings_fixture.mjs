// A signed-in main page against the stand-in's sample workspace, for the meetings surfaces.

export async function openSignedIn(h, { member = 'u-ada', answers = {}, storage = {}, beforeLoad } = {}) {
  const token = h.service.tokenFor(member);
  const p = await h.openPage({
    answers: { load_auth_token: () => ({ token, seq: 1 }), ...answers },
    storage: { 'kivo.permission_primed': '1', ...storage },
    beforeLoad,
  });
  p.token = token;
  return p;
}

// The workspace's meetings of a member, as the stand-in holds them.
export function workspaceMeetings(h, member = 'u-ada') {
  return h.service.workspace.of(member).meetings;
}
