// Sample members of the stand-in service (their meetings: workspace-data.mjs).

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
