'use strict';
// upload and download requests: all-or-nothing arrays, name defaults,
// refused records, and getTaskStatus masks.
const test = require('node:test');
const fs = require('node:fs');
const path = require('node:path');
const env = require('./support/env');

const { assert, State, ROOT_ID, DISK } = env;

test('requests', async (t) => {
  const dir = env.tempDir(t);
  env.initIn(dir);
  const s = await env.standin(t);
  const file = path.join(dir, 'a.txt');
  env.writeRandom(file, 100);

  await t.test('an array with one bad element enters nothing and sends nothing', async () => {
    const m = env.manager(s);
    await s.control('POST', '/__standin/log/clear');
    const good = { localPath: file, folderId: ROOT_ID, disk: DISK };
    assert.throws(() => m.upload([good, good, 7]), (e) => e instanceof TypeError && e.message === '');
    assert.throws(() => m.upload([good, { localPath: file, disk: DISK }]), { message: 'folderId' });
    assert.throws(() => m.download([{ fileId: 5, disk: DISK, localPath: dir }, { disk: DISK }]), { message: 'fileId' });
    assert.deepStrictEqual(m.getTaskStatus(), []);
    await env.sleep(300);
    assert.deepStrictEqual(await s.control('GET', '/__standin/log'), [], 'no request reached the server');
  });

  await t.test('name defaults', async () => {
    const m = env.manager(s);
    const missingDir = path.join(dir, 'no', 'such', 'dir') + path.sep;
    const cases = [
      [{}, 'a.txt'],
      [{ name: '' }, 'a.txt'],
      [{ name: 'given name.txt' }, 'given name.txt'],
      [{ name: 'cut\u0000after' }, 'cut'],
    ];
    for (const [extra, name] of cases) {
      const x = m.upload({ localPath: file, folderId: ROOT_ID, disk: DISK, fileExistsOption: 3, ...extra });
      assert.strictEqual(x.name, name, JSON.stringify(extra));
      assert.strictEqual((await env.waitEnd(m, x.id)).state, State.COMPLETED);
    }
    const trailing = m.upload({ localPath: missingDir, folderId: ROOT_ID, disk: DISK });
    assert.strictEqual(trailing.name, '.');
  });

  await t.test('texts of every kind come back as given', async () => {
    const m = env.manager(s);
    // ASCII, Latin-1 (made as one-byte strings), beyond Latin-1, a pair of
    // surrogates, and Latin-1 longer than the converter's small buffer.
    const names = ['plain.txt', 'caf\u00e9 \u00ff.bin', '\u4e2d\u6587.txt', '\u{1F600}.txt', `${'\u00e9'.repeat(300)}.txt`];
    for (const name of names) {
      const localPath = path.join(dir, 'missing', name);
      const x = m.upload({ localPath, folderId: ROOT_ID, disk: DISK, ext: `\u00fc${name}` });
      assert.deepStrictEqual([x.local, x.name, x.ext, x.error], [localPath, name, `\u00fc${name}`, 'PathNotExist']);
    }
  });

  await t.test('refused records are returned, stored and not run', async () => {
    // One upload at a time, and a first one held at the server: y waits its
    // turn, unmeasured, however fast the pool would have started it.
    const m = env.manager(s, { maxUploads: 1 });
    await s.control('POST', '/__standin/faults', { path: '/upload/single', hold: 'slot' });
    const blocker = m.upload({ localPath: file, folderId: ROOT_ID, disk: DISK, fileExistsOption: 3 });
    await s.waitForHeld('slot');
    const missing = path.join(dir, 'missing.bin');
    const [x, y] = m.upload([
      { localPath: missing, folderId: ROOT_ID, disk: DISK, ext: 'e1', fileSize: 77 },
      { localPath: file, folderId: ROOT_ID, disk: DISK, fileExistsOption: 3, fileSize: 12345 },
    ]);
    assert.strictEqual(x.state, State.FAILED);
    assert.strictEqual(x.error, 'PathNotExist');
    assert.strictEqual(x.ext, 'e1');
    assert.ok(!m.getTaskStatus().some((z) => z.id === x.id), 'the scheduler does not hold it');
    assert.strictEqual(y.totalBytes, 12345, 'fileSize shows until the source is measured');
    await s.control('POST', '/__standin/release', { name: 'slot' });
    await s.control('POST', '/__standin/faults/clear');
    assert.strictEqual((await env.waitEnd(m, blocker.id)).state, State.COMPLETED);
    assert.strictEqual((await env.waitEnd(m, y.id)).totalBytes, 100);

    // The service refuses one download, the next is still entered; without a
    // service the error is "$HttpError".
    const seeded = (await s.control('POST', '/__standin/seed', { entries: [{ name: 'r.bin', size: 10 }] })).entries;
    const [bad, ok] = m.download([
      { fileId: 999999, disk: DISK, localPath: path.join(dir, 'r0.bin') },
      { fileId: seeded[0].id, disk: DISK, localPath: path.join(dir, 'r1.bin') },
    ]);
    assert.strictEqual(bad.state, State.FAILED);
    assert.ok(bad.error !== '' && !bad.error.startsWith('$'), `the service's code: ${bad.error}`);
    assert.strictEqual((await env.waitEnd(m, ok.id)).state, State.COMPLETED);
    // A remote name that would leave the target folder is refused before
    // anything is entered; the next request still is.
    const out = path.join(dir, 'into');
    fs.mkdirSync(out);
    const named = (await s.control('POST', '/__standin/seed', {
      entries: ['../escape.bin', '..', 'ok.bin'].map((name) => ({ name, size: 10 })),
    })).entries;
    const intoDir = m.download(named.map((e) => ({ fileId: e.id, disk: DISK, localPath: out })));
    for (const refused of intoDir.slice(0, 2)) {
      assert.strictEqual(refused.state, State.FAILED, refused.local);
      assert.strictEqual(refused.error, '$InvalidFileName');
      assert.ok(!m.getTaskStatus().some((z) => z.id === refused.id));
    }
    assert.strictEqual((await env.waitEnd(m, intoDir[2].id)).state, State.COMPLETED);
    assert.deepStrictEqual(fs.readdirSync(out), ['ok.bin']);
    assert.ok(!fs.existsSync(path.join(dir, 'escape.bin')), 'nothing written beside the target folder');

    const dead = new env.addon.TransferManager({ baseUri: 'http://127.0.0.1:9', token: 't' });
    const offline = dead.download({ fileId: 1, disk: DISK, localPath: path.join(dir, 'r2.bin') });
    assert.strictEqual(offline.state, State.FAILED);
    assert.strictEqual(offline.error, '$HttpError');

    // Stored at the next commit: a new instance restores them.
    env.tick();
    const later = env.manager(s).getTaskStatus();
    for (const id of [x.id, bad.id, offline.id]) {
      const r = later.find((z) => z.id === id);
      assert.ok(r, `row of ${id} written`);
      assert.strictEqual(r.state, State.FAILED);
    }
    assert.strictEqual(later.find((z) => z.id === x.id).error, 'PathNotExist');
  });

  await t.test('getTaskStatus masks', async () => {
    const fresh = env.tempDir(t);
    env.initIn(fresh);
    const m = env.manager(s);
    const seeded = (await s.control('POST', '/__standin/seed', { entries: [{ name: 'm.bin', size: 10 }] })).entries;
    const up1 = m.upload({ localPath: file, folderId: ROOT_ID, disk: DISK, fileExistsOption: 3 });
    const down = m.download({ fileId: seeded[0].id, disk: DISK, localPath: path.join(fresh, 'm.bin') });
    const up2 = m.upload({ localPath: file, folderId: ROOT_ID, disk: DISK, fileExistsOption: 0 });
    for (const x of [up1, down, up2]) await env.waitEnd(m, x.id);
    assert.strictEqual(env.task(m, up2.id).error, 'errorSameFile');
    const ids = (list) => list.map((x) => x.id);
    const cases = [
      [[], [up1, down, up2]],
      [[State.FAILED], [up2]],
      [['128'], [up2]],
      [[State.COMPLETED], [up1, down]],
      [[0], []],
      [[undefined], []],
      [[2, 511], [down]],
      [[1, 511], [up1, up2]],
      [[3, State.COMPLETED | State.FAILED], [up1, down, up2]],
      [[3.9, 32.5], [up1, down]],
    ];
    for (const [args, expected] of cases) {
      assert.deepStrictEqual(ids(m.getTaskStatus(...args)), ids(expected), `getTaskStatus(${args.join(', ')})`);
    }
    assert.deepStrictEqual(m.getFailedItems(up1.id), [], 'a file task has no failed items');
  });
});
