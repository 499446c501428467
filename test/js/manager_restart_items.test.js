'use strict';
// A folder item that fails from the start (a special file found by the scan)
// is stored like any other: after a restart the folder still shows it.
const test = require('node:test');
const { execFileSync } = require('node:child_process');
const path = require('node:path');
const env = require('./support/env');

const { assert, State, ROOT_ID, DISK } = env;

test('an item that failed in its first report outlives a restart', async (t) => {
  const dir = env.tempDir(t);
  const s = await env.standin(t);
  const source = path.join(dir, 'tree');
  env.writeRandom(path.join(source, 'a.bin'), 1000);
  execFileSync('mkfifo', [path.join(source, 'pipe')]);

  const lines = [];
  const life = env.child('transfer-life', {
    db: path.join(dir, 'tasks.db'), baseUri: s.baseUri, token: s.token, folderId: ROOT_ID, disk: DISK, source, start: true,
  }, (line) => lines.push(line));
  assert.strictEqual((await life.done).code, 0);
  const { end } = lines.find((x) => x.end);
  assert.strictEqual(end.state, State.FAILED, JSON.stringify(end));
  assert.deepStrictEqual(end.failedItems.map((x) => [x.name, x.error]), [['pipe', '$PathIsNotFile']]);

  env.initIn(dir);
  const m = env.manager(s);
  const restored = env.task(m, end.id);
  assert.strictEqual(restored.state, State.FAILED);
  assert.strictEqual(restored.failedFiles, 1);
  assert.deepStrictEqual(m.getFailedItems(end.id).map((x) => [x.name, x.error]), [['pipe', '$PathIsNotFile']]);
});
