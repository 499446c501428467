'use strict';
// Loads the built addon; SHUTTLE_ADDON may name another build of it. When the
// addon cannot be loaded, the Error says why and which command fixes it; the
// loader's own error is its cause. In a Worker it throws.
const fs = require('fs');
const path = require('path');

const file = process.env.SHUTTLE_ADDON || path.join(__dirname, 'build', 'shuttle_addon.node');

function loadError(cause) {
  const installed = __dirname.split(path.sep).includes('node_modules');
  const build = installed ? '`npm rebuild shuttle-addon` in the application'
    : `\`npm run build\` in ${__dirname}`;
  const text = String(cause && cause.message);
  const abi = /NODE_MODULE_VERSION\s+(\d+)\.\s+This version of Node\.js requires\s+NODE_MODULE_VERSION\s+(\d+)/
    .exec(text);
  const library = /([^\s:]+): cannot open shared object file/.exec(text);
  let code;
  let message;
  if (!fs.existsSync(file)) {
    code = 'SHUTTLE_ADDON_NOT_BUILT';
    message = `the addon is not built (${file} does not exist${process.env.SHUTTLE_ADDON
      ? '; SHUTTLE_ADDON names it' : ''}). Build it: ${build}${installed
      ? ' (where npm skipped its install script, allow it first: `npm install-scripts approve shuttle-addon`)'
      : ''}`;
  } else if (abi) {
    code = 'SHUTTLE_ADDON_WRONG_RUNTIME';
    message = `${file} was built for another runtime (NODE_MODULE_VERSION ${abi[1]}; this one needs`
      + ` ${abi[2]}). Rebuild it for this runtime: ${build} (for Electron, see "Using it in an`
      + ' application" in the README)';
  } else if (library) {
    code = 'SHUTTLE_ADDON_MISSING_LIBRARY';
    message = `${file} needs the shared library ${library[1]}, which is not installed. Install what`
      + ` the build needs and build again: ${build}`;
  } else {
    code = 'SHUTTLE_ADDON_LOAD_FAILED';
    message = `${file} could not be loaded (${text.split('\n')[0]}). Build it again: ${build}`;
  }
  const error = new Error(`shuttle-addon: ${message}`, { cause });
  error.code = code;
  return error;
}

// The addon's pump and exit hooks belong to the main thread's event loop.
if (!require('worker_threads').isMainThread) {
  const error = new Error('shuttle-addon runs on the main thread only: require it there, not in a Worker');
  error.code = 'SHUTTLE_ADDON_MAIN_THREAD_ONLY';
  throw error;
}

let addon;
try {
  addon = require(file);
} catch (e) {
  throw loadError(e);
}
module.exports = addon;
