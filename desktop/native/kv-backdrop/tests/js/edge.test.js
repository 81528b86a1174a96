'use strict';
const test = require('node:test');
const assert = require('node:assert/strict');
const { addon, model, freshWindow, tree } = require('./helpers');

// The rim layers of the layer that carries the mask: [dark, light].
function rims(w) {
    const host = tree(w).host;
    const carrier = host.layer.mask ? host.layer : host.subviews[0].layer;
    return carrier.sublayers.filter((l) => l.zPosition > 10000).sort((a, b) => a.zPosition - b.zPosition);
}

test('setEdge argument table', () => {
    const w = freshWindow();
    for (const [options, expected] of [
        [undefined, { ok: false, failedStep: 'args', reason: 'setEdge needs { opacity }' }],
        ['0.5', { ok: false, failedStep: 'args', reason: 'setEdge needs { opacity }' }],
        [{}, { ok: false, failedStep: 'args', reason: '`opacity` must be a finite number' }],
        [{ opacity: '0.5' }, { ok: false, failedStep: 'args', reason: '`opacity` must be a finite number' }],
        [{ opacity: NaN }, { ok: false, failedStep: 'args', reason: '`opacity` must be a finite number' }],
        [{ opacity: 3 }, { ok: true, opacity: 1, ms: 0 }],
        [{ opacity: -1, ms: 20000 }, { ok: true, opacity: 0, ms: 10000 }],
        [{ opacity: 0.5, ms: -5 }, { ok: true, opacity: 0.5, ms: 0 }],
        [{ opacity: 0.5, ms: '300' }, { ok: true, opacity: 0.5, ms: 0 }],
    ]) {
        assert.deepEqual(options === undefined ? addon.setEdge(w.content) : addon.setEdge(w.content, options), expected);
    }
});

test('rim geometry and style follow the mask', () => {
    const w = freshWindow();
    addon.setShape(w.content, { x: 0, y: 0, w: 100, h: 50, radius: 12 });
    addon.setEdge(w.content, { opacity: 0.8, style: { glowRadius: 100, glowOffset: -30, light: 2, dark: 'x' } });
    let [dark, light] = rims(w);
    const mask = tree(w).host.layer.mask;
    assert.deepEqual([dark.bounds, dark.position, dark.cornerRadius], [mask.bounds, mask.position, 12]);
    assert.deepEqual([light.bounds, light.position, light.cornerRadius], [[0, 0, 98, 48], mask.position, 11]);
    assert.deepEqual(dark.borderColor, [0, 0, 0, 0.22]);
    assert.deepEqual(light.borderColor, [1, 1, 1, 1]);
    assert.deepEqual([light.shadowRadius, light.shadowOffset, light.shadowColor], [20, [0, 10], [1, 1, 1, 1]]);
    assert.equal(Math.fround(light.shadowOpacity), Math.fround(0.9));
    assert.equal(light.opacity, Math.fround(0.8));
    assert.deepEqual([dark.borderWidth, dark.contentsScale, light.nullActions.length], [1, 2, 8]);
    assert.equal(dark.implicitAnimations + light.implicitAnimations, 0);
    addon.setShape(w.content, { w: 30, h: 30, radius: 0.5 });
    [dark, light] = rims(w);
    assert.deepEqual([light.bounds, light.cornerRadius], [[0, 0, 28, 28], 0]);
    // A style given as a string changes nothing.
    addon.setEdge(w.content, { opacity: 0.8, style: 'bright' });
    assert.equal(rims(w)[1].shadowRadius, 20);
    // The rim moves with the mask into a new vibrancy view, and back to the host.
    addon.setMaterial(w.content, 'menu');
    assert.equal(rims(w).length, 2);
    assert.equal(tree(w).host.layer.sublayers.length, 0);
    addon.setMaterial(w.content, 'none');
    assert.equal(tree(w).host.layer.sublayers.filter((l) => l.zPosition > 10000).length, 2);
});

test('fade parameters', () => {
    const w = freshWindow();
    // A new rim starts at the target: nothing visible fades.
    addon.setEdge(w.content, { opacity: 0.6, ms: 200 });
    for (const rim of rims(w)) {
        const [fade] = rim.animations;
        assert.deepEqual([fade.key, fade.keyPath, fade.duration, fade.timing], ['kvEdge', 'opacity', 0.2, [0.4, 0, 0.2, 1]]);
        assert.equal(fade.from, fade.to);
    }
    // from 0 fades in; a delay holds the start value until it runs (fill backwards).
    const start = model.now();
    addon.setEdge(w.content, { opacity: 1, ms: 0, delayMs: 500, from: 0 });
    for (const rim of rims(w)) {
        const [fade] = rim.animations;
        assert.deepEqual([fade.from, fade.to, fade.duration, fade.fillBackwards], [0, 1, 0.001, true]);
        assert.equal(fade.start, start + 0.5);
    }
    model.advance(0.25);
    assert.equal(rims(w)[1].presentation.opacity, 0);
    model.advance(0.5);
    assert.equal(rims(w)[1].presentation.opacity, 1);
    assert.deepEqual(rims(w)[1].animations, []);
    // ms 0 and no delay: a jump, and a running fade is removed.
    addon.setEdge(w.content, { opacity: 0.2, ms: 5000 });
    addon.setEdge(w.content, { opacity: 0.3 });
    for (const rim of rims(w)) assert.deepEqual([rim.animations, rim.opacity], [[], Math.fround(0.3)]);
});

test('no mask to draw on: the rim is grown with the next mask', () => {
    const w = freshWindow();
    model.raise('layer', 'NSGenericException', 'no layer', 1);
    assert.equal(addon.attach(w.content).failedStep, 'build');
    assert.deepEqual(addon.setEdge(w.content, { opacity: 1 }), {
        ok: false, failedStep: 'apply', reason: 'no mask to draw an edge on yet (it is grown with the next mask)',
    });
    assert.deepEqual(addon.reassert(w.content).repaired, ['edge']);
    assert.deepEqual(addon.reassert(w.content).repaired, ['edge']);
    addon.setMaterial(w.content, 'none');
    assert.equal(rims(w).length, 2);
});
