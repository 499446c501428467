'use strict';
// The addon runs on the main thread only: loaded in a Worker, before or
// after the main thread loaded it, directly or through the package, it
// throws an Error that says so, and the host goes on and uses it.
const test = require('node:test');
const assert = require('node:assert');
const { spawnSync } = require('node:child_process');
const path = require('node:path');
const { tempDir, REPO, ADDON_FILE: FILE } = require('./support/env');

test('a Worker gets a clear refusal; the host goes on', (t) => {
  const dir = tempDir(t);
  const cases = [
    { what: 'the addon, first in a Worker', load: FILE, mainFirst: false },
    { what: 'the addon, in a Worker after the main thread', load: FILE, mainFirst: true },
    { what: 'the package, first in a Worker', load: REPO, mainFirst: false,
      code: 'SHUTTLE_ADDON_MAIN_THREAD_ONLY' },
  ];
  cases.forEach((c, i) => {
    const script = `
      const { Worker } = require('worker_threads');
      const load = ${JSON.stringify(c.load)};
      if (${c.mainFirst}) require(load);
      const w = new Worker(\`try { require(\${JSON.stringify(load)}); console.log(JSON.stringify({ loaded: true })); }
        catch (e) { console.log(JSON.stringify({ type: e.constructor.name, message: e.message, code: e.code })); }\`,
        { eval: true });
      w.on('exit', () => {
        const addon = require(load);
        addon.init({ db: ${JSON.stringify(path.join(dir, `${i}.db`))} });
        new addon.TransferManager({ baseUri: 'http://127.0.0.1:9', token: 't' });
        console.log(JSON.stringify({ host: 'goes on' }));
        process.exit(0);
      });`;
    const r = spawnSync(process.execPath, ['-e', script], { encoding: 'utf8', env: { ...process.env, SHUTTLE_ADDON: FILE } });
    assert.deepStrictEqual([r.status, r.signal], [0, null], `${c.what}: ${r.stderr}`);
    const [worker, host] = r.stdout.trim().split('\n').filter((l) => l.startsWith('{')).map((l) => JSON.parse(l));
    assert.strictEqual(worker.type, 'Error', c.what);
    assert.match(worker.message, /runs on the main thread only/, c.what);
    assert.strictEqual(worker.code, c.code, c.what);
    assert.deepStrictEqual(host, { host: 'goes on' }, c.what);
  });
});
