'use strict';
// A folder download whose process is killed at several moments while its
// files arrive (its last changes not yet stored) goes on in a new process on
// the same database: every file arrives byte-exact and no item fails.
const test = require('node:test');
const fs = require('node:fs');
const path = require('node:path');
const env = require('./support/env');

const { assert, State, DISK } = env;

// Files under `root` that have their final names.
function finished(root) {
  if (!fs.existsSync(root)) return 0;
  return fs.readdirSync(root, { recursive: true }).filter((p) => p.endsWith('.bin') && !path.basename(p).startsWith('.')).length;
}

test('a folder download killed at several moments resumes without failed items', async (t) => {
  const s = await env.standin(t);
  const [folder] = (await s.control('POST', '/__standin/seed', {
    entries: [{
      name: 'T',
      folder: true,
      children: [{ name: 'f{n}.bin', count: 30, size: 20000 },
        { name: 'sub', folder: true, children: [{ name: 'in.bin', size: 30000 }] }],
    }],
  })).entries;
  const remote = await env.remoteTree(s, folder.id);
  const total = [...remote.values()].filter((bytes) => bytes).length;

  // Counted from the first commit of the task, before which a kill loses it.
  for (const files of [0, 2, 8]) {
    await t.test(`killed ${files} files after the first commit`, async (t2) => {
      const dir = env.tempDir(t2);
      const target = path.join(dir, 'down');
      await s.control('POST', '/__standin/faults/clear');
      await s.control('POST', '/__standin/faults', { path: '/content/*', throttleBytesPerSec: 200000, times: 0 });
      let id;
      let watch;
      const run = env.child('download-folder', {
        db: path.join(dir, 'tasks.db'), baseUri: s.baseUri, token: s.token, fileId: folder.id, disk: DISK, target,
      }, (line, proc) => {
        if (line.id) id = line.id;
        if (line.stored) {
          // At the latest once all are in place: the child never ends itself.
          const kill = Math.min(finished(target) + files, total);
          watch = setInterval(() => {
            if (finished(target) >= kill) proc.kill('SIGKILL');
          }, 2);
        }
      });
      await run.done;
      clearInterval(watch);
      await s.control('POST', '/__standin/faults/clear');

      env.initIn(dir);
      const m = env.manager(s);
      const done = await env.waitEnd(m, id);
      assert.strictEqual(done.state, State.COMPLETED, JSON.stringify({ ...done, items: undefined }));
      assert.strictEqual(done.failedFiles, 0);
      const local = env.readTree(target);
      assert.deepStrictEqual([...local.keys()].sort(), [...remote.keys()].sort(), 'the same names, no part file left');
      for (const [name, bytes] of remote) {
        if (bytes) assert.ok(local.get(name).equals(bytes), `${name} is byte-exact`);
      }
    });
  }
});
