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

  // Feeds `bytes` to the digest named `id` without a copy where it can: the
  // memory they lie in goes to the digester's thread, and whatever else lies
  // there is gone for the caller. Small memory may be Node's shared pool of
  // small buffers, which cannot be handed over (Node 20 copies it quietly,
  // later versions refuse the message), so small bytes are copied.
  take(id, bytes) {
    if (bytes.buffer.byteLength <= Buffer.poolSize) return this.update(id, bytes);
    this.post({ op: 'update', id, bytes }, [bytes.buffer]);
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

// The MD5 of a multipart body's data part, digested on the digester's thread
// while the body arrives: the data part is taken to start after the first
// part headers that name a file, and the last HOLD bytes are held back until
// the body has been parsed. `of(content)` gives the digest; when the parsed
// part is not the one streamed, it digests `content` itself.
const HOLD = 64 * 1024;
const HEAD_LIMIT = 64 * 1024;

class PartDigest {
  constructor(digester, id) {
    this.digester = digester;
    this.id = id;
    this.chunks = []; // what has arrived and was not yet fed
    this.length = 0; // bytes of body that have arrived
    this.fed = -1; // body offset fed up to; -1 while the data's start is unknown
    this.start = -1;
  }

  add(chunk) {
    if (this.fed === Infinity) return;
    this.chunks.push(chunk);
    this.length += chunk.length;
    if (this.fed < 0) {
      if (this.length > HEAD_LIMIT) return this.giveUp();
      const head = Buffer.concat(this.chunks);
      this.chunks = [head];
      const named = head.indexOf('; filename="');
      const end = named < 0 ? -1 : head.indexOf('\r\n\r\n', named);
      if (end < 0) return;
      this.start = end + 4;
      this.fed = this.start;
      this.chunks = [head.subarray(this.start)];
    }
    this.feedUpTo(this.length - HOLD);
  }

  giveUp() {
    this.release();
    this.fed = Infinity;
  }

  // Forgets what was fed, unless its digest was taken.
  release() {
    if (this.fed >= 0 && Number.isFinite(this.fed)) this.digester.drop(this.id);
    this.fed = Infinity;
    this.chunks = [];
  }

  // Feeds what has arrived up to body offset `to`.
  feedUpTo(to) {
    while (this.fed < to && this.chunks.length) {
      const c = this.chunks[0];
      const n = Math.min(c.length, to - this.fed);
      this.digester.update(this.id, c.subarray(0, n));
      this.fed += n;
      if (n === c.length) this.chunks.shift();
      else this.chunks[0] = c.subarray(n);
    }
  }

  // The digest of `content`, the data part as parsed from `body`.
  async of(body, content) {
    const at = content.byteOffset - body.byteOffset;
    const end = at + content.length;
    if (content.buffer !== body.buffer || at !== this.start || end < this.fed) {
      this.release();
      return crypto.createHash('md5').update(content).digest('hex');
    }
    this.feedUpTo(end);
    this.fed = Infinity; // taken: nothing is left to forget
    this.chunks = [];
    return this.digester.digest(this.id);
  }
}

module.exports = { Digester, PartDigest };
