'use strict';
// The stand-in service speaks the client's wire form and misbehaves on cue.
const { describe, it, before, after, beforeEach } = require('node:test');
const assert = require('node:assert/strict');
const crypto = require('crypto');
const http = require('http');
const { start } = require('../standin');
const { patternChunk } = require('../standin/store');

const MiB = 1024 * 1024;
const md5 = (b) => crypto.createHash('md5').update(b).digest('hex');

let standin;

// One raw request; resolves with what arrived, also when the connection ends
// early (complete false) or breaks (error set).
function call(method, path, { headers = {}, body, cookie = `ut=${standin.token}`, port = standin.port } = {}) {
  const payload = body === undefined ? null : Buffer.isBuffer(body) ? body : Buffer.from(JSON.stringify(body));
  const h = { ...headers };
  if (cookie !== null) h.cookie = cookie;
  if (payload && !h['content-type']) h['content-type'] = 'application/json';
  if (payload && !h['transfer-encoding']) h['content-length'] = payload.length;
  return new Promise((resolve) => {
    const req = http.request({ host: '127.0.0.1', port, method, path, headers: h, agent: false }, (res) => {
      const chunks = [];
      res.on('data', (c) => chunks.push(c));
      res.on('error', () => {});
      res.on('close', () => {
        const raw = Buffer.concat(chunks);
        let json;
        try {
          json = JSON.parse(raw.toString('utf8'));
        } catch { /* not an envelope */ }
        resolve({ status: res.statusCode, headers: res.headers, raw, json, complete: res.complete, pieces: chunks.length });
      });
    });
    req.on('error', (error) => resolve({ error }));
    req.end(payload);
  });
}

const post = (path, data, extra = {}) => call('POST', path, { body: { data }, ...extra });
const control = (method, path, body) => standin.control(method, path, body);

// A multipart body as the client builds it: "param" JSON, then the "file" part.
function multipart(param, filename, content) {
  const b = '----CppRestSdkClientq0Wn8XwK2f5TeJ1a';
  const body = Buffer.concat([
    Buffer.from(`\r\n--${b}\r\nContent-Disposition: form-data; name="param"\r\n\r\n${JSON.stringify(param)}`),
    Buffer.from(`\r\n--${b}\r\nContent-Disposition: form-data; name="file"; filename="${filename}"\r\nContent-Type: application/octet-stream\r\n\r\n`),
    content,
    Buffer.from(`\r\n--${b}--\r\n`),
  ]);
  return { body, headers: { 'content-type': `multipart/form-data; boundary=${b}` } };
}

function single(content, over = {}) {
  const param = {
    autoRename: false, folderId: 1, ignoreSame: false, lastModified: 1700000000000, md5: md5(content), name: 'a.txt',
    size: content.length, type: 'private', ...over,
  };
  return call('POST', '/upload/single', multipart(param, param.name, content));
}

function section(uploadId, size, start, bytes, over = {}) {
  const param = { blockMd5: md5(bytes), blockSize: bytes.length, name: 'big.bin', size, startPosition: start, uploadId, ...over };
  return call('PUT', '/upload/section', multipart(param, 'big.bin', bytes));
}

const checkData = (over) => ({ autoRename: false, folderId: 1, ignoreSame: false, name: 'big.bin', type: 'private', ...over });

async function seed(entries, parentId) {
  return (await control('POST', '/__standin/seed', { entries, parentId })).entries;
}

async function downloadUrl(fileId) {
  const r = await post('/download/check', { clientTime: 0, fileId, permission: 'Download', type: 'private' });
  assert.equal(r.json.statusCode, 'OK', r.raw.toString());
  const url = new URL(r.json.data.url);
  assert.equal(url.hostname, '127.0.0.1');
  return url.pathname + url.search;
}

const faults = (rules) => control('POST', '/__standin/faults', rules);

async function until(condition, what, timeoutMs = 10000) {
  const deadline = Date.now() + timeoutMs;
  while (!(await condition())) {
    if (Date.now() > deadline) assert.fail(`timed out waiting for ${what}`);
    await new Promise((r) => setTimeout(r, 20));
  }
}

before(async () => {
  standin = await start();
});
after(() => standin.stop());
beforeEach(() => standin.reset());

describe('session cookie', () => {
  const cases = [
    { cookie: null, ok: false },
    { cookie: 'ut=wrong', ok: false },
    { cookie: 'ut=', ok: false },
    { cookie: 'ut=test-token', ok: true },
    { cookie: 'a=1, ut=test-token', ok: true },
    { cookie: 'a=1; ut=test-token', ok: true },
  ];
  for (const c of cases) {
    it(`${c.cookie === null ? 'no cookie' : c.cookie}: ${c.ok ? 'served' : 'refused'}`, async () => {
      const r = await call('GET', '/nv/java/sc/file/info?fileid=1&type=private&lang=zh', { cookie: c.cookie });
      assert.equal(r.json.statusCode, c.ok ? 'OK' : 'errorUnauthorized');
      assert.equal(r.status, c.ok ? 200 : 401);
    });
  }

  it('is checked on content addresses and follows a changed token', async () => {
    const [f] = await seed([{ name: 'a.txt', content: 'hello' }]);
    const url = await downloadUrl(f.id);
    assert.equal((await call('GET', url, { cookie: null })).status, 401);
    await control('POST', '/__standin/settings', { token: 'next' });
    assert.equal((await call('GET', url)).json.statusCode, 'errorUnauthorized');
    assert.equal((await call('GET', url, { cookie: 'ut=next' })).raw.toString(), 'hello');
  });
});

describe('remote disk', () => {
  it('describes the root and seeded entries', async () => {
    const [docs] = await seed([{ name: 'docs', folder: true, children: [{ name: 'a.txt', content: 'hello' }] }]);
    const root = await call('GET', '/nv/java/sc/file/info?fileid=1&type=private&lang=zh');
    assert.deepEqual(root.json.data, {
      type: 'private', fileId: 1, parentId: 0, name: '', size: 5, path: '', fullPath: '/', version: 1, folder: true, fileCount: 1,
    });
    const file = await call('GET', `/nv/java/sc/file/info?fileid=${docs.children[0].id}&type=team&shareId=5&lang=zh`);
    assert.deepEqual(file.json.data, {
      type: 'team', fileId: docs.children[0].id, parentId: docs.id, name: 'a.txt', size: 5, path: '/docs', fullPath: '/docs/a.txt',
      version: 1, folder: false, fileCount: 0, md5: md5('hello'),
    });
  });

  it('refuses unknown ids and malformed requests', async () => {
    const cases = [
      ['/nv/java/sc/file/info?fileid=99&type=private', 'errorFileNotExist'],
      ['/nv/java/sc/file/info?fileId=1&type=private', 'errorBadRequest'], // the key is "fileid"
      ['/nv/java/sc/file/info?fileid=x&type=private', 'errorBadRequest'],
    ];
    for (const [path, code] of cases) assert.equal((await call('GET', path)).json.statusCode, code, path);
    assert.equal((await post('/nv/java/sc/files', { folderId: 99, max: 500, skip: 0, type: 'p' })).json.statusCode, 'errorFolderNotExist');
    assert.equal((await post('/nv/java/sc/files', { folderId: 1, max: '500', skip: 0, type: 'p' })).json.statusCode, 'errorBadRequest');
    const notJson = await call('POST', '/nv/java/sc/files', { body: Buffer.from('{'), headers: { 'content-type': 'application/json' } });
    assert.equal(notJson.json.statusCode, 'errorBadRequest');
    assert.equal((await call('GET', '/upload/check')).json.statusCode, 'errorMethodNotAllowed');
    const unknown = await call('POST', '//upload/check', { body: { data: {} } });
    assert.deepEqual([unknown.status, unknown.json.statusCode], [404, 'errorNotFound']);
  });

  it('lists a folder in pages by skip and max', async () => {
    const [big] = await seed([{ name: 'big', folder: true, children: [{ name: 'f{n}.txt', count: 1200, content: 'x' }] }]);
    const page = async (skip, max = 500) => (await post('/nv/java/sc/files', { folderId: big.id, max, skip, type: 'private' }, {})).json.data;
    const pages = [await page(0), await page(500), await page(1000), await page(1200)];
    assert.deepEqual(pages.map((p) => p.files.length), [500, 500, 200, 0]);
    assert.equal(pages[0].total, 1200);
    assert.equal(pages[1].files[0].name, 'f501.txt');
    assert.deepEqual(Object.keys(pages[2].files[0]).sort(),
      ['fileCount', 'fileId', 'folder', 'fullPath', 'md5', 'name', 'parentId', 'path', 'size', 'type', 'version']);
    await control('POST', '/__standin/settings', { maxPageSize: 100 });
    assert.equal((await page(0)).files.length, 100);
  });

  it('creates folders by the flags the client passes', async () => {
    const create = (over) => post('/nv/java/sc/folders', { name: 'docs', parentId: 1, type: 'private', ...over });
    const first = (await create({})).json.data;
    assert.deepEqual([first.folder, first.fullPath, first.parentId], [true, '/docs', 1]);
    const cases = [
      [{}, 'errorSameFile', null],
      [{ ignoreSame: true }, 'OK', (d) => assert.equal(d.fileId, first.fileId)],
      [{ autoRename: true }, 'OK', (d) => assert.equal(d.name, 'docs (1)')],
      [{ autoRename: true }, 'OK', (d) => assert.equal(d.name, 'docs (2)')],
      [{ parentId: 77 }, 'errorFolderNotExist', null],
      [{ name: '' }, 'errorBadRequest', null],
    ];
    for (const [over, code, check] of cases) {
      const r = await create(over);
      assert.equal(r.json.statusCode, code, JSON.stringify(over));
      if (check) check(r.json.data);
    }
  });

  it('keeps local-interaction records and locks', async () => {
    const [f] = await seed([{ name: 'a.doc', content: 'x' }]);
    const entry = async () => control('GET', `/__standin/entry?id=${f.id}`);
    assert.equal((await post('/nv/java/sc/local/interaction/insert', { editType: 1, fileId: f.id, fileType: 'private' })).json.data, null);
    assert.equal((await post('/nv/java/sc/local/interaction/get', { fileId: f.id })).json.data.editType, 1);
    assert.equal((await entry()).interaction.fileType, 'private');
    assert.equal((await call('GET', `/nv/java/sc/local/interaction/delete?fileId=${f.id}`)).json.data, null);
    assert.equal((await post('/nv/java/sc/local/interaction/get', { fileId: f.id })).json.data, null);
    assert.equal((await post('/nv/java/sc/local/interaction/insert', { editType: 1, fileId: 99, fileType: 'p' })).json.statusCode, 'errorFileNotExist');

    assert.equal((await post('/nv/java/sc/lock/file', { fileId: f.id, type: 'private' })).json.statusCode, 'OK');
    assert.equal((await entry()).locked, true);
    await post('/nv/java/sc/unlock/file', { fileId: f.id, type: 'private' });
    assert.equal((await entry()).locked, false);
  });
});

describe('upload and download', () => {
  it('stores a single upload and serves it whole or from an offset', async () => {
    const content = patternChunk(0, 10000, 3);
    const r = await single(content);
    assert.equal(r.json.statusCode, 'OK');
    const e = r.json.data;
    assert.deepEqual([e.name, e.size, e.md5, e.folder, e.parentId, e.fullPath], ['a.txt', 10000, md5(content), false, 1, '/a.txt']);
    assert.deepEqual(await control('GET', `/__standin/content?id=${e.fileId}`), content);
    assert.equal((await control('GET', `/__standin/entry?path=/a.txt`)).lastModified, 1700000000000);

    const url = await downloadUrl(e.fileId);
    const cases = [
      [{}, 200, content, undefined],
      [{ range: 'bytes=0-' }, 206, content, 'bytes 0-9999/10000'],
      [{ range: 'bytes=9000-' }, 206, content.subarray(9000), 'bytes 9000-9999/10000'],
      [{ range: 'bytes=9999-' }, 206, content.subarray(9999), 'bytes 9999-9999/10000'],
      [{ range: 'bytes=10-19' }, 206, content.subarray(10, 20), 'bytes 10-19/10000'],
      [{ range: 'bytes=10000-' }, 416, null, 'bytes */10000'],
    ];
    for (const [headers, status, body, contentRange] of cases) {
      const got = await call('GET', url, { headers });
      assert.equal(got.status, status, JSON.stringify(headers));
      assert.equal(got.headers['content-range'], contentRange);
      if (body) assert.ok(got.raw.equals(body), JSON.stringify(headers));
      else assert.equal(got.json.statusCode, 'errorRangeNotSatisfiable');
    }
  });

  it('serves content only with the ticket of a download check', async () => {
    const [f] = await seed([{ name: 'a.txt', content: 'hello' }]);
    const url = await downloadUrl(f.id);
    assert.equal((await call('GET', `/content/${f.id}`)).status, 403);
    assert.equal((await call('GET', url.replace(/ticket=\w+/, 'ticket=0'))).status, 403);
    assert.equal((await call('GET', url)).status, 200);
  });

  it('applies the file-exists flags to uploads', async () => {
    const first = (await single(Buffer.from('one'))).json.data;
    assert.equal((await single(Buffer.from('two'))).json.statusCode, 'errorSameFile');
    const replaced = (await single(Buffer.from('two'), { ignoreSame: true })).json.data;
    assert.deepEqual([replaced.fileId, replaced.version, replaced.md5], [first.fileId, 2, md5('two')]);
    assert.equal((await single(Buffer.from('3'), { autoRename: true })).json.data.name, 'a (1).txt');
    assert.equal((await single(Buffer.from('4'), { autoRename: true })).json.data.name, 'a (2).txt');
    assert.equal((await single(Buffer.from('5'), { name: 'README', autoRename: true })).json.data.name, 'README');
    assert.equal((await single(Buffer.from('6'), { name: 'README', autoRename: true })).json.data.name, 'README (1)');
    const empty = { autoRename: false, folderId: 1, name: 'a.txt', type: 'private' };
    assert.equal((await post('/upload/newemptyfile', empty)).json.statusCode, 'errorSameFile');
  });

  it('refuses a single upload whose bytes do not match its size or digest', async () => {
    assert.equal((await single(Buffer.from('abc'), { size: 4 })).json.statusCode, 'errorSize');
    assert.equal((await single(Buffer.from('abc'), { md5: md5('abd') })).json.statusCode, 'errorMd5');
    assert.equal((await single(Buffer.from('abc'), { md5: md5('abc').toUpperCase() })).json.statusCode, 'errorBadRequest');
    assert.equal((await single(Buffer.from('abc'), { folderId: 42 })).json.statusCode, 'errorFolderNotExist');
    const noParam = await call('POST', '/upload/single', { body: Buffer.from('abc'), headers: { 'content-type': 'application/octet-stream' } });
    assert.equal(noParam.json.statusCode, 'errorBadRequest');
    assert.equal((await control('GET', '/__standin/entries')).length, 1);
  });

  it('makes empty files, whose download check says errorEmptyFile', async () => {
    const r = await post('/upload/newemptyfile', { autoRename: false, folderId: 1, name: 'empty.txt', shareId: 7, type: 'private' });
    assert.deepEqual([r.json.data.size, r.json.data.name], [0, 'empty.txt']);
    const check = await post('/download/check', { clientTime: 0, fileId: r.json.data.fileId, permission: 'Download', type: 'private' });
    assert.equal(check.json.statusCode, 'errorEmptyFile');
    const folderCheck = await post('/download/check', { clientTime: 0, fileId: 1, permission: 'Download', type: 'private' });
    assert.equal(folderCheck.json.statusCode, 'errorFileNotExist');
  });

  it('completes an upload check at once when the MD5 is known', async () => {
    const [f] = await seed([{ name: 'orig.bin', size: 20000 }]);
    const r = await post('/upload/check', checkData({ md5: f.md5, size: 20000, name: 'copy.bin' }));
    assert.deepEqual([r.json.data.name, r.json.data.size, r.json.data.md5], ['copy.bin', 20000, f.md5]);
    assert.notEqual(r.json.data.fileId, f.id);
    const other = await post('/upload/check', checkData({ md5: md5('other'), size: 20000 }));
    assert.deepEqual(Object.keys(other.json.data).sort(), ['expireTime', 'storageNode', 'uploadId', 'uploadedSize']);
    assert.equal(other.json.data.uploadedSize, 0);
    assert.equal((await post('/upload/check', checkData({ md5: f.md5, size: 20000, name: 'copy.bin' }))).json.statusCode, 'errorSameFile');
  });

  it('resumes a sectioned upload at the stored size and checks each section', async () => {
    const size = 9 * MiB + 1;
    const content = patternChunk(0, size, 11);
    const digest = md5(content);
    const check = async (uploadId) => (await post('/upload/check', checkData({ md5: digest, size, uploadId }))).json.data;
    const { uploadId } = await check();
    const s1 = content.subarray(0, 4 * MiB);
    assert.equal((await section(uploadId, size, 0, s1, { blockMd5: md5('x') })).json.statusCode, 'errorBlockMd5');
    assert.equal((await section(uploadId, size, 0, s1, { blockSize: 5 })).json.statusCode, 'errorBlockMd5');
    assert.equal((await section('nope', size, 0, s1)).json.statusCode, 'errorUploadNotExist');
    assert.deepEqual((await section(uploadId, size, 0, s1)).json.data, { uploadId, uploadedSize: 4 * MiB });

    // A later check with the upload id resumes; without it a new upload starts.
    assert.deepEqual([(await check(uploadId)).uploadId, (await check(uploadId)).uploadedSize], [uploadId, 4 * MiB]);
    assert.equal((await check()).uploadedSize, 0);
    assert.deepEqual((await control('GET', '/__standin/uploads')).find((u) => u.uploadId === uploadId).uploadedSize, 4 * MiB);

    const complete = (over = {}) => post('/upload/complete', {
      autoRename: false, folderId: 1, ignoreSame: false, lastModified: 5000, md5: digest, name: 'big.bin', size, type: 'private', uploadId, ...over,
    });
    assert.equal((await complete()).json.statusCode, 'errorUploadIncomplete');
    assert.equal((await section(uploadId, size, 8 * MiB, content.subarray(8 * MiB))).json.statusCode, 'errorStartPosition');
    await section(uploadId, size, 4 * MiB, content.subarray(4 * MiB, 8 * MiB));
    assert.equal((await section(uploadId, size, 8 * MiB, content.subarray(8 * MiB))).json.data.uploadedSize, size);
    assert.equal((await complete({ md5: md5('wrong') })).json.statusCode, 'errorMd5');
    const done = await complete();
    assert.deepEqual([done.json.data.size, done.json.data.md5], [size, digest]);
    assert.ok((await control('GET', `/__standin/content?id=${done.json.data.fileId}`)).equals(content));
    assert.equal((await complete()).json.statusCode, 'errorUploadNotExist');
  });

  it('checks a large section by its data part wherever that lies in the body', async () => {
    const b = 'bnd';
    const text = (name, value) => `\r\n--${b}\r\nContent-Disposition: form-data; name="${name}"\r\n\r\n${value}`;
    const data = (bytes) => [Buffer.from(`\r\n--${b}\r\nContent-Disposition: form-data; name="file"; filename="big.bin"\r\n\r\n`), bytes];
    const cases = [
      ['param first', (param, bytes) => [Buffer.from(text('param', param)), ...data(bytes)]],
      ['param after the data', (param, bytes) => [...data(bytes), Buffer.from(text('param', param))]],
      ['a large part after the data', (param, bytes) => [Buffer.from(text('param', param)), ...data(bytes), Buffer.from(text('x', 'y'.repeat(200000)))]],
      ['data headers after a large part', (param, bytes) => [Buffer.from(text('x', 'y'.repeat(200000)) + text('param', param)), ...data(bytes)]],
      ['a decoy file name before the data', (param, bytes) => [Buffer.from(text('param', param)), ...data(Buffer.from('decoy')).map((p, i) => (i ? p : Buffer.from(p.toString().replace('"file"', '"other"')))), ...data(bytes)]],
    ];
    for (const [name, layout] of cases) {
      const size = 2 * MiB;
      const bytes = patternChunk(0, size, 5);
      const { uploadId } = (await post('/upload/check', checkData({ md5: md5(bytes), size }))).json.data;
      const send = (blockMd5) => {
        const param = JSON.stringify({ blockMd5, blockSize: size, name: 'big.bin', size, startPosition: 0, uploadId });
        const body = Buffer.concat([...layout(param, bytes), Buffer.from(`\r\n--${b}--\r\n`)]);
        return call('PUT', '/upload/section', { body, headers: { 'content-type': `multipart/form-data; boundary=${b}` } });
      };
      assert.equal((await send(md5(bytes.subarray(1)))).json.statusCode, 'errorBlockMd5', name);
      assert.deepEqual((await send(md5(bytes))).json.data, { uploadId, uploadedSize: size }, name);
    }
  });

  it('rewrites a resent section and digests the file anew', async () => {
    const size = 5 * MiB;
    const content = patternChunk(0, size, 2);
    const { uploadId } = (await post('/upload/check', checkData({ md5: md5(content), size }))).json.data;
    await section(uploadId, size, 0, patternChunk(0, 4 * MiB, 9)); // wrong bytes, sent again below
    await section(uploadId, size, 0, content.subarray(0, 4 * MiB));
    await section(uploadId, size, 4 * MiB, content.subarray(4 * MiB));
    const done = await post('/upload/complete', {
      autoRename: false, folderId: 1, ignoreSame: false, lastModified: 0, md5: md5(content), name: 'big.bin', size, type: 'p', uploadId,
    });
    assert.equal(done.json.statusCode, 'OK');
  });

  it('answers the quick check by the quick digests it holds', async () => {
    const size = 64 * MiB + 1;
    const [f] = await seed([{ name: 'huge.bin', size, pattern: 'zero' }]);
    const { qmd5 } = await control('GET', `/__standin/entry?id=${f.id}`);
    assert.equal(qmd5, md5(Buffer.alloc(8 * MiB)));
    const quick = async (q) => (await post('/quick/check', checkData({ qmd5: q, size }))).json.data;
    assert.equal((await quick(qmd5)).qmd5Conflict, true);
    const fresh = await quick(md5('other'));
    assert.deepEqual([fresh.qmd5Conflict, fresh.uploadedSize, typeof fresh.uploadId], [false, 0, 'string']);
  });

  it('takes the header-field uploads', async () => {
    const content = Buffer.from('héllo wörld');
    const headers = {
      'content-type': 'application/octet-stream', 'transfer-encoding': 'chunked', 'x-norvi-folderid': '1', 'x-norvi-type': 'private',
      'x-norvi-name': 'a%20%C3%A9&b.txt', 'x-norvi-size': String(content.length), 'x-norvi-md5': md5(content),
      'x-norvi-autorename': 'false', 'x-norvi-ignoresame': 'false',
    };
    const r = await call('POST', '/upload/single2', { headers, body: content });
    assert.deepEqual([r.json.data.name, r.json.data.md5], ['a é&b.txt', md5(content)]);
    assert.equal((await call('POST', '/upload/single2', { headers: { ...headers, 'x-norvi-ignoresame': 'yes' }, body: content })).json.statusCode, 'errorBadRequest');

    const size = 6;
    const { uploadId } = (await post('/upload/check', checkData({ md5: md5('abcdef'), size }))).json.data;
    const part = (start, bytes) => call('POST', '/upload/section2', {
      body: Buffer.from(bytes),
      headers: {
        'content-type': 'application/octet-stream', 'x-norvi-name': Buffer.from('é.bin').toString('latin1'), 'x-norvi-size': String(size),
        'x-norvi-startposition': String(start), 'x-norvi-blockmd5': md5(bytes), 'x-norvi-blocksize': String(bytes.length), 'x-norvi-uploadid': uploadId,
      },
    });
    assert.equal((await part(0, 'abc')).json.data.uploadedSize, 3);
    assert.equal((await part(3, 'def')).json.data.uploadedSize, 6);
    const log = await control('GET', '/__standin/log?path=/upload/section2');
    assert.equal(log[0].headers['x-norvi-name'], 'é.bin');
  });
});

describe('request log', () => {
  it('records requests with their bodies or multipart parts', async () => {
    await call('GET', '/nv/java/sc/file/info?fileid=1&type=private&lang=zh', { headers: { 'X-Extra': 'A' } });
    await post('/nv/java/sc/files', { folderId: 1, max: 500, skip: 0, type: 'private' });
    await single(Buffer.from('abc'));
    const [get, list, upload] = await standin.log();
    assert.deepEqual([get.method, get.path, get.query, get.bodyLength, get.status, get.statusCode],
      ['GET', '/nv/java/sc/file/info', 'fileid=1&type=private&lang=zh', 0, 200, 'OK']);
    assert.deepEqual([get.headers['x-extra'], get.headers.cookie], ['A', 'ut=test-token']);
    assert.equal(list.body, '{"data":{"folderId":1,"max":500,"skip":0,"type":"private"}}');
    assert.equal(upload.body, undefined);
    assert.deepEqual(upload.parts.map((p) => [p.name, p.filename, p.length]), [['param', null, upload.parts[0].length], ['file', 'a.txt', 3]]);
    assert.equal(JSON.parse(upload.parts[0].text).name, 'a.txt');
    assert.equal(upload.parts[1].headers['content-type'], 'application/octet-stream');

    const broken = await call('POST', '/upload/single', { body: Buffer.from('\r\n--xx\r\nContent-Disposition: form-data; name="param"\r\n\r\n{}'), headers: { 'content-type': 'multipart/form-data; boundary=xx' } });
    assert.equal(broken.json.statusCode, 'errorBadRequest');
    assert.match((await standin.log()).at(-1).multipartError, /not closed/);

    await control('POST', '/__standin/log/clear');
    assert.deepEqual(await standin.log(), []);
  });

  it('is emptied with the store by a reset', async () => {
    await seed([{ name: 'x', folder: true }]);
    await single(Buffer.from('abc'));
    await faults({ path: '/upload/single', status: 500, times: 0 });
    await standin.reset();
    assert.deepEqual(await standin.log(), []);
    assert.deepEqual(await control('GET', '/__standin/faults'), []);
    assert.deepEqual((await control('GET', '/__standin/entries')).map((e) => e.fileId), [1]);
    assert.equal((await single(Buffer.from('abc'))).json.data.fileId, 2);
  });
});

describe('fault rules', () => {
  it('choose requests by method, exact or prefix path, nth and times', async () => {
    await faults([
      { path: '/nv/java/sc/file/info', nth: 2, times: 2, envelope: { statusCode: 'errorX' } },
      { method: 'POST', path: '/nv/java/sc/*', envelope: { statusCode: 'errorY' }, times: 0 },
    ]);
    const codes = [];
    for (let i = 0; i < 4; i++) codes.push((await call('GET', '/nv/java/sc/file/info?fileid=1&type=p')).json.statusCode);
    assert.deepEqual(codes, ['OK', 'errorX', 'errorX', 'OK']);
    for (let i = 0; i < 2; i++) assert.equal((await post('/nv/java/sc/files', { folderId: 1, max: 1, skip: 0, type: 'p' })).json.statusCode, 'errorY');
    const rules = await control('GET', '/__standin/faults');
    assert.deepEqual(rules.map((r) => [r.seen, r.applied]), [[4, 2], [2, 2]]);
    assert.deepEqual((await standin.log())[1].faults, [1]);
  });

  it('refuse rules they do not understand', async () => {
    for (const rule of [{ path: '/x', stal: true }, { path: 'x', status: 500 }, { path: '/x' }, { path: '/x', delayMs: -1 }, { path: '/x', nth: 0, status: 1 }]) {
      await assert.rejects(faults(rule), /400/, JSON.stringify(rule));
    }
    assert.deepEqual(await control('GET', '/__standin/faults'), []);
  });

  it('status: the normal reply, its effects included, under another HTTP status', async () => {
    await faults({ path: '/upload/single', status: 500 });
    const r = await single(Buffer.from('abc'));
    assert.deepEqual([r.status, r.json.statusCode], [500, 'OK']);
    assert.equal((await control('GET', '/__standin/entry?path=/a.txt')).size, 3);
  });

  it('body and envelope: a scripted reply instead of the normal one', async () => {
    await faults([
      { path: '/upload/single', body: '<html>busy</html>', contentType: 'text/html', status: 502 },
      { path: '/upload/check', envelope: { statusCode: 'errorQuota', data: 1 } },
    ]);
    const html = await single(Buffer.from('abc'));
    assert.deepEqual([html.status, html.headers['content-type'], html.raw.toString()], [502, 'text/html', '<html>busy</html>']);
    assert.equal((await control('GET', '/__standin/entries')).length, 1);
    const env = await post('/upload/check', checkData({ md5: md5('a'), size: 9000 }));
    assert.deepEqual([env.status, env.json], [200, { statusCode: 'errorQuota', data: 1 }]);
  });

  it('delayMs: the reply comes after the delay', async () => {
    await faults({ path: '/nv/java/sc/file/info', delayMs: 300 });
    const t0 = Date.now();
    assert.equal((await call('GET', '/nv/java/sc/file/info?fileid=1&type=p')).json.statusCode, 'OK');
    assert.ok(Date.now() - t0 >= 290);
  });

  it('stall: no reply until the connection goes', async () => {
    await faults({ path: '/nv/java/sc/file/info', stall: true });
    const pending = call('GET', '/nv/java/sc/file/info?fileid=1&type=p');
    await until(async () => (await standin.log()).some((e) => e.stalled), 'the stalled request');
    await standin.reset();
    assert.match((await pending).error.message, /socket hang up|ECONNRESET/);
  });

  it('hold: the reply waits for its release', async () => {
    await faults({ path: '/nv/java/sc/file/info', hold: 'h1', times: 2 });
    const a = call('GET', '/nv/java/sc/file/info?fileid=1&type=p');
    const b = call('GET', '/nv/java/sc/file/info?fileid=99&type=p');
    await standin.waitForHeld('h1', 2);
    assert.deepEqual(await control('POST', '/__standin/release', { name: 'other' }), { released: 0 });
    assert.deepEqual(await control('POST', '/__standin/release', { name: 'h1' }), { released: 2 });
    assert.deepEqual([(await a).json.statusCode, (await b).json.statusCode], ['OK', 'errorFileNotExist']);
    assert.deepEqual(await control('GET', '/__standin/held'), []);
  });

  it('dropAfterBytes: part of the body, then the connection ends', async () => {
    const [f] = await seed([{ name: 'a.bin', size: 100000 }]);
    const url = await downloadUrl(f.id);
    await faults([{ path: '/content/*', dropAfterBytes: 1000 }, { path: '/download/check', dropAfterBytes: 0 }]);
    const got = await call('GET', url);
    assert.deepEqual([got.status, got.complete, got.raw.length], [200, false, 1000]);
    assert.ok(got.raw.equals(patternChunk(0, 1000, 0)));
    const check = await post('/download/check', { clientTime: 0, fileId: f.id, permission: 'Download', type: 'p' });
    assert.deepEqual([check.status, check.complete, check.raw.length], [200, false, 0]);
    assert.equal((await call('GET', url, { headers: { range: 'bytes=1000-' } })).raw.length, 99000);
  });

  it('shortBodyBytes: the first bytes as a whole reply that ends cleanly', async () => {
    const [f] = await seed([{ name: 'a.bin', size: 100000 }]);
    const url = await downloadUrl(f.id);
    await faults({ path: '/content/*', shortBodyBytes: 1000, times: 2 });
    const got = await call('GET', url);
    assert.deepEqual([got.status, got.complete, got.raw.length, got.headers['content-length']], [200, true, 1000, '1000']);
    assert.ok(got.raw.equals(patternChunk(0, 1000, 0)));
    const ranged = await call('GET', url, { headers: { range: 'bytes=1000-' } });
    assert.deepEqual([ranged.status, ranged.complete, ranged.raw.length], [206, true, 1000]);
    assert.ok(ranged.raw.equals(patternChunk(1000, 1000, 0)));
  });

  it('dropRequestAfterBytes: the connection ends while the body arrives, and nothing is stored', async () => {
    const size = 9 * MiB;
    const { uploadId } = (await post('/upload/check', checkData({ md5: md5('a'), size }))).json.data;
    await faults({ method: 'PUT', path: '/upload/section', dropRequestAfterBytes: 100000 });
    const r = await section(uploadId, size, 0, patternChunk(0, 4 * MiB, 1));
    assert.ok(r.error, 'the request must fail');
    const entry = (await standin.log()).at(-1);
    assert.equal(entry.dropped, 'request');
    assert.ok(entry.bodyLength >= 100000 && entry.bodyLength < 4 * MiB);
    assert.equal((await control('GET', '/__standin/uploads'))[0].uploadedSize, 0);
  });

  it('ignoreRange: the whole content with 200', async () => {
    const [f] = await seed([{ name: 'a.txt', content: 'hello world' }]);
    const url = await downloadUrl(f.id);
    await faults({ path: '/content/*', ignoreRange: true });
    const got = await call('GET', url, { headers: { range: 'bytes=6-' } });
    assert.deepEqual([got.status, got.raw.toString()], [200, 'hello world']);
  });

  it('rangeFromZero: a range answered 206 with the whole content', async () => {
    const [f] = await seed([{ name: 'a.txt', content: 'hello world' }]);
    const url = await downloadUrl(f.id);
    await faults({ path: '/content/*', rangeFromZero: true });
    const got = await call('GET', url, { headers: { range: 'bytes=6-' } });
    assert.deepEqual([got.status, got.headers['content-range'], got.raw.toString()], [206, 'bytes 0-10/11', 'hello world']);
  });

  it('swapContent: the reply keeps its bytes, the next request gets the new file', async () => {
    const [f] = await seed([{ name: 'a.txt', content: 'old content' }]);
    const url = await downloadUrl(f.id);
    await faults({ path: '/content/*', shortBodyBytes: 4, swapContent: { content: 'NEW CONTENT' } });
    assert.equal((await call('GET', url)).raw.toString(), 'old ');
    const rest = await call('GET', url, { headers: { range: 'bytes=4-' } });
    assert.deepEqual([rest.status, rest.raw.toString()], [206, 'CONTENT']);
    assert.equal((await control('GET', `/__standin/entry?id=${f.id}`)).version, 2);
  });

  it('ignoreSkip and alsoList: listings that never end or name folders above', async () => {
    const [folder] = await seed([{ name: 'A', folder: true, children: [{ name: 'a.txt', content: 'a' }] }]);
    await faults({ path: '/nv/java/sc/files', ignoreSkip: true, alsoList: { [folder.id]: [folder.id, 1] } });
    const page = await post('/nv/java/sc/files', { folderId: folder.id, max: 500, skip: 2, type: 'p' });
    assert.deepEqual(page.json.data.files.map((e) => e.fileId), [folder.children[0].id, folder.id, 1]);
    await assert.rejects(faults({ path: '/x', alsoList: { A: [1] } }), /400/);
  });

  it('throttleBytesPerSec: the body comes whole, in many pieces, no faster than the rate', async () => {
    const [f] = await seed([{ name: 'a.bin', size: 8000 }]);
    const url = await downloadUrl(f.id);
    await faults({ path: '/content/*', throttleBytesPerSec: 16000 });
    const t0 = Date.now();
    const got = await call('GET', url);
    assert.ok(Date.now() - t0 >= 450);
    assert.ok(got.complete && got.raw.equals(patternChunk(0, 8000, 0)));
    assert.ok(got.pieces > 5, `${got.pieces} pieces`);
  });

  it('combine: held, then a scripted envelope, throttled', async () => {
    await faults({ path: '/upload/check', hold: 'c', envelope: { statusCode: 'errorLate' }, throttleBytesPerSec: 1000 });
    const pending = post('/upload/check', checkData({ md5: md5('a'), size: 9000 }));
    await standin.waitForHeld('c');
    await control('POST', '/__standin/release', { name: 'c' });
    assert.equal((await pending).json.statusCode, 'errorLate');
  });
});

describe('seeding', () => {
  it('makes deterministic or sparse content and replaces it on update', async () => {
    const [seq, zero] = await seed([{ name: 's.bin', size: 3 * MiB + 3, seed: 4 }, { name: 'z.bin', size: 1000, pattern: 'zero' }]);
    const expected = patternChunk(0, 3 * MiB + 3, 4);
    assert.equal(seq.md5, md5(expected));
    assert.ok((await control('GET', `/__standin/content?id=${seq.id}`)).equals(expected));
    assert.equal(zero.md5, md5(Buffer.alloc(1000)));
    const updated = await control('POST', '/__standin/update', { id: zero.id, contentBase64: Buffer.from('new').toString('base64') });
    assert.deepEqual([updated.version, updated.size, updated.md5], [2, 3, md5('new')]);
    await control('POST', '/__standin/remove', { id: seq.id });
    assert.equal((await call('GET', `/nv/java/sc/file/info?fileid=${seq.id}&type=p`)).json.statusCode, 'errorFileNotExist');
    await assert.rejects(seed([{ name: 'z.bin', content: 'dup' }]), /400/);
  });
});

describe('base path', () => {
  let api;
  before(async () => {
    api = await start({ basePath: '/api' });
  });
  after(() => api.stop());

  it('serves the endpoints and the content under the base path', async () => {
    assert.equal(api.baseUri, `http://127.0.0.1:${api.port}/api`);
    const [f] = (await api.control('POST', '/__standin/seed', { entries: [{ name: 'a.txt', content: 'hi' }] })).entries;
    const opts = { port: api.port };
    assert.equal((await call('GET', '/nv/java/sc/file/info?fileid=1&type=p', opts)).status, 404);
    const check = await call('POST', '/api/download/check', { ...opts, body: { data: { clientTime: 0, fileId: f.id, permission: 'Download', type: 'p' } } });
    const url = new URL(check.json.data.url);
    assert.equal(url.pathname, `/content/${f.id}`);
    assert.equal((await call('GET', `/api${url.pathname}${url.search}`, opts)).raw.toString(), 'hi');
  });
});
