'use strict';
const test = require('node:test');
const assert = require('node:assert/strict');
const { addon, model, freshWindow, tree } = require('./helpers');

function tintLayer(w) {
    const effect = tree(w).host.subviews[0];
    return effect ? effect.layer.sublayers.find((l) => l.zPosition === 10000) : undefined;
}

test('setTint colour table', () => {
    const w = freshWindow();
    addon.setMaterial(w.content);
    for (const [colour, expected] of [
        [{ r: 300, g: 127.5, b: -1, a: 1.5 }, [1, 0.5, 0, 1]],
        [{ r: '255', a: '0.25' }, [1, 0, 0, 0.25]],
        [{ r: 'x', g: Infinity, a: 0.5 }, [0, 0, 0, 0.5]],
        [{ a: 0.3 }, [0, 0, 0, 0.3]],
    ]) {
        assert.deepEqual(addon.setTint(w.content, colour), { ok: true, applied: true, hasView: true });
        assert.deepEqual(tintLayer(w).backgroundColor, expected, JSON.stringify(colour));
    }
    const layer = tintLayer(w);
    assert.deepEqual(layer.frame, [0, 0, 800, 600]);
    assert.deepEqual(layer.nullActions, ['backgroundColor', 'bounds', 'frame', 'hidden', 'position']);
    assert.equal(layer.autoresizingMask, 18);
    assert.equal(layer.implicitAnimations, 0);
    for (const removal of [[], ['red'], [{ a: 0 }], [null]]) {
        addon.setTint(w.content, { a: 1 });
        assert.deepEqual(addon.setTint(w.content, ...removal), { ok: true, applied: false, hasView: true });
        assert.equal(tintLayer(w), undefined);
    }
});

test('a tint set before any material appears with the next material view', () => {
    const w = freshWindow();
    assert.deepEqual(addon.setTint(w.content, { g: 255, a: 0.3 }), { ok: true, applied: false, hasView: false });
    addon.setMaterial(w.content, 'menu');
    assert.deepEqual(tintLayer(w).backgroundColor, [0, 1, 0, 0.3]);
    addon.setTint(w.content, { b: 255, a: 0.6 });
    assert.deepEqual(tintLayer(w).backgroundColor, [0, 0, 1, 0.6]);
    assert.equal(tree(w).host.subviews[0].layer.sublayers.length, 1, 'the same tint layer is reused');
});

test('setGlassFit: flag, fitted frame and corner radius', () => {
    model.reset();
    model.setOs(26);
    const w = model.createWindow(800, 600, 2);
    addon.attach(w.content);
    assert.deepEqual(addon.setGlassFit(w.content, true), { ok: true, fitted: false });
    assert.deepEqual(addon.setGlassFit(w.content, 'true'), { ok: true, fitted: false });
    addon.setGlassFit(w.content, true);
    addon.setMaterial(w.content, { material: 'liquidGlass' });
    addon.setShape(w.content, { x: 10, y: 20, w: 200, h: 100, radius: 12 });
    let glass = tree(w).host.subviews[0];
    assert.deepEqual([glass.frame, glass.autoresizingMask, glass.values.cornerRadius], [[10, 480, 200, 100], 0, 12]);
    // A sliver of a mask is not fitted: the overhang and corner radius 0 come back.
    addon.setShape(w.content, { w: 0.5, h: 300 });
    glass = tree(w).host.subviews[0];
    assert.deepEqual([glass.frame, glass.autoresizingMask, glass.values.cornerRadius], [[-32, -32, 864, 664], 18, 0]);
    assert.deepEqual(addon.setGlassFit(w.content, false), { ok: true, fitted: false });
    // The fitted corner radius is the stored one even when the mask itself is clamped.
    addon.attach(w.content);
    addon.setShape(w.content, { w: 120, h: 40, radius: 10 });
    addon.setGlassFit(w.content, true);
    addon.setMaterial(w.content, { material: 'liquidGlass' });
    assert.equal(tree(w).host.subviews[0].values.cornerRadius, 10);
});

test('setTint and setGlassFit report a platform exception by its reason, else its name', () => {
    const w = freshWindow();
    addon.setMaterial(w.content);
    model.raise('layer', 'NSMallocException', 'out of layers');
    assert.deepEqual(addon.setTint(w.content, { a: 1 }), { ok: false, failedStep: 'apply', reason: 'out of layers' });
    model.raise('layer', 'NSMallocException', null);
    assert.deepEqual(addon.setTint(w.content, { a: 1 }), { ok: false, failedStep: 'apply', reason: 'NSMallocException' });
    model.raise('window', 'NSGenericException', 'gone');
    assert.deepEqual(addon.setGlassFit(w.content, true), { ok: false, failedStep: 'handle', reason: 'gone' });
});
