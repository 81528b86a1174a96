'use strict';
// The package's entry points as a host loads them, in real Node processes: require and import
// (named and default) of a package laid out as an install leaves it, and the loader's choice of
// binary.
const test = require('node:test');
const assert = require('node:assert/strict');
const fs = require('node:fs');
const os = require('node:os');
const path = require('node:path');
const { spawnSync } = require('node:child_process');
const { productPath } = require('./helpers');

const packageDir = path.join(__dirname, '../..');
const EXPORTS = Object.keys(require(productPath));
const PREBUILD = `prebuilds/${process.platform}-${process.arch}/kv_backdrop.node`;

// A host folder holding the package's entry files (no binary yet) and its loader dependency.
function installed(t) {
    const host = fs.mkdtempSync(path.join(os.tmpdir(), 'kv-backdrop-entry-'));
    t.after(() => fs.rmSync(host, { recursive: true, force: true }));
    const dir = path.join(host, 'node_modules/kv-backdrop');
    fs.mkdirSync(dir, { recursive: true });
    for (const file of ['package.json', 'index.js', 'index.mjs', 'index.d.ts']) {
        fs.copyFileSync(path.join(packageDir, file), path.join(dir, file));
    }
    fs.symlinkSync(path.join(packageDir, 'node_modules/node-gyp-build'),
        path.join(host, 'node_modules/node-gyp-build'), 'dir');
    const place = (where) => {
        fs.mkdirSync(path.dirname(path.join(dir, where)), { recursive: true });
        fs.copyFileSync(productPath, path.join(dir, where));
    };
    return { host, dir, place };
}

// Runs a script in the host folder; `esm` makes it an ES module.
function runIn(host, script, esm = false) {
    const args = esm ? ['--input-type=module', '-e', script] : ['-e', script];
    return spawnSync(process.execPath, args, { cwd: host, encoding: 'utf8' });
}

test('require, named imports of every export and the default import all give the addon', (t) => {
    const { host, place } = installed(t);
    place(PREBUILD);
    const esm = `
        import { createRequire } from 'node:module';
        import backdrop, * as named from 'kv-backdrop';
        import { isSupported, capabilities } from 'kv-backdrop';
        const required = createRequire(process.cwd() + '/')('kv-backdrop');
        console.log(JSON.stringify({
            named: Object.keys(named).filter((k) => k !== 'default').sort(),
            sameDefault: backdrop === required,
            sameFunctions: Object.keys(required).every((k) => named[k] === required[k]),
            supported: isSupported(),
            engine: capabilities().engine,
        }));`;
    const imported = runIn(host, esm, true);
    assert.equal(imported.status, 0, imported.stderr);
    assert.deepEqual(JSON.parse(imported.stdout), {
        named: [...EXPORTS].sort(), sameDefault: true, sameFunctions: true, supported: false,
        engine: 'none (no window system backend on this platform)',
    });
    const required = runIn(host, "console.log(JSON.stringify(Object.keys(require('kv-backdrop'))))");
    assert.equal(required.status, 0, required.stderr);
    assert.deepEqual(JSON.parse(required.stdout), EXPORTS);
});

test('the loader takes a binary built in the package first, then the shipped one, or says what is missing', (t) => {
    const { host, dir, place } = installed(t);
    const which = "require('kv-backdrop'); console.log(Object.keys(require.cache).find((f) => f.endsWith('.node')))";
    const missing = runIn(host, which);
    assert.notEqual(missing.status, 0);
    assert.match(missing.stderr, new RegExp(`kv-backdrop: no binary for ${process.platform}-${process.arch} in ` +
        `${dir.replace(/[.*+?^${}()|[\]\\]/g, '\\$&')} \\(neither build/Release nor prebuilds/\\)`));
    // Placed one after the other: the shipped binary, then one built in the package beside it.
    for (const where of [PREBUILD, 'build/Release/kv_backdrop.node']) {
        place(where);
        const loaded = runIn(host, which);
        assert.equal(loaded.status, 0, loaded.stderr);
        assert.equal(fs.realpathSync(loaded.stdout.trim()), fs.realpathSync(path.join(dir, where)), where);
    }
});
