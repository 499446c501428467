'use strict';
// index.js's error when the addon cannot be loaded: it names the cause and
// the command that fixes it, and keeps the loader's error as its cause.
// The broken addons are tiny shared objects made here with the C compiler
// that the build needs anyway.
const test = require('node:test');
const assert = require('node:assert');
const { execFileSync } = require('node:child_process');
const fs = require('node:fs');
const os = require('node:os');
const path = require('node:path');

const REPO = path.join(__dirname, '..', '..');

function cc(dir, name, source, args = []) {
  const c = path.join(dir, `${name}.c`);
  fs.writeFileSync(c, source);
  const out = path.join(dir, name);
  execFileSync('cc', ['-shared', '-fPIC', '-o', out, c, ...args], { cwd: dir });
  return out;
}

// index.js copied to `where`, loaded with SHUTTLE_ADDON set to `addon` (or
// unset); gives the Error it throws.
function loadError(where, addon) {
  fs.mkdirSync(where, { recursive: true });
  const index = path.join(where, 'index.js');
  fs.copyFileSync(path.join(REPO, 'index.js'), index);
  const saved = process.env.SHUTTLE_ADDON;
  if (addon) process.env.SHUTTLE_ADDON = addon;
  else delete process.env.SHUTTLE_ADDON;
  try {
    require(index);
  } catch (e) {
    return e;
  } finally {
    if (saved === undefined) delete process.env.SHUTTLE_ADDON;
    else process.env.SHUTTLE_ADDON = saved;
    delete require.cache[index];
  }
  return assert.fail('index.js loaded');
}

test('load errors', (t) => {
  const dir = fs.mkdtempSync(path.join(os.tmpdir(), 'shuttle-load-'));
  t.after(() => fs.rmSync(dir, { recursive: true, force: true }));

  // A module record as the host's headers lay it out, with an old version.
  const oldAbi = cc(dir, 'old_abi.node', `
    struct record { int version; unsigned flags; void *dso; const char *file;
                    void *init; void *context_init; const char *name; void *priv; void *link; };
    extern void node_module_register(void *);
    static struct record r = { 70, 0, 0, __FILE__, 0, 0, "old_abi", 0, 0 };
    __attribute__((constructor)) static void reg(void) { node_module_register(&r); }`);
  // An addon linked to a library that is gone by the time it loads.
  const lib = cc(dir, 'libshuttle_gone.so', 'int shuttle_gone(void) { return 1; }');
  const needsLib = cc(dir, 'needs_lib.node', 'extern int shuttle_gone(void); int f(void) { return shuttle_gone(); }',
    [`-L${dir}`, '-lshuttle_gone']);
  fs.rmSync(lib);
  const notAddon = path.join(dir, 'not_an_addon.node');
  fs.writeFileSync(notAddon, 'not a shared object');

  const checkout = path.join(dir, 'checkout');
  const installed = path.join(dir, 'app', 'node_modules', 'shuttle-addon');
  const cases = [
    { what: 'not built, in a checkout', where: checkout, code: 'SHUTTLE_ADDON_NOT_BUILT',
      says: [/addon is not built/, new RegExp(`${path.join(checkout, 'build', 'shuttle_addon.node')} does not exist`),
        new RegExp(`\`npm run build\` in ${checkout}`)] },
    { what: 'not built, installed in an application', where: installed, code: 'SHUTTLE_ADDON_NOT_BUILT',
      says: [/addon is not built/, /`npm rebuild shuttle-addon` in the application/,
        /`npm install-scripts approve shuttle-addon`/] },
    { what: 'SHUTTLE_ADDON names a missing file', where: checkout, addon: path.join(dir, 'missing.node'),
      code: 'SHUTTLE_ADDON_NOT_BUILT', says: [/missing\.node does not exist; SHUTTLE_ADDON names it/] },
    { what: 'built for another module version', where: installed, addon: oldAbi, code: 'SHUTTLE_ADDON_WRONG_RUNTIME',
      says: [new RegExp(`NODE_MODULE_VERSION 70; this one needs ${process.versions.modules}`),
        /Rebuild it for this runtime: `npm rebuild shuttle-addon`/, /Using it in an application/] },
    { what: 'a shared library is missing', where: installed, addon: needsLib, code: 'SHUTTLE_ADDON_MISSING_LIBRARY',
      says: [/needs the shared library libshuttle_gone\.so, which is not installed/, /`npm rebuild shuttle-addon`/] },
    { what: 'not a shared object', where: checkout, addon: notAddon, code: 'SHUTTLE_ADDON_LOAD_FAILED',
      says: [/not_an_addon\.node could not be loaded \(.+\)/, /`npm run build`/] },
  ];
  for (const c of cases) {
    const e = loadError(c.where, c.addon);
    assert.ok(e instanceof Error, c.what);
    assert.strictEqual(e.code, c.code, `${c.what}: ${e.message}`);
    for (const re of c.says) assert.match(e.message, re, c.what);
    assert.ok(e.cause instanceof Error, `${c.what}: the loader's error is the cause`);
    assert.notStrictEqual(e.cause.message, e.message, c.what);
  }
});
