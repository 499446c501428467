#!/usr/bin/env node
'use strict';
// End-to-end throughput through JavaScript against the stand-in, beside
// curl speaking the same protocol in the same run:
//   - one large file (default 256 MiB of random bytes) uploaded and
//     downloaded through a TransferManager, and by curl;
//   - a folder of small files (default 2,000 of 4 KiB) uploaded and
//     downloaded through a TransferManager: files per second.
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
const COMPLETED = 32;
const TERMINAL = 32 | 64 | 128 | 256;

const { values } = parseArgs({
  options: { mib: { type: 'string', default: '256' }, files: { type: 'string', default: '2000' },
    'file-kib': { type: 'string', default: '4' } },
});
const sizeBytes = Number(values.mib) * MiB;
const fileCount = Number(values.files);
const smallBytes = Number(values['file-kib']) * 1024;

const addon = require(process.env.SHUTTLE_ADDON || path.join(REPO, 'build', 'shuttle_addon.node'));
const { start } = require(path.join(REPO, 'test', 'standin'));

const sleep = (ms) => new Promise((r) => setTimeout(r, ms));
const seconds = (t0) => Number(process.hrtime.bigint() - t0) / 1e9;
const md5 = (buf) => crypto.createHash('md5').update(buf).digest('hex');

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

async function until(m, ids) {
  for (;;) {
    const mine = m.getTaskStatus().filter((t) => ids.includes(t.id));
    if (mine.length === ids.length && mine.every((t) => t.state & TERMINAL)) {
      const bad = mine.filter((t) => t.state !== COMPLETED);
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

// The large-file protocol by curl: quick check, 4 MiB sections with their
// MD5, completion. The sections are cut into files beforehand (not timed).
function curlUpload(s, file, name, work) {
  const content = fs.readFileSync(file);
  const sections = [];
  for (let at = 0; at < content.length; at += SECTION) {
    const piece = content.subarray(at, at + SECTION);
    const p = path.join(work, `section-${at}`);
    fs.writeFileSync(p, piece);
    sections.push({ p, at, size: piece.length, md5: md5(piece) });
  }
  const qmd5 = quickMd5(file, content.length);
  const t0 = process.hrtime.bigint();
  const check = curlJson(s, '/quick/check', { autoRename: false, folderId: ROOT_ID, ignoreSame: false, name,
    qmd5, size: content.length, type: DISK });
  for (const x of sections) {
    const param = JSON.stringify({ blockMd5: x.md5, blockSize: x.size, name, size: content.length,
      startPosition: x.at, uploadId: check.uploadId });
    const reply = JSON.parse(curl(['-X', 'PUT', '-H', `Cookie: ut=${s.token}`, '--form-string', `param=${param}`,
      '-F', `file=@${x.p};filename=${name}`, `${s.baseUri}/upload/section`]));
    if (reply.statusCode !== 'OK') throw new Error(`section: ${JSON.stringify(reply)}`);
  }
  const entry = curlJson(s, '/upload/complete', { autoRename: false, folderId: ROOT_ID, ignoreSame: false,
    lastModified: 0, name, size: content.length, type: DISK, uploadId: check.uploadId });
  const elapsed = seconds(t0);
  for (const x of sections) fs.rmSync(x.p);
  return { elapsed, fileId: entry.fileId };
}

function curlDownload(s, fileId, out) {
  const t0 = process.hrtime.bigint();
  const check = curlJson(s, '/download/check', { clientTime: 0, fileId, permission: 'Download', type: DISK });
  const url = new URL(check.url);
  curl(['-H', `Cookie: ut=${s.token}`, '-o', out, `${s.baseUri}${url.pathname}${url.search}`]);
  return seconds(t0);
}

async function main() {
  const work = fs.mkdtempSync(path.join(os.tmpdir(), 'shuttle-bench-'));
  const s = await start();
  const results = {};
  const mibps = (elapsed) => +(sizeBytes / MiB / elapsed).toFixed(1);
  try {
    addon.init({ db: path.join(work, 'bench.db') });
    const m = new addon.TransferManager({ baseUri: s.baseUri, token: s.token });

    const big = path.join(work, 'large.bin');
    const fd = fs.openSync(big, 'w');
    for (let at = 0; at < sizeBytes; at += SECTION) fs.writeSync(fd, crypto.randomBytes(Math.min(SECTION, sizeBytes - at)));
    fs.closeSync(fd);
    const bigMd5 = md5(fs.readFileSync(big));

    // curl first, then the addon after a reset: the server would otherwise
    // know the content and complete the second upload at once.
    const byCurl = curlUpload(s, big, 'large-curl.bin', work);
    results.curlUploadMiBps = mibps(byCurl.elapsed);
    console.log(`curl upload      ${results.curlUploadMiBps} MiB/s`);
    const curlOut = path.join(work, 'curl-out.bin');
    results.curlDownloadMiBps = mibps(curlDownload(s, byCurl.fileId, curlOut));
    console.log(`curl download    ${results.curlDownloadMiBps} MiB/s`);
    fs.rmSync(curlOut);
    await s.reset();

    let t0 = process.hrtime.bigint();
    const [up] = await until(m, [m.upload({ localPath: big, folderId: ROOT_ID, disk: DISK }).id]);
    results.addonUploadMiBps = mibps(seconds(t0));
    console.log(`addon upload     ${results.addonUploadMiBps} MiB/s (${(results.addonUploadMiBps / results.curlUploadMiBps).toFixed(2)} of curl)`);
    const out = path.join(work, 'addon-out.bin');
    t0 = process.hrtime.bigint();
    await until(m, [m.download({ fileId: up.fileId, disk: DISK, localPath: out }).id]);
    results.addonDownloadMiBps = mibps(seconds(t0));
    console.log(`addon download   ${results.addonDownloadMiBps} MiB/s (${(results.addonDownloadMiBps / results.curlDownloadMiBps).toFixed(2)} of curl)`);
    if (md5(fs.readFileSync(out)) !== bigMd5) throw new Error('the downloaded file differs');
    fs.rmSync(out);
    fs.rmSync(big);

    // Small files: one folder task each way.
    const folder = path.join(work, 'small');
    fs.mkdirSync(folder);
    for (let i = 0; i < fileCount; i++) fs.writeFileSync(path.join(folder, `f${i}.bin`), crypto.randomBytes(smallBytes));
    t0 = process.hrtime.bigint();
    const [tree] = await until(m, [m.upload({ localPath: folder, folderId: ROOT_ID, disk: DISK }).id]);
    results.smallUploadFilesPerSec = Math.round(fileCount / seconds(t0));
    console.log(`addon ${fileCount} x ${smallBytes / 1024} KiB upload    ${results.smallUploadFilesPerSec} files/s`);
    const back = path.join(work, 'back');
    fs.mkdirSync(back);
    t0 = process.hrtime.bigint();
    await until(m, [m.download({ fileId: tree.fileId, disk: DISK, localPath: back }).id]);
    results.smallDownloadFilesPerSec = Math.round(fileCount / seconds(t0));
    console.log(`addon ${fileCount} x ${smallBytes / 1024} KiB download  ${results.smallDownloadFilesPerSec} files/s`);
    const copies = fs.readdirSync(path.join(back, 'small'));
    if (copies.length !== fileCount) throw new Error(`${copies.length} of ${fileCount} files came back`);
    console.log(JSON.stringify({ sizeMiB: sizeBytes / MiB, fileCount, fileKiB: smallBytes / 1024, ...results }));
  } finally {
    await s.stop();
    fs.rmSync(work, { recursive: true, force: true });
  }
}

main().then(() => process.exit(0), (e) => {
  console.error(`bench: ${e.stack || e.message}`);
  process.exit(1);
});
