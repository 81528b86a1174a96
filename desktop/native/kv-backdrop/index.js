'use strict';
// Loads the addon's binary the way prebuilt Node-API packages do (node-gyp-build): one compiled in
// this package (build/Release) first, else the one shipped for this platform
// (prebuilds/<platform>-<arch>/kv_backdrop.node).
const load = require('node-gyp-build');

function binary() {
    try {
        return load.resolve(__dirname);
    } catch (error) {
        throw new Error(
            `kv-backdrop: no binary for ${process.platform}-${process.arch} in ${__dirname} ` +
                '(neither build/Release nor prebuilds/); build it with `npm rebuild kv-backdrop ' +
                `--build-from-source\` (or \`npm run build\` in ${__dirname})`,
            { cause: error },
        );
    }
}

module.exports = require(binary());
