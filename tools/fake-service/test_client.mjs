// Calls the stand-in's service API over HTTPS as a signed-in member, for the stand-in's own tests:
// returns call(method, route, body) -> { status, body } with the body parsed.
//
// Every request goes on a connection of its own (`agent: false`). Node's default agent keeps a
// connection open for the next request, and the stand-in ends an idle one after its keep-alive
// time; when a long case holds the event loop past that time, the next request is written into a
// connection the stand-in is closing and fails with ECONNRESET. Each of the stand-in's test clients
// opens a fresh connection for that reason.

import { readFileSync } from 'node:fs';
import https from 'node:https';

export function apiCaller(service, bearer) {
  const ca = readFileSync(service.certPath);
  return (method, route, body) =>
    new Promise((resolve, reject) => {
      const req = https.request(service.origin + '/api/desktop/v1/' + route, {
        method,
        ca,
        agent: false,
        headers: { 'Content-Type': 'application/json', Authorization: 'Bearer ' + bearer },
      }, (res) => {
        let text = '';
        res.on('data', (c) => (text += c));
        res.on('end', () => resolve({ status: res.statusCode, body: text ? JSON.parse(text) : null }));
      });
      req.on('error', reject);
      if (body !== undefined) req.write(JSON.stringify(body));
      req.end();
    });
}

// The clocks a case whose answer depends on the day runs at: a minute before and a minute after
// local midnight, in a time zone east of UTC and one west of it (where local midnight falls on a
// different UTC date either way). `atPinnedClocks(async ({ label, now }) => ...)` runs the case at
// each with TZ set for the process, `now` in ms, and puts the caller's TZ back after.
const PINNED_ZONES = ['Asia/Tokyo', 'America/Los_Angeles'];
const PINNED_TIMES = [[2026, 11, 18, 23, 59], [2026, 11, 19, 0, 1]];

export async function atPinnedClocks(run) {
  const zone = process.env.TZ;
  try {
    for (const tz of PINNED_ZONES) {
      process.env.TZ = tz;
      for (const [year, month, day, hour, minute] of PINNED_TIMES) {
        const now = new Date(year, month, day, hour, minute).getTime();
        await run({ label: `${tz} ${new Date(now).toString()}`, now });
      }
    }
  } finally {
    if (zone === undefined) delete process.env.TZ;
    else process.env.TZ = zone;
  }
}
