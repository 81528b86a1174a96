'use strict';
// Cost per call of the addon's exports. Per export it prints "kv_backdrop.<name>: <median> us/call"
// and "kv_backdrop.<name>.iqr: <p75 - p25> us/call", then how many rounds the figures come from.
//
// Why it is measured this way. On a shared or virtual machine the time a call takes moves between
// a few distinct levels (here 1x, about 1.5x and 2.4x) as other work takes the processor; the old
// figures came from one block of batches per export, so an export measured in a busy spell read
// half as slow again or twice as slow, which made them bimodal across runs. The first batches also
// ran before the engine had optimised the result builders (3 to 20 times slower), and where a
// garbage collection fell was chance. So: the exports are measured in interleaved rounds, one
// short batch of each in turn, after warm-up rounds that are thrown away; each batch starts from a
// collected heap; a fixed reference workload runs in every round, and a round counts when the
// reference ran within 20 % of its fastest, i.e. when the machine gave this process its full speed.
// The median over those rounds is the figure, their interquartile range its spread.
const path = require('node:path');
const v8 = require('node:v8');
const vm = require('node:vm');

const addon = require(path.resolve(process.argv[2]));
const model = addon.__model;

const WARMUP_ROUNDS = 8;
const ROUNDS = 121;
const QUIET = 1.2; // a round counts when the reference took at most this times its fastest
const MIN_QUIET_ROUNDS = 15; // fewer, and every round counts
const BATCH_US = 3000; // each batch runs about this long

v8.setFlagsFromString('--expose-gc');
const collect = vm.runInNewContext('gc');

function quantile(values, q) {
    const sorted = [...values].sort((a, b) => a - b);
    return sorted[Math.min(sorted.length - 1, Math.floor(q * sorted.length))];
}

// Microseconds per call over `n` calls.
function timeBatch(fn, n) {
    const start = process.hrtime.bigint();
    for (let i = 0; i < n; ++i) fn();
    return Number(process.hrtime.bigint() - start) / 1000 / n;
}

// A fixed piece of plain computation: it slows down only when the machine does.
const scratch = new Float64Array(4096);
function reference() {
    let x = 0;
    for (let i = 0; i < 20000; i++) {
        const j = (i * 2654435761) & 4095;
        scratch[j] += i;
        x ^= scratch[(j + 7) & 4095] | 0;
    }
    return x;
}

// Runs every case in interleaved rounds; returns the per-call times of each, one per round.
function measureAll(cases) {
    const entries = Object.entries(cases);
    const counts = new Map();
    const times = new Map(entries.map(([name]) => [name, []]));
    for (let round = 0; round < WARMUP_ROUNDS + ROUNDS; ++round) {
        // A different case leads each round, so none is always first after the collection.
        for (let k = 0; k < entries.length; ++k) {
            const [name, fn] = entries[(round + k) % entries.length];
            if (!counts.has(name)) counts.set(name, Math.max(1, Math.ceil(BATCH_US / timeBatch(fn, 50))));
            collect();
            const perCall = timeBatch(fn, counts.get(name));
            if (round >= WARMUP_ROUNDS) times.get(name).push(perCall);
            // The first rounds also size the batches, once the engine has warmed up.
            if (round === WARMUP_ROUNDS - 1) counts.set(name, Math.max(1, Math.ceil(BATCH_US / perCall)));
        }
    }
    return times;
}

function report(times) {
    const ref = times.get('reference');
    const fastest = Math.min(...ref);
    let rounds = ref.map((r, k) => (r <= QUIET * fastest ? k : -1)).filter((k) => k >= 0);
    if (rounds.length < MIN_QUIET_ROUNDS) rounds = ref.map((_, k) => k);
    for (const [name, all] of times) {
        if (name === 'reference') continue;
        const values = rounds.map((k) => all[k]);
        const median = quantile(values, 0.5);
        console.log(`kv_backdrop.${name}: ${median.toFixed(3)} us/call`);
        console.log(`kv_backdrop.${name}.iqr: ${(quantile(values, 0.75) - quantile(values, 0.25)).toFixed(3)} us/call`);
    }
    console.log(`kv_backdrop.roundsCounted: ${rounds.length} of ${ref.length}`);
}

model.reset();
// A window with vibrancy and a rim for the core exports and the key-frame animation...
const w = model.createWindow(1280, 800, 2);
model.addWebContent(w.window);
const h = w.content;
addon.attach(h);
addon.setMaterial(h, { material: 'sidebar' });
addon.setEdge(h, { opacity: 0.8 });
// ...and a key window with one glass view for the active look.
model.setOs(26);
const g = model.createWindow(1280, 800, 2);
addon.attach(g.content);
addon.setMaterial(g.content, { material: 'liquidGlass' });
model.setKey(g.window, true);
addon.pinGlassLook(g.content);

const frames = (n) =>
    Array.from({ length: n }, (_, k) => ({
        at: k / (n - 1), x: 8 + k, y: 8, w: 600 - k, h: 400, radius: '10%', easing: 'ease-in-out',
    }));
const two = { ms: 250, frames: frames(2) };
const sixteen = { ms: 250, frames: frames(16) };

let i = 0;
report(measureAll({
    reference,
    emptyNativeCall: () => model.noop(h),
    setShape: () => addon.setShape(h, { x: 8, y: 8, w: 600 + (++i & 63), h: 400, radius: 16 }),
    setMaterialReuse: () => addon.setMaterial(h, { material: 'sidebar' }),
    setEdge: () => addon.setEdge(h, { opacity: 0.8 }),
    reassert: () => addon.reassert(h),
    probe: () => addon.probe(h),
    animateShape2: () => addon.animateShape(h, two),
    animateShape16: () => addon.animateShape(h, sixteen),
    pinGlassLook: () => addon.pinGlassLook(g.content),
    glassLookStats: () => addon.glassLookStats(g.content),
}));
addon.detachAll();
