'use strict';
const test = require('node:test');
const assert = require('node:assert/strict');
const { addon, model, freshWindow, tree } = require('./helpers');

const NOTE = 'NSGlassEffectView unavailable (needs macOS 26) \u2014 effect view used instead';

test('material table and the vibrancy view it makes', () => {
    for (const [material, number] of [
        ['underWindowBackground', 21], ['sidebar', 7], ['popover', 6], ['menu', 5],
        ['fullScreenUI', 15], ['hud', 13], ['Sidebar', 13], ['chalk', 13],
    ]) {
        const w = freshWindow();
        const r = addon.setMaterial(w.content, { material });
        assert.deepEqual(Object.keys(r).slice(0, 5), ['ok', 'kind', 'material', 'stateName', 'blendingName']);
        assert.deepEqual([r.kind, r.material, r.engineInUse, r.maskOnContainer], ['acrylic', number, 'NSVisualEffectView', false], material);
        const effect = tree(w).host.subviews[0];
        assert.deepEqual(
            [effect.className, effect.material, effect.state, effect.blendingMode, effect.appearance, effect.autoresizingMask],
            ['NSVisualEffectView', number, 1, 0, 'NSAppearanceNameDarkAqua', 18],
        );
        assert.deepEqual(effect.frame, [0, 0, 800, 600]);
        assert.ok(effect.layer.mask, 'the mask moves onto the vibrancy view');
        assert.equal(tree(w).host.layer.mask, null);
    }
});

test('argument forms: none, string kinds, defaults', () => {
    let w = freshWindow();
    let r = addon.setMaterial(w.content, 'liquidGlass');
    assert.deepEqual([r.kind, r.material, r.engineInUse, r.note], ['liquidGlass', 13, 'NSVisualEffectView', undefined]);
    w = freshWindow();
    r = addon.setMaterial(w.content);
    assert.deepEqual([r.kind, r.material], ['acrylic', 13]);
    r = addon.setMaterial(w.content, 'liquidGlass');
    assert.deepEqual([r.kind, r.reused, r.material, r.engineInUse], ['acrylic', true, 13, 'NSVisualEffectView']);
    r = addon.setMaterial(w.content, { kind: 'frosted', material: 'menu' });
    assert.deepEqual([r.kind, r.material, r.note], ['frosted', 5, undefined]);
    r = addon.setMaterial(w.content, 42);
    assert.deepEqual([r.kind, r.material], ['acrylic', 13]);
    r = addon.setMaterial(w.content, 'none');
    assert.deepEqual(Object.keys(r).slice(0, 3), ['ok', 'kind', 'geometry']);
    assert.deepEqual([r.kind, r.materialLive, r.maskOnContainer, r.engineInUse], ['none', false, true, 'none']);
    assert.deepEqual(tree(w).host.subviews, []);
    assert.ok(tree(w).host.layer.mask);
    assert.equal(addon.probe(w.content).hasMask, true);
    r = addon.setMaterial(w.content, { kind: 'none', material: 'liquidGlass' });
    assert.equal(r.note, NOTE);
});

test('reuse keeps the view; another material replaces it', () => {
    const w = freshWindow();
    addon.setMaterial(w.content, { material: 'popover' });
    const first = tree(w).host.subviews[0].handle;
    model.setViewState(first, 0);
    const again = addon.setMaterial(w.content, { material: 'popover' });
    assert.deepEqual(Object.keys(again).slice(0, 4), ['ok', 'kind', 'reused', 'material']);
    assert.deepEqual([again.kind, again.reused, again.material], ['acrylic', true, 6]);
    assert.deepEqual(tree(w).host.subviews[0].handle, first);
    assert.equal(tree(w).host.subviews[0].state, 1);
    const menu = addon.setMaterial(w.content, { material: 'menu' });
    assert.equal(menu.material, 5);
    assert.deepEqual(tree(w).host.subviews.map((v) => v.material), [5]);
});

test('liquidGlass without and with the glass class', () => {
    let w = freshWindow();
    let r = addon.setMaterial(w.content, { material: 'liquidGlass' });
    assert.deepEqual([r.kind, r.note, r.material, r.engineInUse], ['acrylic', NOTE, 13, 'NSVisualEffectView']);

    model.reset();
    model.setOs(26);
    w = model.createWindow(800, 600, 2);
    addon.attach(w.content);
    addon.setTint(w.content, { r: 255, a: 0.5 });
    addon.setMaterial(w.content, 'sidebar');
    r = addon.setMaterial(w.content, { material: 'liquidGlass', glassTint: { r: 510, g: -4, b: 127.5, a: 2 } });
    assert.deepEqual(Object.keys(r).slice(0, 3), ['ok', 'kind', 'geometry']);
    assert.deepEqual([r.kind, r.engineInUse, r.maskOnContainer, r.materialLive], ['liquidGlass', 'NSGlassEffectView', true, true]);
    const host = tree(w).host;
    const glass = host.subviews[0];
    assert.equal(host.subviews.length, 1);
    assert.deepEqual(glass.frame, [-32, -32, 864, 664]);
    assert.deepEqual(glass.values.tintColor, [1, 0, 0.5, 1]);
    assert.equal(glass.values.cornerRadius, 0);
    assert.ok(host.layer.mask);
    // The tint moved from the vibrancy view's layer to the host's.
    assert.deepEqual(host.layer.sublayers.map((l) => l.zPosition), [10000]);
    const again = addon.setMaterial(w.content, { material: 'liquidGlass', glassTint: { r: 'x', a: 0 } });
    assert.deepEqual([again.kind, again.reused], ['liquidGlass', true]);
    assert.equal(tree(w).host.subviews[0].values.tintColor, null);
    // Back to vibrancy: the glass goes and the tint moves into the new view.
    addon.setMaterial(w.content, { material: 'menu' });
    const back = tree(w).host;
    assert.deepEqual(back.subviews.map((v) => v.className), ['NSVisualEffectView']);
    assert.deepEqual(back.layer.sublayers, []);
    assert.deepEqual(back.subviews[0].layer.sublayers.map((l) => l.zPosition), [10000]);
});
