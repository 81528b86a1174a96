'use strict';
// The package as a host gets it: `npm pack`, then an install of the tarball into a fresh project
// without network (npm's cache only, and no network at all where a private network namespace can
// be had, so a build step that downloads anything fails), then require('kv-backdrop').
const test = require('node:test');
const assert = require('node:assert/strict');
const fs = require('node:fs');
const os = require('node:os');
const path = require('node:path');
const { spawnSync } = require('node:child_process');

const packageDir = path.join(__dirname, '../..');
const EXPORTS = [
    'capabilities', 'shapeApiVersion', 'isSupported', 'attach', 'setMaterial', 'setShape',
    'animateShape', 'reassert', 'setTint', 'setGlassFit', 'setEdge', 'metrics', 'probe',
    'glassProbe', 'pinGlassLook', 'glassLookStats', 'detach', 'detachAll', 'deactivateApp',
];

function run(command, args, cwd, env = {}) {
    const done = spawnSync(command, args, {
        cwd, encoding: 'utf8', env: { ...process.env, ...env }, maxBuffer: 64 << 20,
    });
    assert.equal(done.error, undefined, `${command} ${args.join(' ')}`);
    assert.equal(done.status, 0, `${command} ${args.join(' ')}:\n${done.stdout}\n${done.stderr}`);
    return done.stdout;
}

// Runs without any network when the system lets an unprivileged user have its own namespace.
function offline(command, args) {
    const probe = spawnSync('unshare', ['-rn', 'true']);
    return probe.status === 0 ? ['unshare', ['-rn', command, ...args]] : [command, args];
}

test('packed, installed offline into a fresh project, it builds and loads', (t) => {
    const work = fs.mkdtempSync(path.join(os.tmpdir(), 'kv-backdrop-package-'));
    t.after(() => fs.rmSync(work, { recursive: true, force: true }));

    const [packed] = JSON.parse(run('npm', ['pack', '--json', '--pack-destination', work], packageDir));
    const shipped = packed.files.map((f) => f.path);
    for (const needed of ['package.json', 'index.js', 'index.d.ts', 'README.md', 'CMakeLists.txt',
        'binding/addon.cpp', 'core/window_export.cpp', 'platform/model/model.h']) {
        assert.ok(shipped.includes(needed), `the tarball holds ${needed}`);
    }
    const strays = shipped.filter((f) => /^(tests|bench|node_modules|build)\//.test(f));
    assert.deepEqual(strays, [], 'no tests, benchmarks, dependencies or build output');

    // A host with a lock file, as one that commits it has: the package's own dependencies at the
    // versions its lock pins, so npm needs nothing but tarballs from its cache.
    const host = path.join(work, 'host');
    fs.mkdirSync(host);
    const manifest = {
        name: 'kv-backdrop-host', version: '1.0.0', private: true,
        dependencies: { 'kv-backdrop': `file:../${packed.filename}` },
    };
    const own = JSON.parse(fs.readFileSync(path.join(packageDir, 'package-lock.json'), 'utf8'));
    const { '': root, ...all } = own.packages;
    // The package's own development tools (the typings check) are not the host's to install.
    const pinned = Object.fromEntries(Object.entries(all).filter(([, entry]) => !entry.dev));
    // The tarball address where the lock left it out (npm's omit-lockfile-registry-resolved), so
    // npm takes each from its cache by integrity instead of asking the registry about versions.
    const registry = run('npm', ['config', 'get', 'registry'], packageDir).trim().replace(/\/$/, '');
    for (const [where, entry] of Object.entries(pinned)) {
        const name = where.slice(where.lastIndexOf('node_modules/') + 'node_modules/'.length);
        entry.resolved ??= `${registry}/${name}/-/${name.split('/').pop()}-${entry.version}.tgz`;
    }
    const lock = {
        name: manifest.name, version: manifest.version, lockfileVersion: 3, requires: true,
        packages: {
            '': { name: manifest.name, version: manifest.version, dependencies: manifest.dependencies },
            'node_modules/kv-backdrop': {
                version: packed.version, resolved: `file:../${packed.filename}`,
                integrity: packed.integrity, hasInstallScript: true, license: root.license,
                dependencies: root.dependencies, engines: root.engines,
            },
            ...pinned,
        },
    };
    fs.writeFileSync(path.join(host, 'package.json'), JSON.stringify(manifest, null, 2));
    fs.writeFileSync(path.join(host, 'package-lock.json'), JSON.stringify(lock, null, 2));
    const [command, args] = offline('npm', ['ci', '--offline', '--no-audit', '--no-fund', '--foreground-scripts']);
    run(command, args, host, { CMAKE_BUILD_PARALLEL_LEVEL: '4' });
    assert.ok(fs.existsSync(path.join(host, 'node_modules/kv-backdrop/build/Release/kv_backdrop.node')),
        'the install step built the binary inside the package');

    const script = `
        const a = require('kv-backdrop');
        console.log(JSON.stringify({ exports: Object.keys(a), caps: a.capabilities(), supported: a.isSupported(),
            attach: a.attach(Buffer.alloc(8, 0xee)) }));`;
    const loaded = JSON.parse(run(process.execPath, ['-e', script], host));
    assert.deepEqual(loaded.exports, EXPORTS);
    assert.equal(loaded.supported, false);
    assert.deepEqual(loaded.attach, {
        ok: false, failedStep: 'handle', reason: 'no window system backend on this platform',
    });
    const { engine, ...caps } = loaded.caps;
    assert.equal(typeof engine, 'string');
    assert.deepEqual(caps, {
        platformSupported: false, osMajor: 0, minMajor: 11, buildOk: false, compositorCreated: true,
        attachedWindows: 0, shapeApi: 2, maxKeyFrames: 16, liquidGlass: false,
        perCornerRadius: false, animatesCornerRadius: true, logicalGeometry: true,
        requiresFrameAtZero: true, edge: true, reduceTransparency: false,
    });
    assert.deepEqual(Object.keys(loaded.caps).indexOf('engine'), 8, 'engine keeps its place');
});
