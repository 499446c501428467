'use strict';
// The first life of a scenario that continues in another process:
//   node child.js <step> <json args>
// Each step prints JSON lines; the parent reads them and ends the process
// (often with SIGKILL, as a crash would).
const path = require('node:path');
const { watchCollection, collect } = require('./gc');

const addon = require(process.env.SHUTTLE_ADDON);
const State = new addon.Convention().TransferTaskState;
const TERMINAL = State.COMPLETED | State.CANCELLED | State.FAILED | State.REMOVED;

const [step, json] = process.argv.slice(2);
const args = JSON.parse(json);
const say = (obj) => process.stdout.write(`${JSON.stringify(obj)}\n`);

// Calls `ready` once `test(tasksById)` holds after a tick has committed.
function afterCommit(test, ready) {
  const seen = new Map();
  let done = false;
  addon.init({
    db: args.db,
    notifyCallback: (tasks) => {
      for (const t of tasks) seen.set(t.id, t);
      // The tick commits right after this callback returns, before any
      // immediate runs.
      if (!done && test(seen)) {
        done = true;
        setImmediate(() => ready(seen));
      }
    },
  });
}

const steps = {
  // One life of a transfer that the parent may kill at any moment: a new
  // manager on args.db restores the stored task (or, with args.start, enters
  // the upload of args.source or the download of args.fileId into
  // args.target), then every tick's state of it goes out as {tick}, sent only
  // once that tick has committed; {end} when it has ended.
  'transfer-life'() {
    let id;
    addon.init({
      db: args.db,
      notifyCallback: (tasks) => {
        const task = tasks.find((t) => t.id === id);
        // The tick commits right after this callback returns, before any
        // immediate runs.
        if (task) setImmediate(() => say({ tick: task }));
        if (task && task.state & TERMINAL) setImmediate(() => { say({ end: task }); process.exit(0); });
      },
    });
    const m = new addon.TransferManager({ baseUri: args.baseUri, token: args.token });
    if (args.start) {
      id = (args.source
        ? m.upload({ localPath: args.source, folderId: args.folderId, disk: args.disk })
        : m.download({ fileId: args.fileId, disk: args.disk, localPath: args.target })).id;
    } else {
      id = args.id;
    }
    const restored = m.getTaskStatus().find((t) => t.id === id) || null;
    say({ id, restored });
    if (restored && restored.state & TERMINAL) setImmediate(() => { say({ end: restored }); process.exit(0); });
  },

  // Uploads args.file in a manager that the garbage collector then takes
  // while the upload's check is held at the server (by the parent, under
  // args.hold), makes a new manager on the same database, reports what it
  // restored, releases the hold and reports how the task ended there.
  // Needs --expose-gc.
  'collected-upload'() {
    let id;
    afterCommit((seen) => seen.get(id) && seen.get(id).state === State.TRANSFERRING, async () => {
      const collection = watchCollection(first);
      first = null;
      const collected = await collect(collection, 200);
      const second = new addon.TransferManager({ baseUri: args.baseUri, token: args.token });
      const find = () => second.getTaskStatus().find((t) => t.id === id);
      say({ collected, restored: find() });
      await fetch(`${args.baseUri}/__standin/release`, {
        method: 'POST', headers: { 'content-type': 'application/json' }, body: JSON.stringify({ name: args.hold }),
      });
      while (!(find().state & TERMINAL)) await new Promise((resolve) => setTimeout(resolve, 20));
      say({ end: find() });
      process.exit(0);
    });
    let first = new addon.TransferManager({ baseUri: args.baseUri, token: args.token });
    id = first.upload({ localPath: args.file, folderId: args.folderId, disk: args.disk }).id;
    say({ id });
  },

  // Uploads args.file and reports once at least args.bytes are stored.
  'upload-until'() {
    let id;
    afterCommit((seen) => seen.get(id) && seen.get(id).transferredBytes >= args.bytes,
      (seen) => say({ ready: true, task: seen.get(id) }));
    const m = new addon.TransferManager({ baseUri: args.baseUri, token: args.token });
    id = m.upload({ localPath: args.file, folderId: args.folderId, disk: args.disk }).id;
    say({ id });
  },

  // Uploads args.file (a file or a folder) and reports once a tick has
  // committed the task after its remote entry (a folder's root) was made.
  'upload-until-made'() {
    let id;
    afterCommit((seen) => seen.get(id) && seen.get(id).fileId > 0, (seen) => say({ ready: true, task: seen.get(id) }));
    const m = new addon.TransferManager({ baseUri: args.baseUri, token: args.token });
    id = m.upload({ localPath: args.file, folderId: args.folderId, disk: args.disk }).id;
    say({ id });
  },

  // Leaves one upload TRANSFERRING (its check is held at the server), one
  // download STOPPED part-way and one refused upload FAILED.
  'three-states'() {
    let up;
    let down;
    afterCommit((seen) => seen.get(up) && seen.get(up).state === State.TRANSFERRING
        && seen.get(down) && seen.get(down).state === State.STOPPED,
    (seen) => say({ ready: true, up: seen.get(up), down: seen.get(down) }));
    const m = new addon.TransferManager({ baseUri: args.baseUri, token: args.token });
    up = m.upload({ localPath: args.upload, folderId: args.folderId, disk: args.disk }).id;
    const failed = m.upload({ localPath: path.join(args.upload, 'missing'), folderId: args.folderId, disk: args.disk });
    down = m.download({ fileId: args.fileId, disk: args.disk, localPath: args.target }).id;
    say({ up, down, failed: failed.id });
    const stopWhenMoving = setInterval(() => {
      const d = m.getTaskStatus().find((t) => t.id === down);
      if (d.transferredBytes > 0) {
        m.stop(down);
        clearInterval(stopWhenMoving);
      }
    }, 5);
  },

  // Keeps args.db in an exclusive transaction, as another program's long
  // write would, until it is killed; says {locked} once it holds it.
  'lock-database'() {
    addon.testHooks.lockDatabase(args.db);
    say({ locked: true });
    setInterval(() => {}, 1000);
  },

  // Downloads the remote folder args.fileId into args.target and says so
  // once a tick has stored the task; the parent kills it when it likes.
  'download-folder'() {
    let id;
    afterCommit((seen) => seen.has(id), () => say({ stored: true }));
    const m = new addon.TransferManager({ baseUri: args.baseUri, token: args.token });
    id = m.download({ fileId: args.fileId, disk: args.disk, localPath: args.target }).id;
    say({ id });
  },

  // Enters one call of args.calls every args.gapMs (uploads of files and
  // folders, downloads, an edit session), logging everything, saying {task}
  // or {edit} after each, and ends with status args.code args.exitMs after
  // the first call, as args.how says: process.exit from a timer ("exit") or
  // from the next tick ("tick"), or the end of the event loop ("end").
  'exit-anytime'() {
    // An editor that keeps the copy open (the session's watch waits on it),
    // or one that changes it and exits at once (the save-back starts). It
    // outlives this process, so it keeps no log in a folder that goes.
    require('./desktop').privateDesktop(args.desktopDir).use(args.editor, 5);
    delete process.env.FAKE_EDITOR_LOG;
    let due = false;
    addon.init({ db: args.db, logPath: args.log, logLevel: 'silly',
      notifyCallback: () => { if (due && args.how === 'tick') process.exit(args.code); } });
    const m = new addon.TransferManager({ baseUri: args.baseUri, token: args.token });
    const disk = new addon.RemoteDisk({ baseUri: args.baseUri, token: args.token, tempDir: args.editDir });
    const calls = {
      upload: (c) => {
        for (const t of m.upload(c.paths.map((p) => ({ localPath: p, folderId: args.folderId, disk: args.disk })))) {
          say({ task: t.id });
        }
      },
      download: (c) => say({ task: m.download({ fileId: c.fileId, disk: args.disk, localPath: args.target }).id }),
      edit: (c) => {
        disk.open(args.disk, args.folderId, c.fileId, 0);
        say({ edit: c.fileId });
      },
    };
    setTimeout(() => {
      due = true;
      if (args.how === 'exit') {
        process.exit(args.code);
      } else if (args.how === 'end') {
        // The event loop ends once the calls still to come are made.
        process.exitCode = args.code;
        addon.testHooks.unrefPump();
      } else {
        // A last upload, so that the next tick has a change to call back with.
        calls.upload({ paths: args.calls[0].paths.slice(0, 1) });
      }
    }, args.exitMs);
    args.calls.forEach((c, i) => setTimeout(() => calls[c.kind](c), i * args.gapMs));
  },

  // Enters uploads of args.paths and says {tasks} at once, before any tick;
  // the parent then signals it. With args.own, the application's own
  // listener of that signal ends it with status 7.
  'signalled'() {
    if (args.own) process.on(args.own, () => process.exit(7));
    addon.init({ db: args.db });
    const m = new addon.TransferManager({ baseUri: args.baseUri, token: args.token });
    const tasks = m.upload(args.paths.map((p) => ({ localPath: p, folderId: args.folderId, disk: args.disk })));
    say({ tasks: tasks.map((t) => t.id) });
  },

  // What a new process finds on args.db: the stored task ids and the files
  // of the stored edit sessions.
  stored() {
    addon.init({ db: args.db });
    const m = new addon.TransferManager({ baseUri: args.baseUri, token: args.token });
    const disk = new addon.RemoteDisk({ baseUri: args.baseUri, token: args.token, tempDir: args.editDir });
    say({ tasks: m.getTaskStatus().map((t) => t.id), edits: disk.getOpenedFilesHistory().map((e) => e.fileId) });
    process.exit(0);
  },

  // Opens the remote file args.fileId for editing in a RemoteDisk on
  // args.db and args.tempDir and reports each status report as {report};
  // the parent ends the process when the session is where it wants it.
  'edit-open'() {
    addon.init({ db: args.db });
    const disk = new addon.RemoteDisk({
      baseUri: args.baseUri, token: args.token, tempDir: args.tempDir,
      statusReportCallback: (reports) => { for (const report of reports) say({ report }); },
    });
    disk.open(args.disk, args.folderId, args.fileId, 0);
  },
};

steps[step]();
