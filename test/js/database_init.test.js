'use strict';
// init and the database file: one process holds a database for its
// lifetime, so a second one can never run the same stored tasks; a database
// that another connection keeps locked, or that cannot be opened or made,
// fails init instead of passing for an empty one.
const test = require('node:test');
const fs = require('node:fs');
const path = require('node:path');
const env = require('./support/env');
const { runScenario } = require('./scenario');

const { assert, addon, State, ROOT_ID, DISK } = env;

const initError = (options) => {
  try {
    addon.init(options);
    return 'no throw';
  } catch (e) {
    return [e.constructor.name, e.message];
  }
};

test('a second process on a live process\'s database: init throws; once that process is killed the tasks go on', async (t) => {
  const dir = env.tempDir(t);
  const s = await env.standin(t);
  const db = path.join(dir, 'tasks.db');
  const source = path.join(dir, 'one.bin');
  const content = env.writeRandom(source, 50000);
  await s.control('POST', '/__standin/faults', { path: '/upload/check', hold: 'up' });

  let id;
  let ready;
  const stored = new Promise((resolve) => { ready = resolve; });
  const run = env.child('upload-until', {
    db, baseUri: s.baseUri, token: s.token, folderId: ROOT_ID, disk: DISK, file: source, bytes: 0,
  }, (line) => {
    if (line.id) id = line.id;
    if (line.ready) ready();
  });
  await stored;
  await s.waitForHeld('up');

  for (const name of [db, path.join(dir, '.', 'tasks.db')]) {
    assert.deepStrictEqual(initError({ db: name }), ['Error', `database ${name} is in use by another process`]);
  }
  assert.strictEqual(addon.testHooks.state().pumpStarted, false);

  run.proc.kill('SIGKILL');
  assert.strictEqual((await run.done).signal, 'SIGKILL');
  await s.control('POST', '/__standin/faults/clear');
  await s.control('POST', '/__standin/release', { name: 'up' });
  assert.ok(fs.existsSync(`${db}.lock`), 'the lock file stays behind');

  env.initIn(dir);
  env.initIn(dir);  // again in the same process: still its own database
  const m = env.manager(s);
  const done = await env.waitEnd(m, id);
  assert.strictEqual(done.state, State.COMPLETED, JSON.stringify(done));
  assert.ok((await s.control('GET', `/__standin/content?id=${done.fileId}`)).equals(content));
});

// Three stored tasks (uploads of missing files: they fail at once and
// never reach the service) in a database that a scenario then opens.
function storeThreeTasks(db, s) {
  runScenario(`
    addon.init({ db: ${JSON.stringify(db)} });
    const m = new addon.TransferManager({ baseUri: ${JSON.stringify(s.baseUri)}, token: ${JSON.stringify(s.token)} });
    for (const name of ['a', 'b', 'c']) m.upload({ localPath: dir + '/missing-' + name, folderId: 1, disk: 'personal' });
    hooks.tick();  // commits them
    done(m.getTaskStatus().length);
  `);
}

test('a database that another connection keeps locked fails init and the constructor, and is never taken for an empty one', async (t) => {
  const dir = env.tempDir(t);
  const s = await env.standin(t);
  const db = path.join(dir, 'tasks.db');
  storeThreeTasks(db, s);

  let locked;
  const holding = new Promise((resolve) => { locked = resolve; });
  const holder = env.child('lock-database', { db }, (line) => { if (line.locked) locked(); });
  await holding;
  const restore = `
    const m = new addon.TransferManager({ baseUri: ${JSON.stringify(s.baseUri)}, token: ${JSON.stringify(s.token)} });
    return m.getTaskStatus().length;
  `;
  const attempt = runScenario(`
    let result;
    try { addon.init({ db: ${JSON.stringify(db)} }); result = 'no throw'; } catch (e) { result = [e.constructor.name, e.message]; }
    done({ result, pumpStarted: hooks.state().pumpStarted });
  `);
  assert.deepStrictEqual(attempt.value, {
    result: ['Error', `database ${db} is busy: another connection holds it locked`],
    pumpStarted: false,
  });
  holder.proc.kill('SIGKILL');
  await holder.done;

  // Locked between init and the constructor: the constructor throws rather
  // than restore nothing, and restores all three once the file is free.
  const later = runScenario(`
    addon.init({ db: ${JSON.stringify(db)} });
    hooks.lockDatabase(${JSON.stringify(db)});
    let locked;
    try { locked = (() => { ${restore} })(); } catch (e) { locked = [e.constructor.name, e.message]; }
    hooks.unlockDatabase();
    done({ locked, free: (() => { ${restore} })() });
  `);
  assert.deepStrictEqual(later.value, {
    locked: ['Error', 'cannot restore the stored tasks: the stored tasks cannot be read: database is locked'],
    free: 3,
  });
});

test('a database that cannot be opened or made fails init with its path and the cause', (t) => {
  const dir = env.tempDir(t);
  fs.chmodSync(dir, 0o755);
  fs.mkdirSync(path.join(dir, 'folder'));
  fs.mkdirSync(path.join(dir, 'read-only'), { mode: 0o555 });
  fs.writeFileSync(path.join(dir, 'garbage.db'), Buffer.alloc(4096, 'x'));
  // Root writes anywhere: the read-only folder is tried as nobody.
  const asUser = process.getuid() === 0 ? 65534 : undefined;
  const cases = [
    { what: 'a missing folder', db: path.join(dir, 'missing', 'tasks.db'), cause: 'No such file or directory' },
    { what: 'a directory', db: path.join(dir, 'folder'), cause: 'Is a directory' },
    { what: 'a read-only folder', db: path.join(dir, 'read-only', 'tasks.db'), cause: 'Permission denied', uid: asUser },
    { what: 'a file that is not a database', db: path.join(dir, 'garbage.db'), cause: 'file is not a database' },
  ];
  for (const c of cases) {
    const { value } = runScenario(`
      let result;
      try { addon.init({ db: ${JSON.stringify(c.db)} }); result = 'no throw'; } catch (e) { result = [e.constructor.name, e.message]; }
      done({ result, pumpStarted: hooks.state().pumpStarted });
    `, { uid: c.uid });
    assert.strictEqual(value.result[0], 'Error', `${c.what}: ${JSON.stringify(value.result)}`);
    assert.ok(value.result[1].startsWith(`cannot open database ${c.db}: `), `${c.what}: ${value.result[1]}`);
    assert.ok(value.result[1].includes(c.cause), `${c.what}: ${value.result[1]}`);
    assert.strictEqual(value.pumpStarted, false, c.what);
  }
  assert.deepStrictEqual(fs.readdirSync(dir).sort(), ['folder', 'garbage.db', 'garbage.db.lock', 'read-only']);
  assert.deepStrictEqual(fs.readdirSync(path.join(dir, 'read-only')), []);
});
