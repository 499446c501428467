'use strict';
const test = require('node:test');
const assert = require('node:assert');
const fs = require('node:fs');
const path = require('node:path');
const { runScenario, todaysLogFile } = require('./scenario');

test('many changes of one task within a tick give one object with its latest values', () => {
  const { value } = runScenario(`
    const arrays = [];
    addon.init({ db: dir + '/t.db', notifyCallback: function (tasks) { arrays.push({ self: this === globalThis, tasks }); } });
    await wait(1100);  // start right after a tick
    for (let i = 1; i <= 50; i++) hooks.report({ id: 'a', state: 8, transferredBytes: i });
    hooks.report({ id: 'b', state: 8 });
    while (arrays.length === 0) await wait(50);
    const first = arrays[0];
    done({ self: first.self, got: first.tasks.map((t) => [t.id, t.transferredBytes]).sort() });
  `);
  assert.strictEqual(value.self, true);
  assert.deepStrictEqual(value.got, [['a', 50], ['b', 0]]);
});

test('no callback while idle, nor for a change of an item alone, which is still committed', () => {
  const { value, dir } = runScenario(`
    let calls = 0;
    addon.init({ db: dir + '/t.db', logPath: dir + '/app.log', logLevel: 'silly', notifyCallback: () => calls++ });
    await wait(2300);
    const idle = calls;
    hooks.report({ id: 'root', state: 8, isFolder: true });
    while (calls === idle) await wait(50);
    const afterRoot = calls;
    hooks.report([{ id: 'item', root: 'root', state: 1 }]);
    await wait(2300);
    done({ idle, afterRoot, end: calls });
  `);
  assert.strictEqual(value.idle, 0);
  assert.strictEqual(value.end, value.afterRoot);
  const log = fs.readFileSync(todaysLogFile(path.join(dir, 'app.log')), 'utf8');
  assert.match(log, /TASK ITEMS ADD - begin, size: 1/);
});

test('a callback that calls back into the addon neither hangs nor loses its change', () => {
  const { value } = runScenario(`
    const seen = [];
    const callback = (tasks) => {
      seen.push(tasks.map((t) => t.id));
      if (seen.length === 1) {
        hooks.report({ id: 'from-callback', state: 16 });
        new addon.Convention();
        addon.init({ db: dir + '/t.db', notifyCallback: callback });
      }
      if (seen.length === 2) done(seen);
    };
    addon.init({ db: dir + '/t.db', notifyCallback: callback });
    hooks.report({ id: 'first', state: 8 });
  `);
  assert.deepStrictEqual(value, [['first'], ['from-callback']]);
});

test('tick handlers run every tick; a repeated init starts no second ticker', () => {
  const { value } = runScenario(`
    addon.init({ db: dir + '/t.db' });
    addon.init({ db: dir + '/t.db' });
    addon.init({ db: dir + '/t.db' });
    let ticks = 0;
    hooks.onTick(() => ticks++);
    await wait(3300);
    done(ticks);
  `);
  // One ticker gives at most 4 ticks in 3.3 s; three would give about 9.
  assert.ok(value >= 1 && value <= 4, String(value));
});

test('changes still queued at exit are committed', () => {
  const { dir } = runScenario(`
    addon.init({ db: dir + '/t.db', logPath: dir + '/app.log', logLevel: 'silly' });
    await wait(1100);
    hooks.report({ id: 'last', state: 8 });
    done(null);
  `);
  const log = fs.readFileSync(todaysLogFile(path.join(dir, 'app.log')), 'utf8');
  assert.match(log, /TASK UPDATE - begin, size: 1/);
});
