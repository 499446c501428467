'use strict';
// What a local-editing test starts with: the stand-in service, a folder for
// the copies, and RemoteDisk objects whose status reports all collect in
// `reports` (the callback is one for the process).
const fs = require('node:fs');
const path = require('node:path');
const env = require('./env');

async function editScene(t, dir) {
  const s = await env.standin(t);
  const copies = path.join(dir, 'copies');
  fs.mkdirSync(copies);
  const reports = [];
  const newDisk = (tempDir = copies) => new env.addon.RemoteDisk({
    baseUri: s.baseUri, token: s.token, tempDir,
    statusReportCallback: (batch) => reports.push(...batch),
  });
  const latest = (fileId) => reports.filter((r) => r.fileId === fileId).at(-1);
  // The path of the copy named fileName in its session's folder, if any.
  const copyOf = (fileName) => fs.readdirSync(copies).map((d) => path.join(copies, d, fileName))
    .find((p) => fs.existsSync(p));
  // The latest report of the file once `check` holds for it; `what` and the
  // optional `more()` say what was awaited when the bound is passed.
  const waitReport = (fileId, check, what, more = () => '') => env.until(() => {
    const r = latest(fileId);
    return r && check(r) ? r : undefined;
  }, () => `a report with ${what}: ${JSON.stringify(latest(fileId))}${more()}`, 120000);
  return { s, copies, reports, disk: newDisk(), newDisk, latest, waitReport, copyOf };
}

module.exports = { editScene };
