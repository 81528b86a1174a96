'use strict';
// The typings as a TypeScript host meets them: the README's examples and the fixtures in typings/
// (whose `@ts-expect-error` lines must fail), compiled by `tsc --strict` against index.d.ts in a
// host without Node's types and in one with them, and an ES module host through the exports map.
const test = require('node:test');
const assert = require('node:assert/strict');
const { spawnSync } = require('node:child_process');
const fs = require('node:fs');
const os = require('node:os');
const path = require('node:path');

const packageDir = path.join(__dirname, '../..');
const tsc = require.resolve('typescript/bin/tsc', { paths: [packageDir] });

// The README's JavaScript examples, as a TypeScript host writes the require.
function readmeExamples() {
    const readme = fs.readFileSync(path.join(packageDir, 'README.md'), 'utf8');
    const blocks = [...readme.matchAll(/```js\n([\s\S]*?)```/g)].map((m) => m[1]);
    assert.ok(blocks.length >= 2, 'the README has its examples');
    return blocks.join('\n').replace(
        /const (\w+) = require\('kv-backdrop'\);/g, "import $1 = require('kv-backdrop');");
}

// Compiles `sources` (file name to text) in a fresh project; returns tsc's output and status.
// A CommonJS host finds the typings by path; an ES module host (`esm`) finds the package in its
// node_modules and its typings through the package's exports map, as Node's resolution does.
function compile(t, sources, types, { esm = false } = {}) {
    const dir = fs.mkdtempSync(path.join(os.tmpdir(), 'kv-backdrop-types-'));
    t.after(() => fs.rmSync(dir, { recursive: true, force: true }));
    for (const [name, text] of Object.entries(sources)) fs.writeFileSync(path.join(dir, name), text);
    const resolution = esm
        ? { module: 'node16', moduleResolution: 'node16' }
        : { module: 'commonjs', baseUrl: dir, paths: { 'kv-backdrop': [path.join(packageDir, 'index.d.ts')] } };
    if (esm) {
        fs.mkdirSync(path.join(dir, 'node_modules'));
        fs.symlinkSync(packageDir, path.join(dir, 'node_modules/kv-backdrop'), 'dir');
    }
    fs.writeFileSync(path.join(dir, 'tsconfig.json'), JSON.stringify({
        compilerOptions: {
            strict: true, noEmit: true, target: 'es2022', lib: ['es2022'],
            // Only the packages named here: none is the host without Node's types.
            types, typeRoots: [path.join(packageDir, 'node_modules/@types')],
            ...resolution,
        },
        files: Object.keys(sources),
    }));
    const run = spawnSync(process.execPath, [tsc, '-p', dir], { encoding: 'utf8' });
    return { status: run.status, output: `${run.stdout}${run.stderr}` };
}

const HANDLE = "declare const handle: import('kv-backdrop').WindowHandle;\n";

test('the README examples compile under --strict without Node\'s types', (t) => {
    const { status, output } = compile(t, { 'examples.ts': HANDLE + readmeExamples() }, []);
    assert.equal(status, 0, output);
});

test('with Node\'s types a handle is a Buffer, and a Buffer is a handle', (t) => {
    const withNode = `
        import backdrop = require('kv-backdrop');
        const fromNode: import('kv-backdrop').WindowHandle = Buffer.alloc(8);
        const asBuffer: Buffer = fromNode;
        backdrop.attach(asBuffer);`;
    const { status, output } = compile(t, { 'examples.ts': HANDLE + readmeExamples(), 'node.ts': withNode },
        ['node']);
    assert.equal(status, 0, output);
});

const fixture = (name) => fs.readFileSync(path.join(__dirname, 'typings', name), 'utf8');

test('results narrow on ok, and frames and easings take the forms hosts hold them in', (t) => {
    for (const types of [[], ['node']]) {
        const { status, output } = compile(t, {
            'results.ts': fixture('results.ts'), 'frames.ts': fixture('frames.ts'),
        }, types);
        assert.equal(status, 0, output);
    }
});

test('an ES module host imports every export by name, and the default, through the exports map', (t) => {
    const { status, output } = compile(t, { 'host.mts': fixture('esm.mts') }, [], { esm: true });
    assert.equal(status, 0, output);
});

test('wrong uses are caught: each check compiles against the real typings', (t) => {
    const head = "import backdrop = require('kv-backdrop');\n" +
        "declare const handle: import('kv-backdrop').WindowHandle;\n";
    for (const [wrong, code] of [
        ["backdrop.setShape(42, 'round');", 'TS2345'],
        // A text of a result that was not narrowed to a failure.
        ['const reason: string = backdrop.attach(handle).reason;', 'TS2339'],
        ['const r = backdrop.animateShape(handle, { frames: [] });\n' +
            'if (r.ok) { const s: string = r.reason; }', 'TS2339'],
        ["backdrop.animateShape(handle, { frames: [{ w: 1, h: 1, easing: 0.5 }] });", 'TS2322'],
        ['const caps: { compositorCreated: true } = backdrop.capabilities();', 'TS2322'],
    ]) {
        const { status, output } = compile(t, { 'wrong.ts': head + wrong }, []);
        assert.notEqual(status, 0, wrong);
        assert.match(output, new RegExp(code), `${wrong}\n${output}`);
    }
});
