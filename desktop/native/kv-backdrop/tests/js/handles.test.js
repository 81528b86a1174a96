'use strict';
const test = require('node:test');
const assert = require('node:assert/strict');
const { Worker } = require('node:worker_threads');
const { addon, model, freshWindow, addonPath } = require('./helpers');

// Every window export with arguments that would otherwise succeed.
const WINDOW_EXPORTS = {
    attach: [],
    setMaterial: ['hud'],
    setShape: [{}],
    animateShape: [{ frames: [] }],
    reassert: [],
    setTint: [{ a: 0.5 }],
    setGlassFit: [true],
    setEdge: [{ opacity: 1 }],
    metrics: [],
    probe: [],
    glassProbe: [],
    pinGlassLook: [1, true],
    glassLookStats: [],
    detach: [],
};

function pointerBuffer(handle, size) {
    const b = Buffer.alloc(size, 0xee);
    handle.copy(b, 0, 0, 8);
    return b;
}

test('bad handles fail at "handle" in every window export; detach never fails', () => {
    const w = freshWindow();
    const stale = model.addWebContent(w.window);
    model.removeView(stale); // the content view held the last reference
    const cases = [
        ['7-byte Buffer', Buffer.alloc(7, 1), 'buffer too small for a pointer'],
        ['null pointer', Buffer.alloc(8), 'null pointer in buffer'],
        ['Uint8Array', new Uint8Array(8), 'argument is not a Buffer'],
        ['Float64Array', new Float64Array(1), 'argument is not a Buffer'],
        ['string', 'handle', 'argument is not a Buffer'],
        ['undefined', undefined, 'argument is not a Buffer'],
        ['stale pointer', stale, 'pointer in buffer is not a live NSView'],
        ['window pointer', w.window, 'pointer in buffer is not a live NSView'],
        ['garbage pointer', Buffer.from('0123456789abcdef', 'hex'), 'pointer in buffer is not a live NSView'],
    ];
    for (const [label, handle, reason] of cases) {
        for (const [name, rest] of Object.entries(WINDOW_EXPORTS)) {
            const r = addon[name](handle, ...rest);
            if (name === 'detach') {
                assert.deepEqual(r, { ok: true, wasAttached: false }, `${label} in detach`);
            } else {
                assert.deepEqual(r, { ok: false, failedStep: 'handle', reason }, `${label} in ${name}`);
            }
        }
    }
    assert.deepEqual(addon.attach(), { ok: false, failedStep: 'handle', reason: 'argument is not a Buffer' });
});

test('a 16-byte Buffer whose first 8 bytes name the view is accepted', () => {
    const w = freshWindow();
    assert.equal(addon.metrics(pointerBuffer(w.content, 16)).ok, true);
    assert.equal(addon.metrics(pointerBuffer(w.web, 16)).ok, true);
});

test('a view out of its window and a window never attached', () => {
    const w = freshWindow();
    const loose = model.createView('NSView');
    for (const name of ['setShape', 'metrics', 'probe', 'reassert']) {
        assert.deepEqual(addon[name](loose, {}), { ok: false, failedStep: 'handle', reason: 'NSView has no window' });
    }
    assert.deepEqual(addon.attach(loose), {
        ok: false, failedStep: 'window', reason: 'NSView has no window (attach before the window was shown?)',
    });
    assert.deepEqual(addon.detach(loose), { ok: true, wasAttached: false });
    const other = model.createWindow(100, 100, 1);
    assert.deepEqual(addon.probe(other.content), { ok: false, failedStep: 'handle', reason: 'not attached' });
    // After the window closes the handle is dead and calls still answer.
    model.closeWindow(w.window);
    assert.equal(addon.probe(w.web).reason, 'pointer in buffer is not a live NSView');
    assert.deepEqual(addon.detachAll(), { ok: true, detached: 1 });
});

test('every export called from a worker thread fails at "thread"', async () => {
    const w = freshWindow();
    const source = `
        const { parentPort, workerData } = require('node:worker_threads');
        const addon = require(workerData.addonPath);
        const out = {};
        const handle = Buffer.from(workerData.handle); // structured cloning made it a Uint8Array
        for (const [name, rest] of Object.entries(workerData.exports)) {
            out[name] = addon[name](handle, ...rest);
        }
        out.detachAll = addon.detachAll();
        out.deactivateApp = addon.deactivateApp();
        out.capabilities = addon.capabilities().platformSupported;
        out.isSupported = addon.isSupported();
        out.shapeApiVersion = addon.shapeApiVersion();
        parentPort.postMessage(out);`;
    const out = await new Promise((resolve, reject) => {
        const worker = new Worker(source, {
            eval: true,
            workerData: { addonPath, exports: WINDOW_EXPORTS, handle: w.content },
        });
        worker.once('message', resolve);
        worker.once('error', reject);
    });
    const threadFailure = { ok: false, failedStep: 'thread', reason: 'not on the macOS main thread' };
    for (const name of [...Object.keys(WINDOW_EXPORTS), 'detachAll', 'deactivateApp']) {
        assert.deepEqual(out[name], threadFailure, name);
    }
    assert.equal(out.capabilities, true);
    assert.equal(out.isSupported, true);
    assert.equal(out.shapeApiVersion, 2);
    assert.equal(addon.capabilities().attachedWindows, 1);
});
