'use strict';
// The first life of a scenario that continues in another process:
//   node child.js <step> <json args>
// Each step prints JSON lines; the parent reads them and ends the process
// (often with SIGKILL, as a crash would).
const path = require('node:path');

const addon = require(process.env.SHUTTLE_ADDON);
const State = { TRANSFERRING: 8, STOPPED: 16 };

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
      // The tick commits right after this callback returns.
      if (!done && test(seen)) {
        done = true;
        setTimeout(() => ready(seen), 300);
      }
    },
  });
}

const steps = {
  // Uploads args.file and reports once at least args.bytes are stored.
  'upload-until'() {
    let id;
    afterCommit((seen) => seen.get(id) && seen.get(id).transferredBytes >= args.bytes,
      (seen) => say({ ready: true, task: seen.get(id) }));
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

  // Downloads the remote folder args.fileId into args.target and says so
  // once a tick has stored the task; the parent kills it when it likes.
  'download-folder'() {
    let id;
    afterCommit((seen) => seen.has(id), () => say({ stored: true }));
    const m = new addon.TransferManager({ baseUri: args.baseUri, token: args.token });
    id = m.download({ fileId: args.fileId, disk: args.disk, localPath: args.target }).id;
    say({ id });
  },
};

steps[step]();
