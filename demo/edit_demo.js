#!/usr/bin/env node
'use strict';
// Local editing end to end: registers a small scripted editor through a
// private XDG desktop, opens a file of the stand-in service through
// RemoteDisk, lets the editor change it, shows every status report until
// the changed copy is back on the server, and compares it there by MD5.
//
//   node demo/edit_demo.js [--mode hold|append|handoff|rewrite] [--seconds N] [--work DIR] [--keep]
//   npm run demo -- --edit [same options]

const crypto = require('node:crypto');
const fs = require('node:fs');
const os = require('node:os');
const path = require('node:path');
const { parseArgs } = require('node:util');

const REPO = path.join(__dirname, '..');
const USAGE = `usage: node demo/edit_demo.js [options]
  --mode M          what the editor does (default hold):
                      hold     keeps the file open --seconds, then appends a line
                      append   appends a line and exits at once
                      handoff  hands the file to a detached process that edits it
                      rewrite  changes every byte, keeping size and last-write time
  --seconds N       how long the editor keeps the file (default 4)
  --work DIR        working folder (default: a new temporary folder)
  --keep            keep the working folder
  --timeout S       give up after S seconds (default 120)
  --log-level L     addon log level, written to <work>/demo.log (default off)`;
const DISK = 'personal';
const ROOT_ID = 1;

function options(argv) {
  const { values } = parseArgs({
    args: argv,
    options: {
      mode: { type: 'string', default: 'hold' },
      seconds: { type: 'string', default: '4' },
      work: { type: 'string' },
      keep: { type: 'boolean', default: false },
      timeout: { type: 'string', default: '120' },
      'log-level': { type: 'string', default: 'off' },
      help: { type: 'boolean', short: 'h', default: false },
    },
  });
  if (values.help) {
    console.log(USAGE);
    process.exit(0);
  }
  if (!['hold', 'append', 'handoff', 'rewrite'].includes(values.mode)) {
    console.error(`edit demo: unknown --mode ${values.mode}\n${USAGE}`);
    process.exit(2);
  }
  return { ...values, seconds: Number(values.seconds), timeoutMs: Number(values.timeout) * 1000 };
}

const md5 = (bytes) => crypto.createHash('md5').update(bytes).digest('hex');
const sleep = (ms) => new Promise((r) => setTimeout(r, ms));

async function main(argv) {
  const o = options(argv);
  const work = o.work ? path.resolve(o.work) : fs.mkdtempSync(path.join(os.tmpdir(), 'shuttle-edit-demo-'));
  fs.mkdirSync(work, { recursive: true });
  const { privateDesktop } = require(path.join(REPO, 'test', 'js', 'support', 'desktop.js'));
  const desktop = privateDesktop(work);
  desktop.use(o.mode, o.seconds);
  console.log(`edit demo: work folder ${work}`);
  console.log(`edit demo: ${desktop.mime} (*.${desktop.ext}) opens in ${desktop.editor} ${o.mode} ${o.seconds}`);

  const addon = require(REPO);
  const Step = new addon.Convention().LocalEditStep;
  const stepNames = Object.fromEntries(Object.entries(Step).map(([name, value]) => [value, name]));
  const standin = await require(path.join(REPO, 'test', 'standin')).start();
  try {
    const original = Buffer.from('Quarterly notes\n第二行: 本地编辑\n');
    const seeded = await standin.control('POST', '/__standin/seed', {
      parentId: ROOT_ID, entries: [{ name: `notes.${desktop.ext}`, contentBase64: original.toString('base64') }],
    });
    const fileId = seeded.entries[0].id;
    console.log(`edit demo: stand-in at ${standin.baseUri}, file ${fileId} "notes.${desktop.ext}", MD5 ${md5(original)}`);

    addon.init({ db: path.join(work, 'tasks.db'), logPath: path.join(work, 'demo.log'), logLevel: o['log-level'] });
    const copies = path.join(work, 'copies');
    fs.mkdirSync(copies, { recursive: true });
    let last = null;
    const disk = new addon.RemoteDisk({
      baseUri: standin.baseUri, token: standin.token, tempDir: copies,
      statusReportCallback: (reports) => {
        for (const r of reports) {
          if (r.fileId !== fileId) continue;
          last = r;
          console.log(`  report: ${stepNames[r.step] || r.step} ${r.transferredBytes}/${r.size} bytes` +
            ` modified=${r.modified}${r.error === null ? '' : ` error=${r.error}`}`);
        }
      },
    });
    disk.open(DISK, ROOT_ID, fileId, 0);

    const deadline = Date.now() + o.timeoutMs;
    while (!(last && (last.step >= Step.COMPLETED || last.error !== null))) {  // COMPLETED or ABORTED
      if (Date.now() > deadline) throw new Error(`no end of the session after ${o.timeoutMs / 1000} s`);
      await sleep(50);
    }
    for (const e of desktop.events()) console.log(`  editor: pid ${e.pid} ${e.event}`);
    if (last.step !== Step.COMPLETED) throw new Error(`the session ended ${stepNames[last.step]} with ${last.error}`);

    const local = fs.readFileSync(path.join(copies, last.id, last.fileName));
    const remote = await standin.control('GET', `/__standin/content?id=${fileId}`);
    console.log(`edit demo: local copy MD5 ${md5(local)}, server MD5 ${md5(remote)}`);
    if (md5(local) !== md5(remote)) throw new Error('the server does not hold the edited copy');
    if (md5(remote) === md5(original)) throw new Error('the server still holds the original');
    console.log('edit demo: OK, the edited copy is on the server');
    return 0;
  } finally {
    await standin.stop();
    if (!o.keep && !o.work) fs.rmSync(work, { recursive: true, force: true });
  }
}

module.exports = { main };

if (require.main === module) {
  main(process.argv.slice(2)).then((code) => process.exit(code), (err) => {
    console.error(`edit demo: FAILED: ${err.message}`);
    process.exit(1);
  });
}
