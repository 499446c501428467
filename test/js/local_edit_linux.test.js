'use strict';
// Local editing end to end on a Linux desktop: a remote file opened through
// RemoteDisk is downloaded, opened in the program that a private XDG
// desktop associates with it (the scripted fake_editor.js), watched until
// that program lets go, and saved back when it changed.
const test = require('node:test');
const fs = require('node:fs');
const env = require('./support/env');
const { privateDesktop } = require('./support/desktop');
const { editScene } = require('./support/edit_scene');

const { assert, Step, ROOT_ID, DISK } = env;
const REFUSED = '$ExecutableRefused';

test('local editing on a Linux desktop', async (t) => {
  const dir = env.tempDir(t);
  const desktop = privateDesktop(dir);
  env.initIn(dir);
  const { s, disk, latest, waitReport, copyOf } = await editScene(t, dir);

  // A name may be seeded more than once: each seed gets one of its own.
  let seeded = 0;
  async function seed(name, content) {
    const unique = `${seeded++}-${name}`;
    return { id: await env.seedFile(s, unique, content), name: unique };
  }
  const uploads = async () => (await s.log()).filter((e) => /upload|quick/.test(e.path));
  const content = async (id) => s.control('GET', `/__standin/content?id=${id}`);
  // Opens the file and waits until its session ends COMPLETED.
  async function editUntilCompleted(entry) {
    await s.control('POST', '/__standin/log/clear');
    desktop.clearEvents();
    disk.open(DISK, ROOT_ID, entry.id, 0);
    const done = await waitReport(entry.id, (r) => r.step === Step.COMPLETED || r.error !== null, 'step COMPLETED');
    assert.strictEqual(done.step, Step.COMPLETED, JSON.stringify(done));
    assert.strictEqual(done.error, null);
    return done;
  }
  const ORIGINAL = 'first line\n';

  await t.test('an edited copy is saved back and the server holds its bytes', async () => {
    for (const [mode, seconds] of [['append', 0], ['hold', 4]]) {
      desktop.use(mode, seconds);
      const entry = await seed(`notes.${desktop.ext}`, ORIGINAL);
      const done = await editUntilCompleted(entry);
      assert.strictEqual(done.modified, true);
      const expected = `${ORIGINAL}edited by fake-editor ${mode}\n`;
      assert.strictEqual((await content(entry.id)).toString(), expected, mode);
      assert.ok((await uploads()).length > 0, mode);
      const events = desktop.events().map((e) => e.event);
      assert.strictEqual(events[0], 'started', mode);
    }
  });

  await t.test('a copy rewritten with its size and last-write time kept is saved back', async () => {
    desktop.use('rewrite');
    const entry = await seed(`same-size.${desktop.ext}`, ORIGINAL);
    await editUntilCompleted(entry);
    const expected = Buffer.from(ORIGINAL).map((b) => b ^ 0x20);
    assert.ok((await content(entry.id)).equals(Buffer.from(expected)));
  });

  await t.test('an unchanged copy ends COMPLETED with nothing uploaded', async () => {
    desktop.use('noop');
    const entry = await seed(`untouched.${desktop.ext}`, ORIGINAL);
    await editUntilCompleted(entry);
    assert.deepStrictEqual(await uploads(), []);
    assert.strictEqual((await content(entry.id)).toString(), ORIGINAL);
    assert.deepStrictEqual(desktop.events().map((e) => e.event), ['started']);
  });

  await t.test('a hand-off is followed to the process that really holds the file', async () => {
    desktop.use('handoff', 3);
    const entry = await seed(`handed.${desktop.ext}`, ORIGINAL);
    await editUntilCompleted(entry);
    // Saved only once the detached process had written and let go.
    assert.strictEqual((await content(entry.id)).toString(), `${ORIGINAL}edited by fake-editor taken\n`);
    const events = desktop.events();
    const launcher = events.find((e) => e.event === 'handed-off');
    const taker = events.find((e) => e.event === 'released');
    assert.ok(launcher && taker, JSON.stringify(events));
    assert.strictEqual(taker.pid, launcher.child);
  });

  // Opens every file at once; each session must reach EDITING with `error`
  // and stay there: a tick later nothing has changed, the editor never ran
  // and nothing was uploaded.
  async function staysEditing(files, error) {
    await s.control('POST', '/__standin/log/clear');
    desktop.clearEvents();
    const entries = [];
    for (const [name, text] of files) entries.push(await seed(name, text));
    for (const entry of entries) disk.open(DISK, ROOT_ID, entry.id, 0);
    const seen = [];
    for (const entry of entries) {
      seen.push(await waitReport(entry.id, (x) => x.step === Step.EDITING && x.error === error,
        `${entry.name}: EDITING, error ${error}`));
    }
    env.tick();
    assert.deepStrictEqual(entries.map((e) => latest(e.id)), seen);
    assert.deepStrictEqual(desktop.events(), [], 'the editor never ran');
    assert.deepStrictEqual(await uploads(), []);
    return entries;
  }

  await t.test('dangerous types are not launched', async () => {
    desktop.use('append');
    const entries = await staysEditing([
      ['script.sh', 'echo run\n'],                         // a type that is run
      [`shebang.${desktop.ext}`, '#!/bin/sh\necho run\n'], // a #! script
      [`elf.${desktop.ext}`, '\x7fELF\x02\x01\x01\x00'],    // a program
      ['launcher.desktop', '[Desktop Entry]\nType=Application\nExec=touch /tmp/pwned\n'],
    ], REFUSED);
    for (const entry of entries) {
      const copy = copyOf(entry.name);
      assert.ok(copy, `${entry.name}: the copy is there`);
      assert.strictEqual(fs.statSync(copy).mode & 0o111, 0, `${entry.name}: written without an exec bit`);
    }
  });

  await t.test('a file without an association stays EDITING with "$NoApplication", its copy kept', async () => {
    const [entry] = await staysEditing([['data.unassociated', 'plain words\n']], '$NoApplication');
    const stored = disk.getOpenedFilesHistory().find((r) => r.fileId === entry.id);
    assert.strictEqual(stored.error, '$NoApplication');
    const copy = copyOf(entry.name);
    assert.strictEqual(fs.readFileSync(copy, 'utf8'), 'plain words\n');
  });
});
