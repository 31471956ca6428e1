// Calls the stand-in's service API over HTTPS as a signed-in member, for the stand-in's own tests:
// returns call(method, route, body) -> { status, body } with the body parsed.

import { readFileSync } from 'node:fs';
import https from 'node:https';

export function apiCaller(service, bearer) {
  const ca = readFileSync(service.certPath);
  return (method, route, body) =>
    new Promise((resolve, reject) => {
      const req = https.request(service.origin + '/api/desktop/v1/' + route, {
        method,
        ca,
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
