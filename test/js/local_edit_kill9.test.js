'use strict';
// Local editing in a process killed with SIGKILL, then taken up in the next
// process on the same database: killed while the edited copy goes back,
// the history says an edit is on its way and reopen sends it; killed while
// the copy downloads, reopen leaves no part file of the killed download.
const test = require('node:test');
const fs = require('node:fs');
const path = require('node:path');
const env = require('./support/env');
const { privateDesktop } = require('./support/desktop');

const { addon, assert, Step, ROOT_ID, DISK } = env;
const MiB = 1024 * 1024;

test('local editing killed with SIGKILL', async (t) => {
  const dir = env.tempDir(t);
  const desktop = privateDesktop(dir);
  const s = await env.standin(t);
  const copies = path.join(dir, 'copies');
  fs.mkdirSync(copies);
  const base = { db: path.join(dir, 'tasks.db'), baseUri: s.baseUri, token: s.token, tempDir: copies,
    disk: DISK, folderId: ROOT_ID };

  // Opens the file in a child process and kills it with SIGKILL once one of
  // its reports passes `ready` and `beforeKill` has resolved; gives that
  // report.
  async function openAndKill(fileId, ready, beforeKill = async () => {}) {
    let chosen;
    let failure;
    const { proc, done } = env.child('edit-open', { ...base, fileId }, (line) => {
      if (chosen || !line.report || !ready(line.report)) return;
      chosen = line.report;
      beforeKill().catch((e) => { failure = e; }).then(() => proc.kill('SIGKILL'));
    });
    t.after(() => proc.kill('SIGKILL'));
    const end = await done;
    if (failure) throw failure;
    assert.strictEqual(end.signal, 'SIGKILL', 'killed, not ended by itself');
    return chosen;
  }

  // First lives, each killed.
  const ORIGINAL = 'first line\n';
  const edited = await env.seedFile(s, `edited.${desktop.ext}`, ORIGINAL);
  desktop.use('append');
  await s.control('POST', '/__standin/faults', { path: '/upload/*', hold: 'up' });
  const uploading = await openAndKill(edited, (r) => r.step === Step.UPLOADING, () => s.waitForHeld('up', 1, 60000));

  const big = env.writeRandom(path.join(dir, 'big.src'), 8 * MiB);
  const [bigEntry] = (await s.control('POST', '/__standin/seed', {
    entries: [{ name: `big.${desktop.ext}`, contentBase64: big.toString('base64') }],
  })).entries;
  await s.control('POST', '/__standin/faults', { path: '/content/*', times: 0, throttleBytesPerSec: MiB });
  const downloading = await openAndKill(bigEntry.id, (r) => r.step === Step.DOWNLOADING && r.transferredBytes >= MiB);
  const bigFolder = path.join(copies, downloading.id);
  assert.ok(fs.readdirSync(bigFolder).some((n) => n.endsWith('.part')), 'the killed download left its part file');
  await s.control('POST', '/__standin/faults/clear');

  // The next life.
  env.initIn(dir);
  const reports = [];
  const disk = new addon.RemoteDisk({ baseUri: s.baseUri, token: s.token, tempDir: copies,
    statusReportCallback: (batch) => reports.push(...batch) });
  const ended = (id) => env.until(() => reports.find((r) => r.id === id && (r.step === Step.COMPLETED || r.error)),
    `the end of session ${id}`, 60000);

  await t.test('killed during the save-back: the history says so and reopen sends the edit', async () => {
    const listed = disk.getOpenedFilesHistory().find((r) => r.id === uploading.id);
    assert.strictEqual(listed.step, Step.UPLOADING);
    assert.strictEqual(listed.modified, true);
    assert.strictEqual(listed.error, '$TaskInterrupt');
    desktop.use('noop');  // closed without a change: the edit of the killed life still goes back
    disk.reopen(uploading.id);
    const end = await ended(uploading.id);
    assert.strictEqual(end.step, Step.COMPLETED, JSON.stringify(end));
    assert.strictEqual(await env.contentOf(s, edited), `${ORIGINAL}edited by fake-editor append\n`);
  });

  await t.test('killed while downloading: reopen leaves no part file behind', async () => {
    desktop.use('noop');
    disk.reopen(downloading.id);
    const end = await ended(downloading.id);
    assert.strictEqual(end.step, Step.COMPLETED, JSON.stringify(end));
    assert.deepStrictEqual(fs.readdirSync(bigFolder), [`big.${desktop.ext}`]);
    assert.ok(fs.readFileSync(path.join(bigFolder, `big.${desktop.ext}`)).equals(big));
  });
});
