'use strict';
// Prints the folder of the Node.js headers (node.h, v8.h, uv.h) to build the
// addon against. It follows node-gyp's settings for the runtime being built
// for, so that `npm rebuild` and the rebuild tools work as with any addon:
//   npm_config_nodedir               a Node.js prefix or header tree: DIR/include/node
//   npm_config_target (+ _runtime)   headers already fetched by node-gyp into its
//                                    dev folder (npm_config_devdir, ~/.cache/node-gyp,
//                                    ~/.electron-gyp for Electron)
//   neither                          the headers of the Node.js running this script
// Nothing is downloaded. The module version follows from the headers chosen.
const fs = require('fs');
const os = require('os');
const path = require('path');

function candidates(env) {
  if (env.npm_config_nodedir) return { what: `npm_config_nodedir=${env.npm_config_nodedir}`,
    dirs: [path.resolve(env.npm_config_nodedir, 'include', 'node')] };
  const runtime = env.npm_config_runtime || 'node';
  const target = (env.npm_config_target || '').replace(/^v/, '');
  if (!target || (runtime === 'node' && target === process.versions.node)) {
    return { what: `the running Node.js ${process.version}`,
      dirs: [path.resolve(process.execPath, '..', '..', 'include', 'node')] };
  }
  const cache = env.XDG_CACHE_HOME || path.join(os.homedir(), '.cache');
  const devdirs = [env.npm_config_devdir, runtime === 'electron' && path.join(os.homedir(), '.electron-gyp'),
    path.join(cache, 'node-gyp')].filter(Boolean);
  return { what: `${runtime} ${target}`, dirs: devdirs.map((d) => path.join(d, target, 'include', 'node')) };
}

const { what, dirs } = candidates(process.env);
const found = dirs.find((d) => fs.existsSync(path.join(d, 'node_version.h')));
if (!found) {
  console.error(`setup: no Node.js headers for ${what}; looked in:\n  ${dirs.join('\n  ')}\n`
    + 'setup: fetch them once with node-gyp (for example `npx node-gyp install --target=VERSION`'
    + ' with --dist-url for Electron) or set npm_config_nodedir to a folder that holds include/node.');
  process.exit(1);
}
const version = /#define NODE_MODULE_VERSION (\d+)/.exec(fs.readFileSync(path.join(found, 'node_version.h'), 'utf8'));
console.error(`setup: building for ${what}, NODE_MODULE_VERSION ${version ? version[1] : '?'} (${found})`);
console.log(found);
