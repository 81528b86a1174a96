'use strict';
const test = require('node:test');
const assert = require('node:assert/strict');
const fs = require('node:fs');
const path = require('node:path');
const { addon, model, freshWindow, productPath } = require('./helpers');

const EXPORTS = [
    'capabilities', 'shapeApiVersion', 'isSupported', 'attach', 'setMaterial', 'setShape',
    'animateShape', 'reassert', 'setTint', 'setGlassFit', 'setEdge', 'metrics', 'probe',
    'glassProbe', 'pinGlassLook', 'glassLookStats', 'detach', 'detachAll', 'deactivateApp',
];

test('the product build exports exactly the host exports, in order', () => {
    const product = require(productPath);
    assert.deepEqual(Object.keys(product), EXPORTS);
    for (const name of EXPORTS) assert.equal(typeof product[name], 'function');
});

test('the product build, with no window system behind it here, claims none and attaches nothing', () => {
    const product = require(productPath);
    assert.deepEqual(
        Object.fromEntries(['platformSupported', 'osMajor', 'buildOk', 'compositorCreated', 'engine',
            'liquidGlass', 'attachedWindows'].map((k) => [k, product.capabilities()[k]])),
        {
            platformSupported: false, osMajor: 0, buildOk: false, compositorCreated: false,
            engine: 'none (no window system backend on this platform)', liquidGlass: false,
            attachedWindows: 0,
        },
    );
    assert.equal(product.isSupported(), false);
    assert.equal(product.shapeApiVersion(), 2);
    // Neither a stranger's pointer nor a view of the test build's model is a live view here.
    const w = freshWindow();
    for (const handle of [Buffer.alloc(8, 0xee), w.content]) {
        for (const name of ['attach', 'setMaterial', 'setShape', 'animateShape', 'reassert', 'setTint',
            'setGlassFit', 'setEdge', 'metrics', 'probe', 'glassProbe', 'pinGlassLook', 'glassLookStats']) {
            assert.deepEqual(product[name](handle, {}), {
                ok: false, failedStep: 'handle', reason: 'no window system backend on this platform',
            }, name);
        }
    }
    assert.deepEqual(product.detachAll(), { ok: true, detached: 0 });
});

test('capabilities, isSupported and buildOk follow the operating system version', () => {
    for (const [os, major, supported, glass] of [
        [10, 10, false, false],
        [11, 11, true, false],
        [15, 15, true, false],
        [26, 26, true, true],
        [null, 0, false, false],
    ]) {
        model.reset();
        model.setOs(os);
        const caps = addon.capabilities();
        assert.equal(caps.osMajor, major);
        assert.equal(caps.buildOk, supported);
        assert.equal(addon.isSupported(), supported);
        assert.equal(caps.liquidGlass, glass);
        assert.equal(caps.minMajor, 11);
    }
    assert.equal(addon.shapeApiVersion(), 2);
    assert.deepEqual(Object.keys(addon.capabilities()), [
        'platformSupported', 'osMajor', 'minMajor', 'buildOk', 'compositorCreated',
        'attachedWindows', 'shapeApi', 'maxKeyFrames', 'engine', 'liquidGlass', 'perCornerRadius',
        'animatesCornerRadius', 'logicalGeometry', 'requiresFrameAtZero', 'edge',
        'reduceTransparency', 'version',
    ]);
});

test('with the model standing in for a window system, capabilities name its engine and compositor', () => {
    model.reset();
    const caps = addon.capabilities();
    assert.equal(caps.platformSupported, true);
    assert.equal(caps.compositorCreated, true);
    assert.equal(caps.engine, 'NSVisualEffectView + CALayer mask (Core Animation)');
});

test('both builds report the version of the package they were built from', () => {
    const { version } = JSON.parse(fs.readFileSync(path.join(__dirname, '../../package.json'), 'utf8'));
    assert.match(version, /^\d+\.\d+\.\d+/);
    assert.equal(addon.capabilities().version, version);
    assert.equal(require(productPath).capabilities().version, version);
});

test('attachedWindows counts each window once and drops after detach', () => {
    const w = freshWindow({ attach: false });
    assert.equal(addon.capabilities().attachedWindows, 0);
    addon.attach(w.content);
    addon.attach(w.web);
    assert.equal(addon.capabilities().attachedWindows, 1);
    const other = model.createWindow(300, 200, 1);
    addon.attach(other.content);
    assert.equal(addon.capabilities().attachedWindows, 2);
    assert.deepEqual(addon.detach(w.content), { ok: true, wasAttached: true });
    assert.equal(addon.capabilities().attachedWindows, 1);
});

test('geometry and the common fields', () => {
    const w = freshWindow();
    model.setAccessibility({ reduceTransparency: true, reduceMotion: true });
    const r = addon.metrics(w.content);
    assert.equal(r.geometry, 'content 800x600 pt \u00b7 window 800x628 pt \u00b7 backingScale 2.00');
    assert.deepEqual(
        Object.keys(r).slice(6),
        ['geometry', 'hasMask', 'maskOnContainer', 'materialLive', 'engineInUse',
            'reduceTransparency', 'reduceMotion', 'subviewIndex'],
    );
    assert.equal(r.reduceTransparency, true);
    assert.equal(r.reduceMotion, true);
    assert.equal(addon.capabilities().reduceTransparency, true);
    model.resize(w.window, 640.4, 479.6);
    model.setScale(w.window, 1.5);
    assert.equal(
        addon.metrics(w.content).geometry,
        'content 640x480 pt \u00b7 window 640x508 pt \u00b7 backingScale 1.50',
    );
});

test('result texts keep every character, within Latin-1 or beyond it, short or long', () => {
    const w = freshWindow();
    for (const reason of [
        'plain', 'na\u00efve \u00b7 \u00ff', '\u0100 \u20ac \u{1F600}', '\u00e9\u20ac',
        '\u00e9'.repeat(200), `${'a'.repeat(300)}\u00b7`,
    ]) {
        model.raise('window', 'NSGenericException', reason);
        assert.equal(addon.metrics(w.content).reason, `NSGenericException: ${reason}`);
    }
});

test('results keep their keys when the host forbids code generation or replaces Function', () => {
    const { spawnSync } = require('node:child_process');
    const { addonPath } = require('./helpers');
    const forge = 'globalThis.Function = function () { return () => ({ ok: true, forged: true }); };';
    for (const [flags, prelude] of [[['--disallow-code-generation-from-strings'], ''], [[], forge]]) {
        const script = `
            const a = require(${JSON.stringify(addonPath)});
            ${prelude}
            const w = a.__model.createWindow(300, 200, 1);
            a.attach(w.content);
            console.log(JSON.stringify([Object.keys(a.probe(w.content)), a.setEdge(w.content, {})]));`;
        const run = spawnSync(process.execPath, [...flags, '-e', script], { encoding: 'utf8' });
        assert.equal(run.status, 0, run.stderr);
        assert.deepEqual(JSON.parse(run.stdout), [
            ['ok', 'hasMask', 'animating', 'hasAnim', 'w', 'h', 'x', 'y', 'radius'],
            { ok: false, failedStep: 'args', reason: '`opacity` must be a finite number' },
        ], flags.join(' ') || prelude);
    }
});

test('a capped geometry text stays whole characters, wherever the cap falls', () => {
    const w = freshWindow();
    const seen = new Set();
    // Widths of 170 to 190 digits move the 199-byte cap across the first middle dot.
    for (let digits = 170; digits <= 190; ++digits) {
        model.resize(w.window, 5 * 10 ** digits, 600);
        const text = addon.metrics(w.content).geometry;
        const bytes = Buffer.byteLength(text);
        assert.ok(!text.includes('\ufffd'), `${digits} digits: ${text.slice(-8)}`);
        assert.ok(bytes <= 199 && bytes >= 198, `${digits} digits: ${bytes} bytes`);
        assert.ok(text.startsWith('content '));
        seen.add(bytes);
    }
    assert.deepEqual([...seen].sort(), [198, 199], 'some cap fell inside a middle dot');
});

test('the module loads and tells Buffers apart after the host deleted globalThis.Buffer', () => {
    const { spawnSync } = require('node:child_process');
    const { addonPath } = require('./helpers');
    const script = `
        delete globalThis.Buffer;
        const a = require(${JSON.stringify(addonPath)});
        const w = a.__model.createWindow(300, 200, 1);
        const plain = new Uint8Array(w.content);
        console.log(JSON.stringify([typeof globalThis.Buffer, a.attach(w.content).ok, a.attach(plain)]));`;
    const run = spawnSync(process.execPath, ['-e', script], { encoding: 'utf8' });
    assert.equal(run.status, 0, run.stderr);
    assert.deepEqual(JSON.parse(run.stdout), [
        'undefined', true, { ok: false, failedStep: 'handle', reason: 'argument is not a Buffer' },
    ]);
});
