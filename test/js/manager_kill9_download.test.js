'use strict';
// A process killed with SIGKILL at several moments of a folder download and
// of a file download, each time started again on the same database: the
// download ends COMPLETED with every file byte-exact and no part file left,
// and no restart finds it FAILED.
const test = require('node:test');
const fs = require('node:fs');
const path = require('node:path');
const env = require('./support/env');
const lives = require('./support/lives');

const { assert, ROOT_ID, DISK } = env;
const { MiB } = lives;

// The seed entries of a local tree, with its contents.
function seedEntries(root, rel = '') {
  return fs.readdirSync(path.join(root, rel), { withFileTypes: true }).map((e) => {
    const r = path.join(rel, e.name);
    return e.isDirectory()
      ? { name: e.name, folder: true, children: seedEntries(root, r) }
      : { name: e.name, contentBase64: fs.readFileSync(path.join(root, r)).toString('base64') };
  });
}

test('kill -9 during downloads', async (t) => {
  const dir = env.tempDir(t);
  const s = await env.standin(t);
  await lives.slowRequests(s);
  const base = { baseUri: s.baseUri, token: s.token, disk: DISK, folderId: ROOT_ID };

  await t.test('folder download', async () => {
    const tree = path.join(dir, 'seed');
    lives.makeTree(tree);
    const [remote] = (await s.control('POST', '/__standin/seed', {
      entries: [{ name: 'down', folder: true, children: seedEntries(tree) }],
    })).entries;
    const target = path.join(dir, 'target');
    fs.mkdirSync(target);
    lives.checkLives(await lives.livesUntilEnd({ ...base, db: path.join(dir, 'down.db'), fileId: remote.id, target }, lives.byFiles));
    const local = env.readTree(path.join(target, 'down'));
    const expected = env.readTree(tree);
    assert.deepStrictEqual([...local.keys()].sort(), [...expected.keys()].sort(), 'no part file left, nothing missing');
    for (const [rel, content] of expected) if (content) assert.ok(local.get(rel).equals(content), rel);
    assert.deepStrictEqual(fs.readdirSync(target), ['down']);
  });

  await t.test('file download', async () => {
    const content = env.writeRandom(path.join(dir, 'big.src'), 14 * MiB + 11);
    const [remote] = (await s.control('POST', '/__standin/seed', {
      entries: [{ name: 'big.bin', contentBase64: content.toString('base64') }],
    })).entries;
    // Slow enough that each kill lands inside the body.
    await s.control('POST', '/__standin/faults', { path: '/content/*', times: 0, throttleBytesPerSec: 4 * MiB });
    const target = path.join(dir, 'file-target');
    fs.mkdirSync(target);
    lives.checkLives(await lives.livesUntilEnd({ ...base, db: path.join(dir, 'file.db'), fileId: remote.id, target }, lives.byBytes));
    assert.deepStrictEqual(fs.readdirSync(target), ['big.bin'], 'no part file left');
    assert.ok(fs.readFileSync(path.join(target, 'big.bin')).equals(content));
  });
});
