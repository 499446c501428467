#!/usr/bin/env node
'use strict';
// Stand-in for the cloud-disk service, for tests and the demo.
//   node server.js [--token T] [--root DIR] [--base-path /api] [--watch-stdin]
//                  [--tls-cert cert.pem --tls-key key.pem]
// Binds 127.0.0.1 on a port the OS picks and prints that port alone on the
// first line of stdout. See README.md for the wire behaviour and /__standin/.

const fs = require('fs');
const http = require('http');
const https = require('https');
const os = require('os');
const path = require('path');
const { pipeline } = require('stream/promises');
const { Store, StoreError, ROOT_ID, md5 } = require('./store');
const { Faults } = require('./faults');
const { boundaryOf, parseMultipart } = require('./multipart');
const { Digester, PartDigest } = require('./digester');

const MAX_BODY = 256 * 1024 * 1024;
const LOG_TEXT_LIMIT = 64 * 1024;
const STREAMED_DIGEST = 1024 * 1024;
const EXPIRE_SECONDS = 86400;

function parseArgs(argv) {
  const opts = { token: 'test-token', root: '', basePath: '', watchStdin: false, tlsCert: '', tlsKey: '' };
  const value = (i) => {
    if (argv[i + 1] === undefined) throw new Error(`${argv[i]} needs a value`);
    return argv[i + 1];
  };
  for (let i = 0; i < argv.length; i++) {
    const a = argv[i];
    if (a === '--watch-stdin') opts.watchStdin = true;
    else if (a === '--token') opts.token = value(i++);
    else if (a === '--root') opts.root = value(i++);
    else if (a === '--base-path') opts.basePath = value(i++).replace(/\/+$/, '');
    else if (a === '--tls-cert') opts.tlsCert = value(i++);
    else if (a === '--tls-key') opts.tlsKey = value(i++);
    else throw new Error(`unknown argument "${a}"`);
  }
  return opts;
}

const opts = parseArgs(process.argv.slice(2));
const dir = opts.root || fs.mkdtempSync(path.join(os.tmpdir(), 'norvi-standin-'));
fs.mkdirSync(dir, { recursive: true });
const store = new Store(dir);
// Sections are digested on a thread apart from the uploads' running digests,
// so that a section's answer never waits behind the one before it.
const partDigester = new Digester();
const faults = new Faults();
const defaults = { token: opts.token, maxPageSize: 1000 };
let settings = { ...defaults };
let log = [];
let logSeq = 0;
let held = []; // requests waiting for POST /__standin/release
const stalled = new Set(); // sockets that never get a reply

// ---------------------------------------------------------------- helpers

const HTTP_STATUS = {
  errorBadRequest: 400, errorUnauthorized: 401, errorTicketInvalid: 403, errorNotFound: 404,
  errorMethodNotAllowed: 405, errorBodyTooLarge: 413, errorRangeNotSatisfiable: 416, errorInternal: 500,
};

function fail(code, message) {
  throw new StoreError(code, message);
}

function bad(message) {
  fail('errorBadRequest', message);
}

function jsonReply(status, obj) {
  return { status, headers: { 'content-type': 'application/json;charset=UTF-8' }, body: Buffer.from(JSON.stringify(obj)) };
}

function ok(data) {
  return jsonReply(200, { statusCode: 'OK', data: data === undefined ? null : data });
}

function errorReply(e) {
  return jsonReply(HTTP_STATUS[e.code] || 200, { statusCode: e.code, message: e.message });
}

const sleep = (ms) => new Promise((r) => setTimeout(r, ms));

// Header values arrive as latin1 text of their bytes; the client writes UTF-8.
function utf8(latin1) {
  return Buffer.from(latin1, 'latin1').toString('utf8');
}

function headerObject(raw) {
  const h = {};
  for (let i = 0; i < raw.length; i += 2) {
    const k = raw[i].toLowerCase();
    const v = utf8(raw[i + 1]);
    h[k] = k in h ? [].concat(h[k], v) : v;
  }
  return h;
}

const first = (v) => (Array.isArray(v) ? v[0] : v);

function authorized(cookie) {
  const pairs = [].concat(cookie || []).join(';').split(/[;,]/).map((s) => s.trim());
  return pairs.includes(`ut=${settings.token}`);
}

const CHECKS = {
  int: Number.isInteger,
  uint: (v) => Number.isInteger(v) && v >= 0,
  bool: (v) => typeof v === 'boolean',
  str: (v) => typeof v === 'string',
  md5: (v) => typeof v === 'string' && /^[0-9a-f]{32}$/.test(v),
};

// Picks the fields of `shape` ({ key: 'int' | 'uint' | 'bool' | 'str' | 'md5', '?' suffix: optional }).
function fields(obj, shape, where) {
  const out = {};
  for (const [key, t] of Object.entries(shape)) {
    const optional = t.endsWith('?');
    const type = optional ? t.slice(0, -1) : t;
    const v = obj[key];
    if (v === undefined) {
      if (!optional) bad(`${where}.${key} is missing`);
      continue;
    }
    if (!CHECKS[type](v)) bad(`${where}.${key} must be ${type === 'md5' ? '32 lower-case hex digits' : `of type ${type}`}, got ${JSON.stringify(v)}`);
    out[key] = v;
  }
  return out;
}

// Text fields (query parameters, header fields) converted by the same shape.
function textFields(get, shape, where) {
  const obj = {};
  for (const [key, t] of Object.entries(shape)) {
    const name = t.name || key;
    const v = get(name);
    if (v === undefined || v === null) continue;
    const type = t.type.replace('?', '');
    if (type === 'int' || type === 'uint') obj[key] = /^-?\d+$/.test(v) ? Number(v) : v;
    else if (type === 'bool') obj[key] = v === 'true' ? true : v === 'false' ? false : v;
    else obj[key] = v;
  }
  const typed = Object.fromEntries(Object.entries(shape).map(([k, t]) => [k, t.type]));
  return fields(obj, typed, where);
}

function jsonData(ctx) {
  if (!/^application\/json/i.test(first(ctx.headers['content-type']) || '')) bad('Content-Type must be application/json');
  let obj;
  try {
    obj = JSON.parse(ctx.body.toString('utf8'));
  } catch (e) {
    bad(`body is not JSON: ${e.message}`);
  }
  if (obj === null || typeof obj !== 'object' || Array.isArray(obj)) bad('body must be a JSON object');
  if (obj.data === null || typeof obj.data !== 'object' || Array.isArray(obj.data)) bad('body.data must be an object');
  return obj.data;
}

function query(ctx, shape) {
  const params = new URLSearchParams(ctx.query);
  return textFields((n) => params.get(n), shape, 'query');
}

// The "param" object and the "file" bytes of a multipart upload.
function multipartUpload(ctx, shape) {
  if (ctx.partsError) bad(`multipart body: ${ctx.partsError}`);
  if (!ctx.parts) bad('Content-Type must be multipart/form-data with a boundary');
  const param = ctx.parts.find((p) => p.name === 'param' && p.filename === null);
  const file = ctx.parts.find((p) => p.name === 'file' && p.filename !== null);
  if (!param) bad('no text part "param"');
  if (!file) bad('no data part "file" with a file name');
  let obj;
  try {
    obj = JSON.parse(param.content.toString('utf8'));
  } catch (e) {
    bad(`part "param" is not JSON: ${e.message}`);
  }
  if (obj === null || typeof obj !== 'object' || Array.isArray(obj)) bad('part "param" must be a JSON object');
  const digest = () => (ctx.partDigest ? ctx.partDigest.of(ctx.body, file.content) : md5(file.content));
  return { p: fields(obj, shape, 'param'), bytes: file.content, digest };
}

function headerField(ctx) {
  return (name) => first(ctx.headers[name.toLowerCase()]);
}

function nonEmptyName(name) {
  if (!name) bad('name must not be empty');
  return name;
}

function flagsOf(p) {
  return { autoRename: !!p.autoRename, ignoreSame: !!p.ignoreSame };
}

function uploadState(s) {
  return { uploadId: s.uploadId, uploadedSize: s.uploadedSize, expireTime: EXPIRE_SECONDS, storageNode: 'standin' };
}

// ---------------------------------------------------------------- remote disk

function fileInfo(ctx) {
  const q = query(ctx, { fileid: { type: 'int' }, type: { type: 'str' }, shareId: { type: 'int?' } });
  const e = store.get(q.fileid);
  if (!e) fail('errorFileNotExist', `no entry with id ${q.fileid}`);
  return ok(store.describe(e, q.type));
}

function listFiles(ctx) {
  const d = fields(jsonData(ctx), { folderId: 'int', max: 'int', skip: 'int', type: 'str' }, 'data');
  if (d.max < 1 || d.skip < 0) bad('max must be >= 1 and skip >= 0');
  let children = store.children(store.folder(d.folderId));
  const also = ctx.fault.alsoList && ctx.fault.alsoList[String(d.folderId)];
  if (also) children = children.concat(also.map((id) => store.get(id)).filter(Boolean));
  const skip = ctx.fault.ignoreSkip ? 0 : d.skip;
  const page = children.slice(skip, skip + Math.min(d.max, settings.maxPageSize));
  return ok({ files: page.map((e) => store.describe(e, d.type)), total: children.length });
}

function createFolder(ctx) {
  const d = fields(jsonData(ctx), {
    name: 'str', parentId: 'int', type: 'str', autoRename: 'bool?', ignoreSame: 'bool?', maxSize: 'uint?', shareId: 'int?',
  }, 'data');
  const e = store.createFolder(d.parentId, nonEmptyName(d.name), flagsOf(d), d.type);
  return ok(store.describe(e, d.type));
}

function insertInteraction(ctx) {
  const d = fields(jsonData(ctx), { editType: 'int', fileId: 'int', fileType: 'str' }, 'data');
  store.file(d.fileId);
  store.interactions.set(d.fileId, { ...d, time: new Date().toISOString() });
  return ok(null);
}

function getInteraction(ctx) {
  const d = fields(jsonData(ctx), { fileId: 'int' }, 'data');
  return ok(store.interactions.get(d.fileId) || null);
}

function deleteInteraction(ctx) {
  const q = query(ctx, { fileId: { type: 'int' } });
  store.interactions.delete(q.fileId);
  return ok(null);
}

function setLock(locked) {
  return (ctx) => {
    const d = fields(jsonData(ctx), { fileId: 'int', type: 'str' }, 'data');
    store.file(d.fileId).locked = locked;
    return ok(null);
  };
}

// ---------------------------------------------------------------- transfers

const CHECK_FIELDS = {
  autoRename: 'bool', folderId: 'int', ignoreSame: 'bool', name: 'str', size: 'uint', type: 'str', shareId: 'int?', uploadId: 'str?',
};

function quickCheck(ctx) {
  const d = fields(jsonData(ctx), { ...CHECK_FIELDS, qmd5: 'md5' }, 'data');
  store.resolveName(d.folderId, nonEmptyName(d.name), flagsOf(d), false);
  const conflict = store.hasQuickMd5(d.qmd5, d.size);
  const s = store.uploadFor(d.uploadId, { size: d.size, qmd5: d.qmd5 });
  return ok({ qmd5Conflict: conflict, ...uploadState(s) });
}

function uploadCheck(ctx) {
  const d = fields(jsonData(ctx), { ...CHECK_FIELDS, md5: 'md5' }, 'data');
  store.resolveName(d.folderId, nonEmptyName(d.name), flagsOf(d), false);
  if (store.findByMd5(d.md5, d.size)) {
    return ok(store.describe(store.placeFile(d.folderId, d.name, flagsOf(d), d.type, d.md5), d.type));
  }
  return ok(uploadState(store.uploadFor(d.uploadId, { size: d.size, md5: d.md5 })));
}

function newEmptyFile(ctx) {
  const d = fields(jsonData(ctx), { autoRename: 'bool', folderId: 'int', name: 'str', type: 'str', shareId: 'int?' }, 'data');
  const blob = store.putBuffer(Buffer.alloc(0));
  const e = store.placeFile(d.folderId, nonEmptyName(d.name), { autoRename: d.autoRename, ignoreSame: false }, d.type, blob.md5);
  return ok(store.describe(e, d.type));
}

// One whole file: `p` holds folderId, type, name, size, md5, the flags and
// maybe lastModified.
function storeWholeFile(p, bytes) {
  nonEmptyName(p.name);
  if (bytes.length !== p.size) fail('errorSize', `${bytes.length} bytes received, size says ${p.size}`);
  if (md5(bytes) !== p.md5) fail('errorMd5', `content MD5 ${md5(bytes)} is not ${p.md5}`);
  store.resolveName(p.folderId, p.name, flagsOf(p), false);
  const blob = store.putBuffer(bytes);
  const e = store.placeFile(p.folderId, p.name, flagsOf(p), p.type, blob.md5);
  if (p.lastModified !== undefined) e.lastModified = p.lastModified;
  return ok(store.describe(e, p.type));
}

function uploadSingle(ctx) {
  const { p, bytes } = multipartUpload(ctx, {
    autoRename: 'bool', folderId: 'int', ignoreSame: 'bool', lastModified: 'int', md5: 'md5', name: 'str', size: 'uint',
    type: 'str', shareId: 'int?', uploadId: 'str?',
  });
  return storeWholeFile(p, bytes);
}

function uploadSingle2(ctx) {
  const p = textFields(headerField(ctx), {
    folderId: { name: 'X-Norvi-FolderId', type: 'int' },
    type: { name: 'X-Norvi-Type', type: 'str' },
    name: { name: 'X-Norvi-Name', type: 'str' },
    size: { name: 'X-Norvi-Size', type: 'uint' },
    md5: { name: 'X-Norvi-MD5', type: 'md5' },
    autoRename: { name: 'X-Norvi-AutoRename', type: 'bool' },
    ignoreSame: { name: 'X-Norvi-IgnoreSame', type: 'bool' },
    shareId: { name: 'X-Norvi-ShareId', type: 'int?' },
    uploadId: { name: 'X-Norvi-UploadId', type: 'str?' },
  }, 'header');
  try {
    p.name = decodeURIComponent(p.name);
  } catch {
    bad('X-Norvi-Name is not percent-encoded UTF-8');
  }
  return storeWholeFile(p, ctx.body);
}

// `digest` gives the MD5 of `bytes`.
async function storeSection(p, bytes, digest) {
  const s = store.upload(p.uploadId);
  if (p.size !== s.size) fail('errorSize', `size ${p.size} differs from the upload's ${s.size}`);
  const blockMd5 = await digest();
  if (bytes.length !== p.blockSize || blockMd5 !== p.blockMd5) {
    fail('errorBlockMd5', `section of ${bytes.length} bytes with MD5 ${blockMd5} is not ${p.blockSize} bytes with ${p.blockMd5}`);
  }
  await store.writeSection(s, p.startPosition, bytes);
  return ok({ uploadId: s.uploadId, uploadedSize: s.uploadedSize });
}

function uploadSection(ctx) {
  const { p, bytes, digest } = multipartUpload(ctx, {
    blockMd5: 'md5', blockSize: 'uint', name: 'str', size: 'uint', startPosition: 'uint', uploadId: 'str', shareId: 'int?',
  });
  return storeSection(p, bytes, digest);
}

function uploadSection2(ctx) {
  const p = textFields(headerField(ctx), {
    name: { name: 'X-Norvi-Name', type: 'str' },
    size: { name: 'X-Norvi-Size', type: 'uint' },
    startPosition: { name: 'X-Norvi-StartPosition', type: 'uint' },
    blockMd5: { name: 'X-Norvi-BlockMd5', type: 'md5' },
    blockSize: { name: 'X-Norvi-BlockSize', type: 'uint' },
    uploadId: { name: 'X-Norvi-UploadId', type: 'str' },
  }, 'header');
  return storeSection(p, ctx.body, () => md5(ctx.body));
}

async function uploadComplete(ctx) {
  const d = fields(jsonData(ctx), {
    autoRename: 'bool', folderId: 'int', ignoreSame: 'bool', lastModified: 'int', name: 'str', size: 'uint', type: 'str',
    uploadId: 'str', md5: 'md5?', qmd5: 'md5?', shareId: 'int?',
  }, 'data');
  const s = store.upload(d.uploadId);
  if (d.size !== s.size) fail('errorSize', `size ${d.size} differs from the upload's ${s.size}`);
  store.resolveName(d.folderId, nonEmptyName(d.name), flagsOf(d), false);
  const digests = await store.digestUpload(s);
  if (d.md5 !== undefined && d.md5 !== digests.md5) fail('errorMd5', `uploaded MD5 ${digests.md5} is not ${d.md5}`);
  if (d.qmd5 !== undefined && d.qmd5 !== digests.qmd5) fail('errorMd5', `uploaded quick MD5 ${digests.qmd5} is not ${d.qmd5}`);
  store.resolveName(d.folderId, d.name, flagsOf(d), false); // again: the digest took time
  const blob = store.adoptUpload(s, digests);
  const e = store.placeFile(d.folderId, d.name, flagsOf(d), d.type, blob.md5);
  e.lastModified = d.lastModified;
  return ok(store.describe(e, d.type));
}

function downloadCheck(ctx) {
  const d = fields(jsonData(ctx), { clientTime: 'uint', fileId: 'int', permission: 'str', type: 'str', shareId: 'int?' }, 'data');
  const e = store.file(d.fileId);
  const blob = store.blob(e.md5);
  if (blob.size === 0) fail('errorEmptyFile', `file ${e.id} is empty`);
  const url = `${opts.tlsCert ? 'https' : 'http'}://127.0.0.1:${server.address().port}/content/${e.id}?ticket=${store.issueTicket(e.id)}`;
  return ok({ name: e.name, size: blob.size, md5: blob.md5, url });
}

// GET /content/<id>?ticket=...: 200 whole, 206 for "bytes=N-" or "bytes=N-M", 416 when N >= size.
async function content(ctx) {
  const id = Number(/^\/content\/(\d+)$/.exec(ctx.path)?.[1]);
  const ticket = new URLSearchParams(ctx.query).get('ticket');
  if (!id || store.tickets.get(ticket) !== id) fail('errorTicketInvalid', 'no valid download ticket for this address');
  const e = store.file(id);
  const blob = store.blob(e.md5);
  // The reply keeps the bytes it chose; the next request sees the new file.
  if (ctx.fault.swapContent) {
    e.md5 = (await blobFor(ctx.fault.swapContent)).md5;
    e.version += 1;
  }
  const headers = { 'content-type': 'application/octet-stream', 'accept-ranges': 'bytes' };
  const range = ctx.fault.ignoreRange ? null : /^bytes=(\d+)-(\d*)$/.exec(first(ctx.headers.range) || '');
  if (!range) return { status: 200, headers, file: blob.file, start: 0, length: blob.size };
  if (ctx.fault.rangeFromZero && blob.size > 0) {
    headers['content-range'] = `bytes 0-${blob.size - 1}/${blob.size}`;
    return { status: 206, headers, file: blob.file, start: 0, length: blob.size };
  }
  const start = Number(range[1]);
  if (start >= blob.size) {
    const r = errorReply(new StoreError('errorRangeNotSatisfiable', `range starts at ${start}, size is ${blob.size}`));
    r.headers['content-range'] = `bytes */${blob.size}`;
    return r;
  }
  const end = range[2] === '' ? blob.size - 1 : Math.min(Number(range[2]), blob.size - 1);
  if (end < start) bad('range ends before it starts');
  headers['content-range'] = `bytes ${start}-${end}/${blob.size}`;
  return { status: 206, headers, file: blob.file, start, length: end - start + 1 };
}

const ROUTES = {
  '/nv/java/sc/file/info': { GET: fileInfo },
  '/nv/java/sc/files': { POST: listFiles },
  '/nv/java/sc/folders': { POST: createFolder },
  '/nv/java/sc/local/interaction/insert': { POST: insertInteraction },
  '/nv/java/sc/local/interaction/get': { POST: getInteraction },
  '/nv/java/sc/local/interaction/delete': { GET: deleteInteraction },
  '/nv/java/sc/lock/file': { POST: setLock(true) },
  '/nv/java/sc/unlock/file': { POST: setLock(false) },
  '/quick/check': { POST: quickCheck },
  '/upload/check': { POST: uploadCheck },
  '/upload/newemptyfile': { POST: newEmptyFile },
  '/upload/single': { POST: uploadSingle },
  '/upload/single2': { POST: uploadSingle2 },
  '/upload/section': { PUT: uploadSection },
  '/upload/section2': { POST: uploadSection2 },
  '/upload/complete': { POST: uploadComplete },
  '/download/check': { POST: downloadCheck },
};

async function handle(ctx) {
  try {
    if (ctx.path === null) fail('errorNotFound', `no endpoint at ${ctx.rawPath}`);
    const methods = ctx.path.startsWith('/content/') ? { GET: content } : ROUTES[ctx.path];
    if (!methods) fail('errorNotFound', `no endpoint at ${ctx.path}`);
    const handler = methods[ctx.method];
    if (!handler) fail('errorMethodNotAllowed', `${ctx.path} takes ${Object.keys(methods).join(', ')}`);
    if (!authorized(ctx.headers.cookie)) fail('errorUnauthorized', 'missing or wrong "ut" cookie');
    if (ctx.tooLarge) fail('errorBodyTooLarge', `bodies above ${MAX_BODY} bytes are refused`);
    return await handler(ctx);
  } catch (e) {
    if (e instanceof StoreError) return errorReply(e);
    console.error('stand-in:', e);
    return errorReply(new StoreError('errorInternal', e.message));
  }
}

// ---------------------------------------------------------------- wire

// Collects a request body; with `dropAfter`, destroys the socket once that
// many bytes (or the whole body, if shorter) have arrived; `onData` sees each
// chunk as it arrives.
function readBody(req, dropAfter, onData) {
  return new Promise((resolve) => {
    // A body of announced length is copied into place as it arrives, so that
    // none waits to be joined at its end.
    const announced = Number(first(req.headers['content-length']));
    const whole = announced > 0 && announced <= MAX_BODY ? Buffer.allocUnsafe(announced) : null;
    const chunks = [];
    let length = 0;
    let done = false;
    const finish = (complete) => {
      if (done) return;
      done = true;
      const body = whole ? whole.subarray(0, Math.min(length, whole.length)) : Buffer.concat(chunks);
      resolve({ body, length, complete, tooLarge: length > MAX_BODY });
    };
    const drop = () => {
      req.socket.destroy();
      finish(false);
    };
    req.on('data', (c) => {
      if (done) return;
      if (whole) {
        if (length < whole.length) c.copy(whole, length);
      } else if (length + c.length <= MAX_BODY) {
        chunks.push(c);
      }
      length += c.length;
      if (length <= MAX_BODY && onData) onData(c);
      if (dropAfter !== undefined && length >= dropAfter) drop();
    });
    req.on('end', () => (dropAfter !== undefined ? drop() : finish(true)));
    req.on('close', () => finish(false));
  });
}

function describeBody(entry, ctx) {
  const contentType = first(ctx.headers['content-type']) || '';
  const boundary = boundaryOf(contentType);
  if (boundary) {
    try {
      ctx.parts = parseMultipart(ctx.body, boundary);
      entry.parts = ctx.parts.map((p) => ({
        name: p.name,
        filename: p.filename,
        headers: p.headers,
        length: p.content.length,
        ...(p.filename === null && p.content.length < LOG_TEXT_LIMIT ? { text: p.content.toString('utf8') } : {}),
      }));
    } catch (e) {
      ctx.partsError = e.message;
      entry.multipartError = e.message;
    }
  } else if (!/^application\/octet-stream/i.test(contentType) && ctx.body.length < LOG_TEXT_LIMIT) {
    entry.body = ctx.body.toString('utf8');
  }
}

function writeChunk(res, chunk) {
  return new Promise((resolve, reject) => {
    if (res.destroyed) return reject(new Error('socket closed'));
    res.write(chunk, (err) => (err ? reject(err) : resolve()));
  });
}

async function* chunksOf(reply) {
  if (!reply.file) {
    yield reply.body;
  } else if (reply.length) {
    yield* fs.createReadStream(reply.file, { start: reply.start, end: reply.start + reply.length - 1, highWaterMark: 1 << 18 });
  }
}

// Sends a reply; shortBodyBytes, throttleBytesPerSec and dropAfterBytes
// (counted in body bytes, headers are always sent whole) shape it.
async function send(res, reply, fault) {
  const short = fault.shortBodyBytes;
  if (short !== undefined) {
    // Only the first bytes, announced as the whole body: a clean early end.
    if (reply.file) reply = { ...reply, length: Math.min(reply.length, short) };
    else reply = { ...reply, body: Buffer.from(reply.body).subarray(0, short) };
  }
  const length = reply.file ? reply.length : reply.body.length;
  res.writeHead(reply.status, { ...reply.headers, 'content-length': length });
  const drop = fault.dropAfterBytes;
  const rate = fault.throttleBytesPerSec;
  try {
    if (drop === undefined && !rate) {
      if (!reply.file) return res.end(reply.body);
      if (!length) return res.end();
      return await pipeline(fs.createReadStream(reply.file, { start: reply.start, end: reply.start + length - 1, highWaterMark: 1 << 20 }), res);
    }
    res.flushHeaders();
    let sent = 0;
    const step = rate ? Math.max(1, Math.floor(rate / 20)) : Infinity;
    for await (const chunk of chunksOf(reply)) {
      const keep = drop === undefined ? chunk.length : Math.min(chunk.length, drop - sent);
      for (let off = 0; off < keep; off += step) {
        const piece = chunk.subarray(off, Math.min(keep, off + step));
        await writeChunk(res, piece);
        if (rate) await sleep((piece.length * 1000) / rate);
      }
      sent += keep;
      if (drop !== undefined && sent >= drop) break;
    }
    if (drop !== undefined) res.destroy();
    else res.end();
  } catch {
    res.destroy(); // the client went away
  }
}

// A JSON envelope that never ends, sent chunked (throttled when asked),
// until the client goes away.
async function sendEndless(res, fault) {
  res.writeHead(fault.status || 200, { 'content-type': 'application/json' });
  const piece = Buffer.alloc(fault.throttleBytesPerSec ? Math.max(1, Math.floor(fault.throttleBytesPerSec / 20)) : 1 << 16, 'x');
  try {
    await writeChunk(res, Buffer.from('{"statusCode":"OK","data":"'));
    while (!res.destroyed) {
      await writeChunk(res, piece);
      if (fault.throttleBytesPerSec) await sleep((piece.length * 1000) / fault.throttleBytesPerSec);
    }
  } catch {
    res.destroy(); // the client went away
  }
}

function holdUntilRelease(name, entry, req) {
  return new Promise((resolve) => {
    const h = { name, seq: entry.seq, method: entry.method, path: entry.path, socket: req.socket };
    const onClose = () => {
      held = held.filter((x) => x !== h);
      resolve(false);
    };
    h.release = () => {
      req.socket.off('close', onClose);
      resolve(true);
    };
    req.socket.once('close', onClose);
    held.push(h);
  });
}

function endpointPath(rawPath) {
  if (!opts.basePath) return rawPath;
  if (rawPath === opts.basePath) return '/';
  return rawPath.startsWith(`${opts.basePath}/`) ? rawPath.slice(opts.basePath.length) : null;
}

async function serve(req, res) {
  const q = req.url.indexOf('?');
  const rawPath = q < 0 ? req.url : req.url.slice(0, q);
  const rawQuery = q < 0 ? '' : req.url.slice(q + 1);
  if (rawPath.startsWith('/__standin/')) return control(req, res, rawPath, rawQuery);

  const endpoint = endpointPath(rawPath);
  const fault = faults.take(req.method, endpoint === null || endpoint === rawPath ? [rawPath] : [rawPath, endpoint]);
  const headers = headerObject(req.rawHeaders);
  const entry = { seq: ++logSeq, time: new Date().toISOString(), method: req.method, path: rawPath, query: rawQuery, headers };
  if (fault.rules) entry.faults = fault.rules;
  // A large multipart body's data part is digested while it arrives.
  const partDigest = boundaryOf(first(headers['content-type'])) && Number(first(headers['content-length'])) >= STREAMED_DIGEST
    ? new PartDigest(partDigester, `part:${entry.seq}`) : null;
  if (partDigest) res.once('close', () => partDigest.release());
  const got = await readBody(req, fault.dropRequestAfterBytes, partDigest && ((c) => partDigest.add(c)));
  entry.bodyLength = got.length;
  const ctx = { method: req.method, rawPath, path: endpoint, query: rawQuery, headers, body: got.body, tooLarge: got.tooLarge, fault, partDigest };
  if (!got.tooLarge) describeBody(entry, ctx);
  log.push(entry);
  if (!got.complete) {
    entry.dropped = fault.dropRequestAfterBytes !== undefined ? 'request' : 'by client';
    return;
  }

  if (fault.hold && !(await holdUntilRelease(fault.hold, entry, req))) return;
  if (fault.delayMs) await sleep(fault.delayMs);
  if (req.socket.destroyed) return;
  if (fault.stall) {
    entry.stalled = true;
    stalled.add(req.socket);
    req.socket.once('close', () => stalled.delete(req.socket));
    return;
  }

  if (fault.endlessBody) return sendEndless(res, fault);
  let reply;
  if (fault.envelope) reply = jsonReply(fault.status || 200, fault.envelope);
  else if (fault.body !== undefined) reply = { status: fault.status || 200, headers: { 'content-type': fault.contentType || 'text/plain' }, body: Buffer.from(fault.body) };
  else if (fault.bodyBase64 !== undefined) reply = { status: fault.status || 200, headers: { 'content-type': fault.contentType || 'application/json' }, body: Buffer.from(fault.bodyBase64, 'base64') };
  else reply = await handle(ctx);
  if (fault.status) reply.status = fault.status;
  entry.status = reply.status;
  if (/json/.test(reply.headers['content-type']) && reply.body) {
    try {
      entry.statusCode = JSON.parse(reply.body).statusCode;
    } catch { /* a scripted body that is not JSON */ }
  }
  if (fault.dropAfterBytes !== undefined) entry.dropped = 'reply';
  await send(res, reply, fault);
}

// ---------------------------------------------------------------- /__standin/

function controlReply(res, status, obj) {
  const body = Buffer.isBuffer(obj) ? obj : Buffer.from(JSON.stringify(obj));
  res.writeHead(status, { 'content-type': Buffer.isBuffer(obj) ? 'application/octet-stream' : 'application/json', 'content-length': body.length });
  res.end(body);
}

function reset() {
  for (const h of held) h.socket.destroy();
  for (const s of stalled) s.destroy();
  held = [];
  stalled.clear();
  store.reset();
  faults.clear();
  settings = { ...defaults };
  log = [];
}

async function blobFor(shape) {
  if (shape.contentBase64 !== undefined) return store.putBuffer(Buffer.from(shape.contentBase64, 'base64'));
  if (shape.content !== undefined) return store.putBuffer(Buffer.from(String(shape.content), 'utf8'));
  if (shape.size !== undefined) {
    if (!Number.isInteger(shape.size) || shape.size < 0) throw new Error('size must be a non-negative integer');
    const pattern = shape.pattern || 'seq';
    if (!['seq', 'zero'].includes(pattern)) throw new Error('pattern must be "seq" or "zero"');
    return store.putPattern(shape.size, pattern, shape.seed || 0);
  }
  return store.putBuffer(Buffer.alloc(0));
}

async function seedInto(folder, list) {
  if (!Array.isArray(list)) throw new Error('entries must be an array');
  const out = [];
  for (const item of list) {
    const count = item.count === undefined ? 1 : item.count;
    if (typeof item.name !== 'string' || !item.name) throw new Error('every entry needs a name');
    if (count !== 1 && !item.name.includes('{n}')) throw new Error('an entry with a count needs "{n}" in its name');
    for (let n = 1; n <= count; n++) {
      const name = item.name.split('{n}').join(String(n));
      const type = item.type || '';
      if (item.folder) {
        const e = store.createFolder(folder.id, name, {}, type);
        out.push({ id: e.id, name, folder: true, children: await seedInto(e, item.children || []) });
      } else {
        const blob = await blobFor(item);
        const e = store.placeFile(folder.id, name, {}, type, blob.md5);
        if (item.version !== undefined) e.version = item.version;
        out.push({ id: e.id, name, folder: false, size: blob.size, md5: blob.md5 });
      }
    }
  }
  return out;
}

function inspect(e) {
  const b = e.folder ? null : store.blob(e.md5);
  return {
    ...store.describe(e),
    qmd5: b ? b.qmd5 : '',
    locked: e.locked,
    lastModified: e.lastModified,
    interaction: store.interactions.get(e.id) || null,
    ...(e.folder ? { children: e.children } : {}),
  };
}

function entryByQuery(q) {
  if (q.has('id')) return store.get(Number(q.get('id')));
  const names = (q.get('path') || '').split('/').filter(Boolean);
  let e = store.get(ROOT_ID);
  for (const n of names) e = e && e.folder ? store.childNamed(e, n) : undefined;
  return e;
}

function logFilter(q) {
  const method = q.get('method');
  const p = q.get('path');
  return log.filter((x) => (!method || x.method === method.toUpperCase())
    && (!p || (p.endsWith('*') ? x.path.startsWith(p.slice(0, -1)) : x.path === p)));
}

const CONTROL = {
  'POST /__standin/reset': () => (reset(), { ok: true }),
  'GET /__standin/log': (b, q) => logFilter(q),
  'POST /__standin/log/clear': () => ((log = []), { ok: true }),
  'GET /__standin/faults': () => faults.list(),
  'POST /__standin/faults': (b) => ({ ids: faults.add(Array.isArray(b) ? b : b && Array.isArray(b.rules) ? b.rules : [b]) }),
  'POST /__standin/faults/clear': () => (faults.clear(), { ok: true }),
  'GET /__standin/held': () => held.map(({ name, seq, method, path: p }) => ({ name, seq, method, path: p })),
  'POST /__standin/release': (b) => {
    const mine = held.filter((h) => h.name === b.name);
    held = held.filter((h) => h.name !== b.name);
    mine.forEach((h) => h.release());
    return { released: mine.length };
  },
  'POST /__standin/seed': async (b) => ({ entries: await seedInto(store.folder(b.parentId || ROOT_ID), b.entries) }),
  'POST /__standin/update': async (b) => {
    const e = store.file(b.id);
    if (b.name !== undefined && b.name !== e.name) {
      store.resolveName(e.parentId, b.name, {}, false);
      e.name = b.name;
    }
    if (b.content !== undefined || b.contentBase64 !== undefined || b.size !== undefined) e.md5 = (await blobFor(b)).md5;
    e.version = b.version !== undefined ? b.version : e.version + 1;
    return inspect(e);
  },
  'POST /__standin/remove': (b) => (store.remove(b.id), { ok: true }),
  'GET /__standin/entry': (b, q) => {
    const e = entryByQuery(q);
    if (!e) throw Object.assign(new Error('no such entry'), { status: 404 });
    return inspect(e);
  },
  'GET /__standin/entries': () => [...store.entries.values()].map(inspect),
  'GET /__standin/content': (b, q) => {
    const e = store.file(Number(q.get('id')));
    return fs.readFileSync(store.blob(e.md5).file);
  },
  'GET /__standin/uploads': () => [...store.uploads.values()].map(({ uploadId, size, uploadedSize, md5: m, qmd5 }) => ({ uploadId, size, uploadedSize, md5: m, qmd5 })),
  'GET /__standin/settings': () => settings,
  'POST /__standin/settings': (b) => {
    if (b.maxPageSize !== undefined && !(Number.isInteger(b.maxPageSize) && b.maxPageSize >= 1)) throw new Error('maxPageSize must be an integer >= 1');
    if (b.token !== undefined && typeof b.token !== 'string') throw new Error('token must be a string');
    settings = { ...settings, ...(b.maxPageSize !== undefined && { maxPageSize: b.maxPageSize }), ...(b.token !== undefined && { token: b.token }) };
    return settings;
  },
};

async function control(req, res, p, rawQuery) {
  const { body } = await readBody(req);
  const action = CONTROL[`${req.method} ${p}`];
  if (!action) return controlReply(res, 404, { error: `no control endpoint ${req.method} ${p}` });
  try {
    const parsed = body.length ? JSON.parse(body.toString('utf8')) : {};
    controlReply(res, 200, await action(parsed, new URLSearchParams(rawQuery)));
  } catch (e) {
    controlReply(res, e.status || 400, { error: e.message });
  }
}

// ---------------------------------------------------------------- start

function onRequest(req, res) {
  serve(req, res).catch((e) => {
    console.error('stand-in:', e);
    res.destroy();
  });
}
const server = opts.tlsCert
  ? https.createServer({ cert: fs.readFileSync(opts.tlsCert), key: fs.readFileSync(opts.tlsKey) }, onRequest)
  : http.createServer(onRequest);
// Never close an idle connection first: the client would race it on reuse.
server.keepAliveTimeout = 30 * 60 * 1000;
server.requestTimeout = 0;

let exiting = false;
function shutdown() {
  if (exiting) return;
  exiting = true;
  if (!opts.root) fs.rmSync(dir, { recursive: true, force: true });
  process.exit(0);
}
for (const sig of ['SIGTERM', 'SIGINT', 'SIGHUP']) process.on(sig, shutdown);
process.on('exit', () => {
  if (!opts.root && !exiting) fs.rmSync(dir, { recursive: true, force: true });
});
if (opts.watchStdin) {
  // The launcher holds our stdin open; its end means the launcher is gone.
  process.stdin.on('end', shutdown);
  process.stdin.on('error', shutdown);
  process.stdin.resume();
}

server.listen(0, '127.0.0.1', () => {
  process.stdout.write(`${server.address().port}\n`);
});
