'use strict';
// Running MD5s of sectioned uploads, kept on a thread of their own: the
// service thread answers a section without hashing it twice (its own MD5 is
// checked before the answer; the whole file's digest is only needed at
// completion).

const crypto = require('crypto');
const { Worker, isMainThread, parentPort } = require('worker_threads');

if (!isMainThread) {
  const hashes = new Map();
  parentPort.on('message', ({ op, id, bytes, seq }) => {
    if (op === 'update') {
      if (!hashes.has(id)) hashes.set(id, crypto.createHash('md5'));
      hashes.get(id).update(bytes);
    } else if (op === 'drop') {
      hashes.delete(id);
    } else if (op === 'digest') {
      const h = hashes.get(id) || crypto.createHash('md5');
      hashes.delete(id);
      parentPort.postMessage({ seq, md5: h.digest('hex') });
    }
  });
}

class Digester {
  constructor() {
    this.worker = null;
    this.waiting = new Map(); // seq -> { resolve, reject }
    this.seq = 0;
  }

  post(message, transfer) {
    if (!this.worker) {
      this.worker = new Worker(__filename);
      this.worker.unref();
      this.worker.on('message', ({ seq, md5 }) => {
        const w = this.waiting.get(seq);
        this.waiting.delete(seq);
        w.resolve(md5);
      });
      this.worker.on('error', (e) => {
        for (const w of this.waiting.values()) w.reject(e);
        this.waiting.clear();
        this.worker = null;
      });
    }
    this.worker.postMessage(message, transfer);
  }

  // Feeds `bytes` (copied) to the digest named `id`.
  update(id, bytes) {
    const copy = new Uint8Array(bytes);
    this.post({ op: 'update', id, bytes: copy }, [copy.buffer]);
  }

  drop(id) {
    if (this.worker) this.post({ op: 'drop', id });
  }

  // The digest of everything fed to `id`, which is forgotten.
  digest(id) {
    const seq = ++this.seq;
    return new Promise((resolve, reject) => {
      this.waiting.set(seq, { resolve, reject });
      this.post({ op: 'digest', id, seq });
    });
  }
}

module.exports = { Digester };
