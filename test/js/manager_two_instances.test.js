'use strict';
// A second TransferManager in the same process restores the stored tasks
// but does not run again a task that a live instance is running.
const test = require('node:test');
const fs = require('node:fs');
const path = require('node:path');
const env = require('./support/env');

const { assert, State, ROOT_ID, DISK } = env;

test('two instances in one process', async (t) => {
  const dir = env.tempDir(t);
  env.initIn(dir);
  const s = await env.standin(t);
  const file = path.join(dir, 'one.bin');
  const content = env.writeRandom(file, 50000);
  const seeded = (await s.control('POST', '/__standin/seed', { entries: [{ name: 'two.bin', size: 200000 }] })).entries[0];
  const target = path.join(dir, 'two.bin');
  await s.control('POST', '/__standin/faults', [
    { path: '/upload/check', hold: 'up' },
    { path: '/content/*', hold: 'down' },
  ]);

  const first = env.manager(s);
  const up = first.upload({ localPath: file, folderId: ROOT_ID, disk: DISK });
  const down = first.download({ fileId: seeded.id, disk: DISK, localPath: target });
  await s.waitForHeld('up');
  await s.waitForHeld('down');
  env.tick();  // both rows stored as running

  const second = env.manager(s);
  const restored = new Map(second.getTaskStatus().map((x) => [x.id, x]));
  assert.ok(restored.has(up.id) && restored.has(down.id), 'the second instance restores both');
  await env.sleep(500);
  const log = await s.control('GET', '/__standin/log');
  assert.strictEqual(log.filter((e) => e.path === '/upload/check').length, 1, 'the upload does not run twice');
  assert.strictEqual(log.filter((e) => e.path === '/download/check').length, 1, 'the download does not run twice');
  assert.strictEqual(second.getTaskStatus(State.STOPPED | State.FAILED).length, 0);

  await s.control('POST', '/__standin/release', { name: 'up' });
  await s.control('POST', '/__standin/release', { name: 'down' });
  for (const m of [first, second]) {
    assert.strictEqual((await env.waitEnd(m, up.id)).state, State.COMPLETED);
    assert.strictEqual((await env.waitEnd(m, down.id)).state, State.COMPLETED);
  }
  await env.sleep(300);
  const after = await s.control('GET', '/__standin/log');
  assert.strictEqual(after.filter((e) => e.path === '/upload/check').length, 1, 'not run again after the first run ended');
  assert.strictEqual(after.filter((e) => e.path.startsWith('/content/')).length, 1);
  assert.ok(fs.readFileSync(target).equals(await s.control('GET', `/__standin/content?id=${seeded.id}`)));
  const done = env.task(second, up.id);
  assert.ok((await s.control('GET', `/__standin/content?id=${done.fileId}`)).equals(content));

  // Stopped in one instance, started in the other: one run at a time.
  await s.control('POST', '/__standin/faults', { path: '/upload/check', hold: 'again' });
  const third = first.upload({ localPath: file, folderId: ROOT_ID, disk: DISK, fileExistsOption: 3 });
  await s.waitForHeld('again');
  second.start(third.id);  // unknown to the second instance: only logged
  env.tick();
  const fourth = env.manager(s);
  fourth.start(third.id);
  await env.sleep(300);
  assert.strictEqual((await s.control('GET', '/__standin/held')).length, 1, 'still one run');
  await s.control('POST', '/__standin/release', { name: 'again' });
  assert.strictEqual((await env.waitEnd(fourth, third.id)).state, State.COMPLETED);
  await env.sleep(300);
  const checks = (await s.control('GET', '/__standin/log')).filter((e) => e.path === '/upload/check');
  assert.strictEqual(checks.length, 2);
});
