// A stand-in desktop panel for end-to-end tests: drives the tray_panel_probe program (see
// desktop/tray/e2e/tray_panel_probe.cpp), which owns the StatusNotifierWatcher on the private session
// bus, takes the program's icon and reads and clicks its menu over com.canonical.dbusmenu.

import { spawn } from 'node:child_process';
import { createInterface } from 'node:readline';
import { setTimeout as sleep } from 'node:timers/promises';

// The probe's stdout lines, parsed, and the readers waiting for the next one.
export class Panel {
  constructor(path) {
    this.child = spawn(path, [], { stdio: ['pipe', 'pipe', 'inherit'] });
    this.lines = [];
    this.waiting = [];
    createInterface({ input: this.child.stdout }).on('line', (text) => {
      const line = JSON.parse(text);
      this.lines.push(line);
      for (const wake of this.waiting.splice(0)) wake();
    });
    this.child.on('exit', () => {
      for (const wake of this.waiting.splice(0)) wake();
    });
  }

  // The first line (counting from `from`) that `match` accepts.
  async line(match, { from = 0, timeoutMs = 15000 } = {}) {
    const deadline = Date.now() + timeoutMs;
    for (;;) {
      const found = this.lines.slice(from).find(match);
      if (found) return found;
      if (this.child.exitCode !== null) throw new Error(`the panel probe exited (${this.child.exitCode})`);
      const left = deadline - Date.now();
      if (left <= 0) throw new Error(`timed out; the panel said ${JSON.stringify(this.lines)}`);
      await Promise.race([new Promise((wake) => this.waiting.push(wake)), sleep(left)]);
    }
  }

  // Reads the icon's id, status and top-level menu rows once.
  async menu() {
    const from = this.lines.length;
    this.child.stdin.write('menu\n');
    const answer = await this.line((l) => l.event === 'menu' || l.event === 'error', { from });
    if (answer.event === 'error') throw new Error(answer.message);
    return answer;
  }

  // Reads the menu until `accept` holds for it; a panel sees the rebuilt menu a moment after the push.
  async menuWhen(accept, timeoutMs = 10000) {
    const deadline = Date.now() + timeoutMs;
    let last;
    for (;;) {
      last = await this.menu();
      if (accept(last)) return last;
      if (Date.now() > deadline) throw new Error(`the menu never matched: ${JSON.stringify(last.rows)}`);
      await sleep(100);
    }
  }

  // Clicks the top-level row with that label (as dbusmenu sends it).
  async click(label) {
    const from = this.lines.length;
    this.child.stdin.write('click ' + label + '\n');
    const answer = await this.line((l) => l.event === 'clicked' || l.event === 'error', { from });
    if (answer.event === 'error') throw new Error(answer.message);
  }

  stop() {
    this.child.stdin.end();
  }
}
