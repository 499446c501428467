'use strict';
// Local editing on a Linux desktop under pressure: RemoteDisk objects
// collected by the garbage collector while their edits go on (in a child
// node with --expose-gc), and many editors held open while transfers with
// no limit run.
const test = require('node:test');
const { spawn } = require('node:child_process');
const fs = require('node:fs');
const path = require('node:path');
const env = require('./support/env');
const { privateDesktop } = require('./support/desktop');

const { addon, assert, State, Step, ROOT_ID, DISK, until, contentOf } = env;
const EDITED = 'edited by fake-editor';

async function seed(s, names) {
  const reply = await s.control('POST', '/__standin/seed',
    { parentId: ROOT_ID, entries: names.map((name) => ({ name, content: `${name}\n` })) });
  return reply.entries.map((e) => e.id);
}

test('RemoteDisk objects collected during a watch, an upload and their callback', async (t) => {
  const dir = env.tempDir(t);
  const s = await env.standin(t);
  const [watch, upload, callback] = await seed(s, ['watch.edt', 'upload.edt', 'callback.edt']);
  const results = {};
  const proc = spawn(process.execPath, ['--expose-gc', path.join(__dirname, 'support', 'edit_collected.js'),
    JSON.stringify({ baseUri: s.baseUri, token: s.token, port: s.port, dir, files: { watch, upload, callback } })],
  { stdio: ['ignore', 'pipe', 'inherit'] });
  let rest = '';
  proc.stdout.setEncoding('utf8');
  proc.stdout.on('data', (text) => {
    const lines = (rest + text).split('\n');
    rest = lines.pop();
    for (const line of lines) {
      if (!line.startsWith('RESULT ')) continue;
      for (const [k, v] of Object.entries(JSON.parse(line.slice(7)))) results[k] = { ...results[k], ...v };
    }
  });
  const { code, signal } = await new Promise((resolve) => proc.on('exit', (c, sig) => resolve({ code: c, signal: sig })));
  assert.deepStrictEqual({ code, signal }, { code: 0, signal: null }, JSON.stringify(results));

  assert.ok(results.watch.collected && results.watch.heldThrough, 'collected while its editor held the copy');
  assert.ok(results.upload.collected, 'collected while its upload was held');
  assert.ok(results.callback.collected, 'collected from inside its callback');
  for (const [what, fileId, mode] of [['watch', watch, 'until'], ['upload', upload, 'append'],
    ['callback', callback, 'until']]) {
    const end = results[what].end;
    assert.strictEqual(end.step, Step.COMPLETED, `${what}: ${JSON.stringify(end)}`);
    assert.strictEqual(end.error, null, what);
    assert.strictEqual(end.modified, true, what);
    assert.strictEqual(await contentOf(s, fileId), `${what}.edt\n${EDITED} ${mode}\n`, what);
  }
});

test('many editors held open while transfers at limit 0 run: nothing hangs', async (t) => {
  // More watches than the 40 threads of pplx's own fixed pool, each one
  // blocked on its editor.
  const COUNT = 44;
  const dir = env.tempDir(t);
  const desktop = privateDesktop(dir);
  env.initIn(dir);
  const s = await env.standin(t);
  const copies = path.join(dir, 'copies');
  fs.mkdirSync(copies);
  const reports = [];
  const disk = new addon.RemoteDisk({ baseUri: s.baseUri, token: s.token, tempDir: copies,
    statusReportCallback: (batch) => reports.push(...batch) });
  const latest = (fileId) => reports.filter((r) => r.fileId === fileId).at(-1);

  desktop.use('until');
  const edited = await seed(s, Array.from({ length: COUNT }, (_, i) => `held${i}.edt`));
  for (const id of edited) disk.open(DISK, ROOT_ID, id, 0);
  const holding = () => desktop.events().filter((e) => e.event === 'holding');
  await until(() => holding().length === COUNT, `${COUNT} editors holding their copies`, 120000);

  // Every watch is waiting on its editor: transfers must still run.
  const m = env.manager(s, { maxUploads: 0, maxDownloads: 0 });
  const files = Array.from({ length: COUNT }, (_, i) => {
    const file = path.join(dir, 'up', `u${i}.bin`);
    env.writeRandom(file, 3000 + i);
    return file;
  });
  const downloads = (await s.control('POST', '/__standin/seed',
    { entries: [{ name: 'd{n}.bin', count: COUNT, size: 4000 }] })).entries;
  const out = path.join(dir, 'down');
  fs.mkdirSync(out);
  const tasks = [
    ...m.upload(files.map((localPath) => ({ localPath, folderId: ROOT_ID, disk: DISK }))),
    ...m.download(downloads.map((e) => ({ fileId: e.id, disk: DISK, localPath: out }))),
  ];
  for (const x of tasks) assert.strictEqual((await env.waitEnd(m, x.id, 120000)).state, State.COMPLETED, x.id);
  assert.ok(!desktop.events().some((e) => e.event === 'released'), 'the editors still held their copies');

  for (const e of holding()) fs.writeFileSync(`${e.file}.release`, '');
  for (const id of edited) {
    await until(() => latest(id)?.step === Step.COMPLETED || latest(id)?.error, `the end of ${id}`, 120000);
    assert.strictEqual(latest(id).error, null, JSON.stringify(latest(id)));
    assert.match(await contentOf(s, id), new RegExp(`${EDITED} until\\n$`));
  }
});
