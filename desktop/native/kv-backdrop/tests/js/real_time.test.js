'use strict';
// The model in real time, driven from real Node: the clock runs while the process idles and every
// timed effect falls due by it. The host's event loop may be late on a loaded machine, so lateness
// is judged against the moment the pump actually ran on the model clock, while order and never
// running early are checked strictly.
const test = require('node:test');
const assert = require('node:assert/strict');
const { addon, model, freshWindow, tree } = require('./helpers');
const { glassWindow, look } = require('./glass_helpers');

const REAPPLY_MS = [0, 60, 120, 200, 300, 400, 600, 1000, 2000];
const IDLE_MS = 800;

const sleep = (ms) => new Promise((resolve) => setTimeout(resolve, ms));
const nowMs = () => model.now() * 1000;

// Idles on timers until the model clock reaches `ms`, without touching the addon meanwhile. A clock
// that stands still while the process idles fails here instead of hanging the test.
async function idleUntil(ms) {
    const giveUp = performance.now() + 2 * (ms - nowMs()) + 5000;
    while (nowMs() < ms) {
        assert.ok(performance.now() < giveUp, `the model clock stood still at ${nowMs()} ms`);
        await sleep(Math.max(1, Math.ceil(ms - nowMs())));
    }
}

// Runs `body` with the model in real time, after the process has idled for a while.
async function inRealTime(body) {
    model.realTime(true);
    try {
        await sleep(IDLE_MS);
        await body();
    } finally {
        model.realTime(false);
    }
}

test('after idling, the nine re-applications run in order at their delays', async (t) => {
    const w = glassWindow();
    addon.pinGlassLook(w.content);
    await inRealTime(async () => {
        const idleStart = nowMs() - IDLE_MS;
        assert.ok(idleStart > 0, 'the clock ran while the process idled');
        const lostFocus = nowMs();
        model.setKey(w.window, false);
        const noticed = nowMs();
        // The platform redraws the inactive look on its own; the later re-applications undo it.
        const redraw = setTimeout(() => model.setGlassLook(w.glass, false), 300);
        await idleUntil(lostFocus + 2000 + 200);
        clearTimeout(redraw);

        const { ran, wakes } = model.timing();
        const runs = ran.filter((r) => r.due >= lostFocus);
        assert.equal(runs.length, REAPPLY_MS.length, JSON.stringify(runs));
        let worst = 0;
        runs.forEach((r, i) => {
            const delay = r.due - lostFocus;
            // Each is scheduled while the focus change is handled, which on a loaded machine or
            // under a sanitizer may take milliseconds between one and the next: never early, and
            // due no later than its delay after the call returned.
            assert.ok(delay >= REAPPLY_MS[i], `run ${i} due at +${delay} ms`);
            assert.ok(r.due <= noticed + REAPPLY_MS[i] + 1e-6, `run ${i} due ${r.due - noticed - REAPPLY_MS[i]} ms late`);
            assert.ok(r.ran >= r.due, `run ${i} started ${r.due - r.ran} ms early`);
            if (i > 0) assert.ok(r.ran >= runs[i - 1].ran, `run ${i} out of order`);
            // The pump run that did it: asked for no later than the due time, and quick once woken.
            const wake = wakes.filter((k) => k.at <= r.ran).at(-1);
            assert.ok(wake, `run ${i}: no pump run before it`);
            if (wake.armedFor !== null) {
                assert.ok(wake.armedFor <= r.due + 1e-6, `run ${i}: timer armed for ${wake.armedFor - r.due} ms after due`);
            }
            // Run by the first pump run after it fell due, not left for a later one. How long that
            // pump run itself took depends on the machine's load, not on the model.
            const firstDue = wakes.find((k) => k.at >= r.due);
            assert.equal(wake, firstDue, `run ${i}: due at ${r.due} ms, ran after the pump run at ${wake.at} ms`);
            worst = Math.max(worst, r.ran - r.due);
        });
        t.diagnostic(`latest re-application: ${worst.toFixed(2)} ms after due`);
        assert.equal(look(w).inputOuterRefractionAmount, 1, 'the platform\'s inactive redraw was undone');
        assert.equal(addon.glassLookStats(w.content).restores, REAPPLY_MS.length);
    });
});

test('an animation is in flight halfway and final after its end, and probe shows both', async () => {
    const w = freshWindow();
    addon.setShape(w.content, { x: 0, y: 0, w: 100, h: 100 });
    const frame = (at, size) => ({ at, x: 0, y: 0, w: size, h: size, easing: 'linear' });
    await inRealTime(async () => {
        const before = nowMs();
        const r = addon.animateShape(w.content, { ms: 1000, frames: [frame(0, 100), frame(1, 300)] });
        assert.equal(r.ok, true, r.reason);
        const after = nowMs();
        // Idle first, then wait on the clock alone so the halfway read is not at a timer's mercy.
        await sleep(250);
        while (nowMs() < after + 500);
        const from = nowMs();
        const mid = addon.probe(w.content);
        const to = nowMs();
        assert.ok(to < before + 1000, 'the halfway probe came before the end');
        assert.equal(mid.hasAnim, true);
        assert.equal(mid.animating, true);
        // Linear from 100 to 300: the probe's value lies between the values at the times around it.
        const at = (t, start) => 100 + (200 * (t - start)) / 1000;
        assert.ok(mid.w >= at(from, after) - 1e-6 && mid.w <= at(to, before) + 1e-6, `in flight: ${mid.w}`);
        assert.ok(mid.w > 100 && mid.w < 300);

        await idleUntil(after + 1000 + 50);
        const end = addon.probe(w.content);
        assert.equal(end.hasAnim, false, 'the animation went at its end while the process idled');
        assert.deepEqual([end.w, end.h], [300, 300]);
    });
});

test('a delayed rim fade starts after its delay', async () => {
    const w = freshWindow();
    addon.setShape(w.content, { x: 0, y: 0, w: 200, h: 100 });
    const light = () => {
        const host = tree(w).host;
        const carrier = host.layer.mask ? host.layer : host.subviews[0].layer;
        return carrier.sublayers.find((l) => l.zPosition === 10002);
    };
    await inRealTime(async () => {
        const before = nowMs();
        const r = addon.setEdge(w.content, { opacity: 1, ms: 200, delayMs: 300, from: 0 });
        assert.equal(r.ok, true, r.reason);
        const after = nowMs();
        const [fade] = light().animations;
        assert.ok(fade.start * 1000 >= before + 300 - 1e-6 && fade.start * 1000 <= after + 300 + 1e-6,
            `fade begins ${fade.start * 1000 - before} ms after the call`);

        await idleUntil(fade.start * 1000 - 100);
        const beforeBegin = light();
        if (nowMs() < fade.start * 1000) {
            assert.equal(beforeBegin.presentation.opacity, 0, 'the start value holds until the delay is over');
        }
        await idleUntil(fade.start * 1000 + 200 + 50);
        const done = light();
        assert.deepEqual(done.animations, [], 'the fade went at its end');
        assert.equal(done.presentation.opacity, 1);
    });
});
