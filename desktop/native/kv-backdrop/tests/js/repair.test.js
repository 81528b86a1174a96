'use strict';
const test = require('node:test');
const assert = require('node:assert/strict');
const { addon, model, freshWindow, tree } = require('./helpers');

const NOTHING =
    'nothing to repair \u2014 if the glass is still dead, the private backdrop broke and only a material rebuild cures it';

test('a fresh window has nothing to repair', () => {
    const w = freshWindow();
    const r = addon.reassert(w.content);
    assert.deepEqual(Object.keys(r).slice(0, 4), ['ok', 'repaired', 'note', 'geometry']);
    assert.deepEqual([r.repaired, r.note], [[], NOTHING]);
});

test('every repair, reported once and then fixed', () => {
    const cases = [
        ['superview', (w, t) => model.removeView(t.host.handle)],
        ['subviewIndex', (w) => model.sendToBack(w.web)],
        ['state', (w, t) => model.setViewState(t.host.subviews[0].handle, 0)],
        ['contentsScale', (w) => model.setScale(w.window, 1)],
        ['effectViewSuperview', (w, t) => model.removeView(t.host.subviews[0].handle)],
        ['frame', (w, t) => model.setFrame(t.host.handle, 0, 0, 10, 10)],
        ['maskIdentity', (w, t) => model.clearLayerMask(t.host.subviews[0].handle)],
    ];
    for (const [name, breakIt] of cases) {
        const w = freshWindow();
        addon.setMaterial(w.content, 'menu');
        breakIt(w, tree(w));
        const r = addon.reassert(w.content);
        assert.ok(r.repaired.includes(name), `${name}: ${r.repaired}`);
        assert.equal(r.note, undefined);
        assert.deepEqual(addon.reassert(w.content).repaired, [], `${name} stays repaired`);
        const t = tree(w);
        assert.equal(t.content.subviews[0].className, 'KVMaskHost');
        assert.deepEqual(t.host.subviews.map((v) => [v.className, v.state]), [['NSVisualEffectView', 1]]);
        assert.ok(t.host.subviews[0].layer.mask);
        assert.equal(addon.metrics(w.content).subviewIndex, 0);
    }
});

test('a glass view put back is refitted', () => {
    model.reset();
    model.setOs(26);
    const w = model.createWindow(800, 600, 2);
    addon.attach(w.content);
    addon.setMaterial(w.content, { material: 'liquidGlass' });
    model.removeView(tree(w).host.subviews[0].handle);
    assert.deepEqual(addon.reassert(w.content).repaired, ['glassViewSuperview']);
    assert.deepEqual(tree(w).host.subviews[0].frame, [-32, -32, 864, 664]);
    model.clearLayerMask(tree(w).host.handle);
    assert.deepEqual(addon.reassert(w.content).repaired, ['maskIdentity']);
    assert.deepEqual(addon.reassert(w.content).repaired, []);
});

test('a removed host is reported as "superview" alone; subviewIndex -1 before the repair', () => {
    const w = freshWindow();
    // Keep the host alive while it is out of the window: the record holds it.
    model.removeView(tree(w).host.handle);
    assert.equal(addon.metrics(w.content).subviewIndex, -1);
    assert.deepEqual(addon.reassert(w.content).repaired, ['superview']);
});

test('the edge rim is regrown when it went missing', () => {
    const w = freshWindow();
    addon.setMaterial(w.content, 'menu');
    addon.setEdge(w.content, { opacity: 1 });
    model.removeView(tree(w).host.subviews[0].handle);
    assert.deepEqual(addon.reassert(w.content).repaired, ['effectViewSuperview']);
    // The rims are still in the vibrancy view's layer, so only the view needed putting back.
    addon.setMaterial(w.content, 'none');
    addon.setMaterial(w.content, 'hud');
    assert.deepEqual(addon.reassert(w.content).repaired, []);
});

test('metrics and probe', () => {
    const w = freshWindow({ width: 1024, height: 700, scale: 2 });
    const m = addon.metrics(w.content);
    assert.deepEqual(
        [m.clientW, m.clientH, m.scale, m.dpi, m.logicalGeometry],
        [1024, 700, 2, 144, true],
    );
    let p = addon.probe(w.content);
    assert.deepEqual(p, { ok: true, hasMask: true, animating: false, hasAnim: false, w: 1024, h: 700, x: 512, y: 350, radius: 24 });
    model.render();
    p = addon.probe(w.content);
    assert.equal(p.animating, true);
    addon.setMaterial(w.content, 'none');
    assert.equal(addon.probe(w.content).hasMask, true);
});
