#!/usr/bin/env node
'use strict';
// Task lists and ticks as the JavaScript thread feels them, beside anchors
// measured in the same run:
//   - getTaskStatus() with 10k and 100k stored tasks against JSON.parse of
//     the same list (V8's own native builder of such objects);
//   - one tick that reports 1,000 changed tasks (from just before the tick
//     to just after it, on the JavaScript thread) against the same 1,000
//     updates in one SQLite transaction (storage_bench update-anchor on a
//     copy of the database, a second after its read as the tick's commit
//     comes a second after the last; also right after the tick's write,
//     which the file system makes cheaper) plus 1,000 object literals with
//     the same keys (their strings shared), and plus JSON.parse of the
//     1,000 objects;
//   - the task store's load of 100k tasks (storage_bench load) and a
//     TransferManager restoring them, against python3's sqlite3 fetching
//     the same rows (bench/raw_load.py), when python3 is there.
//
//   SHUTTLE_TEST_HOOKS=1 node bench/tasks.js [--tasks 100000] [--changes 1000] [--rounds 5]
// Needs STORAGE_BENCH_BIN (default build/storage_bench). Prints one line per
// figure (medians of the rounds) and a JSON summary at the end.

const { spawnSync } = require('node:child_process');
const fs = require('node:fs');
const os = require('node:os');
const path = require('node:path');
const { parseArgs } = require('node:util');

const REPO = path.join(__dirname, '..');

const { values } = parseArgs({
  options: { tasks: { type: 'string', default: '100000' }, changes: { type: 'string', default: '1000' },
    rounds: { type: 'string', default: '5' } },
});
const taskCount = Number(values.tasks);
const changeCount = Number(values.changes);
const rounds = Number(values.rounds);

const addon = require(process.env.SHUTTLE_ADDON || path.join(REPO, 'build', 'shuttle_addon.node'));
const State = new addon.Convention().TransferTaskState;
const storageBench = process.env.STORAGE_BENCH_BIN || path.join(REPO, 'build', 'storage_bench');
const hooks = addon.testHooks;
if (!hooks) throw new Error('run with SHUTTLE_TEST_HOOKS=1');

const now = () => Number(process.hrtime.bigint()) / 1e6;
const median = (xs) => [...xs].sort((a, b) => a - b)[Math.floor(xs.length / 2)];
const round = (x, digits = 1) => +x.toFixed(digits);

function run(command, args) {
  const r = spawnSync(command, args, { encoding: 'utf8' });
  if (r.status !== 0) throw new Error(`${command} ${args.join(' ')}: ${r.stderr || r.stdout || r.error}`);
  return r.stdout;
}

// Milliseconds of `body()`, the median of `rounds` runs.
function timed(body) {
  const times = [];
  for (let i = 0; i < rounds; i++) {
    const t0 = now();
    body();
    times.push(now() - t0);
  }
  return median(times);
}

// The ratio of `subject` to `anchor`, run in turn (A B A B ...), each a
// median of `rounds`.
function versus(subject, anchor) {
  const a = [];
  const b = [];
  for (let i = 0; i < rounds; i++) {
    let t0 = now();
    subject();
    a.push(now() - t0);
    t0 = now();
    anchor();
    b.push(now() - t0);
  }
  return { ms: median(a), anchorMs: median(b), ratio: median(a) / median(b) };
}

// Resolves with the milliseconds between the last turn of the event loop
// before the next tick and the first one after it: the whole tick as the
// JavaScript thread spends it (objects, callback, commit, handlers).
let ticked = false;
function nextTick() {
  ticked = false;
  return new Promise((resolve) => {
    let last = now();
    const spin = () => {
      const t = now();
      if (ticked) return resolve(t - last);
      last = t;
      setImmediate(spin);
    };
    setImmediate(spin);
  });
}

async function main() {
  const work = fs.mkdtempSync(path.join(os.tmpdir(), 'shuttle-tasks-bench-'));
  const results = {};
  try {
    const db = path.join(work, 'tasks.db');
    run(storageBench, ['fill', db, String(taskCount)]);
    const python = spawnSync('python3', [path.join(__dirname, 'raw_load.py'), db], { encoding: 'utf8' });
    const pythonMs = python.status === 0 ? Number((python.stdout.match(/PY_MS=([\d.]+)/) || [])[1]) : 0;
    const loadMs = Number(run(storageBench, ['load', db]).match(/LOAD_MS=([\d.]+)/)[1]);

    addon.init({ db, notifyCallback: () => { ticked = true; } });
    let t0 = now();
    const m = new addon.TransferManager({ baseUri: 'http://127.0.0.1:9', token: 't' });
    results.restoreMs = round(now() - t0);
    // The SQLite anchor works on a copy as init left the file (the
    // database belongs to this process now).
    const copy = path.join(work, 'anchor.db');
    fs.copyFileSync(db, copy);
    const fd = fs.openSync(copy, 'r+');
    fs.fsyncSync(fd);  // on disk like the original, or its first commit would write the whole file
    fs.closeSync(fd);
    const restoreLine = pythonMs ? ` (${round(results.restoreMs / pythonMs, 2)} of python3's fetchall, ${round(pythonMs)} ms)` : '';
    results.loadMs = round(loadMs);
    if (pythonMs) {
      Object.assign(results, { pythonFetchMs: round(pythonMs), loadVsPython: round(loadMs / pythonMs, 2),
        restoreVsPython: round(results.restoreMs / pythonMs, 2) });
    }
    console.log(`store load ${taskCount} tasks    ${results.loadMs} ms${pythonMs ? ` (${results.loadVsPython} of python3's fetchall)` : ''}`);
    console.log(`restore ${taskCount} tasks       ${results.restoreMs} ms${restoreLine}`);

    const lists = [['10k', () => m.getTaskStatus(State.FAILED)], ['all', () => m.getTaskStatus()]];
    for (const [label, list] of lists) {
      const text = JSON.stringify(list());
      const count = JSON.parse(text).length;
      const r = versus(list, () => JSON.parse(text));
      results[`status${label}`] = { tasks: count, ms: round(r.ms), jsonParseMs: round(r.anchorMs), ratio: round(r.ratio, 2) };
      console.log(`getTaskStatus ${String(count).padStart(6)} tasks ${round(r.ms).toString().padStart(8)} ms  `
        + `(${round(r.ratio, 2)} x JSON.parse's ${round(r.anchorMs)} ms)`);
    }

    // The tick: the same tasks change in every round, as a busy second of
    // transfers would make them.
    const sample = JSON.parse(JSON.stringify(m.getTaskStatus().slice(0, changeCount)));
    // Each round a tick, then the anchor's transaction, in turn.
    const ticks = [];
    const updates = [];
    const hotUpdates = [];
    for (let i = 0; i <= rounds; i++) {
      await new Promise((resolve) => setTimeout(resolve, 50));
      hooks.report(sample.map((t, k) => ({ id: t.id, state: State.TRANSFERRING, transferredBytes: (i + 1) * 4096 + k, totalBytes: 1 << 20,
        localPath: t.local, remoteName: t.name, disk: t.disk, remoteParentId: t.parentId, remoteId: t.fileId })));
      const ms = await nextTick();
      // The tick writes a second after its last commit; the anchor's
      // transaction waits as long after its read, and once more without.
      const anchor = (pause) => Number(run(storageBench, ['update-anchor', copy, String(changeCount), String(pause)])
        .match(/UPDATE_MS=([\d.]+)/)[1]);
      const anchorMs = anchor(1000);
      const hotMs = anchor(0);
      if (i === 0) continue;  // the first of each also writes the rows' first new values
      ticks.push(ms);
      updates.push(anchorMs);
      hotUpdates.push(hotMs);
    }
    // Literals with the task object's keys and values, made from the sample.
    const literals = timed(() => {
      const out = new Array(sample.length);
      for (let k = 0; k < sample.length; k++) {
        const t = sample[k];
        out[k] = { seq: t.seq, id: t.id, direction: t.direction, local: t.local, totalBytes: t.totalBytes,
          transferredBytes: t.transferredBytes + k, state: t.state, isFolder: t.isFolder, files: t.files,
          completedFiles: t.completedFiles, failedFiles: t.failedFiles, bytesPerSecond: 0, disk: t.disk,
          shareId: t.shareId, fileId: t.fileId, parentId: t.parentId, ext: t.ext, name: t.name, remote: t.remote,
          error: t.error, createdAt: new Date(k), completedAt: null, items: null, failedItems: null };
      }
      return out;
    });
    // And the same objects by JSON.parse, which makes their strings too.
    const sampleText = JSON.stringify(sample);
    const parsed = timed(() => JSON.parse(sampleText));
    const tick = median(ticks);
    const sqlite = median(updates);
    const hot = median(hotUpdates);
    results.tick = { changes: changeCount, ms: round(tick), sqliteMs: round(sqlite), literalsMs: round(literals, 2),
      jsonParseMs: round(parsed, 2), ratio: round(tick / (sqlite + literals), 2),
      ratioToJsonParse: round(tick / (sqlite + parsed), 2), sqliteRightAfterMs: round(hot),
      ratioRightAfter: round(tick / (hot + literals), 2) };
    console.log(`tick with ${changeCount} changes    ${results.tick.ms} ms  (${results.tick.ratio} x `
      + `SQLite ${results.tick.sqliteMs} ms + literals ${results.tick.literalsMs} ms; ${results.tick.ratioToJsonParse} x `
      + `SQLite + JSON.parse ${results.tick.jsonParseMs} ms; ${results.tick.ratioRightAfter} x SQLite right after `
      + `another write ${results.tick.sqliteRightAfterMs} ms + literals)`);
    console.log(JSON.stringify({ tasks: taskCount, ...results }));
  } finally {
    fs.rmSync(work, { recursive: true, force: true });
  }
}

main().then(() => process.exit(0), (e) => {
  console.error(`bench: ${e.stack || e.message}`);
  process.exit(1);
});
