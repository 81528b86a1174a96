'use strict';
// Loads the native addon from the repository's build folder.
const path = require('node:path');

module.exports = require(path.join(__dirname, '../../../build/kv_backdrop.node'));
