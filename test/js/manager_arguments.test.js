'use strict';
// Argument rules of the TransferManager constructor and methods. No request
// leaves: the base address points at a closed port and nothing is entered.
const test = require('node:test');
const { addon, assert, tempDir, initIn } = require('./support/env');

const { TransferManager } = addon;
const OK = { baseUri: 'http://127.0.0.1:9', token: 't' };

const typeError = (message) => (e) => e instanceof TypeError && e.message === message;
const plainError = (message) => (e) => !(e instanceof TypeError) && e instanceof Error && e.message === message;

test('TransferManager arguments', async (t) => {
  initIn(tempDir(t));

  await t.test('constructor', () => {
    const cases = [
      ['no argument', [], plainError('Wrong number of arguments')],
      ['a string', ['http://127.0.0.1'], typeError('')],
      ['missing token', [{ baseUri: 'http://127.0.0.1' }], typeError('token')],
      ['missing baseUri', [{ token: 't' }], typeError('baseUri')],
      ['missing both', [{}], typeError('baseUri')],
      ['baseUri not a string', [{ baseUri: 5, token: 't' }], typeError('baseUri')],
      ['ftp scheme', [{ baseUri: 'ftp://127.0.0.1/', token: 't' }], typeError('baseUri')],
      ['http without host', [{ baseUri: 'http://', token: 't' }], typeError('baseUri')],
      ['not a URI', [{ baseUri: 'http://a b/', token: 't' }], typeError('baseUri')],
      ['token with a line break', [{ baseUri: 'http://127.0.0.1', token: 'a\r\nX-Evil: 1' }], typeError('token')],
    ];
    for (const [name, args, check] of cases) {
      assert.throws(() => new TransferManager(...args), check, `new: ${name}`);
    }
    assert.throws(() => TransferManager(5), typeError(''), 'without new: the inner TypeError');
    assert.throws(() => TransferManager(), plainError('Wrong number of arguments'));
    assert.ok(TransferManager(OK) instanceof TransferManager, 'without new: an instance');
    for (const maxUploads of [2.5, '2', null, -1, 2 ** 31]) {
      assert.ok(new TransferManager({ ...OK, maxUploads, maxDownloads: maxUploads }), `limit ${maxUploads}`);
    }
    const throwing = { get baseUri() { throw new RangeError('from getter'); }, token: 't' };
    assert.throws(() => new TransferManager(throwing), RangeError);
  });

  await t.test('methods need an instance as receiver', () => {
    const m = new TransferManager(OK);
    assert.throws(() => m.getTaskStatus.call({}), TypeError);
    assert.throws(() => TransferManager.prototype.upload.call(5, {}), TypeError);
  });

  await t.test('upload and download requests', () => {
    const m = new TransferManager(OK);
    const up = { localPath: '/nonexistent/x', folderId: 1, disk: 'd' };
    const down = { fileId: 2, disk: 'd', localPath: '/tmp/x' };
    const cases = [
      ['upload', [], typeError('')],
      ['upload', [5], typeError('')],
      ['upload', ['x'], typeError('')],
      ['upload', [[up, 5]], typeError('')],
      ['upload', [{}], typeError('localPath')],
      ['upload', [{ folderId: 1 }], typeError('localPath')],
      ['upload', [{ localPath: 'x', disk: 'd' }], typeError('folderId')],
      ['upload', [{ localPath: 'x', disk: 'd', folderId: '1' }], typeError('folderId')],
      ['upload', [{ localPath: 'x', folderId: 1 }], typeError('disk')],
      ['upload', [[up, { ...up, disk: 3 }]], typeError('disk')],
      ['download', [], typeError('Wrong number of arguments')],
      ['download', [true], typeError('')],
      ['download', [[down, null]], typeError('')],
      ['download', [{ disk: 'd', localPath: 'x' }], typeError('fileId')],
      ['download', [{ localPath: 'x' }], typeError('fileId')],
      ['download', [{ fileId: 1, localPath: 'x' }], typeError('disk')],
      ['download', [{ fileId: 1, disk: 'd' }], typeError('localPath')],
      ['download', [[down, { ...down, fileId: '7' }]], typeError('fileId')],
    ];
    for (const [method, args, check] of cases) {
      assert.throws(() => m[method](...args), check, `${method}(${JSON.stringify(args)})`);
    }
    assert.deepStrictEqual(m.getTaskStatus(), [], 'no call entered a task');
    assert.deepStrictEqual(m.upload([]), []);
    assert.deepStrictEqual(m.download([]), []);
    let reads = 0;
    const trap = new Proxy({}, { has: () => true, get: () => { reads++; throw new RangeError('trap'); } });
    assert.throws(() => m.upload([up, trap]), RangeError);
    assert.ok(reads > 0);
    assert.deepStrictEqual(m.getTaskStatus(), [], 'a request that throws while read enters nothing');
  });

  await t.test('task control', () => {
    const m = new TransferManager(OK);
    const cases = [
      ['start', [], typeError('')],
      ['start', [5], typeError('')],
      ['start', [['a', 5]], plainError('argument error')],
      ['stop', [], typeError('Wrong number of arguments')],
      ['stop', [{}], typeError('')],
      ['stop', [['a', null]], plainError('argument error')],
      ['cancel', [], typeError('Wrong number of arguments')],
      ['cancel', [[1]], plainError('argument error')],
      ['remove', [], typeError('Wrong number of arguments')],
      ['remove', [['a', 'b', 3]], plainError('argument error')],
      ['getFailedItems', [], typeError('Wrong number of arguments')],
      ['getFailedItems', [1], typeError('')],
      ['overwrite', [], typeError('')],
      ['overwrite', [1], typeError('')],
      ['rename', ['a'], typeError('Wrong number of arguments')],
      ['rename', ['a', 1], typeError('')],
      ['rename', [1, 'a'], typeError('')],
      ['startItem', ['a'], typeError('Wrong number of arguments')],
      ['startItem', ['a', 1], typeError('')],
      ['startItem', ['a', ['b', 1]], plainError('argument error')],
      ['removeItem', ['a'], typeError('')],
      ['removeItem', ['a', 1], typeError('')],
      ['renameItem', ['a', 'b'], typeError('')],
      ['renameItem', ['a', 'b', 3], typeError('')],
      ['overwriteItem', ['a'], typeError('')],
      ['overwriteItem', [1, 'b'], typeError('taskId must be a string')],
      ['overwriteItem', ['a', 2], typeError('itemId must be a string')],
    ];
    for (const [method, args, check] of cases) {
      assert.throws(() => m[method](...args), check, `${method}(${JSON.stringify(args)})`);
    }
    // Unknown ids are no error; the empty arrays do nothing.
    for (const method of ['start', 'stop', 'cancel', 'remove']) {
      assert.strictEqual(m[method]('nope'), undefined);
      assert.strictEqual(m[method]([]), undefined);
      assert.strictEqual(m[method](['nope', 'nada']), undefined);
    }
    assert.strictEqual(m.getFailedItems('nope'), undefined);
    assert.strictEqual(m.overwrite('nope'), undefined);
    assert.strictEqual(m.rename('nope', 'x'), undefined);
    assert.strictEqual(m.startItem(1, ['a']), undefined, 'startItem converts its task id to text');
    assert.strictEqual(m.startItem('a', 'b'), undefined);
    assert.strictEqual(m.removeItem('nope', 'x'), undefined);
    assert.strictEqual(m.renameItem('nope', 'x', 'y'), undefined);
    assert.strictEqual(m.overwriteItem('nope', 'x'), undefined);
    assert.deepStrictEqual(m.getTaskStatus(), []);
    assert.throws(() => m.getTaskStatus({ valueOf() { throw new RangeError('mask'); } }), RangeError);
    assert.throws(() => m.start(['a', { toString() { throw new Error('x'); } }]), plainError('argument error'));
  });
});
