// Cold start to the initialize reply: kivo-desktop-mcp against a minimal MCP server written with the
// official TypeScript SDK on Node. Goal: the companion at least 10 times faster (median of runs).
//
// usage: node bench/companion_cold_start.mjs <kivo-desktop-mcp> [runs]

import { spawn } from 'node:child_process';
import path from 'node:path';
import { fileURLToPath } from 'node:url';

const [program, runsArg] = process.argv.slice(2);
if (!program) {
  console.error('usage: node companion_cold_start.mjs <kivo-desktop-mcp> [runs]');
  process.exit(2);
}
const runs = Number(runsArg ?? 20);
const here = path.dirname(fileURLToPath(import.meta.url));
const initialize = JSON.stringify({
  jsonrpc: '2.0', id: 1, method: 'initialize',
  params: { protocolVersion: '2025-06-18', capabilities: {}, clientInfo: { name: 'bench', version: '1' } },
}) + '\n';

// Milliseconds from spawn to the first reply line.
function startOnce(command, args) {
  return new Promise((resolve, reject) => {
    const started = process.hrtime.bigint();
    const child = spawn(command, args, { stdio: ['pipe', 'pipe', 'ignore'], env: { ...process.env, HOME: '/nonexistent' } });
    let out = '';
    child.stdout.on('data', (chunk) => {
      out += chunk;
      if (out.includes('\n')) {
        const elapsed = Number(process.hrtime.bigint() - started) / 1e6;
        child.kill();
        resolve(elapsed);
      }
    });
    child.on('error', reject);
    child.stdin.write(initialize);
  });
}

async function median(command, args) {
  const times = [];
  for (let i = 0; i < runs; i++) times.push(await startOnce(command, args));
  times.sort((a, b) => a - b);
  return times[Math.floor(times.length / 2)];
}

const companion = await median(path.resolve(program), []);
const reference = await median(process.execPath, [path.join(here, 'companion_minimal_sdk_server.mjs')]);
const ratio = reference / companion;
console.log(`kivo-desktop-mcp   ${companion.toFixed(1)} ms (median of ${runs})`);
console.log(`TypeScript SDK     ${reference.toFixed(1)} ms (median of ${runs})`);
console.log(`ratio              ${ratio.toFixed(1)}x (goal: at least 10x)`);
