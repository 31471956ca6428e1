// Sample members and meetings of the stand-in service.

export function sampleMembers() {
  return {
    'u-ada': {
      id: 'u-ada',
      name: 'ada lovelace',
      first_name: 'Ada',
      initials: 'AL',
      avatar_url: null,
      capabilities: {
        capture_notes: true,
        stories: false,
        ai_fluency: false,
        shared_screens: false,
        goals: false,
        granola_import: true,
      },
      dweln: { eligible: true, connected: false, saving: false, save_available: false },
      shared_notes: false,
    },
    'u-grace': {
      id: 'u-grace',
      name: 'Grace Hopper',
      first_name: 'Grace',
      initials: 'GH',
      avatar_url: null,
      capabilities: {
        capture_notes: true,
        stories: false,
        ai_fluency: false,
        shared_screens: false,
        goals: false,
        granola_import: false,
      },
      dweln: { eligible: true, connected: true, saving: true, save_available: true },
      shared_notes: false,
    },
    'u-guest': { id: 'u-guest', name: 'Guest Visitor', guest: true },
  };
}

function at(daysFromNow, hour) {
  const day = new Date();
  day.setUTCHours(hour, 0, 0, 0);
  day.setUTCDate(day.getUTCDate() + daysFromNow);
  return day.toISOString();
}

export function sampleMeetings(memberId) {
  const mine = [
    { id: 'm-standup', title: 'Team stand-up', starts_at: at(0, 9), ends_at: at(0, 9.25), app: 'meet' },
    { id: 'm-roadmap', title: 'Roadmap review: this Mac release', starts_at: at(-1, 14), ends_at: at(-1, 15), app: 'zoom' },
    { id: 'm-1on1', title: '1:1 with Grace', starts_at: at(-2, 11), ends_at: at(-2, 11.5), app: 'teams' },
    { id: 'm-planning', title: 'Sprint planning', starts_at: at(1, 10), ends_at: at(1, 11), app: 'meet' },
  ];
  return mine.map((meeting) => ({
    ...meeting,
    kind: 'meeting',
    owner_id: memberId,
    summary: meeting.starts_at < new Date().toISOString() ? 'Decisions and next steps were agreed.' : null,
  }));
}
