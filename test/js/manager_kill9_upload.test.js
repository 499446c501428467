'use strict';
// A process killed with SIGKILL at several moments of a folder upload, each
// time started again on the same database: the upload ends COMPLETED, the
// server's folder matches the local one byte for byte with nothing extra,
// and no restart finds the task FAILED for work the server already holds.
const test = require('node:test');
const path = require('node:path');
const env = require('./support/env');
const lives = require('./support/lives');

const { assert, ROOT_ID, DISK } = env;

test('kill -9 during a folder upload', async (t) => {
  const dir = env.tempDir(t);
  const s = await env.standin(t);
  await lives.slowRequests(s);
  const source = path.join(dir, 'up');
  lives.makeTree(source);
  const end = lives.checkLives(await lives.livesUntilEnd({
    baseUri: s.baseUri, token: s.token, disk: DISK, folderId: ROOT_ID, db: path.join(dir, 'up.db'), source,
  }, lives.byFiles));
  const folder = (await s.control('GET', '/__standin/entries')).find((e) => e.parentId === ROOT_ID && e.name === 'up');
  assert.strictEqual(folder.fileId, end.fileId);
  const remote = await env.remoteTree(s, folder.fileId);
  const local = env.readTree(source);
  assert.deepStrictEqual([...remote.keys()].sort(), [...local.keys()].sort());
  for (const [rel, content] of local) if (content) assert.ok(remote.get(rel).equals(content), rel);
});
