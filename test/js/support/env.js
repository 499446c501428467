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
// The addon file under test; child processes load the same one.
const ADDON_FILE = process.env.SHUTTLE_ADDON || path.join(REPO, 'build', 'shuttle_addon.node');
const addon = require(ADDON_FILE);
const { start } = require(path.join(REPO, 'test', 'standin'));

// The task states, and what a RemoteDisk session is doing, as the addon
// numbers them.
const { TransferTaskState: State, LocalEditStep: Step } = new addon.Convention();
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

// What a restart does after a process on `db` died: this process takes
// that database over (one process holds a database at a time, so the dead
// one's life must not run on this process's own).
function restartOn(db, ticks = []) {
  addon.init({ db, notifyCallback: (tasks) => ticks.push(tasks) });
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

// Runs one pump tick at once, once init has started the pump: what was
// reported reaches the callbacks and the store commits, without waiting for
// the ticker's next second.
function tick() {
  if (addon.testHooks.state().pumpStarted) addon.testHooks.tick();
}

// Polls until `test()` (which may be async) gives a truthy value, and gives
// that value; a tick runs before each look. `what` names what is awaited in
// the failure: a text, or a function that gives it once the time is up.
async function until(test, what, timeoutMs = 20000) {
  const deadline = Date.now() + timeoutMs;
  for (;;) {
    tick();
    const value = await test();
    if (value) return value;
    if (Date.now() > deadline) assert.fail(`timed out waiting for ${typeof what === 'function' ? what() : what}`);
    await sleep(20);
  }
}

// Polls until `test(task)` holds for the task with this id.
function waitTask(m, id, test, what = 'the expected state', timeoutMs = 30000) {
  let t;
  return until(() => {
    t = task(m, id);
    return t && test(t) ? t : undefined;
  }, () => `task ${id} to reach ${what}: ${JSON.stringify(t)}`, timeoutMs);
}

const waitState = (m, id, state, timeoutMs) =>
  waitTask(m, id, (t) => t.state === state, `state ${state}`, timeoutMs);
const waitEnd = (m, id, timeoutMs) =>
  waitTask(m, id, (t) => (t.state & TERMINAL) !== 0, 'a final state', timeoutMs);

function writeRandom(file, size) {
  fs.mkdirSync(path.dirname(file), { recursive: true });
  const buf = crypto.randomBytes(size);
  fs.writeFileSync(file, buf);
  return buf;
}

// Seeds one file in the root folder; gives its id.
async function seedFile(s, name, content) {
  const reply = await s.control('POST', '/__standin/seed', { parentId: ROOT_ID, entries: [{ name, content }] });
  return reply.entries[0].id;
}

// A remote file's content as text.
const contentOf = async (s, id) => (await s.control('GET', `/__standin/content?id=${id}`)).toString();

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
    env: { ...process.env, SHUTTLE_ADDON: ADDON_FILE },
  });
  let out = '';
  proc.stdout.setEncoding('utf8');
  proc.stdout.on('data', (text) => {
    const lines = (out + text).split('\n');
    out = lines.pop();
    // Only the step's JSON lines: the local-edit store prints its statements too.
    for (const line of lines) if (onLine && line.startsWith('{')) onLine(JSON.parse(line), proc);
  });
  const done = new Promise((resolve) => proc.on('exit', (code, signal) => resolve({ code, signal })));
  return { proc, done };
}

module.exports = {
  addon, ADDON_FILE, assert, State, TERMINAL, Step, ROOT_ID, DISK, REPO,
  tempDir, initIn, standin, manager, sleep, tick, until, task, waitTask, waitState, waitEnd,
  writeRandom, seedFile, contentOf, md5, readTree, remoteTree, child, restartOn,
};
