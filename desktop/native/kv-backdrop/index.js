'use strict';
// Loads the addon's binary from inside this package, where its install step (cmake-js) built it.
const path = require('node:path');

const binary = path.join(__dirname, 'build', 'Release', 'kv_backdrop.node');

function load() {
    try {
        return require(binary);
    } catch (error) {
        if (error.code !== 'MODULE_NOT_FOUND') throw error;
        throw new Error(
            `kv-backdrop: the native binary ${binary} is missing; build it with ` +
                `\`npm install\` (or \`npm run build\`) in ${__dirname}`,
            { cause: error },
        );
    }
}

module.exports = load();
