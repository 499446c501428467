'use strict';
// An idle process lets its threads go: a few seconds after a burst of
// transfers it holds about what Node alone holds, plus the addon's few
// (cpprest's small I/O pool, the pump's ticker, the request watchdog, one
// warm pool thread).
const fs = require('node:fs');
const threads = () => fs.readdirSync('/proc/self/task').length;
const alone = threads();  // before the addon loads

const test = require('node:test');
const path = require('node:path');
const env = require('./support/env');

const OURS = 9;

test('threads after a burst of transfers go back to a few', async (t) => {
  const dir = env.tempDir(t);
  env.initIn(dir);
  const s = await env.standin(t);
  const m = env.manager(s);
  const files = Array.from({ length: 8 }, (_, i) => path.join(dir, `f${i}.bin`));
  for (const f of files) env.writeRandom(f, 5 << 20);
  const ids = m.upload(files.map((f) => ({ localPath: f, folderId: env.ROOT_ID, disk: env.DISK }))).map((x) => x.id);
  for (const id of ids) await env.waitState(m, id, env.State.COMPLETED);
  const busy = threads();
  const idle = await env.until(() => (threads() <= alone + OURS ? threads() : undefined),
    () => `at most ${alone + OURS} threads (Node alone ${alone}), still ${threads()}`, 60000);
  t.diagnostic(`threads: Node alone ${alone}, after the burst ${busy}, idle ${idle}`);
});
