'use strict';
// The editing demo end to end: `npm run demo -- --edit` with an editor that
// appends, one that hands the file off, and a wrong mode.
const test = require('node:test');
const { spawn } = require('node:child_process');
const path = require('node:path');
const env = require('./support/env');

const { assert } = env;
const DEMO = path.join(env.REPO, 'demo', 'demo.js');

function runDemo(args) {
  const proc = spawn(process.execPath, [DEMO, '--edit', ...args], { stdio: ['ignore', 'pipe', 'pipe'] });
  let out = '';
  proc.stdout.on('data', (text) => { out += text; });
  proc.stderr.on('data', (text) => { out += text; });
  return new Promise((resolve) => proc.on('exit', (code) => resolve({ code, out })));
}

test('editing demo', async () => {
  const cases = [
    // Reports of one tick are one per session, so only the last step is sure to show.
    ['an editor that appends', ['--mode', 'append'], 0, [/report: COMPLETED \d+\/\d+ bytes modified=true/,
      /editor: pid \d+ appended/, /local copy MD5 ([0-9a-f]{32}), server MD5 \1/, /edit demo: OK/]],
    ['a hand-off', ['--mode', 'handoff', '--seconds', '2'], 0, [/editor: pid \d+ handed-off/,
      /editor: pid \d+ released/, /edit demo: OK/]],
    ['a wrong mode', ['--mode', 'paint'], 2, [/unknown --mode paint/, /usage:/]],
  ];
  for (const [name, args, code, patterns] of cases) {
    const run = await runDemo(args);
    assert.strictEqual(run.code, code, `${name}: ${run.out}`);
    for (const pattern of patterns) assert.match(run.out, pattern, name);
  }
});
