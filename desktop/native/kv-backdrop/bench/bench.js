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

// Key-frame animation on the same window, and the active look on a key window with one glass view.
addon.attach(h);
addon.setEdge(h, { opacity: 0.8 });
const frames = (n) =>
    Array.from({ length: n }, (_, k) => ({
        at: k / (n - 1), x: 8 + k, y: 8, w: 600 - k, h: 400, radius: '10%', easing: 'ease-in-out',
    }));
const two = { ms: 250, frames: frames(2) };
const sixteen = { ms: 250, frames: frames(16) };
model.setOs(26);
const g = model.createWindow(1280, 800, 2);
addon.attach(g.content);
addon.setMaterial(g.content, { material: 'liquidGlass' });
model.setKey(g.window, true);
addon.pinGlassLook(g.content);
const glassCases = {
    animateShape2: () => addon.animateShape(h, two),
    animateShape16: () => addon.animateShape(h, sixteen),
    pinGlassLook: () => addon.pinGlassLook(g.content),
    glassLookStats: () => addon.glassLookStats(g.content),
};
for (const [name, fn] of Object.entries(glassCases)) {
    console.log(`kv_backdrop.${name}: ${measure(fn).toFixed(3)} us/call`);
}
addon.detachAll();
