'use strict';
// Scripted misbehaviour. A rule selects requests by method and path and acts
// on the nth matching request and the `times` - 1 after it (times 0: every
// one from the nth on). All rules due for one request apply together, later
// rules overriding the actions of earlier ones.

const ACTIONS = {
  status: 'integer',
  body: 'string',
  bodyBase64: 'string',
  endlessBody: 'boolean',
  contentType: 'string',
  envelope: 'object',
  delayMs: 'integer',
  stall: 'boolean',
  dropAfterBytes: 'integer',
  shortBodyBytes: 'integer',
  dropRequestAfterBytes: 'integer',
  ignoreRange: 'boolean',
  rangeFromZero: 'boolean',
  swapContent: 'object',
  ignoreSkip: 'boolean',
  alsoList: 'object',
  throttleBytesPerSec: 'integer',
  hold: 'string',
};

function typeOf(v) {
  if (Number.isInteger(v)) return 'integer';
  if (v !== null && typeof v === 'object' && !Array.isArray(v)) return 'object';
  return typeof v;
}

function check(rule) {
  if (typeOf(rule) !== 'object') throw new Error('a rule must be an object');
  if (typeof rule.path !== 'string' || !rule.path.startsWith('/')) throw new Error('rule.path must start with "/"');
  if (rule.method !== undefined && typeof rule.method !== 'string') throw new Error('rule.method must be a string');
  if (rule.nth !== undefined && !(Number.isInteger(rule.nth) && rule.nth >= 1)) throw new Error('rule.nth must be an integer >= 1');
  if (rule.times !== undefined && !(Number.isInteger(rule.times) && rule.times >= 0)) throw new Error('rule.times must be an integer >= 0');
  let actions = 0;
  for (const [key, value] of Object.entries(rule)) {
    if (['path', 'method', 'nth', 'times'].includes(key)) continue;
    if (!ACTIONS[key]) throw new Error(`unknown rule key "${key}"`);
    if (typeOf(value) !== ACTIONS[key]) throw new Error(`rule.${key} must be of type ${ACTIONS[key]}`);
    if (ACTIONS[key] === 'integer' && value < 0) throw new Error(`rule.${key} must not be negative`);
    actions++;
  }
  if (!actions) throw new Error('a rule needs at least one action');
  if (rule.throttleBytesPerSec === 0) throw new Error('rule.throttleBytesPerSec must be > 0');
  if (rule.alsoList !== undefined) {
    for (const [folder, ids] of Object.entries(rule.alsoList)) {
      if (!/^\d+$/.test(folder) || !Array.isArray(ids) || !ids.every(Number.isInteger)) {
        throw new Error('rule.alsoList maps folder ids to arrays of entry ids');
      }
    }
  }
  if (rule.contentType !== undefined && rule.body === undefined && rule.bodyBase64 === undefined) throw new Error('rule.contentType needs rule.body');
}

function pathMatches(pattern, p) {
  return pattern.endsWith('*') ? p.startsWith(pattern.slice(0, -1)) : p === pattern;
}

class Faults {
  constructor() {
    this.clear();
  }

  clear() {
    this.rules = [];
    this.nextId = 1;
  }

  // Validates all rules before adding any; gives their ids.
  add(rules) {
    rules.forEach(check);
    return rules.map((r) => {
      const rule = { id: this.nextId++, nth: 1, times: 1, ...r, seen: 0, applied: 0 };
      this.rules.push(rule);
      return rule.id;
    });
  }

  list() {
    return this.rules;
  }

  // Counts the request against every rule it matches; gives the merged actions
  // of the rules that are due ({} when none), with `rules` listing their ids.
  take(method, paths) {
    const merged = {};
    const ids = [];
    for (const rule of this.rules) {
      if (rule.method && rule.method.toUpperCase() !== method) continue;
      if (!paths.some((p) => pathMatches(rule.path, p))) continue;
      rule.seen++;
      if (rule.seen < rule.nth || (rule.times && rule.applied >= rule.times)) continue;
      rule.applied++;
      ids.push(rule.id);
      for (const key of Object.keys(ACTIONS)) if (key in rule) merged[key] = rule[key];
    }
    if (ids.length) merged.rules = ids;
    return merged;
  }
}

module.exports = { Faults };
