'use strict';
// Runs one scenario in a node process of its own: init state is
// process-wide. The scenario's code sees `addon`, `hooks` (the test-only
// exports), `dir` (a fresh temporary folder), `wait(ms)` and `done(value)`,
// which prints the value as JSON and exits. `uid` runs it as that user.
const { spawnSync } = require('node:child_process');
const fs = require('node:fs');
const os = require('node:os');
const path = require('node:path');

const ADDON = process.env.SHUTTLE_ADDON || path.join(__dirname, '..', '..', 'build', 'shuttle_addon.node');

// Callers read a scenario's folder after it ran: the folders go when the
// test file's process ends.
const folders = [];
process.on('exit', () => {
  for (const dir of folders) fs.rmSync(dir, { recursive: true, force: true });
});

function runScenario(code, { hooks = true, timeout = 20000, uid } = {}) {
  const dir = fs.mkdtempSync(path.join(os.tmpdir(), 'shuttle-js-'));
  folders.push(dir);
  // Another user may not reach the checkout (under /root, say): it loads a
  // copy of the addon from a folder it can read.
  let addonFile = ADDON;
  if (uid !== undefined) {
    fs.chmodSync(dir, 0o755);
    addonFile = path.join(dir, 'shuttle_addon.node');
    fs.copyFileSync(ADDON, addonFile);
    fs.chmodSync(addonFile, 0o755);
  }
  const preamble = `
    const addon = require(${JSON.stringify(addonFile)});
    const hooks = addon.testHooks;
    const dir = ${JSON.stringify(dir)};
    const wait = (ms) => new Promise((resolve) => setTimeout(resolve, ms));
    const done = (value) => { process.stdout.write('\\n' + JSON.stringify(value) + '\\n'); process.exit(0); };
    (async () => { ${code} })().catch((e) => { console.error(e); process.exit(3); });
  `;
  const env = { ...process.env };
  if (hooks) env.SHUTTLE_TEST_HOOKS = '1';
  else delete env.SHUTTLE_TEST_HOOKS;
  const child = spawnSync(process.execPath, ['-e', preamble], { env, timeout, encoding: 'utf8', uid });
  const lines = (child.stdout || '').trim().split('\n');
  if (child.status !== 0) {
    throw new Error(`scenario failed (status ${child.status}, signal ${child.signal}):\n${child.stdout}\n${child.stderr}`);
  }
  return { value: JSON.parse(lines[lines.length - 1]), dir, stdout: child.stdout };
}

// The daily log file for `logPath` today: stem_YYYY-MM-DD.ext.
function todaysLogFile(logPath) {
  const now = new Date();
  const pad = (n) => String(n).padStart(2, '0');
  const ext = path.extname(logPath);
  const stem = logPath.slice(0, logPath.length - ext.length);
  return `${stem}_${now.getFullYear()}-${pad(now.getMonth() + 1)}-${pad(now.getDate())}${ext}`;
}

module.exports = { runScenario, todaysLogFile };
