'use strict';
// Worker threads that are stopped, as Electron and Node hosts stop them: while the worker loads the
// addon and while it is inside an export call. Node-API refuses to throw into an environment that
// is going away; none of that may end the process, and the main thread's addon must not notice.
const test = require('node:test');
const assert = require('node:assert/strict');
const { Worker } = require('node:worker_threads');
const { addon, model, freshWindow, addonPath, productPath } = require('./helpers');
const { glassWindow } = require('./glass_helpers');

const WORKERS = 100;
const AT_ONCE = 8;

// Loads the addon, says so, then calls every export (model controls aside) until it is stopped.
const WORKER_SOURCE = `
    const { parentPort, workerData } = require('node:worker_threads');
    const loading = new Int32Array(workerData.loading);
    Atomics.store(loading, 0, 1);
    Atomics.notify(loading, 0);
    const addon = require(workerData.addonPath);
    const handle = Buffer.from(workerData.handle);
    const args = {
        setMaterial: [{ material: 'sidebar' }],
        setShape: [{ x: 8, y: 8, w: 600, h: 400, radius: '10%' }],
        animateShape: [{ ms: 250, frames: [{ at: 0, x: 0, y: 0, w: 10, h: 10, radius: 4 },
                                           { at: 1, x: 1, y: 1, w: 20, h: 20, radius: '50%' }] }],
        setTint: [{ r: 1, a: 0.5 }],
        setGlassFit: [true],
        setEdge: [{ opacity: 1, ms: 100 }],
        pinGlassLook: [1, true],
    };
    const calls = Object.keys(addon).filter((name) => name !== '__model')
        .map((name) => [addon[name], args[name] || []]);
    parentPort.postMessage('loaded');
    for (;;) for (const [fn, rest] of calls) fn(handle, ...rest);`;

// Starts `WORKERS` workers, a few at a time, and stops each: the even ones the moment they start
// to load the addon, the odd ones once they loop over the exports.
async function stopWorkers(t, path, handle) {
    let stoppedLoading = 0;
    const one = (i) => new Promise((resolve, reject) => {
        const loading = new SharedArrayBuffer(4);
        const worker = new Worker(WORKER_SOURCE, { eval: true, workerData: { addonPath: path, handle, loading } });
        let loaded = false;
        worker.on('error', reject);
        worker.on('exit', resolve);
        worker.on('message', () => {
            loaded = true;
            if (i % 2 === 1) setTimeout(() => worker.terminate(), i % 7);
        });
        if (i % 2 === 0) {
            // Blocks this thread until the worker is about to require the addon.
            Atomics.wait(new Int32Array(loading), 0, 0, 10000);
            worker.terminate();
            setImmediate(() => {
                if (!loaded) stoppedLoading++;
            });
        }
    });
    for (let first = 0; first < WORKERS; first += AT_ONCE) {
        const batch = [];
        for (let i = first; i < Math.min(first + AT_ONCE, WORKERS); i++) batch.push(one(i));
        await Promise.all(batch);
    }
    // Where exactly a stop lands in the loading depends on the machine: printed, not judged.
    t.diagnostic(`${stoppedLoading} of ${WORKERS / 2} stopped while loading`);
}

test('stopping workers of the product build leaves the process and the main thread alone', async (t) => {
    const product = require(productPath);
    await stopWorkers(t, productPath, Buffer.alloc(8));
    assert.equal(product.capabilities().attachedWindows, 0);
    assert.deepEqual(product.detachAll(), { ok: true, detached: 0 });
    assert.equal(product.attach(Buffer.alloc(8)).failedStep, 'handle');
});

test('stopping workers of the test build, with a window attached on the main thread', async (t) => {
    const w = freshWindow();
    await stopWorkers(t, addonPath, w.content);
    assert.equal(addon.capabilities().attachedWindows, 1);
    assert.equal(addon.setShape(w.content, { x: 0, y: 0, w: 100, h: 100, radius: 8 }).ok, true);
    assert.deepEqual(addon.detachAll(), { ok: true, detached: 1 });
});

test('stopping workers while the main thread runs the model in real time', async (t) => {
    const w = glassWindow();
    assert.equal(addon.pinGlassLook(w.content, 1, true).ok, true);
    model.realTime(true);
    // The main thread keeps its model busy meanwhile: re-applications after focus changes,
    // animations in flight and the pump's timer re-armed by its own exports.
    let key = false;
    const busy = setInterval(() => {
        model.setKey(w.window, key);
        key = !key;
        addon.animateShape(w.content, { ms: 30, frames: [{ at: 0, x: 0, y: 0, w: 50, h: 50, radius: 4 },
                                                         { at: 1, x: 5, y: 5, w: 80, h: 80, radius: 8 }] });
    }, 5);
    try {
        await stopWorkers(t, addonPath, w.content);
    } finally {
        clearInterval(busy);
        model.realTime(false);
    }
    assert.equal(addon.setShape(w.content, { x: 0, y: 0, w: 100, h: 100, radius: 8 }).ok, true);
    assert.equal(addon.glassLookStats(w.content).ok, true);
    assert.deepEqual(addon.detachAll(), { ok: true, detached: 1 });
});
