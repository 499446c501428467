'use strict';
// A new process restores the stored tasks: only the TRANSFERRING one runs;
// the STOPPED download waits, and resumes its own partial file when started.
const test = require('node:test');
const fs = require('node:fs');
const path = require('node:path');
const env = require('./support/env');

const { assert, State, ROOT_ID, DISK } = env;

test('restore of TRANSFERRING, STOPPED and FAILED rows', async (t) => {
  const dir = env.tempDir(t);
  const s = await env.standin(t);
  const db = path.join(dir, 'tasks.db');
  const source = path.join(dir, 'up.bin');
  const content = env.writeRandom(source, 100 * 1024);
  const [remote] = (await s.control('POST', '/__standin/seed', { entries: [{ name: 'big.bin', size: 3 * 1024 * 1024 }] })).entries;
  const expected = await s.control('GET', `/__standin/content?id=${remote.id}`);
  const target = path.join(dir, 'down.bin');
  await s.control('POST', '/__standin/faults', [
    { path: '/upload/check', hold: 'check' },
    { path: '/content/*', throttleBytesPerSec: 256 * 1024 },
  ]);

  // First life: killed once the three states are committed.
  let first;
  const run = env.child('three-states', {
    db, baseUri: s.baseUri, token: s.token, folderId: ROOT_ID, disk: DISK,
    upload: source, fileId: remote.id, target,
  }, (line, proc) => {
    if (line.ready) {
      first = line;
      proc.kill('SIGKILL');
    }
  });
  assert.strictEqual((await run.done).signal, 'SIGKILL');
  assert.ok(first, 'the first process reached the three states');
  // The bytes wait in the task's own part file, not under the final name.
  assert.ok(!fs.existsSync(target), 'nothing under the final name yet');
  const partial = fs.statSync(path.join(dir, `.${first.down.id}.part`)).size;
  assert.ok(partial > 0 && partial < remote.size, `a partial file (${partial} bytes)`);
  await s.control('POST', '/__standin/faults/clear');
  await s.control('POST', '/__standin/log/clear');

  // Second life.
  env.initIn(dir);
  const m = env.manager(s);
  const restored = m.getTaskStatus();
  assert.strictEqual(restored.length, 3);
  const byId = new Map(restored.map((x) => [x.id, x]));
  assert.strictEqual(byId.get(first.down.id).state, State.STOPPED);
  const failed = restored.find((x) => x.state === State.FAILED);
  assert.ok(failed, 'the refused upload was stored');
  assert.strictEqual(failed.error, 'PathNotExist');
  assert.deepStrictEqual(restored.map((x) => x.seq), [1, 2, 3], 'numbered again in stored order');

  const up = await env.waitEnd(m, first.up.id);
  assert.strictEqual(up.state, State.COMPLETED, JSON.stringify(up));
  const entry = await s.control('GET', `/__standin/entry?id=${up.fileId}`);
  assert.strictEqual(entry.md5, env.md5(content));
  const paths = (await s.control('GET', '/__standin/log')).map((e) => e.path);
  assert.ok(!paths.some((p) => p === '/download/check' || p.startsWith('/content/')), `the stopped download did not run: ${paths}`);
  assert.strictEqual(env.task(m, first.down.id).state, State.STOPPED);
  assert.strictEqual(env.task(m, failed.id).state, State.FAILED);

  // Started again, the download goes on from its own partial file.
  m.start(first.down.id);
  const down = await env.waitEnd(m, first.down.id);
  assert.strictEqual(down.state, State.COMPLETED, JSON.stringify(down));
  assert.ok(fs.readFileSync(target).equals(expected), 'the resumed file is byte-exact');
  const ranged = (await s.control('GET', '/__standin/log')).filter((e) => e.path.startsWith('/content/'));
  assert.strictEqual(ranged.length, 1);
  const from = Number(/bytes=(\d+)-/.exec(ranged[0].headers.range || '')?.[1]);
  assert.ok(from > 0 && from <= partial, `resumed from ${from} (partial ${partial}): ${JSON.stringify(ranged[0].headers)}`);
});
