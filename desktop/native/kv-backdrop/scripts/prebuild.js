'use strict';
// Stages the binary the package ships for this platform, prebuilds/<platform>-<arch>/kv_backdrop.node,
// before `npm pack` or `npm publish` (prepack); postpack removes it again (`--clean`), so the source
// tree never holds a binary that a later load could pick up.
//
// The binary is KV_BACKDROP_PREBUILD_FROM when set (one built elsewhere, e.g. the repository's
// build/kv_backdrop.node), else one compiled here by cmake-js into build/Release. Either way it must
// load in plain Node (a sanitizer build does not) and report this package's version.
const { spawnSync } = require('node:child_process');
const fs = require('node:fs');
const path = require('node:path');

const packageDir = path.join(__dirname, '..');
const prebuilds = path.join(packageDir, 'prebuilds');
const target = path.join(prebuilds, `${process.platform}-${process.arch}`, 'kv_backdrop.node');

function fail(message) {
    console.error(`kv-backdrop prebuild: ${message}`);
    process.exit(1);
}

function compiled() {
    const cmakeJs = require.resolve('cmake-js/bin/cmake-js', { paths: [packageDir] });
    const run = spawnSync(process.execPath, [cmakeJs, 'rebuild'], { cwd: packageDir, stdio: 'inherit' });
    if (run.status !== 0) fail('cmake-js rebuild failed');
    return path.join(packageDir, 'build', 'Release', 'kv_backdrop.node');
}

if (process.argv.includes('--clean')) {
    fs.rmSync(prebuilds, { recursive: true, force: true });
    process.exit(0);
}

const source = process.env.KV_BACKDROP_PREBUILD_FROM || compiled();
if (!fs.existsSync(source)) fail(`${source} does not exist`);
fs.rmSync(prebuilds, { recursive: true, force: true });
fs.mkdirSync(path.dirname(target), { recursive: true });
// Without its debug information where binutils are at hand: a build with it is many times larger.
if (spawnSync('strip', ['--strip-debug', '-o', target, source]).status !== 0) {
    fs.copyFileSync(source, target);
}
const { version } = JSON.parse(fs.readFileSync(path.join(packageDir, 'package.json'), 'utf8'));
const probe = spawnSync(process.execPath,
    ['-p', `require(${JSON.stringify(target)}).capabilities().version`], { encoding: 'utf8' });
if (probe.status !== 0 || probe.stdout.trim() !== version) {
    fs.rmSync(prebuilds, { recursive: true, force: true });
    if (probe.status !== 0) fail(`${source} does not load in plain Node:\n${probe.stderr}`);
    fail(`${source} reports version ${probe.stdout.trim()}, the package is ${version}: rebuild it`);
}
console.error(`kv-backdrop prebuild: ${path.relative(packageDir, target)} from ${source}`);
