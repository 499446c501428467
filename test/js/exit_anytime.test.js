'use strict';
// process.exit at any moment of a process that transfers and edits: the
// status is the one asked for, no run ends by a signal (a crash), and a new
// process on the same database finds everything that was entered before
// the exit. Exits land while requests run, stall at the server, wait for
// their answer, while an editor watch waits or a save-back runs, and from
// inside a tick; some runs end with the event loop instead.
const test = require('node:test');
const fs = require('node:fs');
const path = require('node:path');
const env = require('./support/env');

const { assert, ROOT_ID, DISK } = env;
const RUNS = 40;
const BATCH = 8;

test('an exit at a random moment is clean and loses nothing entered', async (t) => {
  const dir = env.tempDir(t);
  const s = await env.standin(t);
  const [file, folder] = (await s.control('POST', '/__standin/seed', { parentId: ROOT_ID, entries: [
    { name: 'big.bin', size: 6 << 20, seed: 1 },
    { name: 'tree', folder: true, children: [{ name: 'f{n}.bin', size: 300000, count: 6 }] },
  ] })).entries.map((e) => e.id);
  // A file of its own to edit for every run: its save-back may complete.
  const edited = (await s.control('POST', '/__standin/seed', { parentId: ROOT_ID, entries: [
    { name: 'notes{n}.edt', content: 'to edit', count: RUNS },
  ] })).entries.map((e) => e.id);
  assert.strictEqual(edited.length, RUNS);
  // Downloads move slowly, sections wait, and every upload's MD5 check
  // stalls at the server.
  for (const rule of [
    { path: '/content/*', throttleBytesPerSec: 2 << 20, times: 0 },
    { path: '/upload/section', delayMs: 200, times: 0 },
    { path: '/upload/check', stall: true, times: 0 },
  ]) await s.control('POST', '/__standin/faults', rule);
  const sources = path.join(dir, 'sources');
  fs.mkdirSync(path.join(sources, 'folder', 'sub'), { recursive: true });
  const small = Array.from({ length: 20 }, (_, i) => path.join(sources, `small${i}.bin`));
  for (const f of small) env.writeRandom(f, 1000 + 7919 * small.indexOf(f));
  for (const [name, size] of [['large.bin', 9 << 20], ['folder/a.bin', 5000], ['folder/sub/b.bin', 5 << 20]]) {
    env.writeRandom(path.join(sources, name), size);
  }
  const calls = [
    { kind: 'upload', paths: small },  // first: its files are the last upload's too
    { kind: 'download', fileId: file },
    { kind: 'upload', paths: [path.join(sources, 'folder')] },
    { kind: 'edit' },
    { kind: 'download', fileId: folder },
    { kind: 'upload', paths: [path.join(sources, 'large.bin')] },
  ];
  const codes = [0, 3, 42, 113];

  async function run(i) {
    const home = path.join(dir, `run${i}`);
    fs.mkdirSync(path.join(home, 'target'), { recursive: true });
    fs.mkdirSync(path.join(home, 'edits'));
    const common = { db: path.join(home, 'tasks.db'), baseUri: s.baseUri, token: s.token,
      editDir: path.join(home, 'edits'), log: path.join(home, 'transfer.log') };
    const runCalls = calls.map((c) => (c.kind === 'edit' ? { ...c, fileId: edited[i] } : c));
    const asked = { code: codes[i % codes.length], exitMs: Math.floor(Math.random() * 3000),
      how: ['exit', 'tick', 'exit', 'end'][i % 4], editor: i % 2 ? 'hold' : 'append' };
    const entered = { tasks: [], edits: [] };
    const first = env.child('exit-anytime', { ...common, ...asked, calls: runCalls, gapMs: 150, folderId: ROOT_ID, disk: DISK,
      target: path.join(home, 'target'), desktopDir: home }, (line) => {
      if (line.task) entered.tasks.push(line.task);
      if (line.edit) entered.edits.push(line.edit);
    });
    // Generous: only there so that an exit that hangs fails the run.
    const hung = setTimeout(() => first.proc.kill('SIGKILL'), 60000);
    const ended = await first.done;
    clearTimeout(hung);
    const what = `run ${i} ${JSON.stringify(asked)}`;
    assert.deepStrictEqual(ended, { code: asked.code, signal: null }, what);
    let stored;
    const second = env.child('stored', common, (line) => { stored = line; });
    assert.deepStrictEqual(await second.done, { code: 0, signal: null }, what);
    for (const id of entered.tasks) assert.ok(stored.tasks.includes(id), `${what}: task ${id} was stored`);
    // An edit is stored while unfinished; a finished one has saved back.
    for (const id of entered.edits) {
      const saved = () => env.contentOf(s, id).then((text) => text !== 'to edit');
      assert.ok(stored.edits.includes(id) || await saved(), `${what}: edit of ${id} was stored`);
    }
  }

  for (let i = 0; i < RUNS; i += BATCH) {
    await Promise.all(Array.from({ length: Math.min(BATCH, RUNS - i) }, (_, k) => run(i + k)));
  }
});

test('SIGINT and SIGTERM: what was entered is stored; the ending is the one Node gives', async (t) => {
  const dir = env.tempDir(t);
  const s = await env.standin(t);
  // Nothing completes, so the tasks are stored only by an exit commit.
  await s.control('POST', '/__standin/faults', { path: '/upload/*', stall: true, times: 0 });
  const paths = Array.from({ length: 5 }, (_, i) => path.join(dir, `f${i}.bin`));
  for (const p of paths) env.writeRandom(p, 200000);
  const cases = [
    { signal: 'SIGTERM', ends: { code: null, signal: 'SIGTERM' } },
    { signal: 'SIGINT', ends: { code: null, signal: 'SIGINT' } },
    { signal: 'SIGTERM', own: 'SIGTERM', ends: { code: 7, signal: null } },
  ];
  await Promise.all(cases.map(async (c, i) => {
    const db = path.join(dir, `${i}.db`);
    let entered;
    const life = env.child('signalled', { db, baseUri: s.baseUri, token: s.token, paths, folderId: ROOT_ID, disk: DISK,
      own: c.own }, (line, proc) => {
      entered = line.tasks;
      proc.kill(c.signal);
    });
    assert.deepStrictEqual(await life.done, c.ends, JSON.stringify(c));
    let stored;
    const next = env.child('stored', { db, baseUri: s.baseUri, token: s.token, editDir: dir }, (line) => { stored = line; });
    assert.deepStrictEqual(await next.done, { code: 0, signal: null });
    assert.deepStrictEqual(stored.tasks.sort(), entered.sort(), JSON.stringify(c));
  }));
});
