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
//             once, as a launcher that hands the file to another process
//   taken     (the detached copy) open the file, keep it open <seconds>,
//             append a line, exit
//   noop      exit at once without touching the file
//   rewrite   change every byte, keeping the size and the last-write time
//   until     open the file and keep it open until "<file>.release" exists,
//             then append a line and exit (the test decides when)
const { spawn } = require('node:child_process');
const fs = require('node:fs');

const [mode, secondsText, file] = process.argv.slice(2);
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
  case 'handoff': {
    const child = spawn(process.execPath, [__filename, 'taken', String(seconds), file],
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
