'use strict';
// Local editing with a real Debian editor, as a person does it: mousepad
// is the default application for text files (through private XDG
// folders), runs on an Xvfb display with a window manager and a session
// bus, and xdotool types, saves and quits. The server must then hold the
// bytes the editor saved.
const test = require('node:test');
const fs = require('node:fs');
const path = require('node:path');
const { spawn } = require('node:child_process');
const env = require('./support/env');
const { xSession } = require('./support/x_session');
const { editScene } = require('./support/edit_scene');

const { assert, Step, ROOT_ID, DISK } = env;
const LONG = 120000;

// Text files open in mousepad, and nothing else is associated.
function mousepadDesktop(dir) {
  const config = path.join(dir, 'config');
  const data = path.join(dir, 'data');
  for (const d of [config, path.join(dir, 'config-dirs'), path.join(data, 'applications')]) fs.mkdirSync(d, { recursive: true });
  fs.writeFileSync(path.join(config, 'mimeapps.list'), '[Default Applications]\ntext/plain=org.xfce.mousepad.desktop\n');
  Object.assign(process.env, {
    HOME: dir,
    XDG_CONFIG_HOME: config,
    XDG_CONFIG_DIRS: path.join(dir, 'config-dirs'),
    XDG_DATA_HOME: data,
    XDG_DATA_DIRS: '/usr/share',
    XDG_CACHE_HOME: path.join(dir, 'cache'),
    XDG_RUNTIME_DIR: dir,
  });
}

test('editing a remote file in mousepad', async (t) => {
  const dir = env.tempDir(t);
  const lifeDb = path.join(dir, 'first-life.db');  // the database of a life that dies
  env.initIn(dir);
  const x = await xSession(t);
  mousepadDesktop(dir);
  const { s, copies, disk, newDisk, latest, waitReport, copyOf } = await editScene(t, dir);
  const mousepads = [];
  t.after(() => { for (const p of mousepads) if (p.exitCode === null) p.kill('SIGKILL'); });

  const completed = (fileId) => waitReport(fileId, (r) => r.step === Step.COMPLETED || r.error !== null,
    'step COMPLETED');
  // Types into the document's window, saves, waits until the copy holds
  // the text, quits mousepad; gives what the copy holds.
  async function typeSaveQuit(fileName, typed) {
    const window = await x.window(fileName);
    x.key(window, 'ctrl+End');
    x.typeInto(window, typed);
    x.key(window, 'ctrl+s');
    const saved = await env.until(() => {
      const text = fs.readFileSync(copyOf(fileName), 'utf8');
      return text.includes(typed) ? text : undefined;
    }, `the copy of ${fileName} to be saved`, LONG);
    x.key(window, 'ctrl+q');
    return saved;
  }
  async function expectOnServer(fileId, saved) {
    const done = await completed(fileId);
    assert.strictEqual(done.step, Step.COMPLETED, JSON.stringify(done));
    assert.strictEqual(done.error, null);
    assert.strictEqual(done.modified, true);
    const entry = await s.control('GET', `/__standin/entry?id=${fileId}`);
    assert.strictEqual(entry.md5, env.md5(Buffer.from(saved)));
    assert.strictEqual(env.md5(await s.control('GET', `/__standin/content?id=${fileId}`)), env.md5(Buffer.from(saved)));
  }

  await t.test('open, type, save, quit: the server holds the saved bytes', async () => {
    const fileId = await env.seedFile(s, 'meeting notes.txt', 'first line\n');
    disk.open(DISK, ROOT_ID, fileId, 0);
    const saved = await typeSaveQuit('meeting notes.txt', 'typed in mousepad');
    await expectOnServer(fileId, saved);
  });

  await t.test('a session resumed after a restart while mousepad already runs', async () => {
    // mousepad runs with a document of its own: later files go to it.
    const scratch = path.join(dir, 'scratch.txt');
    fs.writeFileSync(scratch, 'scratch\n');
    mousepads.push(spawn('mousepad', [scratch], { stdio: 'ignore' }));
    await x.window('scratch.txt');
    const fileId = await env.seedFile(s, 'resumed.txt', 'first line\n');
    // The first life opens the file in the running mousepad and dies.
    const first = env.child('edit-open', { db: lifeDb, baseUri: s.baseUri, token: s.token, tempDir: copies, disk: DISK,
      folderId: ROOT_ID, fileId });
    await x.window('resumed.txt');
    first.proc.kill('SIGKILL');
    await first.done;
    // The second life resumes the stored session; the file is still open.
    env.restartOn(lifeDb);
    const second = newDisk();
    const stored = second.getOpenedFilesHistory().find((r) => r.fileId === fileId);
    assert.ok(stored, 'the session of the first life is in the history');
    assert.strictEqual(stored.step, Step.EDITING);
    second.reopen(stored.id);
    // The launcher hands the file to the running mousepad and exits; the
    // user edits later, which must still reach the server.
    await env.sleep(6000);
    const saved = await typeSaveQuit('resumed.txt', 'typed after the restart');
    await expectOnServer(fileId, saved);
    assert.strictEqual(latest(fileId).id, stored.id);
  });
});
