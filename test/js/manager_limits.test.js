'use strict';
// maxUploads and maxDownloads, as the server sees them: never more requests
// in flight than the limit, and every task runs in the end.
const test = require('node:test');
const path = require('node:path');
const env = require('./support/env');

const { assert, State, ROOT_ID, DISK } = env;

// Requests to the held name wait until released; each release lets every
// waiting one go on. Records how many were held at once at most.
async function drain(s, name, expected, limit) {
  let most = 0;
  for (let released = 0; released < expected;) {
    await s.waitForHeld(name, 1);
    // Give a request beyond the limit the time to arrive before counting.
    await env.sleep(200);
    const now = (await s.control('GET', '/__standin/held')).filter((h) => h.name === name).length;
    most = Math.max(most, now);
    assert.ok(now <= limit, `${now} requests in flight with a limit of ${limit}`);
    released += (await s.control('POST', '/__standin/release', { name })).released;
  }
  return most;
}

test('limits observed at the server', async (t) => {
  const dir = env.tempDir(t);
  env.initIn(dir);
  const s = await env.standin(t);

  await t.test('maxUploads 2 with five uploads', async () => {
    await s.control('POST', '/__standin/faults', { path: '/upload/single', times: 0, hold: 'up' });
    const m = env.manager(s, { maxUploads: 2, maxDownloads: 1 });
    const files = [0, 1, 2, 3, 4].map((i) => {
      const file = path.join(dir, `u${i}.bin`);
      env.writeRandom(file, 1000 + i);  // below the digest threshold: one request each
      return file;
    });
    const tasks = m.upload(files.map((localPath) => ({ localPath, folderId: ROOT_ID, disk: DISK })));
    assert.deepStrictEqual(m.getTaskStatus(State.TRANSFERRING | State.PREPARING | State.PENDING | State.CREATED).length, 5);
    // Each release admits the next ones, never a third at once.
    const most = await drain(s, 'up', 5, 2);
    assert.strictEqual(most, 2);
    for (const x of tasks) assert.strictEqual((await env.waitEnd(m, x.id)).state, State.COMPLETED);
    const order = (await s.control('GET', '/__standin/log')).filter((e) => e.path === '/upload/single')
      .map((e) => e.multipart && e.multipart.find((p) => p.filename)?.filename);
    if (order.every(Boolean)) assert.deepStrictEqual(order, files.map((f) => path.basename(f)), 'started in order of entry');
    await s.control('POST', '/__standin/faults/clear');
  });

  await t.test('maxDownloads 1 and limit 0', async () => {
    const seeded = (await s.control('POST', '/__standin/seed', { entries: [{ name: 'd{n}.bin', count: 3, size: 5000 }] })).entries;
    await s.control('POST', '/__standin/faults', { path: '/content/*', times: 0, hold: 'down' });
    const m = env.manager(s, { maxDownloads: 1 });
    const out = path.join(dir, 'out');
    require('node:fs').mkdirSync(out);
    const tasks = m.download(seeded.map((e) => ({ fileId: e.id, disk: DISK, localPath: out })));
    assert.strictEqual(await drain(s, 'down', 3, 1), 1);
    for (const x of tasks) assert.strictEqual((await env.waitEnd(m, x.id)).state, State.COMPLETED);

    // No limit: all three at once.
    const m0 = env.manager(s, { maxDownloads: 0 });
    const out0 = path.join(dir, 'out0');
    require('node:fs').mkdirSync(out0);
    const again = m0.download(seeded.map((e) => ({ fileId: e.id, disk: DISK, localPath: out0 })));
    await s.waitForHeld('down', 3);
    await s.control('POST', '/__standin/release', { name: 'down' });
    for (const x of again) assert.strictEqual((await env.waitEnd(m0, x.id)).state, State.COMPLETED);
    await s.control('POST', '/__standin/faults/clear');
  });
});
