'use strict';
// The package as an application gets it: packed, installed from the tarball
// (the install script builds it in place), required and used for one upload
// and one download against the stand-in. Also the set-up script's two
// decisions that the build cannot show: the Debian packages (never a
// prompt) and the Node.js header folder.
const test = require('node:test');
const assert = require('node:assert');
const { execFile, spawnSync } = require('node:child_process');
const fs = require('node:fs');
const os = require('node:os');
const path = require('node:path');
const { promisify } = require('node:util');

const REPO = path.join(__dirname, '..', '..');
const SETUP = path.join(REPO, 'scripts', 'setup.sh');
const HEADERS = path.join(REPO, 'scripts', 'node_headers.js');
const run = promisify(execFile);

function tempDir(t) {
  const dir = fs.mkdtempSync(path.join(os.tmpdir(), 'shuttle-pkg-'));
  t.after(() => fs.rmSync(dir, { recursive: true, force: true }));
  return dir;
}

// The environment of a user's own shell: nothing from the npm that runs us.
function cleanEnv(extra = {}) {
  const env = {};
  for (const [k, v] of Object.entries(process.env)) if (!/^npm_/i.test(k) && k !== 'SHUTTLE_ADDON') env[k] = v;
  return { ...env, ...extra };
}

function headerTree(dir) {
  fs.mkdirSync(dir, { recursive: true });
  fs.writeFileSync(path.join(dir, 'node_version.h'), '#define NODE_MODULE_VERSION 999\n');
  return dir;
}

test('the header folder follows the runtime being built for', (t) => {
  const dir = tempDir(t);
  const prefix = path.join(dir, 'prefix');
  headerTree(path.join(prefix, 'include', 'node'));
  const devdir = path.join(dir, 'devdir');
  headerTree(path.join(devdir, '29.1.0', 'include', 'node'));
  const running = path.resolve(process.execPath, '..', '..', 'include', 'node');
  const cases = [
    { what: 'the running Node.js by default', env: {}, dir: running },
    { what: 'the running Node.js named as the target', env: { npm_config_target: process.version }, dir: running },
    { what: 'npm_config_nodedir', env: { npm_config_nodedir: prefix, npm_config_target: '29.1.0' },
      dir: path.join(prefix, 'include', 'node'), says: /NODE_MODULE_VERSION 999/ },
    { what: 'an Electron target fetched into the dev folder',
      env: { npm_config_runtime: 'electron', npm_config_target: '29.1.0', npm_config_devdir: devdir },
      dir: path.join(devdir, '29.1.0', 'include', 'node'), says: /electron 29\.1\.0, NODE_MODULE_VERSION 999/ },
    { what: 'a target whose headers are not here',
      env: { npm_config_target: '18.0.0', npm_config_devdir: devdir, XDG_CACHE_HOME: dir, HOME: dir },
      fails: [/no Node\.js headers for node 18\.0\.0/, new RegExp(path.join(devdir, '18.0.0', 'include', 'node')),
        /npm_config_nodedir/] },
  ];
  for (const c of cases) {
    const r = spawnSync(process.execPath, [HEADERS], { env: cleanEnv(c.env), encoding: 'utf8' });
    if (c.fails) {
      assert.strictEqual(r.status, 1, c.what);
      assert.strictEqual(r.stdout, '', c.what);
      for (const re of c.fails) assert.match(r.stderr, re, c.what);
    } else {
      assert.strictEqual(r.status, 0, `${c.what}: ${r.stderr}`);
      assert.strictEqual(r.stdout, `${c.dir}\n`, c.what);
      if (c.says) assert.match(r.stderr, c.says, c.what);
    }
  }
});

test('missing Debian packages: installed where allowed, never a prompt', (t) => {
  const dir = tempDir(t);
  const bin = path.join(dir, 'bin');
  const log = path.join(dir, 'calls');
  fs.mkdirSync(bin);
  const fake = (name, body) => fs.writeFileSync(path.join(bin, name), `#!/bin/sh\n${body}\n`, { mode: 0o755 });
  fake('dpkg-query', 'exit 1');  // nothing is installed
  fake('id', 'echo "$FAKE_UID"');
  fake('sudo', `[ "$1" = -n ] || { echo "sudo without -n" >> "${log}"; exit 9; }
shift
[ "$*" = true ] && exit "$FAKE_SUDO"
echo "sudo -n $*" >> "${log}"; exec "$@"`);
  fake('apt-get', `echo "apt-get $*" >> "${log}"; exit "$FAKE_APT"`);
  fake('cmake', `echo "cmake $*" >> "${log}"`);
  const nodedir = path.join(dir, 'prefix');
  headerTree(path.join(nodedir, 'include', 'node'));

  const install = /^apt-get install -y -q --no-install-recommends libcpprest-dev .*libgtest-dev/;
  const cases = [
    { what: 'as root', uid: 0, status: 0, calls: [/^apt-get update/, install, /^cmake -S \. -B /, /^cmake --build/] },
    { what: 'through a sudo without password', uid: 1000, sudo: 0, status: 0,
      calls: [/^sudo -n apt-get update/, /^apt-get update/, /^sudo -n env DEBIAN_FRONTEND=noninteractive apt-get install/,
        install, /^cmake -S/, /^cmake --build/] },
    { what: 'when sudo wants a password', uid: 1000, sudo: 1, status: 1, calls: [],
      says: /missing Debian packages.*\n {2}sudo apt-get install libcpprest-dev [^\n]*libgtest-dev[^\n]*\n$/ },
    { what: 'when apt-get fails', uid: 0, apt: 100, status: 1, calls: [/^apt-get update/],
      says: /could not install the Debian packages.*\n {2}apt-get install libcpprest-dev [^\n]*\n$/ },
  ];
  for (const c of cases) {
    fs.rmSync(log, { force: true });
    const r = spawnSync('sh', [SETUP], {
      encoding: 'utf8',
      env: cleanEnv({ PATH: `${bin}:${process.env.PATH}`, BUILD_DIR: path.join(dir, 'build'), npm_config_nodedir: nodedir,
        FAKE_UID: String(c.uid), FAKE_SUDO: String(c.sudo ?? 1), FAKE_APT: String(c.apt ?? 0) }),
    });
    assert.strictEqual(r.status, c.status, `${c.what}: ${r.stderr}`);
    const calls = fs.existsSync(log) ? fs.readFileSync(log, 'utf8').trim().split('\n') : [];
    assert.strictEqual(calls.length, c.calls.length, `${c.what}: ${calls.join('\n')}`);
    c.calls.forEach((re, i) => assert.match(calls[i], re, c.what));
    if (c.says) assert.match(r.stderr, c.says, c.what);
    if (c.status === 0) {
      assert.ok(calls.some((x) => x.includes(`-DNODE_INCLUDE_DIR:PATH=${path.join(nodedir, 'include', 'node')}`)),
        `${c.what}: cmake gets the header folder`);
    }
  }
});

// Run in the application: one upload and its download, compared.
const APP = `
const fs = require('fs');
const path = require('path');
const crypto = require('crypto');
const shuttle = require('shuttle-addon');
const [baseUri, token, dir] = process.argv.slice(2);
const TERMINAL = 32 | 64 | 128 | 256;
shuttle.init({ db: path.join(dir, 'tasks.db'), notifyCallback: () => {} });
const m = new shuttle.TransferManager({ baseUri, token });
const file = path.join(dir, 'report.bin');
fs.writeFileSync(file, crypto.randomBytes(3 * 1024 * 1024 + 5));
const end = (id) => new Promise((resolve) => {
  const poll = setInterval(() => {
    const t = m.getTaskStatus().find((x) => x.id === id);
    if (t && (t.state & TERMINAL)) { clearInterval(poll); resolve(t); }
  }, 20);
});
(async () => {
  const up = await end(m.upload({ localPath: file, folderId: 1, disk: 'personal' }).id);
  const back = path.join(dir, 'back');
  fs.mkdirSync(back);
  const down = await end(m.download({ fileId: up.fileId, disk: 'personal', localPath: back }).id);
  const same = fs.readFileSync(path.join(back, 'report.bin')).equals(fs.readFileSync(file));
  console.log(JSON.stringify({ from: require.resolve('shuttle-addon'), up: up.state, down: down.state, same }));
  process.exit(0);
})();
`;

test('packed, installed into an application, used there', async (t) => {
  const dir = tempDir(t);
  const { stdout: packed } = await run('npm', ['pack', '--json', '--pack-destination', dir], {
    cwd: REPO, env: cleanEnv(), maxBuffer: 1 << 24 });
  const [{ filename, files }] = JSON.parse(packed);
  const paths = files.map((f) => f.path);
  for (const needed of ['package.json', 'index.js', 'index.d.ts', 'README.md', 'CMakeLists.txt', 'scripts/setup.sh',
    'src/nodejs/binding/module.cpp']) assert.ok(paths.includes(needed), needed);
  assert.deepStrictEqual(paths.filter((p) => /^(test|bench|demo|\.ci)\/|_test\.cpp$/.test(p)), [],
    'tests, benchmarks, the demo and CI stay in the repository');

  const app = path.join(dir, 'app');
  fs.mkdirSync(app);
  const tarball = path.join(dir, filename);
  // As `npm install-scripts approve` records it, for npm versions that run
  // no install script of a dependency unless it is allowed.
  fs.writeFileSync(path.join(app, 'package.json'),
    JSON.stringify({ name: 'app', private: true, allowScripts: { [`file:${tarball}`]: true } }));
  fs.writeFileSync(path.join(app, 'app.js'), APP);
  const began = Date.now();
  try {
    // The build runs once per test run; ccache makes the next runs short:
    // paths are taken relative to the folder, whatever its random name.
    await run('npm', ['install', '--offline', '--no-audit', '--no-fund', tarball], {
      cwd: app, maxBuffer: 1 << 26, timeout: 600000,
      env: cleanEnv({ CCACHE_BASEDIR: dir, CCACHE_NOHASHDIR: '1' }) });
  } catch (e) {
    assert.fail(`npm install failed:\n${e.stdout}\n${e.stderr}`);
  }
  const installed = path.join(app, 'node_modules', 'shuttle-addon');
  const addon = path.join(installed, 'build', 'shuttle_addon.node');
  assert.deepStrictEqual(fs.readdirSync(path.join(installed, 'build')), ['shuttle_addon.node'],
    'the install script built the addon and left no build tree');
  const sections = spawnSync('readelf', ['-S', '-W', addon], { encoding: 'utf8' });
  assert.strictEqual(sections.status, 0, sections.stderr);
  assert.doesNotMatch(sections.stdout, /\.debug_|\.symtab/, 'the shipped addon has no debug sections');
  const size = (p) => (fs.statSync(p).isDirectory()
    ? fs.readdirSync(p).reduce((sum, e) => sum + size(path.join(p, e)), 0) : fs.statSync(p).size);
  const mib = (bytes) => `${(bytes / (1 << 20)).toFixed(1)} MiB`;
  t.diagnostic(`installed package: ${mib(size(installed))} (addon ${mib(fs.statSync(addon).size)}), `
    + `npm install took ${((Date.now() - began) / 1000).toFixed(0)} s`);
  assert.ok(size(installed) < 20 * (1 << 20), `the installed package stays under 20 MiB: ${mib(size(installed))}`);

  const { start } = require(path.join(REPO, 'test', 'standin'));
  const s = await start();
  t.after(() => s.stop());
  const work = path.join(dir, 'work');
  fs.mkdirSync(work);
  const { stdout } = await run(process.execPath, ['app.js', s.baseUri, s.token, work], {
    cwd: app, env: cleanEnv(), timeout: 120000 });
  const result = JSON.parse(stdout.trim().split('\n').pop());
  assert.deepStrictEqual(result, { from: path.join(installed, 'index.js'), up: 32, down: 32, same: true });
});
