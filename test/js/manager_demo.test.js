'use strict';
// The demo end to end, small: against the stand-in it starts itself, and
// against a service given by address and token; wrong options end it with
// its usage.
const test = require('node:test');
const { spawn } = require('node:child_process');
const path = require('node:path');
const env = require('./support/env');

const { assert } = env;
const DEMO = path.join(env.REPO, 'demo', 'demo.js');

function runDemo(args) {
  const proc = spawn(process.execPath, [DEMO, ...args], { stdio: ['ignore', 'pipe', 'pipe'] });
  let out = '';
  proc.stdout.on('data', (text) => { out += text; });
  proc.stderr.on('data', (text) => { out += text; });
  return new Promise((resolve) => proc.on('exit', (code) => resolve({ code, out })));
}

test('demo', async (t) => {
  const s = await env.standin(t);
  const small = ['--size', '1', '--files', '8', '--fast'];
  const cases = [
    // Every task's last line shows, with the speed it had: never 0 for bytes that moved.
    ['its own stand-in', small, 0, [/verified +9\/9 files equal by MD5/, /demo: OK/,
      /\[done +\] up +large\.bin +100\.0% .* (?!0\.0 )\d+\.\d MiB\/s  COMPLETED/,
      /\[done +\] down +large\.bin +100\.0% .* (?!0\.0 )\d+\.\d MiB\/s  COMPLETED/,
      /\[done +\] down +sample-tree +100\.0% .* COMPLETED  files 8\/8/]],
    ['a given service', [...small, '--base-uri', s.baseUri, '--token', s.token, '--folder-id', '1'], 0,
      [new RegExp(`service +${s.baseUri}`), /verified +9\/9/, /demo: OK/]],
    ['a wrong token', [...small, '--base-uri', s.baseUri, '--token', 'wrong', '--folder-id', '1'], 1,
      [/upload failed: .*errorUnauthorized/]],
    ['an address without token', ['--base-uri', s.baseUri], 2, [/needs --token and --folder-id/, /usage:/]],
  ];
  for (const [name, args, code, patterns] of cases) {
    const run = await runDemo(args);
    assert.strictEqual(run.code, code, `${name}: ${run.out}`);
    for (const pattern of patterns) assert.match(run.out, pattern, name);
  }
});
