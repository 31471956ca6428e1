// The backend's encrypted capture store as the page tests need it: an in-memory Map answering the
// store commands the way the real store does, so a test sees exactly what the page asks of it.

export const UNREADABLE = 'That capture can’t be opened on this device, so Kivo set it aside and kept it.';

// The encrypted store as the backend answers for it. `available` false: nothing is stored and reads
// fail as with no store; a row marked `unreadable` is set aside by the first read, as the store does.
export function captureStore() {
  const rows = new Map();
  let created = 1_767_000_000_000;
  const s = {
    rows,
    available: true,
    put(id, payload, state = 'pending', extra = {}) {
      rows.set(id, { payload: typeof payload === 'string' ? payload : JSON.stringify(payload), state, created_at: created++, ...extra });
    },
    state: (id) => rows.get(id)?.state ?? null,
    listing(state) {
      return [...rows].filter(([, row]) => row.state === state && !row.unreadable)
        .map(([id, row]) => ({ id: 'row-' + id, client_capture_uuid: id, created_at: row.created_at, payload: row.payload }));
    },
    answers: {
      store_capture: ({ uuid, payload }) => {
        if (!s.available) return false;
        rows.set(uuid, { payload, state: 'pending', created_at: rows.get(uuid)?.created_at ?? created++ });
        return true;
      },
      load_capture: ({ uuid }) => {
        if (!s.available) throw 'capture store unavailable';
        const row = rows.get(uuid);
        if (!row) return null;
        if (row.unreadable) {
          rows.delete(uuid);
          throw UNREADABLE;
        }
        return row.payload;
      },
      pending_captures: () => s.listing('pending'),
      failed_captures: () => s.listing('failed'),
      discard_capture: ({ uuid }) => {
        rows.delete(uuid);
        return null;
      },
      mark_capture_uploaded: ({ uuid }) => {
        if (rows.get(uuid)?.state === 'pending') rows.delete(uuid);
        return null;
      },
      mark_capture_failed: ({ uuid }) => {
        const row = rows.get(uuid);
        if (row && row.state === 'pending') row.state = 'failed';
        return null;
      },
    },
  };
  return s;
}
