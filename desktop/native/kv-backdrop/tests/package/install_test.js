'use strict';
// The package as a host gets it: `npm pack` (which stages the product binary as the package's
// prebuilt one), then installs of the tarball into fresh projects without network (npm's cache
// only, and no network at all where a private network namespace can be had, so a step that
// downloads anything fails): with no compiler on the PATH the prebuilt binary serves, with or
// without install scripts; with `--build-from-source` the install step compiles it.
const { test, before, after } = require('node:test');
const assert = require('node:assert/strict');
const fs = require('node:fs');
const os = require('node:os');
const path = require('node:path');
const { spawnSync } = require('node:child_process');

const packageDir = path.join(__dirname, '../..');
// The product binary of the build under test (the repository's build/ by default).
const productPath = process.env.KV_BACKDROP_ADDON || path.join(packageDir, '../../../build/kv_backdrop.node');
const PREBUILD = `prebuilds/${process.platform}-${process.arch}/kv_backdrop.node`;
const EXPORTS = [
    'capabilities', 'shapeApiVersion', 'isSupported', 'attach', 'setMaterial', 'setShape',
    'animateShape', 'reassert', 'setTint', 'setGlassFit', 'setEdge', 'metrics', 'probe',
    'glassProbe', 'pinGlassLook', 'glassLookStats', 'detach', 'detachAll', 'deactivateApp',
];

// Runs a command that must succeed; returns its standard output (`both`: with its standard error).
function run(command, args, cwd, env = {}, both = false) {
    const done = spawnSync(command, args, {
        cwd, encoding: 'utf8', env: { ...process.env, ...env }, maxBuffer: 64 << 20,
    });
    assert.equal(done.error, undefined, `${command} ${args.join(' ')}`);
    assert.equal(done.status, 0, `${command} ${args.join(' ')}:\n${done.stdout}\n${done.stderr}`);
    return both ? done.stdout + done.stderr : done.stdout;
}

// The full path of a program on the PATH.
function which(name) {
    for (const dir of (process.env.PATH || '').split(path.delimiter)) {
        const candidate = path.join(dir, name);
        try {
            fs.accessSync(candidate, fs.constants.X_OK);
            return candidate;
        } catch {
            // not in this folder
        }
    }
    return null;
}

// Runs without any network when the system lets an unprivileged user have its own namespace.
function offline(command, args) {
    const unshare = which('unshare');
    const probe = unshare && spawnSync(unshare, ['-rn', 'true']);
    return probe && probe.status === 0 ? [unshare, ['-rn', command, ...args]] : [command, args];
}

let work;
let packed;

before(() => {
    work = fs.mkdtempSync(path.join(os.tmpdir(), 'kv-backdrop-package-'));
    const hadPrebuilds = fs.existsSync(path.join(packageDir, 'prebuilds'));
    [packed] = JSON.parse(run('npm', ['pack', '--json', '--pack-destination', work], packageDir,
        { KV_BACKDROP_PREBUILD_FROM: productPath }));
    if (!hadPrebuilds) {
        assert.ok(!fs.existsSync(path.join(packageDir, 'prebuilds')), 'packing leaves no binary in the sources');
    }
});

after(() => fs.rmSync(work, { recursive: true, force: true }));

test('the tarball holds the sources, the entries and the prebuilt binary, and nothing else', () => {
    const shipped = packed.files.map((f) => f.path);
    for (const needed of ['package.json', 'index.js', 'index.mjs', 'index.d.ts', 'install.js',
        'README.md', 'CMakeLists.txt', 'binding/addon.cpp', 'core/window_export.cpp',
        'platform/model/model.h', PREBUILD]) {
        assert.ok(shipped.includes(needed), `the tarball holds ${needed}`);
    }
    const strays = shipped.filter((f) => /^(tests|bench|scripts|node_modules|build)\//.test(f));
    assert.deepEqual(strays, [], 'no tests, tools, dependencies or build output');
    assert.deepEqual(shipped.filter((f) => f.endsWith('.node')), [PREBUILD]);
});

// A host project with a lock file, as one that commits it has: the package's own dependencies at
// the versions its lock pins, so npm needs nothing but tarballs from its cache. Returns its folder.
function hostProject(name) {
    const host = path.join(work, name);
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
        const dependency = where.slice(where.lastIndexOf('node_modules/') + 'node_modules/'.length);
        entry.resolved ??= `${registry}/${dependency}/-/${dependency.split('/').pop()}-${entry.version}.tgz`;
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
    return host;
}

// Requires and imports the installed package in `host`; returns what it answered.
function load(host, env) {
    const required = `
        const a = require('kv-backdrop');
        console.log(JSON.stringify({ exports: Object.keys(a), caps: a.capabilities(), supported: a.isSupported(),
            attach: a.attach(Buffer.alloc(8, 0xee)),
            binary: Object.keys(require.cache).find((f) => f.endsWith('.node')) }));`;
    const imported = `
        import backdrop, { capabilities, isSupported } from 'kv-backdrop';
        console.log(JSON.stringify({ version: capabilities().version, supported: isSupported(),
            defaultExports: Object.keys(backdrop) }));`;
    return {
        required: JSON.parse(run(process.execPath, ['-e', required], host, env)),
        imported: JSON.parse(run(process.execPath, ['--input-type=module', '-e', imported], host, env)),
    };
}

function assertAnswers({ required, imported }) {
    const { version } = JSON.parse(fs.readFileSync(path.join(packageDir, 'package.json'), 'utf8'));
    assert.deepEqual(required.exports, EXPORTS);
    assert.equal(required.supported, false);
    assert.deepEqual(required.attach, {
        ok: false, failedStep: 'handle', reason: 'no window system backend on this platform',
    });
    assert.deepEqual(required.caps, {
        platformSupported: false, osMajor: 0, minMajor: 11, buildOk: false, compositorCreated: false,
        attachedWindows: 0, shapeApi: 2, maxKeyFrames: 16,
        engine: 'none (no window system backend on this platform)', liquidGlass: false,
        perCornerRadius: false, animatesCornerRadius: true, logicalGeometry: true,
        requiresFrameAtZero: true, edge: true, reduceTransparency: false, version,
    });
    assert.deepEqual(imported, { version, supported: false, defaultExports: EXPORTS });
}

test('installed where no compiler is, the prebuilt binary serves, with or without install scripts', (t) => {
    // A PATH with node, npm and a shell (for install scripts) alone: no CMake, no compiler.
    const tools = fs.mkdtempSync(path.join(os.tmpdir(), 'kv-backdrop-tools-'));
    t.after(() => fs.rmSync(tools, { recursive: true, force: true }));
    fs.symlinkSync(process.execPath, path.join(tools, 'node'));
    fs.symlinkSync(fs.realpathSync(which('npm')), path.join(tools, 'npm'));
    fs.symlinkSync(which('sh'), path.join(tools, 'sh'));
    const bare = { PATH: tools };
    for (const cc of ['cmake', 'c++', 'g++', 'gcc', 'clang++', 'make', 'ninja']) {
        assert.equal(spawnSync(cc, ['--version'], { env: bare }).error?.code, 'ENOENT', `${cc} is out of reach`);
    }
    for (const [name, flags] of [['ignore-scripts', ['--ignore-scripts']], ['with-scripts', []]]) {
        const host = hostProject(name);
        const [command, args] = offline('npm', ['install', '--offline', '--no-audit', '--no-fund',
            '--foreground-scripts', ...flags]);
        const said = run(command, args, host, bare, true);
        // The install step did run where scripts were allowed, and found nothing to do.
        assert.equal(/> node install\.js/.test(said), flags.length === 0, `${name}:\n${said}`);
        const installed = path.join(host, 'node_modules/kv-backdrop');
        assert.ok(!fs.existsSync(path.join(installed, 'build')), `${name}: nothing was compiled`);
        const answers = load(host, bare);
        assert.equal(answers.required.binary, fs.realpathSync(path.join(installed, PREBUILD)), name);
        assertAnswers(answers);
    }
});

test('installed with --build-from-source, the install step compiles the binary and it serves', () => {
    const host = hostProject('from-source');
    const [command, args] = offline('npm', ['ci', '--offline', '--no-audit', '--no-fund',
        '--foreground-scripts', '--build-from-source']);
    run(command, args, host, { CMAKE_BUILD_PARALLEL_LEVEL: '4' });
    const built = path.join(host, 'node_modules/kv-backdrop/build/Release/kv_backdrop.node');
    assert.ok(fs.existsSync(built), 'the install step built the binary inside the package');
    const answers = load(host, {});
    assert.equal(answers.required.binary, fs.realpathSync(built));
    assertAnswers(answers);
});
