'use strict';
// The folders of src/ form layers: a file may include its own folder and the
// layers below it, never one above or beside it, so that each layer can be
// built and tested without those above it.
const test = require('node:test');
const assert = require('node:assert');
const fs = require('node:fs');
const path = require('node:path');

const SRC = path.join(__dirname, '..', '..', 'src');
const LAYERS = ['base', 'platform', 'service', 'transfer', 'storage', 'nodejs/core', 'localedit', 'nodejs/binding'];

function layerOf(relative) {
  let best = -1;
  LAYERS.forEach((layer, i) => {
    if (relative === layer || relative.startsWith(layer + '/')) best = i;
  });
  return best;
}

function sources(dir) {
  return fs.readdirSync(dir, { withFileTypes: true }).flatMap((entry) => {
    const full = path.join(dir, entry.name);
    if (entry.isDirectory()) return sources(full);
    return /\.(h|cpp)$/.test(entry.name) ? [full] : [];
  });
}

test('every folder of src/ is a layer', () => {
  for (const file of sources(SRC)) {
    const relative = path.relative(SRC, path.dirname(file));
    assert.notStrictEqual(layerOf(relative), -1, `${relative} is in no layer`);
  }
});

test('no file includes a layer above or beside its own', () => {
  const wrong = [];
  for (const file of sources(SRC)) {
    const own = layerOf(path.relative(SRC, path.dirname(file)));
    const text = fs.readFileSync(file, 'utf8');
    for (const [, included] of text.matchAll(/^#include "([^"]+)"/gm)) {
      if (!included.includes('/')) continue;  // beside the file itself
      const target = layerOf(path.dirname(included));
      if (target === -1) continue;  // test support, outside src/
      if (target > own) wrong.push(`${path.relative(SRC, file)} includes ${included}`);
    }
  }
  assert.deepStrictEqual(wrong, []);
});
