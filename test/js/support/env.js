'use strict';
// Shared set-up of the TransferManager tests: the addon, a private folder
// with a fresh database, the stand-in service, and waiting for task states.
// init state is process-wide, so each test file is one scenario (node --test
// runs every file in a process of its own); scenarios that need a second
// process run test/js/support/child.js.

const assert = require('node:assert');
const { spawn } = require('node:child_process');
const crypto = require('node:crypto');
const fs = require('node:fs');
const os = require('node:os');
const path = require('node:path');

const REPO = path.join(__dirname, '..', '..', '..');
process.env.SHUTTLE_TEST_HOOKS = '1';
const addon = require(process.env.SHUTTLE_ADDON || path.join(REPO, 'build', 'shuttle_addon.node'));
const { start } = require(path.join(REPO, 'test', 'standin'));

const State = { CREATED: 1, PENDING: 2, PREPARING: 4, TRANSFERRING: 8, STOPPED: 16,
  COMPLETED: 32, CANCELLED: 64, FAILED: 128, REMOVED: 256 };
const TERMINAL = State.COMPLETED | State.CANCELLED | State.FAILED | State.REMOVED;
const ROOT_ID = 1;  // the stand-in's root folder
const DISK = 'personal';

function tempDir(t) {
  const dir = fs.mkdtempSync(path.join(os.tmpdir(), 'shuttle-js-'));
  if (t) t.after(() => fs.rmSync(dir, { recursive: true, force: true }));
  return dir;
}

// init with a database in `dir`; `ticks` collects every notified array.
function initIn(dir, ticks = []) {
  addon.init({ db: path.join(dir, 'tasks.db'), notifyCallback: (tasks) => ticks.push(tasks) });
  // The pump keeps a host alive for good; a test file must end by itself.
  addon.testHooks.unrefPump();
  return ticks;
}

async function standin(t) {
  const s = await start();
  if (t) t.after(() => s.stop());
  return s;
}

function manager(s, options = {}) {
  return new addon.TransferManager({ baseUri: s.baseUri, token: s.token, ...options });
}

const sleep = (ms) => new Promise((r) => setTimeout(r, ms));

function task(m, id) {
  return m.getTaskStatus().find((t) => t.id === id);
}

// Polls until `test(task)` holds for the task with this id.
async function waitTask(m, id, test, what = 'the expected state', timeoutMs = 30000) {
  const deadline = Date.now() + timeoutMs;
  for (;;) {
    const t = task(m, id);
    if (t && test(t)) return t;
    if (Date.now() > deadline) assert.fail(`task ${id} did not reach ${what}: ${JSON.stringify(t)}`);
    await sleep(20);
  }
}

const waitState = (m, id, state, timeoutMs) =>
  waitTask(m, id, (t) => t.state === state, `state ${state}`, timeoutMs);
const waitEnd = (m, id, timeoutMs) =>
  waitTask(m, id, (t) => (t.state & TERMINAL) !== 0, 'a final state', timeoutMs);

// Waits for the next tick, so that the store has committed what was queued.
function nextTick(ticks) {
  const seen = ticks.length;
  return (async () => {
    for (let i = 0; i < 300 && ticks.length === seen; i++) await sleep(10);
  })().then(() => sleep(1100));
}

function writeRandom(file, size) {
  fs.mkdirSync(path.dirname(file), { recursive: true });
  const buf = crypto.randomBytes(size);
  fs.writeFileSync(file, buf);
  return buf;
}

function md5(buf) {
  return crypto.createHash('md5').update(buf).digest('hex');
}

// Every file under root by relative path, with its content.
function readTree(root, rel = '', out = new Map()) {
  for (const e of fs.readdirSync(path.join(root, rel), { withFileTypes: true })) {
    const r = path.join(rel, e.name);
    if (e.isDirectory()) {
      out.set(`${r}/`, null);
      readTree(root, r, out);
    } else {
      out.set(r, fs.readFileSync(path.join(root, r)));
    }
  }
  return out;
}

// The remote tree under a folder id as relative path -> content.
async function remoteTree(s, folderId) {
  const entries = await s.control('GET', '/__standin/entries');
  const out = new Map();
  const walk = async (id, rel) => {
    for (const e of entries.filter((x) => x.parentId === id)) {
      const r = rel ? `${rel}/${e.name}` : e.name;
      if (e.folder) {
        out.set(`${r}/`, null);
        await walk(e.fileId, r);
      } else {
        out.set(r, await s.control('GET', `/__standin/content?id=${e.fileId}`));
      }
    }
  };
  await walk(folderId, '');
  return out;
}

// Runs test/js/support/child.js with a scenario step; resolves with its
// exit code and output. `onLine` sees each stdout line as it comes;
// `nodeArgs` go to node before the script (say, --expose-gc).
function child(step, args, onLine, nodeArgs = []) {
  const proc = spawn(process.execPath, [...nodeArgs, path.join(__dirname, 'child.js'), step, JSON.stringify(args)], {
    stdio: ['ignore', 'pipe', 'inherit'],
    env: { ...process.env, SHUTTLE_ADDON: process.env.SHUTTLE_ADDON || path.join(REPO, 'build', 'shuttle_addon.node') },
  });
  let out = '';
  proc.stdout.setEncoding('utf8');
  proc.stdout.on('data', (text) => {
    const lines = (out + text).split('\n');
    out = lines.pop();
    for (const line of lines) if (onLine) onLine(JSON.parse(line), proc);
  });
  const done = new Promise((resolve) => proc.on('exit', (code, signal) => resolve({ code, signal })));
  return { proc, done };
}

module.exports = {
  addon, assert, State, TERMINAL, ROOT_ID, DISK, REPO,
  tempDir, initIn, standin, manager, sleep, task, waitTask, waitState, waitEnd, nextTick,
  writeRandom, md5, readTree, remoteTree, child,
};
