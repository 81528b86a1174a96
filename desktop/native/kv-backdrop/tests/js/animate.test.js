'use strict';
const test = require('node:test');
const assert = require('node:assert/strict');
const { addon, model, freshWindow, tree } = require('./helpers');

const FIRST_AT =
    'first frame `at` must be exactly 0 \u2014 CA has no equivalent of the Windows resume-by-omitting-frame-0; reconstruct it with surfaceGeometry.mercuryAt';
const NOT_ARRAY =
    '`frames` must be an array (the {from,to} form is not supported on macOS \u2014 send a frame at 0)';
const box = (at, extra = {}) => ({ at, x: 0, y: 0, w: 100, h: 40, ...extra });

// The mask and the two rim layers, as the model holds them.
function layers(w) {
    const host = tree(w).host;
    const carrier = host.layer.mask ? host.layer : host.subviews[0].layer;
    const rims = carrier.sublayers.filter((l) => l.zPosition > 10000);
    return { mask: carrier.mask, rimDark: rims.find((l) => l.zPosition === 10001), rimLight: rims.find((l) => l.zPosition === 10002) };
}

test('every argument rule fails with its own step and message, changing nothing', () => {
    const w = freshWindow();
    const throwing = [box(0), box(1)];
    Object.defineProperty(throwing[1], 'x', { get() { throw new Error('boom'); } });
    const cases = [
        [undefined, 'args', 'animateShape needs an options object'],
        ['frames', 'args', 'animateShape needs an options object'],
        [{}, 'frames', NOT_ARRAY],
        [{ frames: { from: box(0), to: box(1) } }, 'frames', NOT_ARRAY],
        [{ frames: [box(0)] }, 'frames', 'need at least 2 key frames'],
        [{ frames: Array.from({ length: 17 }, (_, i) => box(i / 16)) }, 'frames', 'too many key frames (17 > 16)'],
        [{ frames: [box(0), 7] }, 'frames', 'frame 1 is not an object'],
        [{ frames: [box(0), box(0.5), box(0.5), box(1)] }, 'frames', 'frame 2 `at` is not strictly increasing'],
        [{ frames: [box(0), { x: 0, w: 5, h: 5 }, box(1)] }, 'frames', 'frame 1 `at` is not strictly increasing'],
        [{ frames: [box(0.1), box(1)] }, 'frames', FIRST_AT],
        [{ frames: [box(0), box(0.9)] }, 'frames', 'last frame `at` must be exactly 1'],
        [{ frames: [box(0), box(1.5)] }, 'frames', 'frame 1 `at` is not in [0,1]'],
        [{ frames: [box(0), box(NaN)] }, 'frames', 'frame 1 `at` is not in [0,1]'],
        [{ frames: [box(0), { at: 1, h: 10 }] }, 'frames', 'frame 1 has a zero/negative size'],
        [{ frames: [box(0), box(1, { x: undefined })] }, 'frames', 'frame 1 has a non-finite number'],
        [{ frames: [box(0), box(1, { radius: -3 })] }, 'radius', 'frame 1 radius is negative'],
        [{ frames: [box(0, { radius: { top: 1 } }), box(1)] }, 'radius', 'frame 0 `radius` object has none of tl/tr/bl/br'],
        [{ frames: throwing }, 'frames', 'boom'],
    ];
    for (const [options, failedStep, reason] of cases) {
        const r = options === undefined ? addon.animateShape(w.content) : addon.animateShape(w.content, options);
        assert.deepEqual(r, { ok: false, failedStep, reason }, reason);
    }
    assert.deepEqual(layers(w).mask.animations, []);
});

test('two frames: result, model values at the last frame, in-flight geometry on the clock', () => {
    const w = freshWindow();
    model.render();
    const r = addon.animateShape(w.content, {
        frames: [{ at: 0, x: 0, y: 0, w: 100, h: 40 }, { at: 1, x: 50, y: 100, w: 300, h: 200, radius: 24, easing: 'linear' }],
    });
    assert.deepEqual(Object.keys(r).slice(0, 8),
        ['ok', 'settledToLastFrame', 'ms', 'frameCount', 'submittedProps', 'refusedProps', 'counts', 'geometry']);
    assert.equal(r.ok, true);
    assert.equal(r.ms, 300);
    assert.equal(r.frameCount, 2);
    assert.deepEqual(r.submittedProps, ['bounds.size', 'position', 'cornerRadius']);
    assert.deepEqual(r.refusedProps, []);
    assert.deepEqual(r.counts, { values: 2, keyTimes: 2, timingFunctions: 1 });
    assert.equal(r.radiusCollapsed, undefined);
    const { mask } = layers(w);
    assert.deepEqual(mask.bounds.slice(2), [300, 200]);
    assert.deepEqual(mask.position, [200, 600 - 100 - 100]);
    assert.equal(mask.cornerRadius, 24);
    assert.deepEqual(mask.animations.map((a) => a.key), ['bounds.size', 'position', 'cornerRadius']);
    assert.equal(model.openTransactions(), 0);

    model.advance(0.15);
    const mid = addon.probe(w.content);
    assert.equal(mid.hasAnim, true);
    assert.ok(Math.abs(mid.w - 200) < 1e-9, `in flight: ${mid.w}`);
    model.advance(0.2);
    const end = addon.probe(w.content);
    assert.equal(end.hasAnim, false);
    assert.deepEqual([end.w, end.h, end.x, end.y, end.radius], [300, 200, 200, 400, 24]);
    // The last frame is remembered: setShape without a radius keeps 24.
    addon.setShape(w.content, { w: 300, h: 200 });
    assert.equal(layers(w).mask.cornerRadius, 24);
});

test('duration is clamped; a frame without radius has square corners', () => {
    const w = freshWindow();
    addon.setShape(w.content, { radius: 24 });
    for (const [ms, used] of [[-5, 0], [NaN, 0], ['soon', 0], [90000, 60000], ['120', 120]]) {
        const r = addon.animateShape(w.content, { ms, frames: [box(0), box(1)] });
        assert.equal(r.ms, used, String(ms));
        assert.equal(layers(w).mask.cornerRadius, 0);
    }
});

test('three frames with a rim: inner-rim lists, curves from frames 1 and 2, collapsed note', () => {
    const w = freshWindow();
    addon.setEdge(w.content, { opacity: 1 });
    const r = addon.animateShape(w.content, {
        ms: 400,
        frames: [
            { at: 0, w: 10, h: 10, easing: 'linear' },
            { at: 0.5, w: 1.5, h: 1.5, easing: [0.2, 0, 0.2, 1, 5], radius: { tl: 4, br: 9 } },
            { at: 1, w: 100, h: 40, radius: '50%', easing: 'EASE-IN' },
        ],
    });
    assert.equal(r.ok, true);
    assert.equal(r.radiusCollapsed, 'per-corner radii collapsed to the largest \u2014 CALayer.cornerRadius is uniform');
    assert.deepEqual(r.counts, { values: 3, keyTimes: 3, timingFunctions: 2 });
    const { mask, rimDark, rimLight } = layers(w);
    assert.equal(mask.cornerRadius, 20);
    assert.deepEqual(rimDark.bounds.slice(2), [100, 40]);
    assert.equal(rimDark.cornerRadius, 20);
    assert.deepEqual(rimLight.bounds.slice(2), [98, 38]);
    assert.equal(rimLight.cornerRadius, 19);
    for (const layer of [mask, rimDark, rimLight]) {
        assert.deepEqual(layer.animations.map((a) => a.key), ['bounds.size', 'position', 'cornerRadius']);
        assert.ok(layer.animations.every((a) => Math.abs(a.duration - 0.4) < 1e-12));
    }
    const curves = mask.animations[0].keyframes.timingFunctions;
    assert.equal(curves.length, 2);
    assert.deepEqual(curves[0].map((v) => Math.round(v * 1000) / 1000), [0.2, 0, 0.2, 1]);
    assert.deepEqual(curves[1].map((v) => Math.round(v * 1000) / 1000), [0.34, 1.3, 0.5, 1]);
    assert.deepEqual(rimLight.animations[0].keyframes.values, [[8, 8], [0, 0], [98, 38]]);
    assert.deepEqual(rimLight.animations[2].keyframes.values, [[0], [0], [19]]);
    assert.deepEqual(mask.animations[2].keyframes.values, [[0], [0.75], [20]]);
});

test('a refused property is reported; when all are refused the result fails at "commit"', () => {
    const w = freshWindow();
    model.raise('addAnimation:forKey:', 'CALayerInvalid', 'layer refuses', 1);
    let r = addon.animateShape(w.content, { frames: [box(0), box(1)] });
    assert.equal(r.ok, true);
    assert.deepEqual(r.submittedProps, ['position', 'cornerRadius']);
    assert.deepEqual(r.refusedProps, ['bounds.size(layer refuses)']);

    model.raise('addAnimation:forKey:', 'CALayerInvalid', null, 3);
    r = addon.animateShape(w.content, { frames: [box(0), box(1, { w: 60 })] });
    assert.equal(r.ok, false);
    assert.deepEqual(r.refusedProps, ['bounds.size(CALayerInvalid)', 'position(CALayerInvalid)', 'cornerRadius(CALayerInvalid)']);
    // The failure comes before the common fields, which come last.
    assert.deepEqual(Object.keys(r).slice(0, 10), [
        'ok', 'settledToLastFrame', 'ms', 'frameCount', 'submittedProps', 'refusedProps', 'counts',
        'failedStep', 'reason', 'geometry',
    ]);
    assert.equal(r.failedStep, 'commit');
    assert.equal(r.reason, 'no property accepted an animation');
    assert.equal(r.settledToLastFrame, true);
    assert.equal(typeof r.geometry, 'string');
    assert.deepEqual(layers(w).mask.bounds.slice(2), [60, 40], 'the values went to the last frame anyway');
});
