'use strict';
// Waiting for the garbage collector to take an object. Needs no addon, so
// that the child scripts can use it beside their own.
const v8 = require('node:v8');
const vm = require('node:vm');

// node's own under --expose-gc; otherwise one exposed here.
const gc = globalThis.gc || (v8.setFlagsFromString('--expose-gc'), vm.runInNewContext('gc'));

// Tells when an object has been collected; the registry must outlive it.
const registries = [];
function watchCollection(object) {
  const state = { collected: false };
  const registry = new FinalizationRegistry(() => { state.collected = true; });
  registry.register(object, 'watched');
  registries.push(registry);
  return state;
}

// Collects until the watched object has gone, for up to `timeoutMs`; gives
// whether it has.
async function collect(state, timeoutMs) {
  const deadline = Date.now() + timeoutMs;
  for (;;) {
    gc();
    await new Promise((resolve) => setTimeout(resolve, 10));
    if (state.collected || Date.now() > deadline) return state.collected;
  }
}

module.exports = { gc, watchCollection, collect };
