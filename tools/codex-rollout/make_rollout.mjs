// Produces real Codex rollouts for the transcript tests from @openai/codex (pinned in this folder's
// package.json; run `npm install` here first: it downloads about 400 MB), run against a loopback
// stand-in of its model service in a git repository (origin git@github.com:acme/tool.git, branch
// main), with the same six asks:
//   codex_exec_rollout.jsonl  `codex exec` with the first ask, resumed with each further one;
//   codex_cli_rollout.jsonl   the interactive interface, driven through a pseudo-terminal
//                             (tui_driver.py), one turn per ask.
// The temporary home is replaced by "/HOME" in both, so a test can put them in its own home.
//
//   node tools/codex-rollout/make_rollout.mjs desktop/ingestion/testdata
//
// Nothing leaves the machine: Codex's only service is the stand-in, which answers every request
// in the Responses API's streaming shape with one short assistant message.

import { execFile, execFileSync } from 'node:child_process';
import { mkdirSync, mkdtempSync, readFileSync, readdirSync, rmSync, writeFileSync } from 'node:fs';
import http from 'node:http';
import os from 'node:os';
import path from 'node:path';
import { fileURLToPath } from 'node:url';

const outDir = process.argv[2];
if (!outDir) {
  console.error('usage: node tools/codex-rollout/make_rollout.mjs OUT_FOLDER');
  process.exit(2);
}
const here = path.dirname(fileURLToPath(import.meta.url));
const codex = path.join(here, 'node_modules', '.bin', 'codex');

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

// Runs `program` with `args` without blocking this process's event loop, which keeps serving the
// model requests meanwhile.
function run(program, args, options) {
  return new Promise((resolve, reject) => {
    const child = execFile(program, args, { ...options, timeout: 120000 }, (error, stdout, stderr) =>
      error ? reject(new Error(`${path.basename(program)} ${args.join(' ')}: ${error.message}\n${stderr}`)) : resolve());
    child.stdin.end();
  });
}

// A home with Codex configured for the stand-in and the repository work/tool (trusted, so the
// interactive interface asks nothing first).
function makeHome(folder, port) {
  const codexHome = path.join(folder, '.codex');
  const repo = path.join(folder, 'work', 'tool');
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
base_url = "http://127.0.0.1:${port}/v1"
wire_api = "responses"

[projects.${JSON.stringify(repo)}]
trust_level = "trusted"
`,
  );
  return { repo, codexHome, env: { ...process.env, HOME: folder, CODEX_HOME: codexHome } };
}

function saveRollout(home, codexHome, name) {
  const rollout = findRollout(path.join(codexHome, 'sessions'));
  const text = readFileSync(rollout, 'utf8').split(home).join('/HOME');
  const out = path.join(outDir, name);
  writeFileSync(out, text);
  console.log(`${out}: ${text.split('\n').length - 1} lines from ${path.basename(rollout)}`);
}

const temp = mkdtempSync(path.join(os.tmpdir(), 'kivo-codex-rollout-'));
const server = await startModelService();
try {
  mkdirSync(outDir, { recursive: true });
  const port = server.address().port;

  const execHome = path.join(temp, 'exec');
  const exec = makeHome(execHome, port);
  const options = { cwd: exec.repo, env: exec.env };
  await run(codex, ['exec', '--skip-git-repo-check', asks[0]], options);
  const id = JSON.parse(readFileSync(findRollout(path.join(exec.codexHome, 'sessions')), 'utf8').split('\n')[0]).payload.id;
  for (const ask of asks.slice(1)) await run(codex, ['exec', '--skip-git-repo-check', 'resume', id, ask], options);
  saveRollout(execHome, exec.codexHome, 'codex_exec_rollout.jsonl');

  const cliHome = path.join(temp, 'cli');
  const cli = makeHome(cliHome, port);
  await run('python3', [path.join(here, 'tui_driver.py'), codex, ...asks], { cwd: cli.repo, env: cli.env });
  saveRollout(cliHome, cli.codexHome, 'codex_cli_rollout.jsonl');
} finally {
  server.close();
  rmSync(temp, { recursive: true, force: true });
}
