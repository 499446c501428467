#!/usr/bin/env node
'use strict';
// End-to-end throughput through JavaScript against the stand-in, beside
// curl anchors measured in the same run:
//   - one large file (default 256 MiB of random bytes) uploaded through a
//     TransferManager, against curl's single PUT of the same bytes and
//     curl speaking the section protocol on one connection; the peak memory
//     of this process during that upload;
//   - its download, against curl writing the content to a file;
//   - a folder of small files (default 2,000 of 4 KiB) uploaded and
//     downloaded through a TransferManager, against one curl process on one
//     connection making the same requests: files per second and context
//     switches a file; with the folder benchmark's binary (FOLDERS_BIN) also
//     its pool tasks a file.
//
//   node bench/e2e.js [--mib 256] [--files 2000] [--file-kib 4]
// Needs curl. Prints one line per figure and a JSON summary at the end.

const { spawnSync } = require('node:child_process');
const crypto = require('node:crypto');
const fs = require('node:fs');
const os = require('node:os');
const path = require('node:path');
const { parseArgs } = require('node:util');

const REPO = path.join(__dirname, '..');
const MiB = 1024 * 1024;
const SECTION = 4 * MiB;
const DISK = 'personal';
const ROOT_ID = 1;

const { values } = parseArgs({
  options: { mib: { type: 'string', default: '256' }, files: { type: 'string', default: '2000' },
    'file-kib': { type: 'string', default: '4' } },
});
const sizeBytes = Number(values.mib) * MiB;
const fileCount = Number(values.files);
const smallBytes = Number(values['file-kib']) * 1024;

const addon = require(process.env.SHUTTLE_ADDON || path.join(REPO, 'build', 'shuttle_addon.node'));
const State = new addon.Convention().TransferTaskState;
const TERMINAL = State.COMPLETED | State.CANCELLED | State.FAILED | State.REMOVED;
const { start } = require(path.join(REPO, 'test', 'standin'));

const sleep = (ms) => new Promise((r) => setTimeout(r, ms));
const seconds = (t0) => Number(process.hrtime.bigint() - t0) / 1e9;
const md5 = (buf) => crypto.createHash('md5').update(buf).digest('hex');

// Calls `each(piece, at)` for the file's sections in order, one buffer at a
// time (so that this process's memory figure is the addon's, not the file's).
function eachSection(file, size, each) {
  const fd = fs.openSync(file, 'r');
  const buf = Buffer.alloc(SECTION);
  try {
    for (let at = 0; at < size; at += SECTION) {
      const n = fs.readSync(fd, buf, 0, Math.min(SECTION, size - at), at);
      each(buf.subarray(0, n), at);
    }
  } finally {
    fs.closeSync(fd);
  }
}

function fileMd5(file, size) {
  const h = crypto.createHash('md5');
  eachSection(file, size, (piece) => h.update(piece));
  return h.digest('hex');
}

function curl(args) {
  const r = spawnSync('curl', ['-sS', '--fail-with-body', ...args], { encoding: 'utf8', maxBuffer: 64 * MiB });
  if (r.status !== 0) throw new Error(`curl ${args.join(' ')}: ${r.stderr || r.stdout}`);
  return r.stdout;
}

function curlJson(s, p, data) {
  const reply = JSON.parse(curl(['-H', `Cookie: ut=${s.token}`, '-H', 'Content-Type: application/json',
    '--data-binary', JSON.stringify({ data }), `${s.baseUri}${p}`]));
  if (reply.statusCode !== 'OK') throw new Error(`${p}: ${JSON.stringify(reply)}`);
  return reply.data;
}

// One curl process for many requests, on one connection (-K with a "next"
// between them): each request is a list of [option, value] pairs.
function curlMany(requests, work) {
  const quote = (v) => `"${String(v).replace(/\\/g, '\\\\').replace(/"/g, '\\"')}"`;
  const text = requests.map((r) => r.map(([k, v]) => (v === undefined ? k : `${k} = ${quote(v)}`)).join('\n'))
    .join('\nnext\n');
  const config = path.join(work, 'curl.cfg');
  fs.writeFileSync(config, `${text}\n`);
  curl(['-K', config]);
}

let peakRss = 0;
async function until(m, ids) {
  for (;;) {
    peakRss = Math.max(peakRss, process.memoryUsage.rss());
    const mine = m.getTaskStatus().filter((t) => ids.includes(t.id));
    if (mine.length === ids.length && mine.every((t) => t.state & TERMINAL)) {
      const bad = mine.filter((t) => t.state !== State.COMPLETED);
      if (bad.length) throw new Error(`failed: ${JSON.stringify(bad[0])}`);
      return mine;
    }
    await sleep(5);
  }
}

// The quick digest of a large file: MD5 over its first and last 4 MiB.
function quickMd5(file, size) {
  const fd = fs.openSync(file, 'r');
  const h = crypto.createHash('md5');
  for (const at of [0, size - SECTION]) {
    const buf = Buffer.alloc(SECTION);
    fs.readSync(fd, buf, 0, SECTION, at);
    h.update(buf);
  }
  fs.closeSync(fd);
  return h.digest('hex');
}

// The large-file protocol by curl on one connection: quick check, 4 MiB
// sections with their MD5, completion. The sections are cut into files
// beforehand (not timed).
function curlUpload(s, file, name, work) {
  const size = fs.statSync(file).size;
  const sections = [];
  eachSection(file, size, (piece, at) => {
    const p = path.join(work, `section-${at}`);
    fs.writeFileSync(p, piece);
    sections.push({ p, at, size: piece.length, md5: md5(piece) });
  });
  const qmd5 = quickMd5(file, size);
  const t0 = process.hrtime.bigint();
  const check = curlJson(s, '/quick/check', { autoRename: false, folderId: ROOT_ID, ignoreSame: false, name,
    qmd5, size, type: DISK });
  const cookie = ['header', `Cookie: ut=${s.token}`];
  const requests = sections.map((x) => [['url', `${s.baseUri}/upload/section`], ['request', 'PUT'], cookie,
    ['form-string', `param=${JSON.stringify({ blockMd5: x.md5, blockSize: x.size, name, size,
      startPosition: x.at, uploadId: check.uploadId })}`],
    ['form', `file=@${x.p};filename=${name}`], ['output', '/dev/null']]);
  const completion = path.join(work, 'complete.json');
  const reply = path.join(work, 'complete.reply');
  fs.writeFileSync(completion, JSON.stringify({ data: { autoRename: false, folderId: ROOT_ID, ignoreSame: false,
    lastModified: 0, name, size, type: DISK, uploadId: check.uploadId } }));
  requests.push([['url', `${s.baseUri}/upload/complete`], cookie, ['header', 'Content-Type: application/json'],
    ['data-binary', `@${completion}`], ['output', reply]]);
  curlMany(requests, work);
  const elapsed = seconds(t0);
  const entry = JSON.parse(fs.readFileSync(reply, 'utf8'));
  if (entry.statusCode !== 'OK') throw new Error(`complete: ${JSON.stringify(entry)}`);
  for (const x of sections) fs.rmSync(x.p);
  return { elapsed, fileId: entry.data.fileId };
}

// The same bytes in one PUT: the stand-in reads the whole body (and refuses
// it as too large for a section), so this is the bare cost of moving them.
function curlSinglePut(s, file) {
  const t0 = process.hrtime.bigint();
  const r = spawnSync('curl', ['-sS', '-o', '/dev/null', '-H', `Cookie: ut=${s.token}`, '-T', file,
    `${s.baseUri}/upload/section`], { encoding: 'utf8', stdio: ['ignore', 'ignore', 'pipe'] });
  const elapsed = seconds(t0);
  // A curl that never reached the service would give a fast anchor.
  if (r.status !== 0) throw new Error(`curl's single PUT: ${r.error || r.stderr || `signal ${r.signal}`}`);
  return elapsed;
}

// Small files by one curl process on one connection: single uploads, then
// the listing, download checks and content requests.
function curlSmallFiles(s, folder, names, work) {
  const cookie = ['header', `Cookie: ut=${s.token}`];
  const made = curlJson(s, '/nv/java/sc/folders', { ignoreSame: true, name: `curl-${Date.now()}`, parentId: ROOT_ID,
    type: DISK });
  const md5s = names.map((n) => md5(fs.readFileSync(path.join(folder, n))));
  let t0 = process.hrtime.bigint();
  curlMany(names.map((n, i) => [['url', `${s.baseUri}/upload/single`], cookie,
    ['form-string', `param=${JSON.stringify({ autoRename: false, folderId: made.fileId, ignoreSame: false,
      lastModified: 0, md5: md5s[i], name: n, size: smallBytes, type: DISK })}`],
    ['form', `file=@${path.join(folder, n)};filename=${n}`], ['output', '/dev/null']]), work);
  const up = seconds(t0);
  t0 = process.hrtime.bigint();
  const ids = [];
  for (let skip = 0; ; skip += 500) {
    const reply = JSON.parse(curl(['-H', `Cookie: ut=${s.token}`, '-H', 'Content-Type: application/json',
      '--data-binary', JSON.stringify({ data: { folderId: made.fileId, max: 500, skip, type: DISK }, lang: 'zh' }),
      `${s.baseUri}/nv/java/sc/files`]));
    const files = reply.data.files || reply.data;
    for (const f of files) ids.push(f.fileId);
    if (files.length < 500) break;
  }
  const checks = path.join(work, 'checks');
  const down = path.join(work, 'curl-down');
  fs.mkdirSync(checks);
  fs.mkdirSync(down);
  curlMany(ids.map((id) => [['url', `${s.baseUri}/download/check`], cookie, ['header', 'Content-Type: application/json'],
    ['data', JSON.stringify({ data: { clientTime: 0, fileId: id, permission: 'Download', type: DISK } })],
    ['output', path.join(checks, `${id}`)]]), work);
  curlMany(ids.map((id) => {
    const url = new URL(JSON.parse(fs.readFileSync(path.join(checks, `${id}`), 'utf8')).data.url);
    return [['url', `${s.baseUri}${url.pathname}${url.search}`], cookie, ['output', path.join(down, `${id}`)]];
  }), work);
  const downSeconds = seconds(t0);
  const got = fs.readdirSync(down).filter((f) => fs.statSync(path.join(down, f)).size === smallBytes).length;
  if (got !== names.length) throw new Error(`curl downloaded ${got} of ${names.length} files`);
  fs.rmSync(checks, { recursive: true });
  fs.rmSync(down, { recursive: true });
  return { up, down: downSeconds };
}

const switches = () => {
  const u = process.resourceUsage();
  return u.voluntaryContextSwitches + u.involuntaryContextSwitches;
};

function curlDownload(s, fileId, out) {
  const t0 = process.hrtime.bigint();
  const check = curlJson(s, '/download/check', { clientTime: 0, fileId, permission: 'Download', type: DISK });
  const url = new URL(check.url);
  curl(['-H', `Cookie: ut=${s.token}`, '-o', out, `${s.baseUri}${url.pathname}${url.search}`]);
  return seconds(t0);
}

async function main() {
  const work = fs.mkdtempSync(path.join(os.tmpdir(), 'shuttle-bench-'));
  // The stand-in keeps its files on tmpfs where there is one: curl's single
  // PUT stores nothing, so a disk's write-back would otherwise count against
  // the sections only.
  const standinRoot = fs.existsSync('/dev/shm') ? fs.mkdtempSync('/dev/shm/shuttle-bench-') : path.join(work, 'standin');
  const s = await start({ root: standinRoot });
  const results = {};
  const mibps = (elapsed) => +(sizeBytes / MiB / elapsed).toFixed(1);
  try {
    addon.init({ db: path.join(work, 'bench.db') });
    const m = new addon.TransferManager({ baseUri: s.baseUri, token: s.token });

    const big = path.join(work, 'large.bin');
    const fd = fs.openSync(big, 'w');
    for (let at = 0; at < sizeBytes; at += SECTION) fs.writeSync(fd, crypto.randomBytes(Math.min(SECTION, sizeBytes - at)));
    fs.closeSync(fd);
    const bigMd5 = fileMd5(big, sizeBytes);

    // curl first, then the addon after a reset: the server would otherwise
    // know the content and complete the second upload at once.
    results.curlSinglePutMiBps = mibps(curlSinglePut(s, big));
    console.log(`curl single PUT  ${results.curlSinglePutMiBps} MiB/s`);
    const byCurl = curlUpload(s, big, 'large-curl.bin', work);
    results.curlSectionsMiBps = mibps(byCurl.elapsed);
    console.log(`curl sections    ${results.curlSectionsMiBps} MiB/s (one connection)`);
    const curlOut = path.join(work, 'curl-out.bin');
    results.curlDownloadMiBps = mibps(curlDownload(s, byCurl.fileId, curlOut));
    console.log(`curl download    ${results.curlDownloadMiBps} MiB/s (to a file)`);
    fs.rmSync(curlOut);
    await s.reset();

    const rssBefore = process.memoryUsage.rss();
    peakRss = rssBefore;
    let t0 = process.hrtime.bigint();
    const [up] = await until(m, [m.upload({ localPath: big, folderId: ROOT_ID, disk: DISK }).id]);
    results.addonUploadMiBps = mibps(seconds(t0));
    results.uploadPeakRssMiB = +(peakRss / MiB).toFixed(1);
    results.uploadRssGrowthMiB = +((peakRss - rssBefore) / MiB).toFixed(1);
    results.uploadVsSinglePut = +(results.addonUploadMiBps / results.curlSinglePutMiBps).toFixed(2);
    results.uploadVsSections = +(results.addonUploadMiBps / results.curlSectionsMiBps).toFixed(2);
    console.log(`addon upload     ${results.addonUploadMiBps} MiB/s (${results.uploadVsSinglePut} of curl's single PUT, ${results.uploadVsSections} of curl's sections); peak RSS ${results.uploadPeakRssMiB} MiB (+${results.uploadRssGrowthMiB})`);
    const out = path.join(work, 'addon-out.bin');
    t0 = process.hrtime.bigint();
    await until(m, [m.download({ fileId: up.fileId, disk: DISK, localPath: out }).id]);
    results.addonDownloadMiBps = mibps(seconds(t0));
    results.downloadVsCurl = +(results.addonDownloadMiBps / results.curlDownloadMiBps).toFixed(2);
    console.log(`addon download   ${results.addonDownloadMiBps} MiB/s (${results.downloadVsCurl} of curl to a file)`);
    if (fileMd5(out, sizeBytes) !== bigMd5) throw new Error('the downloaded file differs');
    fs.rmSync(out);
    fs.rmSync(big);

    // Small files: one folder task each way, and curl on one connection.
    const folder = path.join(work, 'small');
    fs.mkdirSync(folder);
    for (let i = 0; i < fileCount; i++) fs.writeFileSync(path.join(folder, `f${i}.bin`), crypto.randomBytes(smallBytes));
    const byCurlSmall = curlSmallFiles(s, folder, fs.readdirSync(folder), work);
    results.curlSmallUploadFilesPerSec = Math.round(fileCount / byCurlSmall.up);
    results.curlSmallDownloadFilesPerSec = Math.round(fileCount / byCurlSmall.down);
    let sw = switches();
    t0 = process.hrtime.bigint();
    const [tree] = await until(m, [m.upload({ localPath: folder, folderId: ROOT_ID, disk: DISK }).id]);
    results.smallUploadFilesPerSec = Math.round(fileCount / seconds(t0));
    results.smallUploadSwitchesPerFile = +((switches() - sw) / fileCount).toFixed(1);
    results.smallUploadVsCurl = +(results.smallUploadFilesPerSec / results.curlSmallUploadFilesPerSec).toFixed(2);
    console.log(`addon ${fileCount} x ${smallBytes / 1024} KiB upload    ${results.smallUploadFilesPerSec} files/s (${results.smallUploadVsCurl} of curl's ${results.curlSmallUploadFilesPerSec}), ${results.smallUploadSwitchesPerFile} context switches a file`);
    const back = path.join(work, 'back');
    fs.mkdirSync(back);
    sw = switches();
    t0 = process.hrtime.bigint();
    await until(m, [m.download({ fileId: tree.fileId, disk: DISK, localPath: back }).id]);
    results.smallDownloadFilesPerSec = Math.round(fileCount / seconds(t0));
    results.smallDownloadSwitchesPerFile = +((switches() - sw) / fileCount).toFixed(1);
    results.smallDownloadVsCurl = +(results.smallDownloadFilesPerSec / results.curlSmallDownloadFilesPerSec).toFixed(2);
    console.log(`addon ${fileCount} x ${smallBytes / 1024} KiB download  ${results.smallDownloadFilesPerSec} files/s (${results.smallDownloadVsCurl} of curl's ${results.curlSmallDownloadFilesPerSec}), ${results.smallDownloadSwitchesPerFile} context switches a file`);
    const copies = fs.readdirSync(path.join(back, 'small'));
    if (copies.length !== fileCount) throw new Error(`${copies.length} of ${fileCount} files came back`);
    if (process.env.FOLDERS_BIN) {
      // The folder tasks again in a native process of their own, which counts
      // its pool tasks.
      const r = spawnSync(process.env.FOLDERS_BIN, [folder, s.baseUri, s.token], { encoding: 'utf8' });
      if (r.status !== 0) throw new Error(`folders: ${r.stderr}`);
      const figure = (k) => Number((r.stdout.match(new RegExp(`^${k}=(.*)$`, 'm')) || [])[1]);
      Object.assign(results, { nativeUploadFilesPerSec: figure('UPLOAD_FPS'), nativeDownloadFilesPerSec: figure('DOWNLOAD_FPS'),
        nativeUploadTasksPerFile: figure('UPLOAD_TASKS'), nativeDownloadTasksPerFile: figure('DOWNLOAD_TASKS'),
        nativeUploadSwitchesPerFile: figure('UPLOAD_SWITCHES'), nativeDownloadSwitchesPerFile: figure('DOWNLOAD_SWITCHES') });
      process.stdout.write(r.stdout.split('\n').filter((l) => l.startsWith('folder ')).map((l) => `native ${l}\n`).join(''));
    }
    console.log(JSON.stringify({ sizeMiB: sizeBytes / MiB, fileCount, fileKiB: smallBytes / 1024, ...results }));
  } finally {
    await s.stop();
    fs.rmSync(work, { recursive: true, force: true });
    fs.rmSync(standinRoot, { recursive: true, force: true });
  }
}

main().then(() => process.exit(0), (e) => {
  console.error(`bench: ${e.stack || e.message}`);
  process.exit(1);
});
