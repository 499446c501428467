'use strict';
// A process that dies after the server took a request but before the reply
// reached it: the restored upload meets its own work on the server (the file
// under its name, the sub-folder it made) and takes it, instead of failing
// "errorSameFile".
const test = require('node:test');
const fs = require('node:fs');
const path = require('node:path');
const env = require('./support/env');

const { assert, State, ROOT_ID, DISK } = env;

// Runs the upload of `source` in a child until the server has stored what
// `stored` names, with the reply to `fault` trickling so that it never
// arrives, then kills the child and restores the task in this process.
async function killAfterStored(s, dir, { source, step, fault, args, stored }) {
  await s.control('POST', '/__standin/faults', { ...fault, throttleBytesPerSec: 1 });
  let id;
  const run = env.child(step, {
    db: path.join(dir, 'tasks.db'), baseUri: s.baseUri, token: s.token, folderId: ROOT_ID, disk: DISK,
    file: source, ...args,
  }, async (line, proc) => {
    if (line.id) id = line.id;
    if (!line.ready) return;
    for (;;) {
      const entries = await s.control('GET', '/__standin/entries');
      if (entries.some((e) => e.fullPath === stored)) break;
      await env.sleep(20);
    }
    proc.kill('SIGKILL');
  });
  assert.strictEqual((await run.done).signal, 'SIGKILL');
  await s.control('POST', '/__standin/faults/clear');
  await s.control('POST', '/__standin/log/clear');
  env.initIn(dir);
  const m = env.manager(s);
  return env.waitEnd(m, id);
}

test('a file stored just before its process died completes with that file when restored', async (t) => {
  const dir = env.tempDir(t);
  const s = await env.standin(t);
  const source = path.join(dir, 'a.bin');
  const content = env.writeRandom(source, 5000);
  const done = await killAfterStored(s, dir, {
    source, step: 'upload-until', fault: { path: '/upload/single' }, args: { bytes: 0 }, stored: '/a.bin',
  });
  assert.strictEqual(done.state, State.COMPLETED, JSON.stringify(done));
  const entry = await s.control('GET', '/__standin/entry?path=/a.bin');
  assert.strictEqual(done.fileId, entry.fileId);
  assert.strictEqual(entry.md5, env.md5(content));
  assert.strictEqual((await s.control('GET', '/__standin/entries')).length, 2, 'the root and the one file');
});

test('a sub-folder made just before its process died is used again when restored', async (t) => {
  const dir = env.tempDir(t);
  const s = await env.standin(t);
  const top = path.join(dir, 'Top');
  fs.mkdirSync(path.join(top, 'sub'), { recursive: true });
  const a = env.writeRandom(path.join(top, 'a.bin'), 3000);
  const b = env.writeRandom(path.join(top, 'sub', 'b.bin'), 4000);
  // Breadth first: the root folder, a.bin, then the sub-folder.
  const done = await killAfterStored(s, dir, {
    source: top, step: 'upload-until-made', fault: { path: '/nv/java/sc/folders', nth: 2 }, args: {},
    stored: '/Top/sub',
  });
  assert.strictEqual(done.state, State.COMPLETED, JSON.stringify(done));
  const tree = await env.remoteTree(s, done.fileId);
  assert.deepStrictEqual([...tree.keys()].sort(), ['a.bin', 'sub/', 'sub/b.bin']);
  assert.ok(tree.get('a.bin').equals(a));
  assert.ok(tree.get('sub/b.bin').equals(b));
});
