// Drives the built kivo-desktop-mcp with the official MCP SDK client over stdio, once for each way
// the coding agents name themselves, and reads the saved seeds back with the desktop side's lister.
//
// usage: node mcp_sdk_client_test.mjs <kivo-desktop-mcp> <kivo_seed_queue_dump>

import assert from 'node:assert/strict';
import { execFileSync } from 'node:child_process';
import fs from 'node:fs';
import os from 'node:os';
import path from 'node:path';
import { Client } from '@modelcontextprotocol/sdk/client/index.js';
import { StdioClientTransport } from '@modelcontextprotocol/sdk/client/stdio.js';
import { McpError } from '@modelcontextprotocol/sdk/types.js';

const [program, queueDump] = process.argv.slice(2).map((arg) => path.resolve(arg));
assert.ok(program && queueDump, 'usage: mcp_sdk_client_test.mjs <program> <queue dump>');

const tenant = '01HZX3K4M5N6P7Q8R9S0T1V2W3';
const member = '01HZX3K4M5N6P7Q8R9S0T1V2W4';
const home = fs.mkdtempSync(path.join(os.tmpdir(), 'kivo-mcp-sdk-'));
const data = path.join(home, '.local', 'share', 'team.kivo.desktop');
fs.mkdirSync(data, { recursive: true, mode: 0o700 });
fs.writeFileSync(path.join(data, 'stories-sources.enabled'), `${tenant}/${member}\n`);
const queue = path.join(data, 'story-seeds', tenant, member);

async function connect(clientName, args = []) {
  const stderr = [];
  const transport = new StdioClientTransport({
    command: program,
    args,
    cwd: home,
    env: { HOME: home, PATH: process.env.PATH ?? '/usr/bin:/bin' },
    stderr: 'pipe',
  });
  transport.stderr?.on('data', (chunk) => stderr.push(chunk.toString()));
  const client = new Client({ name: clientName, version: '1.0.0' });
  await client.connect(transport);
  return { client, stderr };
}

async function expectRpcError(promise, code, message) {
  await assert.rejects(promise, (error) => {
    assert.ok(error instanceof McpError, `expected an McpError, got ${error}`);
    assert.equal(error.code, code);
    if (message) assert.match(error.message, message);
    return true;
  });
}

const agents = [
  { clientName: 'claude-code', agent: 'claude-code' },
  { clientName: 'codex-mcp-client', agent: 'codex' },
  { clientName: 'claude-ai', agent: 'claude-desktop' },
];

try {
  for (const { clientName, agent } of agents) {
    const { client, stderr } = await connect(clientName);

    assert.deepEqual(client.getServerVersion(), { name: 'kivo-desktop-mcp', title: 'Kivo Stories', version: '1.1.0' });
    assert.deepEqual(client.getServerCapabilities(), { prompts: { listChanged: false }, tools: { listChanged: false } });
    assert.equal(Buffer.byteLength(client.getInstructions()), 594);

    const { tools } = await client.listTools();
    assert.equal(tools.length, 1);
    const [tool] = tools;
    assert.equal(tool.name, 'save_story_seed');
    assert.equal(tool.title, 'Save a story seed');
    assert.deepEqual(tool.inputSchema.required, ['title', 'what_happened']);
    assert.equal(tool.inputSchema.additionalProperties, false);
    assert.deepEqual(Object.keys(tool.inputSchema.properties).sort(), [
      'decision', 'open_questions', 'pr_number', 'reuse', 'story_key', 'title', 'via', 'what_happened', 'why_it_mattered',
    ]);
    assert.deepEqual(tool.inputSchema.properties.open_questions.items, { type: 'string', minLength: 1, maxLength: 200 });
    assert.deepEqual(tool.annotations, {
      title: 'Save a story seed', readOnlyHint: false, destructiveHint: false, idempotentHint: false, openWorldHint: false,
    });

    const saved = await client.callTool({
      name: 'save_story_seed',
      arguments: { title: `Seed from ${clientName}`, what_happened: 'Claude built the import cache.', via: 'ask', open_questions: ['How much faster?'] },
    });
    assert.deepEqual(saved, { content: [{ type: 'text', text: 'Saved on this computer. Review it in Kivo → Story sources.' }], isError: false });

    const refused = await client.callTool({ name: 'save_story_seed', arguments: { title: ' ', what_happened: 'x' } });
    assert.equal(refused.isError, true);
    assert.equal(refused.content[0].text, "`title` is required and can't be blank.");

    const { prompts } = await client.listPrompts();
    assert.deepEqual(prompts.map((p) => p.name), ['story-seed']);
    const prompt = await client.getPrompt({ name: 'story-seed' });
    assert.equal(prompt.description, 'Save this work as a story seed');
    assert.equal(prompt.messages[0].role, 'user');
    assert.ok(prompt.messages[0].content.text.endsWith('\n\nPass `via`: "ask".'));

    assert.deepEqual(await client.ping(), {});

    await expectRpcError(client.callTool({ name: 'other_tool', arguments: {} }), -32602, /Unknown tool: other_tool/);
    await expectRpcError(client.getPrompt({ name: 'nope' }), -32602, /Unknown prompt: nope/);
    await expectRpcError(client.listResources(), -32601, /Method not found/);

    await client.close();
    const log = stderr.join('');
    assert.match(log, /^kivo-desktop-mcp: ready\n/);
    assert.match(log, new RegExp(`kivo-desktop-mcp: initialize agent=${agent}\\n`));
    assert.match(log, /kivo-desktop-mcp: save_story_seed outcome=saved queued=\d+\n/);
    assert.match(log, /kivo-desktop-mcp: save_story_seed outcome=invalid reason=missing\n/);
  }

  // Started for the Claude app with its agent fixed, whatever the client calls itself.
  {
    const { client } = await connect('codex', ['--agent', 'claude-desktop']);
    await client.callTool({ name: 'save_story_seed', arguments: { title: 'Fixed agent', what_happened: 'w' } });
    await client.close();
  }

  // What the desktop side lists: every seed, oldest first, with the agent each client stood for.
  const listed = execFileSync(queueDump, [queue], { encoding: 'utf8' }).trim().split('\n').map((line) => JSON.parse(line));
  assert.deepEqual(listed.map((entry) => [entry.seed.title, entry.seed.agent]), [
    ['Seed from claude-code', 'claude-code'],
    ['Seed from codex-mcp-client', 'codex'],
    ['Seed from claude-ai', 'claude-desktop'],
    ['Fixed agent', 'claude-desktop'],
  ]);
  for (const { seed } of listed) {
    assert.equal(seed.version, 2);
    assert.equal(seed.written_by, 'agent');
    assert.match(seed.created_at, /^\d{4}-\d\d-\d\dT\d\d:\d\d:\d\dZ$/);
  }
  assert.deepEqual(listed[0].seed.open_questions, ['How much faster?']);
  assert.equal(listed[0].seed.via, 'ask');
  const ids = listed.map((entry) => entry.id);
  assert.deepEqual([...ids].sort(), ids);
  console.log('MCP SDK client test passed');
} finally {
  fs.rmSync(home, { recursive: true, force: true });
}
