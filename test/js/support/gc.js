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

// Collects until the watched object has gone, for up to `rounds` rounds of
// a collection and a 10 ms pause (counted in rounds, not time, so that a
// loaded machine gets as many chances); gives whether it has.
async function collect(state, rounds) {
  for (let round = 0; round < rounds && !state.collected; round++) {
    gc();
    await new Promise((resolve) => setTimeout(resolve, 10));
  }
  return state.collected;
}

module.exports = { gc, watchCollection, collect };
