'use strict';
// Run with --expose-gc by local_edit_collected.test.js: RemoteDisk objects
// collected while their work goes on: during a watch (the editor holds the
// copy), during the save-back upload (held at the stand-in), and inside the
// status-report callback. Prints "RESULT <json>" lines; every other line on
// stdout is the addon's own output.
const fs = require('node:fs');
const path = require('node:path');
const { addon, Step, ROOT_ID, DISK, until } = require('./env');
const { privateDesktop } = require('./desktop');
const { watchCollection, collect } = require('./gc');

const { baseUri, token, port, dir, files } = JSON.parse(process.argv[2]);
const desktop = privateDesktop(dir);
const copies = path.join(dir, 'copies');
fs.mkdirSync(copies, { recursive: true });
addon.init({ db: path.join(dir, 'edit.db') });
addon.testHooks.unrefPump();

const reports = [];
const keep = (batch) => reports.push(...batch);
const out = (value) => console.log(`RESULT ${JSON.stringify(value)}`);

async function control(method, p, body) {
  const reply = await fetch(`http://127.0.0.1:${port}${p}`, {
    method, headers: { 'content-type': 'application/json' }, body: body && JSON.stringify(body) });
  if (!reply.ok) throw new Error(`${method} ${p}: ${reply.status}`);
  return reply.json();
}

const WAIT = 60000; // for each awaited step
const GC_ROUNDS = 6000; // for each awaited collection

const latest = (fileId) => reports.filter((r) => r.fileId === fileId).at(-1);
const endOf = async (fileId) => {
  await until(() => latest(fileId)?.step === Step.COMPLETED || latest(fileId)?.error, `the end of ${fileId}`, WAIT);
  return latest(fileId);
};
const holding = (fileId) => until(() => {
  const r = latest(fileId);
  return desktop.events().find((e) => e.event === 'holding' && r && e.file.includes(r.id))?.file;
}, `the editor of ${fileId}`, WAIT);
const released = (copy) => desktop.events().some((e) => e.event === 'released' && e.file === copy);

(async () => {
  const options = { baseUri, token, tempDir: copies, statusReportCallback: keep };

  // During a watch: the editor holds the copy while the object goes.
  desktop.use('until');
  let d = new addon.RemoteDisk(options);
  d.open(DISK, ROOT_ID, files.watch, 0);
  const copy = await holding(files.watch);
  const watched = watchCollection(d);
  d = null;
  await collect(watched, GC_ROUNDS);
  out({ watch: { collected: watched.collected, heldThrough: !released(copy) } });
  fs.writeFileSync(`${copy}.release`, '');
  out({ watch: { end: await endOf(files.watch) } });

  // During the save-back upload, held at the stand-in.
  desktop.use('append');
  await control('POST', '/__standin/faults', { path: '/upload/*', times: 0, hold: 'up' });
  d = new addon.RemoteDisk(options);
  d.open(DISK, ROOT_ID, files.upload, 0);
  await until(async () => (await control('GET', '/__standin/held')).some((h) => h.name === 'up'), 'the held upload',
    WAIT);
  const uploading = watchCollection(d);
  d = null;
  await collect(uploading, GC_ROUNDS);
  out({ upload: { collected: uploading.collected } });
  await control('POST', '/__standin/faults/clear');
  await control('POST', '/__standin/release', { name: 'up' });
  out({ upload: { end: await endOf(files.upload) } });

  // Inside the callback, while the editor holds its copy.
  desktop.use('until');
  let inner = new addon.RemoteDisk({ ...options,
    statusReportCallback: (batch) => {
      keep(batch);
      if (!inner) return;
      inner = null;
      gc();
    } });
  const inCallback = watchCollection(inner);
  inner.open(DISK, ROOT_ID, files.callback, 0);
  const innerCopy = await holding(files.callback);
  await collect(inCallback, GC_ROUNDS);
  fs.writeFileSync(`${innerCopy}.release`, '');
  out({ callback: { collected: inCallback.collected, end: await endOf(files.callback) } });
  process.exit(0);
})().catch((e) => {
  console.error(e);
  process.exit(3);
});
