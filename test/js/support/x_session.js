'use strict';
// A desktop session for tests that run a real editor: an Xvfb display, a
// session bus and a window manager (openbox, which keeps the client list
// and honours activation requests), their variables set in process.env so
// that the addon and what it launches use them. Each program is ours and
// ends with the test.
const { spawn, execFileSync } = require('node:child_process');
const env = require('./env');

function firstLine(stream, what) {
  return new Promise((resolve, reject) => {
    let text = '';
    stream.setEncoding('utf8');
    stream.on('data', (d) => {
      text += d;
      const end = text.indexOf('\n');
      if (end >= 0) resolve(text.slice(0, end).trim());
    });
    stream.on('end', () => reject(new Error(`${what} gave no line: ${text}`)));
  });
}

async function xSession(t) {
  const started = [];
  t.after(() => { for (const p of started.reverse()) if (p.exitCode === null) p.kill('SIGTERM'); });
  const xvfb = spawn('Xvfb', ['-displayfd', '3', '-nolisten', 'tcp', '-screen', '0', '1280x800x24'],
    { stdio: ['ignore', 'ignore', 'inherit', 'pipe'] });
  started.push(xvfb);
  process.env.DISPLAY = `:${await firstLine(xvfb.stdio[3], 'Xvfb')}`;
  const bus = spawn('dbus-daemon', ['--session', '--nofork', '--print-address=1'], { stdio: ['ignore', 'pipe', 'inherit'] });
  started.push(bus);
  process.env.DBUS_SESSION_BUS_ADDRESS = await firstLine(bus.stdout, 'dbus-daemon');
  // No settings daemon here: settings stay in memory, none is written.
  process.env.GSETTINGS_BACKEND = 'memory';
  delete process.env.WAYLAND_DISPLAY;
  started.push(spawn('openbox', [], { stdio: 'ignore' }));
  const x = {
    // xdotool with the session's display; its output.
    xdotool: (...args) => execFileSync('xdotool', args, { encoding: 'utf8' }).trim(),
    // The first window whose name holds `name`, once there is one.
    window: (name) => env.until(() => {
      try {
        return x.xdotool('search', '--onlyvisible', '--name', name).split('\n')[0];
      } catch {
        return undefined;  // none yet: xdotool exits 1
      }
    }, `a window named ${name}`, 60000),
    // Types into the window (brought to the front first).
    typeInto(window, text) {
      x.xdotool('windowactivate', '--sync', window);
      x.xdotool('type', '--delay', '20', text);
    },
    key(window, keys) {
      x.xdotool('windowactivate', '--sync', window);
      x.xdotool('key', '--clearmodifiers', keys);
    },
  };
  // The window manager is up once it names itself on the root window.
  await env.until(() => {
    try {
      return /_NET_SUPPORTING_WM_CHECK/.test(execFileSync('xprop', ['-root'], { encoding: 'utf8' }));
    } catch {
      return false;
    }
  }, 'the window manager', 60000);
  return x;
}

module.exports = { xSession };
