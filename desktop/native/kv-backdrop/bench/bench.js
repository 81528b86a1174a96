'use strict';
// Prints one line per export: "kv_backdrop.<name>: <median> us/call".
const path = require('node:path');

const addon = require(path.resolve(process.argv[2]));
const model = addon.__model;

const BATCH = 2000;
const BATCHES = 41;

function median(values) {
    const sorted = [...values].sort((a, b) => a - b);
    return sorted[sorted.length >> 1];
}

function measure(fn) {
    for (let i = 0; i < BATCH; ++i) fn(); // warm up
    const perCall = [];
    for (let b = 0; b < BATCHES; ++b) {
        const start = process.hrtime.bigint();
        for (let i = 0; i < BATCH; ++i) fn();
        perCall.push(Number(process.hrtime.bigint() - start) / 1000 / BATCH);
    }
    return median(perCall);
}

model.reset();
const w = model.createWindow(1280, 800, 2);
model.addWebContent(w.window);
const h = w.content;
addon.attach(h);
addon.setMaterial(h, { material: 'sidebar' });
addon.setEdge(h, { opacity: 0.8 });

let i = 0;
const cases = {
    emptyNativeCall: () => model.noop(h),
    setShape: () => addon.setShape(h, { x: 8, y: 8, w: 600 + (++i & 63), h: 400, radius: 16 }),
    setMaterialReuse: () => addon.setMaterial(h, { material: 'sidebar' }),
    setEdge: () => addon.setEdge(h, { opacity: 0.8 }),
    reassert: () => addon.reassert(h),
    probe: () => addon.probe(h),
};
for (const [name, fn] of Object.entries(cases)) {
    console.log(`kv_backdrop.${name}: ${measure(fn).toFixed(3)} us/call`);
}
addon.detachAll();
