'use strict';
// A manager collected by the garbage collector while its upload runs, then a
// new manager on the same database: the new manager's task ends with the
// outcome of the run that was in flight, and the file is sent once.
const test = require('node:test');
const path = require('node:path');
const env = require('./support/env');

const { assert, State, ROOT_ID, DISK } = env;

test('a task restored while a collected manager still runs it takes that run\'s outcome', async (t) => {
  const dir = env.tempDir(t);
  const s = await env.standin(t);
  const file = path.join(dir, 'one.bin');
  const content = env.writeRandom(file, 60000);
  await s.control('POST', '/__standin/faults', { path: '/upload/check', hold: 'up' });

  const lines = [];
  const run = env.child('collected-upload', {
    db: path.join(dir, 'tasks.db'), baseUri: s.baseUri, token: s.token, folderId: ROOT_ID, disk: DISK, file, hold: 'up',
  }, (line) => lines.push(line), ['--expose-gc']);
  assert.strictEqual((await run.done).code, 0);
  const { collected, restored } = lines.find((x) => 'restored' in x);
  const { end } = lines.find((x) => 'end' in x);
  assert.ok(collected, 'the first manager was collected');
  assert.strictEqual(restored.state, State.TRANSFERRING, JSON.stringify(restored));
  assert.strictEqual(end.state, State.COMPLETED, JSON.stringify(end));
  assert.strictEqual(end.error, '');
  const log = await s.control('GET', '/__standin/log');
  assert.strictEqual(log.filter((e) => e.path === '/upload/check').length, 1, 'sent once');
  assert.ok((await s.control('GET', `/__standin/content?id=${end.fileId}`)).equals(content));
});
