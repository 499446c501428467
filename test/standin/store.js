'use strict';
// The stand-in's remote disk: a tree of folders and files in memory, file
// content in content-addressed blobs under <dir>/blobs, sectioned uploads in
// progress under <dir>/uploads. Not persistent: a restart starts empty.

const crypto = require('crypto');
const fs = require('fs');
const path = require('path');
const { Digester } = require('./digester');

const ROOT_ID = 1;
const QUICK_THRESHOLD = 64 * 1024 * 1024;
const QUICK_PART = 4 * 1024 * 1024;

// Deterministic content: little-endian 32-bit words, word i = mix(i + seed * 0x9e3779b9).
// Aperiodic, so a piece written at a wrong offset never matches by chance.
function mix(x) {
  x = Math.imul(x ^ (x >>> 16), 0x7feb352d);
  x = Math.imul(x ^ (x >>> 15), 0x846ca68b);
  return (x ^ (x >>> 16)) >>> 0;
}

function patternChunk(offset, length, seed) {
  const words = new Uint32Array(Math.ceil(length / 4));
  const first = offset / 4;
  const base = Math.imul(seed >>> 0, 0x9e3779b9);
  for (let i = 0; i < words.length; i++) words[i] = mix((first + i + base) >>> 0);
  return Buffer.from(words.buffer, 0, length);
}

function md5(buf) {
  return crypto.createHash('md5').update(buf).digest('hex');
}

// MD5 over the first and the last 4 MiB; only defined for files above 64 MiB.
function quickMd5OfFile(file, size) {
  if (size <= QUICK_THRESHOLD) return '';
  const fd = fs.openSync(file, 'r');
  try {
    const buf = Buffer.alloc(QUICK_PART);
    const hash = crypto.createHash('md5');
    fs.readSync(fd, buf, 0, QUICK_PART, 0);
    hash.update(buf);
    fs.readSync(fd, buf, 0, QUICK_PART, size - QUICK_PART);
    hash.update(buf);
    return hash.digest('hex');
  } finally {
    fs.closeSync(fd);
  }
}

async function md5OfFile(file) {
  const hash = crypto.createHash('md5');
  for await (const chunk of fs.createReadStream(file, { highWaterMark: 1 << 20 })) hash.update(chunk);
  return hash.digest('hex');
}

class StoreError extends Error {
  constructor(code, message) {
    super(message || code);
    this.code = code;
  }
}

class Store {
  constructor(dir) {
    this.dir = dir;
    this.digester = new Digester();
    this.reset();
  }

  reset() {
    for (const sub of ['blobs', 'uploads', 'tmp']) {
      fs.rmSync(path.join(this.dir, sub), { recursive: true, force: true });
      fs.mkdirSync(path.join(this.dir, sub), { recursive: true });
    }
    this.entries = new Map();
    this.blobs = new Map(); // md5 -> { md5, size, qmd5, file }
    this.uploads = new Map(); // uploadId -> session
    this.tickets = new Map(); // ticket -> fileId
    this.interactions = new Map(); // fileId -> record
    this.nextId = ROOT_ID + 1;
    this.tmpCounter = 0;
    this.entries.set(ROOT_ID, {
      id: ROOT_ID, parentId: 0, name: '', folder: true, type: '', md5: '', version: 1, locked: false, children: [],
    });
  }

  tmpPath() {
    return path.join(this.dir, 'tmp', `${process.pid}-${++this.tmpCounter}`);
  }

  // --- tree ---

  get(id) {
    return this.entries.get(id);
  }

  file(id) {
    const e = this.entries.get(id);
    if (!e || e.folder) throw new StoreError('errorFileNotExist', `no file with id ${id}`);
    return e;
  }

  folder(id) {
    const e = this.entries.get(id);
    if (!e || !e.folder) throw new StoreError('errorFolderNotExist', `no folder with id ${id}`);
    return e;
  }

  children(folder) {
    return folder.children.map((id) => this.entries.get(id));
  }

  childNamed(folder, name) {
    return this.children(folder).find((e) => e.name === name);
  }

  fullPath(e) {
    if (e.id === ROOT_ID) return '/';
    const parent = this.entries.get(e.parentId);
    return parent.id === ROOT_ID ? `/${e.name}` : `${this.fullPath(parent)}/${e.name}`;
  }

  // Bytes and files in a subtree (a file counts its own size and no files).
  totals(e) {
    if (!e.folder) return { size: this.blobs.get(e.md5).size, files: 0 };
    let size = 0;
    let files = 0;
    for (const c of this.children(e)) {
      const t = this.totals(c);
      size += t.size;
      files += c.folder ? t.files : 1;
    }
    return { size, files };
  }

  // The entry as the service describes it; `type` echoes the request's disk.
  describe(e, type) {
    const totals = this.totals(e);
    const parent = this.entries.get(e.parentId);
    const out = {
      type: type !== undefined ? type : e.type,
      fileId: e.id,
      parentId: e.parentId,
      name: e.name,
      size: totals.size,
      path: parent ? this.fullPath(parent) : '',
      fullPath: this.fullPath(e),
      version: e.version,
      folder: e.folder,
      fileCount: totals.files,
    };
    if (!e.folder) out.md5 = e.md5;
    return out;
  }

  // Where a new file or folder called `name` goes in `folderId`:
  // { name } for a new entry, { existing } to reuse/replace one, or errorSameFile.
  resolveName(folderId, name, { autoRename, ignoreSame }, forFolder) {
    const folder = this.folder(folderId);
    const taken = this.childNamed(folder, name);
    if (!taken) return { folder, name };
    if (ignoreSame && taken.folder === forFolder) return { folder, existing: taken };
    if (autoRename) return { folder, name: this.freeName(folder, name, forFolder) };
    throw new StoreError('errorSameFile', `"${name}" exists in folder ${folderId}`);
  }

  // "a.txt" -> "a (1).txt", "a (2).txt", ...; folders keep dots in the stem.
  freeName(folder, name, forFolder) {
    const dot = forFolder ? -1 : name.lastIndexOf('.');
    const stem = dot > 0 ? name.slice(0, dot) : name;
    const ext = dot > 0 ? name.slice(dot) : '';
    for (let n = 1; ; n++) {
      const candidate = `${stem} (${n})${ext}`;
      if (!this.childNamed(folder, candidate)) return candidate;
    }
  }

  addEntry(folder, name, fields) {
    const e = {
      id: this.nextId++, parentId: folder.id, name, folder: false, type: '', md5: '', version: 1, locked: false,
      ...fields,
    };
    if (e.folder) e.children = [];
    this.entries.set(e.id, e);
    folder.children.push(e.id);
    return e;
  }

  createFolder(parentId, name, flags, type) {
    const where = this.resolveName(parentId, name, flags, true);
    return where.existing || this.addEntry(where.folder, where.name, { folder: true, type });
  }

  // Puts blob `md5` under `name` in `folderId` by the file-exists flags; an
  // existing file that is replaced keeps its id and gets the next version.
  placeFile(folderId, name, flags, type, md5) {
    const where = this.resolveName(folderId, name, flags, false);
    if (where.existing) {
      where.existing.md5 = md5;
      where.existing.version += 1;
      if (type !== undefined) where.existing.type = type;
      return where.existing;
    }
    return this.addEntry(where.folder, where.name, { type, md5 });
  }

  remove(id) {
    const e = this.entries.get(id);
    if (!e || id === ROOT_ID) throw new StoreError('errorFileNotExist', `no entry with id ${id}`);
    const drop = (x) => {
      if (x.folder) this.children(x).forEach(drop);
      this.entries.delete(x.id);
      this.interactions.delete(x.id);
    };
    const parent = this.entries.get(e.parentId);
    parent.children = parent.children.filter((c) => c !== id);
    drop(e);
  }

  // --- blobs ---

  blob(md5) {
    return this.blobs.get(md5);
  }

  findByMd5(md5, size) {
    const b = this.blobs.get(md5);
    return b && b.size === size ? b : undefined;
  }

  hasQuickMd5(qmd5, size) {
    for (const b of this.blobs.values()) if (b.size === size && b.qmd5 === qmd5) return true;
    return false;
  }

  // Moves a finished file into the blob store under its digest; `qmd5`, its
  // quick digest, is taken from the file unless given.
  adoptBlob(file, md5, size, qmd5) {
    if (this.blobs.has(md5)) {
      fs.rmSync(file, { force: true });
      return this.blobs.get(md5);
    }
    const dest = path.join(this.dir, 'blobs', md5);
    fs.renameSync(file, dest);
    const b = { md5, size, qmd5: qmd5 === undefined ? quickMd5OfFile(dest, size) : qmd5, file: dest };
    this.blobs.set(md5, b);
    return b;
  }

  putBuffer(buf) {
    const digest = md5(buf);
    if (this.blobs.has(digest)) return this.blobs.get(digest);
    const tmp = this.tmpPath();
    fs.writeFileSync(tmp, buf);
    return this.adoptBlob(tmp, digest, buf.length);
  }

  // pattern "zero": a sparse file of zeros; "seq": patternChunk content.
  async putPattern(size, pattern, seed) {
    const tmp = this.tmpPath();
    const hash = crypto.createHash('md5');
    if (pattern === 'zero') {
      fs.writeFileSync(tmp, '');
      fs.truncateSync(tmp, size);
      return this.adoptBlob(tmp, await md5OfFile(tmp), size);
    }
    const fd = fs.openSync(tmp, 'w');
    try {
      for (let off = 0; off < size; off += 1 << 20) {
        const chunk = patternChunk(off, Math.min(1 << 20, size - off), seed);
        hash.update(chunk);
        fs.writeSync(fd, chunk);
      }
    } finally {
      fs.closeSync(fd);
    }
    return this.adoptBlob(tmp, hash.digest('hex'), size);
  }

  // --- sectioned uploads ---

  // The session named by `uploadId` when it is for the same file, else a new one.
  uploadFor(uploadId, { size, md5: digest, qmd5 }) {
    const s = uploadId ? this.uploads.get(uploadId) : undefined;
    const same = s && s.size === size && (!digest || !s.md5 || s.md5 === digest) && (!qmd5 || !s.qmd5 || s.qmd5 === qmd5);
    if (same) {
      if (digest) s.md5 = digest;
      if (qmd5) s.qmd5 = qmd5;
      return s;
    }
    const id = crypto.randomUUID().replace(/-/g, '');
    const file = path.join(this.dir, 'uploads', id);
    fs.writeFileSync(file, '');
    const session = {
      uploadId: id, size, md5: digest || '', qmd5: qmd5 || '', uploadedSize: 0, file,
      hashing: true, hashedUpTo: 0, writing: Promise.resolve(),
    };
    this.uploads.set(id, session);
    return session;
  }

  upload(uploadId) {
    const s = this.uploads.get(uploadId);
    if (!s) throw new StoreError('errorUploadNotExist', `no upload with id "${uploadId}"`);
    return s;
  }

  // Takes one section at `start`; what lay behind it is dropped, so the
  // uploaded size is always the end of the last section. The session's state
  // changes at once; its file is written in the background, in order, and
  // this resolves once the write before this one has landed (so at most one
  // section waits in memory while the next arrives). Once they have landed,
  // the bytes are handed to the running digest with the memory they lie in
  // (the request body, not read after its answer), so that no copy of them
  // holds up this answer or the next section's arrival.
  writeSection(s, start, bytes) {
    if (start > s.uploadedSize) throw new StoreError('errorStartPosition', `section at ${start} leaves a gap after ${s.uploadedSize}`);
    if (start + bytes.length > s.size) throw new StoreError('errorSize', `section ends at ${start + bytes.length}, beyond ${s.size}`);
    const hashed = s.hashing && start === s.hashedUpTo;
    const rewritten = s.hashing && !hashed; // digest the file at completion instead
    if (hashed) s.hashedUpTo += bytes.length;
    if (rewritten) s.hashing = false;
    const before = s.writing;
    s.writing = before.then(async () => {
      const fh = await fs.promises.open(s.file, 'r+');
      try {
        await fh.write(bytes, 0, bytes.length, start);
        await fh.truncate(start + bytes.length);
      } finally {
        await fh.close();
      }
      if (hashed) this.digester.take(s.uploadId, bytes);
      if (rewritten) this.digester.drop(s.uploadId);
    });
    s.writing.catch(() => {}); // whoever waits next sees the failure
    s.uploadedSize = start + bytes.length;
    s.digest = '';
    return before;
  }

  // Digests of a session whose bytes are all there: { md5, qmd5 }.
  async digestUpload(s) {
    if (s.uploadedSize !== s.size) throw new StoreError('errorUploadIncomplete', `${s.uploadedSize} of ${s.size} bytes uploaded`);
    await s.writing;
    if (!s.hashing || s.hashedUpTo !== s.size) {
      if (s.hashing) this.digester.drop(s.uploadId);
      s.hashing = false;
      s.digest = await md5OfFile(s.file);
    } else if (!s.digest) {
      s.hashing = false;
      s.digest = await this.digester.digest(s.uploadId);
    }
    return { md5: s.digest, qmd5: quickMd5OfFile(s.file, s.size) };
  }

  // Ends a session with the digests digestUpload gave: its file becomes a blob.
  adoptUpload(s, { qmd5 }) {
    this.uploads.delete(s.uploadId);
    return this.adoptBlob(s.file, s.digest, s.size, qmd5);
  }

  // --- download tickets ---

  issueTicket(fileId) {
    const t = crypto.randomBytes(12).toString('hex');
    this.tickets.set(t, fileId);
    return t;
  }
}

module.exports = { Store, StoreError, ROOT_ID, patternChunk, md5 };
