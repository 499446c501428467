'use strict';
const test = require('node:test');
const assert = require('node:assert');
const path = require('node:path');

test('the package main module loads the addon', () => {
  const addon = require(path.join(__dirname, '..', '..'));
  assert.strictEqual(typeof addon, 'object');
});
