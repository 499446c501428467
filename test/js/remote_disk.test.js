'use strict';
// RemoteDisk against the stand-in. On this private desktop the program
// associated with text files is missing, so no editor starts: an opened
// file stays in EDITING with its copy and no error, and the tests save it
// themselves.
const test = require('node:test');
const assert = require('node:assert');
const { spawnSync } = require('node:child_process');
const fs = require('node:fs');
const path = require('node:path');
const {
  addon, tempDir, initIn, standin, tick, until, seedFile, contentOf, Step, ROOT_ID, DISK,
} = require('./support/env');
const { gc, watchCollection, collect } = require('./support/gc');
const { privateDesktop } = require('./support/desktop');

const KEYS = ['id', 'fileName', 'size', 'step', 'transferredBytes', 'disk', 'folderId', 'fileId', 'shareId',
  'modified', 'error', 'createdAt'];

let s;
let dir;
let edits;
const ticks = [];  // every array given to statusReportCallback
const onReport = (reports) => ticks.push(reports);

test.before(async () => {
  s = await standin();
  dir = tempDir();
  edits = path.join(dir, 'edit');
  fs.mkdirSync(edits);
  privateDesktop(dir, 'txt').unstartable();
  initIn(dir);
});
test.after(async () => {
  await s.stop();
  fs.rmSync(dir, { recursive: true, force: true });
});

function disk(options = {}) {
  return new addon.RemoteDisk({ baseUri: s.baseUri, token: s.token, tempDir: edits, statusReportCallback: onReport,
    ...options });
}

const entry = (id) => s.control('GET', `/__standin/entry?id=${id}`);

function latest(id) {
  for (let i = ticks.length - 1; i >= 0; i--) {
    const r = ticks[i].find((x) => x.id === id);
    if (r) return r;
  }
  return undefined;
}

// The session that the next report names for `fileId`, once in `step`.
async function sessionOf(fileId, step) {
  return until(() => {
    for (let i = ticks.length - 1; i >= 0; i--) {
      const r = ticks[i].find((x) => x.fileId === fileId);
      if (r) return r.step === step ? r : undefined;
    }
    return undefined;
  }, `file ${fileId} in step ${step}`);
}

const copyOf = (report) => path.join(edits, report.id, report.fileName);
const sessionsOf = (fileId) => new Set(ticks.flat().filter((r) => r.fileId === fileId).map((r) => r.id));

test('construction: argument errors, without new, a relative tempDir', () => {
  assert.throws(() => new addon.RemoteDisk(), (e) => e.constructor === Error && e.message === '');
  assert.throws(() => new addon.RemoteDisk('x'), (e) => e instanceof TypeError && e.message === '');
  for (const missing of ['baseUri', 'token', 'tempDir']) {
    const options = { baseUri: s.baseUri, token: s.token, tempDir: edits };
    delete options[missing];
    assert.throws(() => new addon.RemoteDisk(options),
      (e) => e instanceof TypeError && e.message === `The "${missing}" option must be a string.`);
  }
  assert.throws(() => new addon.RemoteDisk({ baseUri: 7, token: s.token, tempDir: edits }), TypeError);
  const plain = addon.RemoteDisk({ baseUri: s.baseUri, token: s.token, tempDir: path.relative(process.cwd(), edits) });
  assert.ok(plain instanceof addon.RemoteDisk);
  // Every session makes its folder in tempDir: one that is not a directory is refused at once.
  const file = path.join(dir, 'a-file');
  fs.writeFileSync(file, '');
  for (const bad of [path.join(dir, 'missing'), file, '']) {
    assert.throws(() => new addon.RemoteDisk({ baseUri: s.baseUri, token: s.token, tempDir: bad }),
      (e) => e.constructor === Error && e.message.startsWith('The "tempDir" option must name an existing directory'), bad);
  }
  assert.deepStrictEqual(Object.getOwnPropertyNames(addon.RemoteDisk.prototype).sort(),
    ['abort', 'constructor', 'getOpenedFilesHistory', 'localSaveAs', 'open', 'remoteSaveAs', 'reopen', 'save']);
});

test('method argument errors', () => {
  const d = disk();
  const typeError = (e) => e instanceof TypeError;
  assert.throws(() => d.open('d', 1, 2), (e) => e.constructor === Error && e.message === '');
  assert.throws(() => d.open(1, 'x', 2, 0), (e) => typeError(e) && e.message === 'The "disk" argument must be a string.');
  assert.throws(() => d.open(DISK, '1', 2, 0), (e) => e.message === 'The "folderId" argument must be a integer.');
  assert.throws(() => d.open(DISK, 1, null, 0), (e) => e.message === 'The "fileId" argument must be a integer.');
  for (const call of [() => d.reopen(), () => d.reopen(5), () => d.abort(5), () => d.save('id'),
    () => d.save(5, true), () => d.save('id', 'true'), () => d.localSaveAs(), () => d.remoteSaveAs('x'),
    () => d.remoteSaveAs({ id: 'x', folderId: '1', disk: DISK }), () => d.remoteSaveAs({ id: 'x', folderId: 1 })]) {
    assert.throws(call, (e) => typeError(e) && e.message === '');
  }
  assert.throws(() => d.open.call({}, DISK, 1, 2, 0), TypeError);  // bound to its class
  // Unknown ids change nothing.
  d.reopen('nope');
  d.abort('nope');
  d.save('nope', true);
  assert.deepStrictEqual(d.getOpenedFilesHistory(), []);
});

test('open: a session, its copy, reports merged per tick and none on an idle tick', async () => {
  const fileId = await seedFile(s, 'first.txt', 'hello');
  const d = disk();
  d.open(DISK, 999, fileId, undefined);
  const r = await sessionOf(fileId, Step.EDITING);
  assert.deepStrictEqual(Object.keys(r), KEYS);
  assert.strictEqual(r.error, null);
  assert.strictEqual(r.fileName, 'first.txt');
  assert.strictEqual(r.folderId, ROOT_ID);  // the server's parent, not the folder given
  assert.strictEqual(r.size, 5);
  assert.ok(r.createdAt instanceof Date);
  assert.strictEqual(fs.readFileSync(copyOf(r), 'utf8'), 'hello');
  assert.strictEqual(fs.statSync(path.dirname(copyOf(r))).mode & 0o777, 0o700);
  assert.strictEqual((await entry(fileId)).interaction.fileId, fileId);
  for (const reports of ticks) assert.strictEqual(new Set(reports.map((x) => x.id)).size, reports.length);
  const seen = ticks.length;
  tick();
  tick();
  assert.strictEqual(ticks.length, seen);

  // Editing: open again brings the editor forward and starts nothing.
  d.open(DISK, 999, fileId, 0);
  tick();
  assert.strictEqual(ticks.length, seen);
  assert.strictEqual(sessionsOf(fileId).size, 1);
});

test('open and reopen by what the session is doing', async () => {
  const d = disk();
  // A file the server does not know: a session that says so, and nothing else.
  d.open(DISK, ROOT_ID, 424242, 0);
  const unknown = await until(() => ticks.flat().find((r) => r.fileId === 424242), 'a report of the unknown file');
  assert.strictEqual(unknown.error, 'errorFileNotExist');
  assert.ok(!d.getOpenedFilesHistory().some((x) => x.fileId === 424242));

  // Aborted: the session keeps the key, open does nothing, reopen nothing.
  const fileId = await seedFile(s, 'aborted.txt', 'abc');
  d.open(DISK, ROOT_ID, fileId, 0);
  const r = await sessionOf(fileId, Step.EDITING);
  d.abort(r.id);
  await sessionOf(fileId, Step.ABORTED);
  assert.strictEqual((await entry(fileId)).interaction, null);
  d.open(DISK, ROOT_ID, fileId, 0);
  d.reopen(r.id);
  tick();
  assert.strictEqual(latest(r.id).step, Step.ABORTED);
  assert.strictEqual(sessionsOf(fileId).size, 1);

  // Editing: reopen watches the copy again; a copy gone is $FileNotFound.
  const other = await seedFile(s, 'gone.txt', 'xyz');
  d.open(DISK, ROOT_ID, other, 0);
  const g = await sessionOf(other, Step.EDITING);
  fs.rmSync(copyOf(g));
  d.reopen(g.id);
  await until(() => latest(g.id).error === '$FileNotFound', 'the missing copy');
  // With an error, open starts a new session.
  d.open(DISK, ROOT_ID, other, 0);
  await until(() => sessionsOf(other).size === 2, 'a second session');
});

test('save: a conflict, with force, and failing', async () => {
  const d = disk();
  const fileId = await seedFile(s, 'save.txt', 'one');
  d.open(DISK, ROOT_ID, fileId, 0);
  const r = await sessionOf(fileId, Step.EDITING);
  fs.writeFileSync(copyOf(r), 'two, longer');

  await s.control('POST', '/__standin/update', { id: fileId, content: 'theirs' });
  d.save(r.id, false);  // the version moved on: nothing is uploaded
  await until(() => latest(r.id).error === '$VersionConflict', 'the conflict');
  assert.strictEqual(await contentOf(s, fileId), 'theirs');

  d.save(r.id, true);
  const saved = await until(() => latest(r.id).step === Step.COMPLETED && latest(r.id), 'the saved copy');
  assert.strictEqual(saved.error, null);
  assert.strictEqual(saved.size, 11);
  assert.strictEqual(await contentOf(s, fileId), 'two, longer');
  assert.strictEqual((await entry(fileId)).interaction, null);

  // Our own upload is no conflict for the next save.
  fs.writeFileSync(copyOf(r), 'three');
  const from = ticks.length;
  d.save(r.id, false);
  await until(async () => (await contentOf(s, fileId)) === 'three', 'the next save');
  // The refused save below comes only once this one has ended: a completion
  // reported after the refusal would hide it.
  await until(() => ticks.slice(from).flat().some((x) => x.id === r.id && x.step === Step.COMPLETED),
    'the end of the next save');

  // The server refuses the file information: its code, nothing uploaded.
  await s.control('POST', '/__standin/faults', { path: '/nv/java/sc/file/info', envelope: { statusCode: 'errorBusy' } });
  fs.writeFileSync(copyOf(r), 'four');
  d.save(r.id, false);
  await until(() => latest(r.id).error === 'errorBusy', 'the refusal');
  await s.control('POST', '/__standin/faults/clear');
  assert.strictEqual(await contentOf(s, fileId), 'three');

  // The upload itself fails: the session shows the server's code.
  await s.control('POST', '/__standin/faults', { path: '/upload/single', envelope: { statusCode: 'errorQuota' } });
  d.save(r.id, true);
  await until(() => latest(r.id).error === 'errorQuota', 'the failed upload');
  await s.control('POST', '/__standin/faults/clear');
});

test('save while the copy downloads is refused with $StillDownloading', async () => {
  const d = disk();
  const fileId = await seedFile(s, 'slow.txt', 'slow');
  await s.control('POST', '/__standin/faults', { path: '/download/check', hold: 'dl' });
  d.open(DISK, ROOT_ID, fileId, 0);
  await s.waitForHeld('dl');
  const id = d.getOpenedFilesHistory().find((x) => x.fileId === fileId).id;
  d.open(DISK, ROOT_ID, fileId, 0);  // on its way: nothing more
  d.save(id, true);
  await until(() => latest(id) && latest(id).error === '$StillDownloading', 'the refusal');
  assert.strictEqual(latest(id).step, Step.DOWNLOADING);
  await s.control('POST', '/__standin/faults/clear');
  await s.control('POST', '/__standin/release', { name: 'dl' });
  await until(() => latest(id).step === Step.EDITING, 'the copy');
  assert.strictEqual(latest(id).error, null);  // the copy is here now
  assert.strictEqual(sessionsOf(fileId).size, 1);
  assert.strictEqual(fs.readFileSync(copyOf(latest(id)), 'utf8'), 'slow');
});

test('remoteSaveAs with ABORT and AUTO_RENAME', async () => {
  const d = disk();
  const folder = (await s.control('POST', '/__standin/seed',
    { parentId: ROOT_ID, entries: [{ name: 'target', folder: true, children: [{ name: 'copy.txt', content: 'old' }] }] }))
    .entries[0].id;
  const fileId = await seedFile(s, 'copy.txt', 'mine');
  d.open(DISK, ROOT_ID, fileId, 0);
  const r = await sessionOf(fileId, Step.EDITING);

  d.remoteSaveAs({ id: r.id, folderId: folder, disk: DISK });  // ABORT: the name is taken
  await until(() => latest(r.id).error === 'errorSameFile', 'the refusal');
  assert.strictEqual(latest(r.id).step, Step.EDITING);

  d.remoteSaveAs({ id: r.id, folderId: folder, disk: DISK, fileExistsOption: 3 });
  await until(() => latest(r.id).step === Step.COMPLETED, 'the renamed copy');
  const names = (await s.control('GET', '/__standin/entries')).filter((e) => e.parentId === folder).map((e) => e.name);
  assert.deepStrictEqual(names.sort(), ['copy (1).txt', 'copy.txt']);
  assert.notStrictEqual((await entry(fileId)).interaction, null);  // the edit's record stays
});

test('localSaveAs through a zenity on PATH, and without one', async () => {
  const d = disk();
  const fileId = await seedFile(s, 'local.txt', 'local');
  d.open(DISK, ROOT_ID, fileId, 0);
  const r = await sessionOf(fileId, Step.EDITING);
  const bin = path.join(dir, 'bin');
  fs.mkdirSync(bin);
  const saved = { PATH: process.env.PATH, DISPLAY: process.env.DISPLAY };
  try {
    process.env.PATH = bin;
    process.env.DISPLAY = ':99';
    d.localSaveAs(r.id);  // no zenity: nothing changes
    tick();
    assert.strictEqual(latest(r.id).step, Step.EDITING);

    const target = path.join(dir, 'saved as');
    fs.writeFileSync(path.join(bin, 'zenity'), `#!/bin/sh\necho "$@" > '${dir}/args'\necho '${target}'\n`, { mode: 0o755 });
    d.localSaveAs(r.id);
    assert.strictEqual(fs.readFileSync(`${target}.txt`, 'utf8'), 'local');
    // The dialog starts in the home folder (no documents folder is set here).
    assert.ok(fs.readFileSync(path.join(dir, 'args'), 'utf8')
      .includes(`--file-selection --save --confirm-overwrite --filename=${require('node:os').homedir()}/local.txt`));
    await until(() => latest(r.id).step === Step.COMPLETED, 'the saved copy');
  } finally {
    process.env.PATH = saved.PATH;
    if (saved.DISPLAY === undefined) delete process.env.DISPLAY; else process.env.DISPLAY = saved.DISPLAY;
  }
});

test('history: live sessions with their values; after a restart, $TaskInterrupt', async () => {
  const d = disk();
  const fileId = await seedFile(s, 'history.txt', 'h');
  d.open(DISK, ROOT_ID, fileId, 0);
  const r = await sessionOf(fileId, Step.EDITING);
  const listed = d.getOpenedFilesHistory().find((x) => x.id === r.id);
  assert.deepStrictEqual(Object.keys(listed), KEYS);
  assert.strictEqual(listed.step, Step.EDITING);
  assert.ok(!d.getOpenedFilesHistory().some((x) => x.step === Step.COMPLETED || x.step === Step.ABORTED));

  // What the next start finds; this process still holds its own database.
  const restarted = path.join(dir, 'restarted.db');
  fs.copyFileSync(path.join(dir, 'tasks.db'), restarted);
  const script = `
    const addon = require(process.env.SHUTTLE_ADDON);
    addon.init({ db: ${JSON.stringify(restarted)} });
    const d = new addon.RemoteDisk({ baseUri: 'http://127.0.0.1:9', token: 't', tempDir: '/tmp' });
    console.log(JSON.stringify(d.getOpenedFilesHistory()));
    process.exit(0);`;
  const out = spawnSync(process.execPath, ['-e', script], { encoding: 'utf8', env: process.env });
  assert.strictEqual(out.status, 0, out.stderr);
  const lines = out.stdout.trim().split('\n');
  const after = JSON.parse(lines[lines.length - 1]).find((x) => x.id === r.id);
  assert.strictEqual(after.error, '$TaskInterrupt');
  assert.strictEqual(after.step, Step.EDITING);
});

test('a RemoteDisk collected during an upload and inside its callback: the edit still ends', async () => {
  const fileId = await seedFile(s, 'gc.txt', 'before');
  let d = disk();
  d.open(DISK, ROOT_ID, fileId, 0);
  const r = await sessionOf(fileId, Step.EDITING);
  fs.writeFileSync(copyOf(r), 'after the collection');
  await s.control('POST', '/__standin/faults', { path: '/upload/single', hold: 'up' });
  d.save(r.id, true);
  await s.waitForHeld('up');
  const collection = watchCollection(d);
  d = null;
  assert.ok(await collect(collection, 2000), 'the collection');
  await s.control('POST', '/__standin/faults/clear');
  await s.control('POST', '/__standin/release', { name: 'up' });
  await until(() => latest(r.id).step === Step.COMPLETED, 'the report of the collected object');
  assert.strictEqual(await contentOf(s, fileId), 'after the collection');

  // Collected inside the callback that reports its own session.
  const other = await seedFile(s, 'gc2.txt', 'x');
  let inner = new addon.RemoteDisk({ baseUri: s.baseUri, token: s.token, tempDir: edits,
    statusReportCallback: (reports) => {
      inner = null;
      gc();
      onReport(reports);
    } });
  inner.open(DISK, ROOT_ID, other, 0);
  await sessionOf(other, Step.EDITING);
  gc();
  tick();
  disk();  // the callback slot back to the plain one
});

test('a construction that fails leaves the report callback to the last one that did not', async () => {
  const d = disk();
  const stray = [];
  assert.throws(() => new addon.RemoteDisk({ baseUri: 'http://bad host', token: s.token, tempDir: edits,
    statusReportCallback: (reports) => stray.push(reports) }),
  (e) => e instanceof TypeError && e.message === 'The "baseUri" and "token" options must make a usable address.');
  const fileId = await seedFile(s, 'kept.txt', 'kept');
  d.open(DISK, ROOT_ID, fileId, 0);
  await until(() => stray.length > 0 || ticks.flat().some((r) => r.fileId === fileId), 'the first report');
  assert.deepStrictEqual(stray, []);
});
