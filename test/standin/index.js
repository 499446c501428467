'use strict';
// Starts the stand-in service in a child process (the addon blocks the
// JavaScript thread at times, so the service never runs in the test's own).
//
//   const standin = await require('../standin').start({ token: 't' });
//   ... standin.baseUri, standin.token ...
//   await standin.control('POST', '/__standin/faults', { path: '/upload/single', status: 500 });
//   await standin.stop();

const { spawn } = require('child_process');
const http = require('http');
const path = require('path');

// Sends one request to the stand-in's control API; gives parsed JSON, or a
// Buffer for other content. Rejects on a status other than 2xx.
function request(port, method, p, body) {
  const payload = body === undefined ? null : Buffer.from(typeof body === 'string' ? body : JSON.stringify(body));
  return new Promise((resolve, reject) => {
    const req = http.request({
      host: '127.0.0.1', port, method, path: p, agent: false,
      headers: payload ? { 'content-type': 'application/json', 'content-length': payload.length } : {},
    }, (res) => {
      const chunks = [];
      res.on('data', (c) => chunks.push(c));
      res.on('error', reject);
      res.on('end', () => {
        const raw = Buffer.concat(chunks);
        const isJson = /json/.test(res.headers['content-type'] || '');
        const value = isJson ? JSON.parse(raw.toString('utf8')) : raw;
        if (res.statusCode >= 200 && res.statusCode < 300) resolve(value);
        else reject(new Error(`${method} ${p}: ${res.statusCode} ${raw.toString('utf8')}`));
      });
    });
    req.on('error', reject);
    req.end(payload);
  });
}

// options: token (default "test-token"), root (a folder to keep the files
// in, left in place on exit), basePath (e.g. "/api": the service answers there).
function start(options = {}) {
  const token = options.token === undefined ? 'test-token' : options.token;
  const basePath = options.basePath || '';
  const args = [path.join(__dirname, 'server.js'), '--token', token, '--watch-stdin'];
  if (options.root) args.push('--root', options.root);
  if (basePath) args.push('--base-path', basePath);
  const child = spawn(process.execPath, args, { stdio: ['pipe', 'pipe', 'inherit'] });
  const exited = new Promise((resolve) => child.once('exit', resolve));

  return new Promise((resolve, reject) => {
    let out = '';
    const onData = (text) => {
      out += text;
      const nl = out.indexOf('\n');
      if (nl < 0) return;
      child.stdout.off('data', onData);
      child.off('exit', onEarlyExit);
      // A forgotten stop() must not keep the test process alive; the
      // service ends by itself when our end of its stdin closes.
      child.unref();
      child.stdin.unref();
      child.stdout.unref();
      resolve(handle(child, exited, Number(out.slice(0, nl)), token, basePath));
    };
    const onEarlyExit = (code, signal) => reject(new Error(`stand-in exited (${signal || code}) before it reported its port`));
    child.stdout.setEncoding('utf8');
    child.stdout.on('data', onData);
    child.once('exit', onEarlyExit);
    child.once('error', reject);
  });
}

function handle(child, exited, port, token, basePath) {
  const control = (method, p, body) => request(port, method, p, body);
  return {
    port,
    baseUri: `http://127.0.0.1:${port}${basePath}`,
    token,
    control,
    log: () => control('GET', '/__standin/log'),
    reset: () => control('POST', '/__standin/reset'),
    // Waits until `count` requests are held under `name`.
    async waitForHeld(name, count = 1, timeoutMs = 10000) {
      const deadline = Date.now() + timeoutMs;
      for (;;) {
        const held = await control('GET', '/__standin/held');
        if (held.filter((h) => h.name === name).length >= count) return held;
        if (Date.now() > deadline) throw new Error(`no request held as "${name}" after ${timeoutMs} ms`);
        await new Promise((r) => setTimeout(r, 20));
      }
    },
    async stop() {
      if (child.exitCode === null && child.signalCode === null) {
        child.ref(); // keep the process alive until the exit arrives
        child.kill('SIGTERM');
      }
      await exited;
    },
  };
}

module.exports = { start };
