'use strict';
const test = require('node:test');
const assert = require('node:assert');
const fs = require('node:fs');
const path = require('node:path');
const { runScenario, todaysLogFile } = require('./scenario');

test('exports are TransferManager, Convention, RemoteDisk and init, in order', () => {
  const { value } = runScenario(
    `done(Object.keys(addon).map((k) => [k, typeof addon[k], addon[k].name]));`,
    { hooks: false });
  assert.deepStrictEqual(value, [
    ['TransferManager', 'function', 'TransferManager'],
    ['Convention', 'function', 'Convention'],
    ['RemoteDisk', 'function', 'RemoteDisk'],
    ['init', 'function', 'init'],
  ]);
});

test('init throws an empty TypeError without an options object or without db', () => {
  const { value } = runScenario(`
    const results = [[], ['x'], [42], [{}], [{ db: 7 }]].map((args) => {
      try { addon.init(...args); return 'no throw'; } catch (e) { return [e.constructor.name, e.message]; }
    });
    done({ results, pumpStarted: hooks.state().pumpStarted });
  `);
  for (const r of value.results) assert.deepStrictEqual(r, ['TypeError', '']);
  assert.strictEqual(value.pumpStarted, false);
});

test('init with db only: language zh, logging off, no log file, the pump runs', () => {
  const { value, dir } = runScenario(`
    addon.init({ db: dir + '/t.db' });
    const first = hooks.state();
    let ticks = 0;
    hooks.onTick(() => ticks++);
    // A change before any callback exists goes nowhere.
    hooks.report({ id: 'early', state: 8 });
    await wait(1500);
    const calls = [];
    addon.init({ db: dir + '/t.db', notifyCallback: (tasks) => calls.push(tasks.map((t) => t.id)) });
    hooks.report({ id: 'late', state: 8 });
    while (calls.length === 0) await wait(100);
    done({ first, ticks, calls });
  `);
  assert.deepStrictEqual(value.first, { language: 'zh', logLevel: 'off', logger: '', pumpStarted: true });
  assert.ok(value.ticks >= 1);
  assert.deepStrictEqual(value.calls, [['late']]);
  assert.deepStrictEqual(fs.readdirSync(dir).sort(), ['t.db', 't.db.lock']);
});

test('options of another type count as absent; each init sets the language again', () => {
  const { value } = runScenario(`
    const seen = [];
    for (const lang of ['en', 42, undefined, 'ja']) {
      addon.init({ db: dir + '/t.db', lang, logLevel: 5 });
      seen.push([hooks.state().language, hooks.state().logLevel]);
    }
    done(seen);
  `);
  assert.deepStrictEqual(value, [['en', 'off'], ['zh', 'off'], ['zh', 'off'], ['ja', 'off']]);
});

test('logLevel: "Debug" logs nothing, "silly" logs the commit lines', () => {
  const run = (level) => runScenario(`
    addon.init({ db: dir + '/t.db', logPath: dir + '/app.log', logLevel: ${JSON.stringify(level)} });
    hooks.report({ id: 'a', state: 8 });
    hooks.tick();
    done(hooks.state().logLevel);
  `);
  const quiet = run('Debug');
  assert.strictEqual(quiet.value, 'off');
  assert.strictEqual(fs.readFileSync(todaysLogFile(path.join(quiet.dir, 'app.log')), 'utf8'), '');
  const loud = run('silly');
  assert.strictEqual(loud.value, 'trace');
  const log = fs.readFileSync(todaysLogFile(path.join(loud.dir, 'app.log')), 'utf8');
  assert.match(log, /\[norvi-transfer\] \[debug\] Commit begin/);
  assert.match(log, /TASK UPDATE - begin, size: 1/);
  assert.match(log, /Commit end/);
});

test('the first log path stays; a later init may start file logging', () => {
  const { dir } = runScenario(`
    addon.init({ db: dir + '/t.db', logLevel: 'info' });
    addon.init({ db: dir + '/t.db', logPath: dir + '/first.log', logLevel: 'silly' });
    addon.init({ db: dir + '/t.db', logPath: dir + '/second.txt', logLevel: 'silly' });
    hooks.report({ id: 'a', state: 8 });
    hooks.tick();
    done(null);
  `);
  const first = todaysLogFile(path.join(dir, 'first.log'));
  assert.deepStrictEqual(fs.readdirSync(dir).sort(), [path.basename(first), 't.db', 't.db.lock']);
  assert.match(path.basename(first), /^first_\d{4}-\d{2}-\d{2}\.log$/);
  assert.match(fs.readFileSync(first, 'utf8'), /Commit begin/);
});

test('a db path with an embedded NUL opens the file named before it', () => {
  const { dir } = runScenario(`addon.init({ db: dir + '/a.db\\0b.db' }); done(null);`);
  assert.deepStrictEqual(fs.readdirSync(dir).sort(), ['a.db', 'a.db.lock']);
  assert.ok(fs.statSync(path.join(dir, 'a.db')).size > 0);
});

test('init failures never abort the host', () => {
  const { value } = runScenario(`
    const fail = (options) => { try { addon.init(options); return 'ok'; } catch (e) { return e.constructor.name + ':' + e.message; } };
    fs = require('fs');
    fs.writeFileSync(dir + '/plain', 'x');
    const badLog = fail({ db: dir + '/t.db', logPath: dir + '/plain/app.log' });
    const badDb = fail({ db: dir + '/plain/t.db' });
    const getter = fail({ get db() { throw new RangeError('from getter'); } });
    const proxy = fail(new Proxy({}, { has() { throw new SyntaxError('from trap'); } }));
    done({ badLog, badDb, getter, proxy, pumpStarted: hooks.state().pumpStarted });
  `);
  assert.match(value.badLog, /^Error:.+/);
  assert.match(value.badDb, /^Error:cannot open database .+\/plain\/t\.db: .*Not a directory/);
  assert.strictEqual(value.getter, 'RangeError:from getter');
  assert.strictEqual(value.proxy, 'SyntaxError:from trap');
  assert.strictEqual(value.pumpStarted, false, 'no init got as far as the pump');
});

test('TransferManager and RemoteDisk before init throw, saying to call init first', () => {
  const { value } = runScenario(`
    const options = { baseUri: 'http://127.0.0.1:9', token: 't', tempDir: dir };
    const attempt = (make) => { try { make(); return 'made'; } catch (e) { return [e.constructor.name, e.message]; } };
    const before = [() => new addon.TransferManager(options), () => addon.TransferManager(options),
      () => new addon.TransferManager(), () => new addon.RemoteDisk(options)].map(attempt);
    addon.init({ db: dir + '/t.db' });
    const after = [() => new addon.TransferManager(options), () => new addon.RemoteDisk(options)].map(attempt);
    done({ before, after });
  `);
  for (const [type, message] of value.before) {
    assert.strictEqual(type, 'Error');
    assert.match(message, /^Call init first: /);
  }
  assert.deepStrictEqual(value.after, ['made', 'made']);
});

test('the log file is written through every second, not only at exit', () => {
  const { value } = runScenario(`
    addon.init({ db: dir + '/t.db', logPath: dir + '/app.log', logLevel: 'silly' });
    hooks.report({ id: 'a', state: 8 });
    const file = require('fs').readdirSync(dir).find((f) => f.startsWith('app_'));
    for (let i = 0; i < 100; i++) {
      await wait(100);
      const text = require('fs').readFileSync(dir + '/' + file, 'utf8');
      if (/Commit end/.test(text)) done(true);
    }
    done(false);
  `);
  assert.strictEqual(value, true);
});
