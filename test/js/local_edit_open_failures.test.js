'use strict';
// RemoteDisk.open of a file whose session cannot start: the service's file
// information names no plain file, tempDir is gone, the download check
// gives a negative size. Each open reaches JavaScript as a report with its
// error; nothing is written outside tempDir.
const test = require('node:test');
const fs = require('node:fs');
const path = require('node:path');
const env = require('./support/env');

const { addon, assert, ROOT_ID, DISK } = env;

test('opens that cannot start their session report why', async (t) => {
  const dir = env.tempDir(t);
  env.initIn(dir);
  const s = await env.standin(t);
  const edits = path.join(dir, 'edits');
  fs.mkdirSync(edits);
  const reports = [];
  const disk = new addon.RemoteDisk({ baseUri: s.baseUri, token: s.token, tempDir: edits,
    statusReportCallback: (batch) => reports.push(...batch) });
  const fileId = await env.seedFile(s, 'plain.txt', 'hello');
  const info = await (await fetch(`${s.baseUri}/nv/java/sc/file/info?fileid=${fileId}&type=${DISK}`,
    { headers: { cookie: `ut=${s.token}` } })).json();
  // Opens the file and gives the first report of the new session.
  async function openAndReport(what) {
    const seen = new Set(reports.map((r) => r.id));
    disk.open(DISK, ROOT_ID, fileId, 0);
    return env.until(() => reports.find((r) => !seen.has(r.id)), `a report: ${what}`);
  }

  await t.test('a name that is not one plain file name', async () => {
    for (const name of ['a/b', '..', '', 'a\u0000b', '../escape.txt']) {
      await s.control('POST', '/__standin/faults',
        { path: '/nv/java/sc/file/info', envelope: { ...info, data: { ...info.data, name } } });
      const r = await openAndReport(JSON.stringify(name));
      assert.strictEqual(r.error, '$InvalidFileName', JSON.stringify(name));
      assert.strictEqual(r.fileId, fileId);
    }
    assert.deepStrictEqual(fs.readdirSync(edits), []);
    assert.deepStrictEqual(fs.readdirSync(dir).sort(), ['edits', 'tasks.db'].sort());
    assert.deepStrictEqual(disk.getOpenedFilesHistory(), []);
  });

  await t.test('a negative size never wraps', async () => {
    const check = await (await fetch(`${s.baseUri}/download/check`, {
      method: 'POST', headers: { cookie: `ut=${s.token}`, 'content-type': 'application/json' },
      body: JSON.stringify({ data: { clientTime: 0, fileId, permission: 'r', type: DISK } }),
    })).json();
    await s.control('POST', '/__standin/faults', [
      { path: '/nv/java/sc/file/info', envelope: { ...info, data: { ...info.data, size: -5 } } },
      { path: '/download/check', envelope: { ...check, data: { ...check.data, size: -5 } } },
    ]);
    const first = await openAndReport('a negative size');
    await env.until(() => reports.some((r) => r.id === first.id && (r.error !== null || r.step !== 0)),
      'the end of the download');
    for (const r of reports.filter((x) => x.id === first.id)) {
      assert.ok([0, 5].includes(r.size) && [0, 5].includes(r.transferredBytes), JSON.stringify(r));
    }
  });

  await t.test('a tempDir removed after the construction', async () => {
    fs.rmSync(edits, { recursive: true });
    const r = await openAndReport('no tempDir');
    assert.strictEqual(r.error, '$DirectoryNotFound');
    assert.ok(!fs.existsSync(edits));
  });
});
