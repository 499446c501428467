'use strict';
// A notifyCallback that calls back into a TransferManager: stop, a new
// upload and a new instance from inside the tick neither hang the pump nor
// lose the changes they make.
const test = require('node:test');
const path = require('node:path');
const env = require('./support/env');

const { addon, assert, State, ROOT_ID, DISK } = env;

test('a tick callback that stops, uploads and makes a manager', async (t) => {
  const dir = env.tempDir(t);
  const s = await env.standin(t);
  const held = path.join(dir, 'held.bin');
  const later = path.join(dir, 'later.bin');
  env.writeRandom(held, 50000);
  const content = env.writeRandom(later, 3000);
  await s.control('POST', '/__standin/faults', { path: '/upload/check', hold: 'up' });

  let m = null;
  let heldId = null;
  let laterId = null;
  const seen = new Map();  // id -> states in the order the ticks showed them
  addon.init({
    db: path.join(dir, 'tasks.db'),
    notifyCallback: (tasks) => {
      for (const x of tasks) seen.set(x.id, [...(seen.get(x.id) || []), x.state]);
      const mine = tasks.find((x) => x.id === heldId);
      if (laterId === null && mine && mine.state === State.TRANSFERRING) {
        m.stop(heldId);
        laterId = m.upload({ localPath: later, folderId: ROOT_ID, disk: DISK }).id;
        env.manager(s);  // restores the stored tasks, runs none of the live ones
      }
    },
  });
  addon.testHooks.unrefPump();
  m = env.manager(s);
  heldId = m.upload({ localPath: held, folderId: ROOT_ID, disk: DISK }).id;
  await s.waitForHeld('up');

  await env.waitTask(m, heldId, () => laterId !== null, 'the callback to run', 10000);
  assert.strictEqual(env.task(m, heldId).state, State.STOPPED);
  const done = await env.waitEnd(m, laterId);
  assert.strictEqual(done.state, State.COMPLETED);
  await s.control('POST', '/__standin/release', { name: 'up' });

  // Later ticks carry both changes made inside the callback.
  await env.waitTask(m, laterId, () => (seen.get(laterId) || []).includes(State.COMPLETED)
    && (seen.get(heldId) || []).includes(State.STOPPED), 'ticks with both changes', 10000);
  const entry = (await s.control('GET', '/__standin/entries')).find((e) => e.name === 'later.bin');
  assert.strictEqual(entry.md5, env.md5(content));
  assert.strictEqual(env.task(m, heldId).state, State.STOPPED, 'the released reply does not undo the stop');
});
