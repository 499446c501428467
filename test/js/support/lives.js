'use strict';
// A transfer that lives through several processes: each life runs
// child.js's 'transfer-life' step on one database and is killed with SIGKILL
// once the state it has committed meets that life's condition.
const fs = require('node:fs');
const path = require('node:path');
const env = require('./env');

const { assert, State } = env;
const KiB = 1024;
const MiB = 1024 * KiB;

// Small files in nested folders, an empty folder and two files of several
// sections.
function makeTree(root) {
  const sizes = [0, 1, 700, 10 * KiB, 33 * KiB, 90 * KiB, 150 * KiB, 5 * MiB + 3, 9 * MiB];
  let n = 0;
  for (const folder of ['', 'a', 'a/b', 'c']) {
    for (const size of sizes.slice(0, folder === '' ? sizes.length : 5)) {
      env.writeRandom(path.join(root, folder, `f${n++}.bin`), size);
    }
  }
  fs.mkdirSync(path.join(root, 'empty'));
}

// Kill conditions on the committed task object: at moments of a folder
// transfer, and by share of the bytes.
const byFiles = [
  (t) => t.state === State.TRANSFERRING,
  (t) => t.completedFiles >= 4,
  (t) => t.completedFiles >= 10,
  (t) => t.transferredBytes >= t.totalBytes * 0.6,
  (t) => t.completedFiles >= t.files - 2,
];
const byBytes = [0.01, 0.3, 0.6, 0.9].map((part) => (t) => t.transferredBytes > t.totalBytes * part);

// One life per kill, then a last one that runs to the end (fewer when a life
// ends before its kill). Gives the lines of each life.
async function livesUntilEnd(args, kills) {
  const lives = [];
  for (let i = 0; i <= kills.length; i++) {
    const lines = [];
    const kill = kills[i];
    const life = env.child('transfer-life', { ...args, start: i === 0, id: lives[0] && lives[0][0].id }, (line, proc) => {
      lines.push(line);
      if (kill && line.tick && kill(line.tick)) proc.kill('SIGKILL');
    });
    const { code, signal } = await life.done;
    lives.push(lines);
    assert.ok(code === 0 || signal === 'SIGKILL', `life ${i}: code ${code}, signal ${signal}`);
    if (code === 0) break;
  }
  assert.ok(lives.length > 2, `killed only ${lives.length - 1} times`);
  return lives;
}

// Every life found the task, none FAILED; the last one ended COMPLETED.
// Gives the final task object.
function checkLives(lives) {
  for (const [i, lines] of lives.entries()) {
    const { restored } = lines[0];
    assert.ok(restored, `life ${i} finds the task`);
    assert.notStrictEqual(restored.state, State.FAILED, `life ${i} restores ${JSON.stringify(restored)}`);
  }
  const last = lives[lives.length - 1].find((x) => x.end);
  assert.ok(last, 'the last life sees the end');
  assert.strictEqual(last.end.state, State.COMPLETED, JSON.stringify(last.end));
  assert.strictEqual(last.end.failedFiles, 0);
  assert.strictEqual(last.end.error, '');
  return last.end;
}

// Each request takes a while, so that the kills land inside the transfer.
async function slowRequests(s) {
  const slow = (p) => ({ path: p, times: 0, delayMs: 120 });
  await s.control('POST', '/__standin/faults', ['/upload/single', '/upload/section', '/nv/java/sc/folders', '/content/*'].map(slow));
}

module.exports = { MiB, makeTree, byFiles, byBytes, livesUntilEnd, checkLives, slowRequests };
