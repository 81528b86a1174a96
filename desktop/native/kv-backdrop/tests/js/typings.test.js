'use strict';
// The typings as a TypeScript host meets them: the README's examples, compiled by `tsc --strict`
// against index.d.ts in a host without Node's types and in one with them.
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
function compile(t, sources, types) {
    const dir = fs.mkdtempSync(path.join(os.tmpdir(), 'kv-backdrop-types-'));
    t.after(() => fs.rmSync(dir, { recursive: true, force: true }));
    for (const [name, text] of Object.entries(sources)) fs.writeFileSync(path.join(dir, name), text);
    fs.writeFileSync(path.join(dir, 'tsconfig.json'), JSON.stringify({
        compilerOptions: {
            strict: true, noEmit: true, module: 'commonjs', target: 'es2022', lib: ['es2022'],
            // Only the packages named here: none is the host without Node's types.
            types, typeRoots: [path.join(packageDir, 'node_modules/@types')],
            baseUrl: dir, paths: { 'kv-backdrop': [path.join(packageDir, 'index.d.ts')] },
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

test('a wrong call is caught: the check compiles against the real typings', (t) => {
    const wrong = "import backdrop = require('kv-backdrop');\nbackdrop.setShape(42, 'round');\n";
    const { status, output } = compile(t, { 'wrong.ts': wrong }, []);
    assert.notEqual(status, 0);
    assert.match(output, /TS2345/);
});
