#!/usr/bin/env node
'use strict';
// Uploads a sample folder tree and a large file through a TransferManager,
// shows per-task progress on every tick, downloads both back into a new
// folder and verifies every file by MD5.
//
//   node demo/demo.js [--size MiB] [--files N] [--work DIR] [--keep]
//   node demo/demo.js --base-uri URI --token T --folder-id ID [--disk D]
//
// Without --base-uri the demo starts the stand-in service on 127.0.0.1.

const crypto = require('node:crypto');
const fs = require('node:fs');
const os = require('node:os');
const path = require('node:path');
const { parseArgs } = require('node:util');

const USAGE = `usage: node demo/demo.js [options]
  --size MiB        size of the large file (default 64)
  --files N         files in the sample tree (default 24)
  --work DIR        working folder (default: a new temporary folder)
  --keep            keep the working folder
  --max N           maxUploads and maxDownloads (default 2)
  --fast            let the stand-in go at full speed (default: paced to
                    about 32 MiB/s, so that progress shows over a few ticks)
  --base-uri URI    run against this service instead of the stand-in
  --token T         session token for --base-uri
  --folder-id ID    remote folder that receives the uploads (required with --base-uri)
  --disk D          disk kind (default "personal")
  --timeout S       give up after S seconds per phase (default 900)
  --log-level L     addon log level, written to <work>/demo.log (default off)
  --edit            run the local-editing demo instead (demo/edit_demo.js --help)`;

const MiB = 1024 * 1024;

function options() {
  const { values } = parseArgs({
    options: {
      size: { type: 'string', default: '64' },
      files: { type: 'string', default: '24' },
      work: { type: 'string' },
      keep: { type: 'boolean', default: false },
      max: { type: 'string', default: '2' },
      fast: { type: 'boolean', default: false },
      'base-uri': { type: 'string' },
      token: { type: 'string' },
      'folder-id': { type: 'string' },
      disk: { type: 'string', default: 'personal' },
      timeout: { type: 'string', default: '900' },
      'log-level': { type: 'string', default: 'off' },
      help: { type: 'boolean', short: 'h', default: false },
    },
  });
  if (values.help) {
    console.log(USAGE);
    process.exit(0);
  }
  const o = {
    sizeMiB: Number(values.size),
    files: Number(values.files),
    work: values.work,
    keep: values.keep,
    max: Number(values.max),
    fast: values.fast,
    baseUri: values['base-uri'],
    token: values.token,
    folderId: values['folder-id'] === undefined ? undefined : Number(values['folder-id']),
    disk: values.disk,
    timeoutMs: Number(values.timeout) * 1000,
    logLevel: values['log-level'],
  };
  const bad = (msg) => { console.error(`demo: ${msg}\n${USAGE}`); process.exit(2); };
  if (!(o.sizeMiB >= 0)) bad('--size must be a number of MiB');
  if (!(Number.isInteger(o.files) && o.files >= 0)) bad('--files must be a whole number');
  if (!(Number.isInteger(o.max) && o.max >= 0)) bad('--max must be a whole number');
  if (o.baseUri && (!o.token || !Number.isFinite(o.folderId))) bad('--base-uri needs --token and --folder-id');
  return o;
}

// ---- sample data -------------------------------------------------------

// Writes `size` bytes of pseudo-random content and returns their MD5.
function writeRandomFile(file, size) {
  const md5 = crypto.createHash('md5');
  const fd = fs.openSync(file, 'w');
  try {
    const chunk = 4 * MiB;
    for (let done = 0; done < size;) {
      const n = Math.min(chunk, size - done);
      const buf = crypto.randomBytes(n);
      md5.update(buf);
      fs.writeSync(fd, buf);
      done += n;
    }
  } finally {
    fs.closeSync(fd);
  }
  return md5.digest('hex');
}

// A tree with nested and empty folders, a non-ASCII name and the sizes at
// which the upload changes its method (empty, digest threshold, single
// request, sections).
function makeTree(root, fileCount) {
  const dirs = ['', 'docs', 'docs/notes', 'photos', 'photos/2024', 'photos/2024/夏天', 'empty'];
  for (const d of dirs) fs.mkdirSync(path.join(root, d), { recursive: true });
  const sizes = [0, 1, 8192, 8193, 100 * 1024, 9 * MiB + 17];
  const homes = dirs.filter((d) => d !== 'empty');
  for (let i = 0; i < fileCount; i++) {
    const size = i < sizes.length ? sizes[i] : 1000 + ((i * 7919) % (512 * 1024));
    const name = i === 2 ? '报告 2024.txt' : `file-${String(i).padStart(3, '0')}.bin`;
    writeRandomFile(path.join(root, homes[i % homes.length], name), size);
  }
}

function md5OfFile(file) {
  const md5 = crypto.createHash('md5');
  const fd = fs.openSync(file, 'r');
  try {
    const buf = Buffer.allocUnsafe(4 * MiB);
    for (let n; (n = fs.readSync(fd, buf, 0, buf.length, null)) > 0;) md5.update(buf.subarray(0, n));
  } finally {
    fs.closeSync(fd);
  }
  return md5.digest('hex');
}

// Relative paths of every file and every directory under root.
function walk(root, rel = '', out = { files: [], dirs: [] }) {
  for (const e of fs.readdirSync(path.join(root, rel), { withFileTypes: true })) {
    const r = path.join(rel, e.name);
    if (e.isDirectory()) {
      out.dirs.push(r);
      walk(root, r, out);
    } else {
      out.files.push(r);
    }
  }
  return out;
}

// ---- progress ----------------------------------------------------------

function mib(bytes) { return (bytes / MiB).toFixed(1); }

// Speed per task from its own start and end: the objects carry no speed of
// their own (bytesPerSecond is always 0). A task starts after it is last
// seen waiting (when it was entered, or later while it waited for a slot)
// and ends when it is first seen finished; the phases look every 10 ms, so
// a speed errs by those 10 ms at most, and never on the high side.
class Progress {
  // `convention`: an instance of the addon's Convention, for its numbers.
  constructor(convention) {
    const State = convention.TransferTaskState;
    this.State = State;
    this.upload = convention.TransferDirection.UPLOAD;
    this.names = Object.fromEntries(Object.entries(State).map(([name, value]) => [value, name]));
    this.terminal = State.COMPLETED | State.CANCELLED | State.FAILED | State.REMOVED;
    this.waiting = State.CREATED | State.PENDING;
    this.times = new Map();
    this.finished = new Set();
    this.tick = 0;
  }

  ended(t) { return (t.state & this.terminal) !== 0; }

  // Notes the start and end of each task by the time it is seen.
  observe(tasks, now = Date.now()) {
    for (const t of tasks) {
      let times = this.times.get(t.id);
      if (!times) this.times.set(t.id, times = { start: now, end: null });
      if (t.state & this.waiting) times.start = now;
      if (times.end === null && this.ended(t)) times.end = now;
    }
  }

  // Bytes a second over the task's own time so far, or its whole time.
  speed(t, now) {
    const { start, end } = this.times.get(t.id);
    const seconds = ((end ?? now) - start) / 1000;
    return seconds > 0 ? t.transferredBytes / seconds : 0;
  }

  line(label, t, now) {
    const pct = t.totalBytes > 0 ? (100 * t.transferredBytes) / t.totalBytes : (t.state === this.State.COMPLETED ? 100 : 0);
    const dir = t.direction === this.upload ? 'up  ' : 'down';
    const files = t.isFolder ? `  files ${t.completedFiles}/${t.files}${t.failedFiles ? ` (${t.failedFiles} failed)` : ''}` : '';
    const err = t.error ? `  error ${t.error}` : '';
    console.log(`[${label}] ${dir} ${t.name.padEnd(14)} ${pct.toFixed(1).padStart(5)}%  `
      + `${mib(t.transferredBytes).padStart(7)}/${mib(t.totalBytes)} MiB  ${mib(this.speed(t, now)).padStart(6)} MiB/s  `
      + `${this.names[t.state] || t.state}${files}${err}`);
  }

  show(tasks) {
    this.tick++;
    const now = Date.now();
    this.observe(tasks, now);
    for (const t of tasks) {
      if (!this.finished.has(t.id)) this.line(`tick ${String(this.tick).padStart(3)}`, t, now);
    }
  }

  // The last line of each task, which no tick may have shown yet; later
  // ticks leave the task out.
  finish(tasks) {
    for (const t of tasks) {
      this.line('done    ', t, Date.now());
      this.finished.add(t.id);
    }
  }

  // The phase's own time: from its first task's start to its last one's end.
  span(tasks) {
    const times = tasks.map((t) => this.times.get(t.id)).filter((x) => x && x.end !== null);
    if (!times.length) return 0;
    return (Math.max(...times.map((x) => x.end)) - Math.min(...times.map((x) => x.start))) / 1000;
  }
}

// Resolves with the final task objects once every id is terminal.
function whenFinished(manager, ids, timeoutMs, progress) {
  const started = Date.now();
  return new Promise((resolve, reject) => {
    const timer = setInterval(() => {
      const mine = manager.getTaskStatus().filter((t) => ids.includes(t.id));
      progress.observe(mine);
      if (mine.length === ids.length && mine.every((t) => progress.ended(t))) {
        clearInterval(timer);
        resolve(mine);
      } else if (Date.now() - started > timeoutMs) {
        clearInterval(timer);
        reject(new Error(`tasks did not finish within ${timeoutMs / 1000} s`));
      }
    }, 10);
  });
}

// ---- the run -----------------------------------------------------------

async function main() {
  const o = options();
  const addon = require(path.join(__dirname, '..'));
  const work = o.work ? path.resolve(o.work) : fs.mkdtempSync(path.join(os.tmpdir(), 'shuttle-demo-'));
  fs.mkdirSync(work, { recursive: true });
  const src = path.join(work, 'upload');
  const out = path.join(work, `download-${Date.now()}`);
  fs.rmSync(src, { recursive: true, force: true });
  fs.mkdirSync(src, { recursive: true });
  fs.mkdirSync(out);

  let standin = null;
  let { baseUri, token, folderId } = o;
  if (!baseUri) {
    const { start } = require(path.join(__dirname, '..', 'test', 'standin'));
    standin = await start();
    ({ baseUri, token } = standin);
    folderId = 1;  // the stand-in's root folder
    console.log(`stand-in service at ${baseUri} (root folder ${folderId})`);
    if (!o.fast) {
      // A loopback service finishes within one tick; a 4 MiB section every
      // 125 ms and content at 32 MiB/s leave progress to watch.
      await standin.control('POST', '/__standin/faults', [
        { path: '/upload/section', times: 0, delayMs: 125 },
        { path: '/content/*', times: 0, throttleBytesPerSec: 32 * MiB },
      ]);
    }
  }

  try {
    console.log(`making sample data in ${src}`);
    const tree = path.join(src, 'sample-tree');
    makeTree(tree, o.files);
    const big = path.join(src, 'large.bin');
    writeRandomFile(big, Math.round(o.sizeMiB * MiB));
    const sources = walk(src).files;
    const sourceBytes = sources.reduce((n, f) => n + fs.statSync(path.join(src, f)).size, 0);
    console.log(`${sources.length} files, ${mib(sourceBytes)} MiB`);

    const convention = new addon.Convention();
    const progress = new Progress(convention);
    addon.init({
      db: path.join(work, `demo-${Date.now()}.db`),
      logPath: path.join(work, 'demo.log'),
      logLevel: o.logLevel,
      notifyCallback: (tasks) => progress.show(tasks),
    });
    const manager = new addon.TransferManager({ baseUri, token, maxUploads: o.max, maxDownloads: o.max });

    const phase = async (label, tasks) => {
      console.log(`\n${label}: ${tasks.map((t) => t.name).join(', ')}`);
      progress.observe(tasks);
      const done = await whenFinished(manager, tasks.map((t) => t.id), o.timeoutMs, progress);
      progress.finish(done);
      return { done, seconds: progress.span(done) };
    };

    const { AUTO_RENAME } = convention.FileExistsOption;
    const { COMPLETED } = convention.TransferTaskState;
    const up = await phase('uploading', manager.upload([
      { localPath: tree, folderId, disk: o.disk, fileExistsOption: AUTO_RENAME },
      { localPath: big, folderId, disk: o.disk, fileExistsOption: AUTO_RENAME },
    ]));
    const upFailed = up.done.filter((t) => t.state !== COMPLETED);
    if (upFailed.length) throw new Error(`upload failed: ${upFailed.map((t) => `${t.name} ${t.error}`).join('; ')}`);

    // The download target is an existing folder, so each task receives its
    // remote name (the tree may have been renamed on a real service).
    const down = await phase('downloading', manager.download(
      up.done.map((t) => ({ fileId: t.fileId, disk: o.disk, localPath: out }))));
    const downFailed = down.done.filter((t) => t.state !== COMPLETED);
    if (downFailed.length) throw new Error(`download failed: ${downFailed.map((t) => `${t.name} ${t.error}`).join('; ')}`);

    // Map each upload's local root onto the downloaded copy of it.
    const copies = new Map();
    for (const u of up.done) {
      const d = down.done.find((t) => t.fileId === u.fileId);
      copies.set(path.basename(u.local), d.local);
    }
    let equal = 0;
    const bad = [];
    for (const f of sources) {
      const [top, ...rest] = f.split(path.sep);
      const copy = path.join(copies.get(top), ...rest);
      if (fs.existsSync(copy) && md5OfFile(copy) === md5OfFile(path.join(src, f))) equal++;
      else bad.push(f);
    }
    const missingDirs = walk(tree).dirs.filter((d) => !fs.existsSync(path.join(copies.get('sample-tree'), d)));

    const rate = (s) => (s > 0 ? `${mib(sourceBytes / s)} MiB/s` : '-');
    console.log('\nsummary');
    console.log(`  service     ${standin ? 'stand-in ' : ''}${baseUri}`);
    console.log(`  uploaded    ${up.done.length} tasks, ${sources.length} files, ${mib(sourceBytes)} MiB in ${up.seconds.toFixed(1)} s (${rate(up.seconds)})`);
    console.log(`  downloaded  ${down.done.length} tasks into ${out} in ${down.seconds.toFixed(1)} s (${rate(down.seconds)})`);
    console.log(`  verified    ${equal}/${sources.length} files equal by MD5${bad.length ? `; differing or missing: ${bad.join(', ')}` : ''}`);
    if (missingDirs.length) console.log(`  missing folders: ${missingDirs.join(', ')}`);
    const ok = bad.length === 0 && missingDirs.length === 0;
    console.log(ok ? 'demo: OK' : 'demo: FAILED');
    return ok ? 0 : 1;
  } finally {
    if (standin) await standin.stop();
    if (!o.keep && !o.work) fs.rmSync(work, { recursive: true, force: true });
    else console.log(`working folder kept: ${work}`);
  }
}

// The pump keeps the host alive for good, so the demo ends the process.
// `--edit` runs the local-editing demo (demo/edit_demo.js) instead.
const run = process.argv.includes('--edit')
  ? () => require('./edit_demo').main(process.argv.slice(2).filter((a) => a !== '--edit'))
  : main;
run().then((code) => process.exit(code), (err) => {
  console.error(`demo: ${err.message}`);
  process.exit(1);
});
