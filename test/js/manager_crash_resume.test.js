'use strict';
// A process that dies mid-upload: a new process with the same database
// resumes the upload where the server's stored part ends.
const test = require('node:test');
const path = require('node:path');
const env = require('./support/env');

const { assert, State, ROOT_ID, DISK } = env;
const MiB = 1024 * 1024;

test('an upload interrupted by the end of its process resumes in a new one', async (t) => {
  const dir = env.tempDir(t);
  const s = await env.standin(t);
  const db = path.join(dir, 'tasks.db');
  const source = path.join(dir, 'big.bin');
  const content = env.writeRandom(source, 18 * MiB + 5);  // 5 sections of 4 MiB
  await s.control('POST', '/__standin/faults', { path: '/upload/section', nth: 3, hold: 'third' });

  let id;
  const run = env.child('upload-until', {
    db, baseUri: s.baseUri, token: s.token, folderId: ROOT_ID, disk: DISK, file: source, bytes: 8 * MiB,
  }, (line, proc) => {
    if (line.id) id = line.id;
    if (line.ready) proc.kill('SIGKILL');
  });
  assert.strictEqual((await run.done).signal, 'SIGKILL');
  const before = (await s.control('GET', '/__standin/log')).filter((e) => e.path === '/upload/section').length;
  assert.strictEqual(before, 3, 'two sections stored, the third held when the process died');
  await s.control('POST', '/__standin/faults/clear');
  await s.control('POST', '/__standin/log/clear');

  env.initIn(dir);
  const m = env.manager(s);
  const done = await env.waitEnd(m, id);
  assert.strictEqual(done.state, State.COMPLETED, JSON.stringify(done));
  assert.strictEqual(done.transferredBytes, content.length);
  const entry = await s.control('GET', `/__standin/entry?id=${done.fileId}`);
  assert.strictEqual(entry.md5, env.md5(content));
  assert.ok((await s.control('GET', `/__standin/content?id=${done.fileId}`)).equals(content));
  const sections = (await s.control('GET', '/__standin/log')).filter((e) => e.path === '/upload/section');
  assert.strictEqual(sections.length, 3, 'only the three missing sections were sent again');
});
