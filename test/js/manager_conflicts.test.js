'use strict';
// Retrying what failed on a name conflict: overwrite and rename of a root
// task, and the item methods on a folder task with failed items.
const test = require('node:test');
const fs = require('node:fs');
const path = require('node:path');
const env = require('./support/env');

const { assert, State, ROOT_ID, DISK } = env;

async function entriesIn(s, folderId) {
  return (await s.control('GET', '/__standin/entries')).filter((e) => e.parentId === folderId);
}

test('conflicts', async (t) => {
  const dir = env.tempDir(t);
  const ticks = env.initIn(dir);
  const s = await env.standin(t);

  await t.test('overwrite and rename after errorSameFile', async () => {
    const m = env.manager(s);
    const file = path.join(dir, 'same.txt');
    env.writeRandom(file, 20000);
    const first = m.upload({ localPath: file, folderId: ROOT_ID, disk: DISK });
    assert.strictEqual((await env.waitEnd(m, first.id)).state, State.COMPLETED);

    const newer = env.writeRandom(file, 30000);
    const [a, b] = m.upload([
      { localPath: file, folderId: ROOT_ID, disk: DISK },
      { localPath: file, folderId: ROOT_ID, disk: DISK },
    ]);
    for (const x of [a, b]) {
      const done = await env.waitEnd(m, x.id);
      assert.strictEqual(done.state, State.FAILED);
      assert.strictEqual(done.error, 'errorSameFile');
    }
    m.overwrite(first.id);  // COMPLETED: nothing changes
    assert.strictEqual(env.task(m, first.id).state, State.COMPLETED);

    m.overwrite(a.id);
    const retried = env.task(m, a.id);
    assert.ok(retried.state !== State.FAILED && retried.error === '', JSON.stringify(retried));
    assert.strictEqual((await env.waitEnd(m, a.id)).state, State.COMPLETED);
    m.rename(b.id, 'renamed.txt');
    const renamed = await env.waitEnd(m, b.id);
    assert.strictEqual(renamed.state, State.COMPLETED);
    assert.strictEqual(renamed.name, 'renamed.txt');

    const names = new Map((await entriesIn(s, ROOT_ID)).map((e) => [e.name, e]));
    assert.strictEqual(names.get('same.txt').md5, env.md5(newer), 'overwritten in place');
    assert.strictEqual(names.get('renamed.txt').md5, env.md5(newer));
    m.overwrite(a.id);  // COMPLETED now: nothing changes
    assert.strictEqual(env.task(m, a.id).state, State.COMPLETED);
  });

  await t.test('item methods on a folder with failed items', async () => {
    const m = env.manager(s);
    const tree = path.join(dir, 'tree');
    for (const n of ['a', 'b', 'c', 'd']) env.writeRandom(path.join(tree, `${n}.bin`), 10000);
    const first = m.upload({ localPath: tree, folderId: ROOT_ID, disk: DISK });
    assert.strictEqual((await env.waitEnd(m, first.id)).state, State.COMPLETED);
    const folderId = env.task(m, first.id).fileId;

    // The same tree again, with new content: every file meets its namesake.
    const fresh = new Map(['a', 'b', 'c', 'd'].map((n) => [n, env.writeRandom(path.join(tree, `${n}.bin`), 12000)]));
    const again = m.upload({ localPath: tree, folderId: ROOT_ID, disk: DISK });
    const ended = await env.waitEnd(m, again.id);
    assert.strictEqual(ended.failedFiles, 4, JSON.stringify(ended));
    const failed = m.getFailedItems(again.id);
    assert.strictEqual(failed.length, 4);
    for (const item of failed) {
      assert.strictEqual(item.error, 'errorSameFile');
      assert.strictEqual(item.items, null);
    }
    const byName = new Map(failed.map((x) => [x.name, x]));

    // Not a failed item's id, or not a folder's: nothing happens.
    m.overwriteItem(again.id, again.id);
    m.removeItem(first.id, byName.get('a.bin').id);
    assert.strictEqual(m.getFailedItems(again.id).length, 4);

    // overwriteItem on an ended folder task runs it again: a.bin is really sent. The
    // folder stays FAILED while any of its files has not arrived.
    const endedWith = (failedFiles) => (x) => x.state === State.FAILED && x.failedFiles === failedFiles;
    m.overwriteItem(again.id, byName.get('a.bin').id);
    await env.waitTask(m, again.id, endedWith(3), 'a.bin retried');
    // renameItem likewise, under a new name.
    m.renameItem(again.id, byName.get('b.bin').id, 'b2.bin');
    await env.waitTask(m, again.id, endedWith(2), 'b.bin retried');
    const remote = new Map((await entriesIn(s, folderId)).map((e) => [e.name, e]));
    assert.strictEqual(remote.get('a.bin').md5, env.md5(fresh.get('a')), 'overwritten');
    assert.strictEqual(remote.get('b2.bin').md5, env.md5(fresh.get('b')), 'renamed');
    assert.notStrictEqual(remote.get('b.bin').md5, env.md5(fresh.get('b')), 'the old b.bin stays');

    // removeItem drops c.bin from the folder's counts.
    const beforeRemove = env.task(m, again.id);
    m.removeItem(again.id, byName.get('c.bin').id);
    const afterRemove = env.task(m, again.id);
    assert.strictEqual(afterRemove.files, beforeRemove.files - 1);
    assert.strictEqual(afterRemove.failedFiles, beforeRemove.failedFiles - 1);
    assert.deepStrictEqual(m.getFailedItems(again.id).map((x) => x.name), ['d.bin']);
    env.tick();
    const seen = ticks.flat().filter((x) => x.id === again.id).pop();
    assert.strictEqual(seen.failedFiles, 1, 'the next tick shows the new counts');

    m.stop(again.id);
    assert.strictEqual(env.task(m, again.id).state, State.FAILED, 'stopping an ended task changes nothing');
  });

  await t.test('a retry on a running folder task waits for the end of its run', async () => {
    const m = env.manager(s);
    const tree = path.join(dir, 'tree2');
    env.writeRandom(path.join(tree, 'x.bin'), 10000);
    env.writeRandom(path.join(tree, 'y.bin'), 10000);
    assert.strictEqual((await env.waitEnd(m, m.upload({ localPath: tree, folderId: ROOT_ID, disk: DISK }).id)).state, State.COMPLETED);
    const x = env.writeRandom(path.join(tree, 'x.bin'), 11000);
    env.writeRandom(path.join(tree, 'y.bin'), 11000);
    env.writeRandom(path.join(tree, 'z', 'w', 'late.bin'), 10);

    // Hold the folder task while it makes z/w, the third folder (after the root
    // and z): the walk reaches it after every entry of the root, whatever order
    // the directory lists them in, so x.bin and y.bin have failed by then.
    await s.control('POST', '/__standin/faults', { path: '/nv/java/sc/folders', nth: 3, hold: 'sub' });
    const again = m.upload({ localPath: tree, folderId: ROOT_ID, disk: DISK });
    await s.waitForHeld('sub');
    const failed = await env.waitTask(m, again.id, (r) => r.failedFiles >= 1, 'a failed item');
    const item = failed.failedItems[0];
    m.overwriteItem(again.id, item.id);
    await s.control('POST', '/__standin/release', { name: 'sub' });
    await s.control('POST', '/__standin/faults/clear');
    const done = await env.waitTask(m, again.id, (r) => r.state & env.TERMINAL && r.failedFiles === 1, 'the retried run');
    assert.strictEqual(done.failedItems.length, 1, JSON.stringify(done));
    const folder = (await entriesIn(s, ROOT_ID)).find((e) => e.fileId === done.fileId);
    const remote = new Map((await entriesIn(s, folder.fileId)).map((e) => [e.name, e]));
    assert.strictEqual(remote.get(item.name).md5, env.md5(item.name === 'x.bin' ? x : fs.readFileSync(path.join(tree, item.name))));
  });

  await t.test('a retry on a stopped folder task starts it; a stop after a retry holds', async () => {
    const m = env.manager(s);
    // A tree whose x.bin meets a namesake in the remote folder of the same
    // name; its run is held while it makes z/w, after x.bin.
    const heldWithFailure = async (name) => {
      const tree = path.join(dir, name);
      const content = env.writeRandom(path.join(tree, 'x.bin'), 11000);
      env.writeRandom(path.join(tree, 'z', 'w', 'late.bin'), 10);
      const [remote] = (await s.control('POST', '/__standin/seed', {
        entries: [{ name, folder: true, children: [{ name: 'x.bin', size: 5 }] }],
      })).entries;
      await s.control('POST', '/__standin/faults', { path: '/nv/java/sc/folders', nth: 3, hold: name });
      const x = m.upload({ localPath: tree, folderId: ROOT_ID, disk: DISK });
      await s.waitForHeld(name);
      const failed = await env.waitTask(m, x.id, (r) => r.failedFiles === 1, 'x.bin failed');
      const remoteX = async () => (await entriesIn(s, remote.id)).find((e) => e.name === 'x.bin').md5;
      return { task: x, item: failed.failedItems[0], content, remoteX };
    };
    const release = async (name) => {
      await s.control('POST', '/__standin/release', { name });
      await s.control('POST', '/__standin/faults/clear');
    };

    // Stopped first, then retried: the task runs again and sends x.bin.
    const stopped = await heldWithFailure('stopped');
    m.stop(stopped.task.id);
    await release('stopped');
    m.overwriteItem(stopped.task.id, stopped.item.id);
    const resumed = await env.waitEnd(m, stopped.task.id);
    assert.strictEqual(resumed.state, State.COMPLETED, JSON.stringify(resumed));
    assert.strictEqual(await stopped.remoteX(), env.md5(stopped.content));

    // Retried while running, then stopped: the task stays stopped, and the
    // retry is carried out when JavaScript starts it.
    const later = await heldWithFailure('later');
    m.overwriteItem(later.task.id, later.item.id);
    m.stop(later.task.id);
    await release('later');
    await env.sleep(500);
    assert.strictEqual(env.task(m, later.task.id).state, State.STOPPED, 'not started again by the retry');
    assert.notStrictEqual(await later.remoteX(), env.md5(later.content));
    m.start(later.task.id);
    assert.strictEqual((await env.waitEnd(m, later.task.id)).state, State.COMPLETED);
    assert.strictEqual(await later.remoteX(), env.md5(later.content));
  });

  await t.test('rename of a download that failed with errorSameFile', async () => {
    const m = env.manager(s);
    const [remote] = (await s.control('POST', '/__standin/seed', { entries: [{ name: 'conflict.bin', size: 3000 }] })).entries;
    const target = path.join(dir, 'conflict.bin');
    await s.control('POST', '/__standin/faults', { path: '/download/check', envelope: { statusCode: 'errorSameFile' } });
    const down = m.download({ fileId: remote.id, disk: DISK, localPath: target });
    assert.strictEqual((await env.waitEnd(m, down.id)).error, 'errorSameFile');
    await s.control('POST', '/__standin/faults/clear');
    m.rename(down.id, 'renamed.bin');
    const done = await env.waitEnd(m, down.id);
    assert.strictEqual(done.state, State.COMPLETED, JSON.stringify(done));
    assert.strictEqual(done.name, 'renamed.bin');
    assert.strictEqual(done.local, path.join(dir, 'renamed.bin'));
    assert.ok(fs.readFileSync(done.local).equals(await s.control('GET', `/__standin/content?id=${remote.id}`)));
  });
});
