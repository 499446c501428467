'use strict';
const test = require('node:test');
const assert = require('node:assert');
const { runScenario } = require('./scenario');

const COMMON = ['seq', 'id', 'direction', 'local', 'totalBytes', 'transferredBytes', 'state',
  'isFolder', 'files', 'completedFiles', 'failedFiles', 'bytesPerSecond', 'disk', 'shareId',
  'fileId', 'parentId', 'ext', 'name', 'remote', 'error', 'createdAt', 'completedAt'];

test('task objects of a file upload, a file download and a folder with a failed item', () => {
  const { value } = runScenario(`
    const describe = (o) => JSON.parse(JSON.stringify(o, (k, v) => v === null ? 'null' : v));
    const keys = (o) => Object.keys(o);
    const upload = hooks.taskObject({ id: 'up', direction: 1, localPath: '/home/u/a.txt',
      remoteName: 'remote-a.txt', remoteParentId: 11, remoteId: 12, shareId: 3, disk: 'personal',
      ext: 'x', state: 32, totalBytes: 2 ** 40, transferredBytes: 2 ** 40, files: 2 ** 32 + 5,
      completedAt: Date.UTC(2024, 0, 2, 3, 4, 5), dto: '{"fileId":12,"name":"remote-a.txt"}' });
    const download = hooks.taskObject({ id: 'down', direction: 2, localPath: '/home/u/dir/b.bin',
      remoteId: 21, remoteParentId: 20, state: 8 });
    hooks.taskObject({ id: 'item', direction: 1, localPath: '/home/u/f/c.txt', remoteName: 'c.txt',
      state: 128, error: '$FileNameTooLong' });
    const folder = hooks.taskObject({ id: 'folder', direction: 1, localPath: '/home/u/f',
      remoteName: 'f', isFolder: true, state: 128, failedFiles: 1, failedItems: ['item'] });
    const emptyFolder = hooks.taskObject({ id: 'empty', isFolder: true });
    done({
      keys: [upload, download, folder, folder.failedItems[0], emptyFolder].map(keys),
      upload: describe(upload), download: describe(download), folder: describe(folder),
      createdIsDate: upload.createdAt instanceof Date, completedIsDate: upload.completedAt instanceof Date,
      emptyFailed: emptyFolder.failedItems,
    });
  `);
  const file = [...COMMON, 'items', 'failedItems'];
  assert.deepStrictEqual(value.keys[0], [...COMMON, 'dto', 'items', 'failedItems']);
  assert.deepStrictEqual(value.keys[1], file);
  assert.deepStrictEqual(value.keys[2], [...COMMON, 'failedItems']);
  assert.deepStrictEqual(value.keys[3], file);
  assert.deepStrictEqual(value.keys[4], [...COMMON, 'failedItems']);
  assert.strictEqual(value.createdIsDate, true);
  assert.strictEqual(value.completedIsDate, true);
  assert.deepStrictEqual(value.emptyFailed, []);

  const { upload, download, folder } = value;
  assert.strictEqual(upload.name, 'remote-a.txt');
  assert.strictEqual(upload.remote, 11);
  assert.strictEqual(upload.fileId, 12);
  assert.strictEqual(upload.totalBytes, 2 ** 40);
  assert.strictEqual(upload.files, 5); // low 32 bits
  assert.strictEqual(upload.bytesPerSecond, 0);
  assert.strictEqual(upload.error, '');
  assert.strictEqual(upload.completedAt, '2024-01-02T03:04:05.000Z');
  assert.deepStrictEqual(upload.dto, { fileId: 12, name: 'remote-a.txt' });
  assert.strictEqual(upload.items, 'null');
  assert.strictEqual(upload.failedItems, 'null');

  assert.strictEqual(download.name, 'b.bin');
  assert.strictEqual(download.remote, 21);
  assert.strictEqual(download.completedAt, 'null');
  assert.strictEqual(download.local, '/home/u/dir/b.bin');

  assert.strictEqual(folder.isFolder, true);
  assert.strictEqual(folder.failedItems.length, 1);
  assert.strictEqual(folder.failedItems[0].id, 'item');
  assert.strictEqual(folder.failedItems[0].error, '$FileNameTooLong');
  assert.strictEqual(folder.failedItems[0].name, 'c.txt');
});

test('texts come out as their UTF-8 form reads: cut at a NUL, ill-formed UTF-16 as U+FFFD', () => {
  const { value } = runScenario(`
    const cases = [['plain', '/home/u/plain.txt'], ['non-ASCII', '/home/u/报告 2024.txt'],
      ['a pair', '/home/u/\\ud83d\\ude00.txt'], ['a NUL', '/home/u/a\\u0000b.txt'],
      ['a lone high surrogate', '/home/u/x\\ud800y'], ['a lone low surrogate', '\\udc00'], ['empty', '']];
    done(cases.map(([name, local], i) => {
      const o = hooks.taskObject({ id: 'text-' + i, direction: 2, localPath: local, error: local });
      return [name, o.local, o.error];
    }));
  `);
  assert.deepStrictEqual(value, [
    ['plain', '/home/u/plain.txt', '/home/u/plain.txt'],
    ['non-ASCII', '/home/u/报告 2024.txt', '/home/u/报告 2024.txt'],
    ['a pair', '/home/u/\ud83d\ude00.txt', '/home/u/\ud83d\ude00.txt'],
    ['a NUL', '/home/u/a', '/home/u/a'],
    ['a lone high surrogate', '/home/u/x\ufffdy', '/home/u/x\ufffdy'],
    ['a lone low surrogate', '\ufffd', '\ufffd'],
    ['empty', '', ''],
  ]);
});

test('a long list keeps every object whole, each with its own values', () => {
  const { value } = runScenario(`
    const ids = [];
    for (let i = 0; i < 3000; i++) {
      hooks.taskObject({ id: 'many-' + i, direction: 1 + (i % 2), localPath: '/d/f' + i, remoteName: 'r' + i,
        transferredBytes: i * 3, isFolder: i % 7 === 0 });
      ids.push('many-' + i);
    }
    const folder = hooks.taskObject({ id: 'holder', isFolder: true, failedItems: ids });
    const bad = folder.failedItems.filter((o, i) => o.id !== 'many-' + i || o.transferredBytes !== i * 3
      || o.name !== (i % 2 ? 'f' + i : 'r' + i) || (i % 7 === 0) !== Array.isArray(o.failedItems));
    done({ length: folder.failedItems.length, bad: bad.length });
  `);
  assert.deepStrictEqual(value, { length: 3000, bad: 0 });
});

test('a dto that is not JSON leaves the key out', () => {
  const { value } = runScenario(`done('dto' in hooks.taskObject({ id: 'a', dto: '{broken' }));`);
  assert.strictEqual(value, false);
});

test('Convention carries its constants on the prototype only', () => {
  const { value } = runScenario(`
    const { Convention } = addon;
    const withNew = new Convention();
    const without = Convention();
    done({
      onConstructor: Object.getOwnPropertyNames(Convention).filter((n) => /^[A-Z]/.test(n)),
      own: Object.keys(withNew),
      withoutIsInstance: without instanceof Convention,
      protoKeys: Object.keys(Convention.prototype),
      same: withNew.TransferTaskState === Object.getPrototypeOf(withNew).TransferTaskState,
      values: ['TransferDirection', 'FileExistsOption', 'TransferTaskState', 'LocalEditStep']
        .map((k) => Object.entries(without[k])),
      descriptor: Object.getOwnPropertyDescriptor(withNew.TransferDirection, 'UPLOAD'),
    });
  `, { hooks: false });
  assert.deepStrictEqual(value.onConstructor, []);
  assert.deepStrictEqual(value.own, []);
  assert.strictEqual(value.withoutIsInstance, true);
  assert.deepStrictEqual(value.protoKeys,
    ['TransferDirection', 'FileExistsOption', 'TransferTaskState', 'LocalEditStep']);
  assert.strictEqual(value.same, true);
  assert.deepStrictEqual(value.values, [
    [['UPLOAD', 1], ['DOWNLOAD', 2]],
    [['ABORT', 0], ['CANCEL', 1], ['OVERWRITE', 2], ['AUTO_RENAME', 3]],
    [['CREATED', 1], ['PENDING', 2], ['PREPARING', 4], ['TRANSFERRING', 8], ['COMPLETED', 32],
      ['STOPPED', 16], ['CANCELLED', 64], ['FAILED', 128], ['REMOVED', 256]],
    [['DOWNLOADING', 0], ['EDITING', 1], ['UPLOADING', 2], ['COMPLETED', 3], ['ABORTED', 4]],
  ]);
  assert.deepStrictEqual(value.descriptor, { value: 1, writable: true, enumerable: true, configurable: true });
});
