// Produces a real Codex rollout for the transcript tests: runs the `codex` of node_modules
// (@openai/codex, a devDependency) in `exec` mode against a loopback stand-in of its model service,
// first with one ask and then resuming the same session with five more, in a git repository
// (origin git@github.com:acme/tool.git, branch main). The rollout is written to OUT with the
// temporary folder replaced by "/HOME", so a test can put it in its own home.
//
//   node tools/codex-rollout/make_rollout.mjs desktop/ingestion/testdata/codex_exec_rollout.jsonl
//
// Nothing leaves the machine: Codex's only service is the stand-in, which answers every request
// in the Responses API's streaming shape with one short assistant message.

import { execFile, execFileSync } from 'node:child_process';
import { mkdirSync, mkdtempSync, readFileSync, readdirSync, rmSync, writeFileSync } from 'node:fs';
import http from 'node:http';
import os from 'node:os';
import path from 'node:path';
import { fileURLToPath } from 'node:url';

const out = process.argv[2];
if (!out) {
  console.error('usage: node tools/codex-rollout/make_rollout.mjs OUT.jsonl');
  process.exit(2);
}
const root = path.resolve(path.dirname(fileURLToPath(import.meta.url)), '../..');
const codex = path.join(root, 'node_modules', '.bin', 'codex');

export const asks = [
  'please make the export step write csv files with a header row',
  'now add a test that reads the csv back and compares every column',
  'rename the export flag to --csv and keep the old name working',
  'the header should list the columns in the order the table shows them',
  'add the new flag to the readme with one example of its use',
  'run the whole test suite once more and tell me what failed',
];

// The model service: every streamed response is one assistant message.
function startModelService() {
  let turn = 0;
  const server = http.createServer((req, res) => {
    req.resume();
    req.on('end', () => {
      if (req.method !== 'POST' || !req.url.endsWith('/responses')) {
        res.writeHead(404).end();
        return;
      }
      turn += 1;
      const id = `resp_${turn}`;
      const send = (type, data) => res.write(`event: ${type}\ndata: ${JSON.stringify({ type, ...data })}\n\n`);
      res.writeHead(200, { 'content-type': 'text/event-stream' });
      send('response.created', { response: { id } });
      send('response.output_item.done', {
        item: {
          type: 'message', role: 'assistant', id: `msg_${turn}`,
          content: [{ type: 'output_text', text: `Done with step ${turn}: the export changes are in place.` }],
        },
      });
      send('response.completed', {
        response: {
          id,
          usage: { input_tokens: 10, input_tokens_details: null, output_tokens: 8, output_tokens_details: null, total_tokens: 18 },
        },
      });
      res.end();
    });
  });
  return new Promise((resolve) => server.listen(0, '127.0.0.1', () => resolve(server)));
}

function findRollout(folder) {
  for (const entry of readdirSync(folder, { withFileTypes: true, recursive: true })) {
    if (entry.isFile() && entry.name.startsWith('rollout-') && entry.name.endsWith('.jsonl'))
      return path.join(entry.parentPath ?? entry.path, entry.name);
  }
  throw new Error(`no rollout under ${folder}`);
}

const temp = mkdtempSync(path.join(os.tmpdir(), 'kivo-codex-rollout-'));
const server = await startModelService();
try {
  const home = path.join(temp, 'home');
  const codexHome = path.join(home, '.codex');
  const repo = path.join(home, 'work', 'tool');
  mkdirSync(codexHome, { recursive: true });
  mkdirSync(repo, { recursive: true });
  const git = (...args) => execFileSync('git', ['-C', repo, ...args], { stdio: 'ignore' });
  git('init', '-q', '-b', 'main');
  git('config', 'user.email', 'member@example.com');
  git('config', 'user.name', 'Member');
  git('remote', 'add', 'origin', 'git@github.com:acme/tool.git');
  writeFileSync(path.join(repo, 'README.md'), '# tool\n');
  git('add', 'README.md');
  git('commit', '-q', '-m', 'Start the tool');
  writeFileSync(
    path.join(codexHome, 'config.toml'),
    `model = "kivo-stand-in"
model_provider = "loopback"

[model_providers.loopback]
name = "loopback"
base_url = "http://127.0.0.1:${server.address().port}/v1"
wire_api = "responses"
`,
  );
  const env = { ...process.env, HOME: home, CODEX_HOME: codexHome };
  // Asynchronous, so this process's event loop keeps serving the model requests meanwhile.
  const run = (...args) =>
    new Promise((resolve, reject) => {
      const child = execFile(codex, ['exec', '--skip-git-repo-check', ...args], { cwd: repo, env, timeout: 60000 }, (error, stdout, stderr) =>
        error ? reject(new Error(`codex ${args.join(' ')}: ${error.message}\n${stderr}`)) : resolve());
      child.stdin.end();
    });
  await run(asks[0]);
  const rollout = findRollout(path.join(codexHome, 'sessions'));
  const id = JSON.parse(readFileSync(rollout, 'utf8').split('\n')[0]).payload.id;
  for (const ask of asks.slice(1)) await run('resume', id, ask);
  const text = readFileSync(rollout, 'utf8').split(home).join('/HOME');
  mkdirSync(path.dirname(path.resolve(out)), { recursive: true });
  writeFileSync(out, text);
  console.log(`${out}: ${text.split('\n').length - 1} lines from ${path.basename(rollout)}`);
} finally {
  server.close();
  rmSync(temp, { recursive: true, force: true });
}
