'use strict';
// A scripted desktop editor for the local-editing tests and the editing demo.
// The desktop entry that test/js/support/desktop.js registers starts it as
//
//   fake-editor <mode> <seconds> <file>
//
// and appends one JSON line per event to $FAKE_EDITOR_LOG when it is set.
// Modes:
//   hold      open the file, keep it open <seconds>, append a line, exit
//   append    append a line and exit at once
//   handoff   start a detached copy of itself in mode "taken" and exit at
//             once, as a launcher that hands the file to another process;
//             "handoff:<mode>" starts the copy in <mode> instead
//   taken     (the detached copy) open the file, keep it open <seconds>,
//             append a line, exit
//   noop      exit at once without touching the file
//   rewrite   change every byte, keeping the size and the last-write time
//   until     open the file and keep it open until "<file>.release" exists,
//             then append a line and exit (the test decides when)
//   rename    read the file and close it (no descriptor kept, as GUI
//             editors do), after <seconds> save by writing a new file and
//             renaming it over the file, then exit
//   inplace   read the file and close it, after <seconds> write the file in
//             place (truncated and rewritten, as vim does), then exit
//   holdrename  keep the file open, save by rename after <seconds> and
//             again after 3 x <seconds>, let go and exit half a <seconds>
//             later
// The single-instance editor is fake_instance.sh (a launcher must end at
// once, which a shell does even on a busy machine).
const { spawn } = require('node:child_process');
const fs = require('node:fs');

const [modeText, secondsText, file] = process.argv.slice(2);
const [mode, takerMode = 'taken'] = modeText.split(':');
const seconds = Number(secondsText) || 0;
const LINE = `edited by fake-editor ${mode}\n`;

function log(event, extra = {}) {
  const target = process.env.FAKE_EDITOR_LOG;
  if (target) fs.appendFileSync(target, `${JSON.stringify({ event, mode, pid: process.pid, file, ...extra })}\n`);
}

// Holds the file open on a descriptor for `seconds`, then appends through it.
function holdThenAppend() {
  const fd = fs.openSync(file, 'a');
  log('holding');
  setTimeout(() => {
    fs.writeSync(fd, LINE);
    fs.closeSync(fd);
    log('released');
  }, seconds * 1000);
}

// A save as GUI editors make it: a new file beside, renamed over the file.
function saveByRename(target, text) {
  const next = `${target}.saving`;
  fs.writeFileSync(next, fs.readFileSync(target, 'utf8') + text);
  fs.renameSync(next, target);
  log('saved', { target, text });
}

// Holds the file open until the test writes "<file>.release".
function holdUntilReleased() {
  const fd = fs.openSync(file, 'a');
  log('holding');
  const timer = setInterval(() => {
    if (!fs.existsSync(`${file}.release`)) return;
    clearInterval(timer);
    fs.writeSync(fd, LINE);
    fs.closeSync(fd);
    log('released');
  }, 50);
}

log('started', { argv: process.argv.slice(2) });
switch (mode) {
  case 'hold':
  case 'taken':
    holdThenAppend();
    break;
  case 'until':
    holdUntilReleased();
    break;
  case 'append':
    fs.appendFileSync(file, LINE);
    log('appended');
    break;
  case 'rename':
    fs.readFileSync(file);
    setTimeout(() => saveByRename(file, LINE), seconds * 1000);
    break;
  case 'inplace': {
    const before = fs.readFileSync(file);
    setTimeout(() => {
      fs.writeFileSync(file, Buffer.concat([before, Buffer.from(LINE)]));
      log('saved', { target: file });
    }, seconds * 1000);
    break;
  }
  case 'holdrename': {
    const fd = fs.openSync(file, 'r');
    log('holding');
    setTimeout(() => saveByRename(file, 'first save\n'), seconds * 1000);
    setTimeout(() => saveByRename(file, 'second save\n'), 3 * seconds * 1000);
    setTimeout(() => {
      fs.closeSync(fd);
      log('released');
    }, 3.5 * seconds * 1000);
    break;
  }
  case 'handoff': {
    const child = spawn(process.execPath, [__filename, takerMode, String(seconds), file],
      { detached: true, stdio: 'ignore' });
    log('handed-off', { child: child.pid });
    child.unref();
    break;
  }
  case 'noop':
    break;
  case 'rewrite': {
    const before = fs.statSync(file);
    const bytes = fs.readFileSync(file);
    for (let i = 0; i < bytes.length; i++) bytes[i] ^= 0x20;
    fs.writeFileSync(file, bytes);
    fs.utimesSync(file, before.atime, before.mtime);
    log('rewritten');
    break;
  }
  default:
    log('unknown-mode');
    process.exitCode = 2;
}
