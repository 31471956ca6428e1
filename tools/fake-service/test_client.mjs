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
