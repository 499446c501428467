'use strict';
// Local editing with the ways Linux editors really behave, each played by
// the scripted editor (support/fake_editor.js) through a private desktop:
// no descriptor kept and saves by rename (GUI editors), a single instance
// that takes the files of a launcher that exits at once (mousepad,
// featherpad), writes in place (vim), keeps the copy open and saves by
// rename. When does the edit reach the server, and what does the user see?
const test = require('node:test');
const fs = require('node:fs');
const path = require('node:path');
const env = require('./support/env');
const { privateDesktop } = require('./support/desktop');
const { editScene } = require('./support/edit_scene');

const { assert, Step, ROOT_ID, DISK } = env;
const LONG = 120000;  // generous bounds: the conditions, not the time, decide

test('local editing with the editors people use on Linux', async (t) => {
  const dir = env.tempDir(t);
  const desktop = privateDesktop(dir);
  const lifeDb = path.join(dir, 'first-life.db');  // the database of a life that dies
  env.initIn(dir);
  const { s, copies, reports, disk, newDisk, latest, waitReport: report } = await editScene(t, dir);
  const instanceBase = process.env.FAKE_EDITOR_INSTANCE;

  let seeded = 0;
  const ORIGINAL = 'first line\n';
  const seed = async (name) => env.seedFile(s, `${seeded++}-${name}.${desktop.ext}`, ORIGINAL);
  const waitReport = (fileId, check, what) => report(fileId, check, what,
    () => `; the editor: ${JSON.stringify(desktop.events())}`);
  const completed = (fileId) => waitReport(fileId, (r) => r.step === Step.COMPLETED || r.error !== null,
    'step COMPLETED');
  const waitEvent = (check, what) => env.until(() => desktop.events().find(check), () => `the editor to ${what}`, LONG);
  const text = (fileId) => env.contentOf(s, fileId);

  // The editor saves while it is open; the edit reaches the server when
  // it lets go of the copy (here: when it ends).
  await t.test('GUI-like (no descriptor, saves by rename) and vim-like (writes in place) editors', async () => {
    for (const mode of ['rename', 'inplace']) {
      desktop.clearEvents();
      desktop.use(mode, 2);
      const fileId = await seed(mode);
      disk.open(DISK, ROOT_ID, fileId, 0);
      const done = await completed(fileId);
      assert.strictEqual(done.step, Step.COMPLETED, mode);
      assert.strictEqual(done.error, null, mode);
      assert.strictEqual(done.modified, true, mode);
      assert.strictEqual(await text(fileId), `${ORIGINAL}edited by fake-editor ${mode}\n`, mode);
    }
  });

  await t.test('an editor that keeps the copy open and saves by rename: the last save goes back', async () => {
    desktop.clearEvents();
    desktop.use('handoff:holdrename', 2);
    const fileId = await seed('holds');
    disk.open(DISK, ROOT_ID, fileId, 0);
    const done = await completed(fileId);
    assert.strictEqual(done.error, null);
    assert.strictEqual(await text(fileId), `${ORIGINAL}first save\nsecond save\n`);
    assert.ok(desktop.events().some((e) => e.event === 'released'));
  });

  // The running instance takes the file and keeps running after it is
  // saved: the session waits for it to quit, and the edit goes back then.
  async function editInTheRunningInstance(fileId, start) {
    desktop.clearEvents();
    fs.rmSync(`${instanceBase}.quit`, { force: true });
    // An instance already running, with a document of its own.
    const scratch = path.join(dir, `scratch-${fileId}.txt`);
    fs.writeFileSync(scratch, 'scratch\n');
    const { spawn } = require('node:child_process');
    spawn(desktop.instance, ['3600', scratch], { detached: true, stdio: 'ignore' }).unref();
    try {
      await waitEvent((e) => e.event === 'listening', 'listen');
      desktop.use('instance', 1);
      start();
      await waitEvent((e) => e.event === 'handed-off', 'hand the file on');
      await waitEvent((e) => e.event === 'saved' && e.target !== scratch, 'save the copy');
      // Saved and still open in the instance: the session waits for it.
      await env.sleep(4000);
      const ended = reports.filter((r) => r.fileId === fileId && r.step === Step.COMPLETED);
      assert.deepStrictEqual(ended, []);
    } finally {
      // No instance outlives its case: a later launch would hand it its file.
      fs.writeFileSync(`${instanceBase}.quit`, '');
    }
    const done = await completed(fileId);
    assert.strictEqual(done.step, Step.COMPLETED, JSON.stringify(done));
    assert.strictEqual(done.modified, true);
    assert.strictEqual(await text(fileId), `${ORIGINAL}edited by fake-editor instance\n`);
  }

  await t.test('a single-instance editor already running, first edit', async () => {
    const fileId = await seed('instance-first');
    await editInTheRunningInstance(fileId, () => disk.open(DISK, ROOT_ID, fileId, 0));
  });

  await t.test('a session resumed after a restart, in the single-instance editor already running', async () => {
    // The first life: the session reaches EDITING, then the client dies.
    desktop.clearEvents();
    desktop.use('until');
    const fileId = await seed('resumed');
    const first = env.child('edit-open', { db: lifeDb, baseUri: s.baseUri, token: s.token, tempDir: copies, disk: DISK,
      folderId: ROOT_ID, fileId });
    const holding = await waitEvent((e) => e.event === 'holding', 'open the copy');
    first.proc.kill('SIGKILL');
    await first.done;
    process.kill(holding.pid, 'SIGKILL');
    // The second life: the stored session is resumed.
    env.restartOn(lifeDb);
    const second = newDisk();
    const stored = second.getOpenedFilesHistory().find((r) => r.fileId === fileId);
    assert.ok(stored, 'the session of the first life is in the history');
    assert.strictEqual(stored.step, Step.EDITING);
    await editInTheRunningInstance(fileId, () => second.reopen(stored.id));
    assert.strictEqual(latest(fileId).id, stored.id);
  });

  await t.test('the save-back finds a colleague\'s newer version: nothing is replaced, save(id, true) decides',
    async () => {
      desktop.clearEvents();
      desktop.use('until');
      const fileId = await seed('conflict');
      disk.open(DISK, ROOT_ID, fileId, 0);
      const holding = await waitEvent((e) => e.event === 'holding', 'open the copy');
      await s.control('POST', '/__standin/update', { id: fileId, content: 'a colleague\'s version\n' });
      fs.writeFileSync(`${holding.file}.release`, '');
      const refused = await waitReport(fileId, (r) => r.error !== null, 'an error');
      assert.strictEqual(refused.error, '$VersionConflict');
      assert.strictEqual(refused.step, Step.EDITING);
      assert.strictEqual(refused.modified, true);
      assert.strictEqual(await text(fileId), 'a colleague\'s version\n');
      assert.strictEqual(fs.readFileSync(holding.file, 'utf8'), `${ORIGINAL}edited by fake-editor until\n`);
      disk.save(refused.id, true);
      const done = await waitReport(fileId, (r) => r.step === Step.COMPLETED, 'step COMPLETED');
      assert.strictEqual(done.error, null);
      assert.strictEqual(await text(fileId), `${ORIGINAL}edited by fake-editor until\n`);
    });

  await t.test('a relative tempDir is the folder it names at construction', async () => {
    const cwd = process.cwd();
    let relative;
    try {
      process.chdir(dir);
      relative = newDisk('copies');
      process.chdir(copies);  // a later working folder changes nothing
    } finally {
      process.chdir(cwd);
    }
    desktop.clearEvents();
    desktop.use('hold', 0);
    const fileId = await seed('relative');
    relative.open(DISK, ROOT_ID, fileId, 0);
    const started = await waitEvent((e) => e.event === 'started', 'start');
    assert.strictEqual(path.dirname(path.dirname(started.file)), copies);
    await completed(fileId);
  });
});
