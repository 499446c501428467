'use strict';
// Upload and download round trips of a file and of a folder tree, compared
// byte for byte on both sides.
const test = require('node:test');
const fs = require('node:fs');
const path = require('node:path');
const env = require('./support/env');

const { assert, State, ROOT_ID, DISK } = env;
const MiB = 1024 * 1024;

test('round trips', async (t) => {
  const dir = env.tempDir(t);
  const ticks = env.initIn(dir);
  const s = await env.standin(t);
  const m = env.manager(s, { maxUploads: 2, maxDownloads: 2 });

  await t.test('files of each upload route', async () => {
    const sizes = [0, 8192, 8193, 9 * MiB + 1];
    const files = sizes.map((size, i) => {
      const file = path.join(dir, 'files', `f${i}.bin`);
      env.writeRandom(file, size);
      return file;
    });
    const ups = m.upload(files.map((localPath) => ({ localPath, folderId: ROOT_ID, disk: DISK })));
    const out = path.join(dir, 'files-back');
    fs.mkdirSync(out);
    const downs = [];
    for (const [i, u] of ups.entries()) {
      const done = await env.waitEnd(m, u.id);
      assert.strictEqual(done.state, State.COMPLETED, JSON.stringify(done));
      assert.strictEqual(done.totalBytes, sizes[i]);
      assert.ok((await s.control('GET', `/__standin/content?id=${done.fileId}`)).equals(fs.readFileSync(files[i])));
      if (sizes[i] > 8192) assert.strictEqual(typeof done.dto, 'object', 'the remote entry of the upload');
      downs.push(m.download({ fileId: done.fileId, disk: DISK, localPath: out }));
    }
    for (const [i, d] of downs.entries()) {
      const done = await env.waitEnd(m, d.id);
      assert.strictEqual(done.state, State.COMPLETED, JSON.stringify(done));
      assert.strictEqual(done.name, path.basename(files[i]));
      assert.ok(fs.readFileSync(path.join(out, path.basename(files[i]))).equals(fs.readFileSync(files[i])));
    }
  });

  await t.test('a folder tree', async () => {
    const tree = path.join(dir, 'tree');
    const layout = { 'a.txt': 10, 'empty/': 0, 'sub/b.bin': 70000, 'sub/深/c.bin': 5 * MiB + 3, 'sub/深/d': 0 };
    for (const [rel, size] of Object.entries(layout)) {
      if (rel.endsWith('/')) fs.mkdirSync(path.join(tree, rel), { recursive: true });
      else env.writeRandom(path.join(tree, rel), size);
    }
    const local = env.readTree(tree);
    const up = m.upload({ localPath: tree, folderId: ROOT_ID, disk: DISK });
    assert.strictEqual(up.isFolder, true);
    const done = await env.waitEnd(m, up.id);
    assert.strictEqual(done.state, State.COMPLETED, JSON.stringify(done));
    assert.strictEqual(done.files, 4, 'files, not folders');
    assert.deepStrictEqual(done.failedItems, []);
    const remote = await env.remoteTree(s, done.fileId);
    assert.deepStrictEqual([...remote.keys()].sort(), [...local.keys()].sort());
    for (const [rel, content] of local) if (content) assert.ok(remote.get(rel).equals(content), rel);

    const out = path.join(dir, 'tree-back');
    fs.mkdirSync(out);
    const down = m.download({ fileId: done.fileId, disk: DISK, localPath: out });
    assert.strictEqual(down.isFolder, true);
    assert.strictEqual((await env.waitEnd(m, down.id)).state, State.COMPLETED);
    const back = env.readTree(path.join(out, 'tree'));
    assert.deepStrictEqual([...back.keys()].sort(), [...local.keys()].sort());
    for (const [rel, content] of local) if (content) assert.ok(back.get(rel).equals(content), rel);
  });

  await t.test('ticks report progress and the end', async () => {
    const ids = new Set(m.getTaskStatus().map((x) => x.id));
    // A task shows its end a moment before its worker reports it.
    const lastOf = (id) => ticks.flat().filter((x) => x.id === id).pop();
    await env.until(() => [...ids].every((id) => lastOf(id) && lastOf(id).state & env.TERMINAL), 'the reports of the ends');
    const objects = ticks.flat();
    assert.ok(objects.length > 0);
    for (const x of objects) assert.strictEqual(x.bytesPerSecond, 0);
    for (const id of ids) {
      const last = objects.filter((x) => x.id === id).pop();
      assert.ok(last, `task ${id} was reported`);
      assert.strictEqual(last.state, State.COMPLETED, 'the last report is the end');
    }
  });
});
