'use strict';
// A private Linux desktop for local editing: XDG directories in a folder of
// the test's that associate one file extension with the scripted editor
// (fake_editor.js) and nothing else, so that the machine's own associations
// play no part. The addon reads the XDG variables at every launch, so
// `use()` can change the editor's mode between two opens.
const fs = require('node:fs');
const path = require('node:path');

const EDITOR_SOURCE = path.join(__dirname, 'fake_editor.js');
const INSTANCE_SOURCE = path.join(__dirname, 'fake_instance.sh');
const MIME = 'application/x-shuttle-edit-test';

// dir: a folder of the caller's; ext: the extension the editor takes ("edt").
function privateDesktop(dir, ext = 'edt') {
  const root = path.join(dir, 'desktop');
  const config = path.join(root, 'config');
  const data = path.join(root, 'data');
  const apps = path.join(data, 'applications');
  for (const d of [config, path.join(root, 'config-dirs'), path.join(data, 'mime'), apps, path.join(root, 'data-dirs'), path.join(root, 'bin')]) {
    fs.mkdirSync(d, { recursive: true });
  }
  // An executable copy that runs under this very Node, so that its running
  // instances are found by its own path.
  const editor = path.join(root, 'bin', 'fake-editor');
  fs.writeFileSync(editor, `#!${process.execPath}\n${fs.readFileSync(EDITOR_SOURCE, 'utf8')}`, { mode: 0o755 });
  const instance = path.join(root, 'bin', 'fake-instance');
  fs.copyFileSync(INSTANCE_SOURCE, instance);
  fs.chmodSync(instance, 0o755);
  // Shell scripts by name too: a type that would be run, not edited.
  fs.writeFileSync(path.join(data, 'mime', 'globs2'), `50:${MIME}:*.${ext}\n50:application/x-shellscript:*.sh\n`);
  fs.writeFileSync(path.join(config, 'mimeapps.list'), `[Default Applications]\n${MIME}=shuttle-fake-editor.desktop\n`);
  const logFile = path.join(root, 'editor.log');

  Object.assign(process.env, {
    XDG_CONFIG_HOME: config,
    XDG_CONFIG_DIRS: path.join(root, 'config-dirs'),
    XDG_DATA_HOME: data,
    XDG_DATA_DIRS: path.join(root, 'data-dirs'),
    FAKE_EDITOR_LOG: logFile,
    FAKE_EDITOR_INSTANCE: path.join(root, 'instance'),
  });
  delete process.env.DISPLAY;

  const desktop = {
    root, editor, instance, logFile, ext, mime: MIME,
    // The editor's behaviour at the next launch (fake_editor.js modes, or
    // "instance": the single-instance editor fake_instance.sh).
    use(mode, seconds = 0) {
      const program = mode === 'instance' ? instance : editor;
      const quoted = `"${program.replace(/(["`$\\])/g, '\\$1')}"`.replace(/\\/g, '\\\\');
      const args = mode === 'instance' ? `${seconds}` : `${mode} ${seconds}`;
      fs.writeFileSync(path.join(apps, 'shuttle-fake-editor.desktop'),
        `[Desktop Entry]\nType=Application\nName=Shuttle fake editor\nExec=${quoted} ${args} %f\nMimeType=${MIME};\n`);
    },
    // The associated program is missing: a launch fails, quietly.
    unstartable() {
      fs.writeFileSync(path.join(apps, 'shuttle-fake-editor.desktop'),
        `[Desktop Entry]\nType=Application\nName=Shuttle missing editor\nExec=${path.join(root, 'bin', 'missing')} %f\nMimeType=${MIME};\n`);
    },
    // The editor's events so far, oldest first.
    events() {
      if (!fs.existsSync(logFile)) return [];
      return fs.readFileSync(logFile, 'utf8').split('\n').filter(Boolean).map((l) => JSON.parse(l));
    },
    clearEvents() { fs.rmSync(logFile, { force: true }); },
  };
  desktop.use('append');
  return desktop;
}

module.exports = { privateDesktop };
