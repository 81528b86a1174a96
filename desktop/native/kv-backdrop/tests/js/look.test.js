'use strict';
const test = require('node:test');
const assert = require('node:assert/strict');
const { addon, model, freshWindow } = require('./helpers');
const { glassWindow, look } = require('./glass_helpers');

const REFRACTION = 'inputOuterRefractionAmount';

const counters = (r) => [r.captures, r.restores];

test('opacity and hold arguments', () => {
    const w = glassWindow();
    for (const [args, opacity] of [[[], 1], [['0.8'], 1], [[2], 1], [[-1], 0], [[NaN], 0], [[0.25], 0.25]]) {
        const r = addon.pinGlassLook(w.content, ...args);
        assert.equal(r.ok, true);
        assert.equal(r.opacity, opacity, String(args[0]));
        assert.equal(r.activeLook, false);
    }
    assert.equal(addon.pinGlassLook(w.content, 0.4, true).activeLook, false, 'below 0.5 nothing is held');
    assert.equal(addon.pinGlassLook(w.content, 1, 'yes').activeLook, false, 'hold must be a boolean');
    assert.deepEqual(addon.glassLookStats(w.content).overridden, []);
});

test('a pinned window without hold: focus leaves, the glass goes inactive, the re-applications restore it', () => {
    const w = glassWindow();
    let r = addon.pinGlassLook(w.content);
    assert.deepEqual(Object.keys(r), ['ok', 'opacity', 'activeLook', 'glassViews', 'captures', 'restores']);
    assert.equal(r.glassViews, 1);
    assert.deepEqual(counters(r), [1, 0]);

    model.setKey(w.window, false);
    assert.equal(look(w)[REFRACTION], 0, 'the platform switched the glass to its inactive look');
    model.advance(0);
    assert.equal(look(w)[REFRACTION], 1, 'the first re-application restored the recipe');
    const early = addon.glassLookStats(w.content);
    assert.deepEqual(counters(early), [1, 1]);
    model.advance(2.1);
    const late = addon.glassLookStats(w.content);
    assert.deepEqual(counters(late), [1, 9], 'nine re-applications, each restoring the one backdrop layer');
    assert.deepEqual(late.backdrops, [{
        inputBleedOpacity: 0.4, inputBleedBlurRadius: 20, [REFRACTION]: 1, inputShadowOpacity: 0.3,
    }]);
    assert.equal(late.key, false);
    // glassProbe reads the same counters.
    const probe = addon.glassProbe(w.content);
    assert.deepEqual([probe.lookCaptures, probe.lookRestores], [1, 9]);
});

test('the 400 ms re-application captures only when the window is active again by then', () => {
    const w = glassWindow();
    addon.pinGlassLook(w.content);
    model.setKey(w.window, false);
    model.advance(0.1);
    model.setKey(w.window, true); // a second focus change: nine more re-applications
    model.advance(0.35);
    let r = addon.glassLookStats(w.content);
    assert.equal(r.captures, 2, 'the first schedule\'s 400 ms run found the window active');
    model.advance(2.5);
    r = addon.glassLookStats(w.content);
    assert.equal(r.captures, 3, 'and so did the second schedule\'s');
});

test('inverted mode below 0.5: an active window restores, an inactive one captures', () => {
    const w = glassWindow();
    let r = addon.pinGlassLook(w.content, 0.3);
    assert.deepEqual(counters(r), [0, 0], 'active: restore side, no recipe yet');
    model.setKey(w.window, false);
    model.advance(0.5);
    r = addon.glassLookStats(w.content);
    assert.equal(r.captures, 1, 'inactive: captured at 400 ms');
    model.setKey(w.window, true);
    model.advance(0.01);
    assert.ok(addon.glassLookStats(w.content).restores >= 1, 'active again: restored');
    assert.deepEqual(model.glassState(w.glass).sdfOpacities, [0.30000001192092896, 0.30000001192092896]);
});

test('windows without glass, and failures', () => {
    const w = freshWindow({ attach: false });
    model.setKey(w.window, true);
    assert.deepEqual(addon.pinGlassLook(w.content), {
        ok: true, opacity: 1, activeLook: false, glassViews: 0, captures: 0, restores: 0,
    });
    const loose = model.createView('NSView', 10, 10);
    for (const fn of [addon.pinGlassLook, addon.glassLookStats]) {
        assert.deepEqual(fn(loose), { ok: false, failedStep: 'window', reason: 'NSView has no window' });
        assert.deepEqual(fn(Buffer.alloc(4)), { ok: false, failedStep: 'handle', reason: 'buffer too small for a pointer' });
    }
});

test('closing the window drops its pin; a new pin starts at zero', () => {
    const w = glassWindow();
    addon.pinGlassLook(w.content);
    model.closeWindow(w.window);
    model.advance(3);
    const again = glassWindow();
    const r = addon.pinGlassLook(again.content);
    assert.deepEqual(counters(r), [1, 0]);
});

test('a recreated glass view has no recipe of its own and is restored from the last one', () => {
    const w = glassWindow();
    addon.pinGlassLook(w.content);
    addon.setMaterial(w.content, { material: 'sidebar' });
    addon.setMaterial(w.content, { material: 'liquidGlass' });
    const stats = addon.glassLookStats(w.content);
    assert.equal(stats.captures, 1);
    model.setKey(w.window, false);
    model.advance(0);
    assert.equal(addon.glassLookStats(w.content).restores, 1);
});

test('glassProbe on glass: focus keys, getters (actions never called), subviews and layers', () => {
    const w = glassWindow();
    const r = addon.glassProbe(w.content);
    assert.deepEqual(Object.keys(r),
        ['ok', 'windowIsKey', 'windowIsMain', 'appIsActive', 'glassClass', 'props', 'subviews', 'layers']);
    assert.deepEqual([r.windowIsKey, r.windowIsMain, r.appIsActive], [true, true, true]);
    assert.equal(r.glassClass, 'NSGlassEffectView');
    assert.deepEqual(r.props, {
        _hasActiveLook: 1, _lookVariant: 0, updateKeyState: '(not called) v', _styleName: '(@)',
    });
    assert.equal(model.glassState(w.glass).forbiddenCalls, 0);
    assert.deepEqual(r.subviews.map((s) => s.cls), ['_NSGlassEffectViewSurface']);
    assert.deepEqual(r.layers.map((l) => [l.d, l.cls, l.filters]),
        [[0, 'CALayer', 0], [1, 'CABackdropLayer', 1], [2, 'CASDFLayer', 0], [1, 'CASDFLayer', 0]]);
    assert.deepEqual(r.layers[1].filterDetail, [{
        name: 'glassBackground', type: 'liquidGlass', inputOuterRefractionAmount: '1',
        inputBleedOpacity: '0.4', inputBleedBlurRadius: '20', inputShadowOpacity: '0.3',
    }]);
    assert.equal(r.layers[1].groupName, 'glass');

    addon.setMaterial(w.content, { material: 'sidebar' });
    const plain = addon.glassProbe(w.content);
    assert.deepEqual(Object.keys(plain).slice(-1), ['note']);
    assert.equal(plain.note, 'no glass view');
});

test('a platform exception is reported at the step under way', () => {
    for (const [operation, call, failedStep] of [
        ['filters', (w) => addon.pinGlassLook(w.content), 'window'],
        ['filters', (w) => addon.glassProbe(w.content), 'layers'],
        ['subviews', (w) => addon.glassProbe(w.content), 'subviews'],
    ]) {
        const w = glassWindow();
        model.raise(operation, 'NSInternalInconsistencyException', 'inconsistent', -1);
        assert.deepEqual(call(w), {
            ok: false, failedStep, reason: 'NSInternalInconsistencyException: inconsistent',
        }, `${operation} in ${failedStep}`);
    }
    // A getter that raises is reported as its type and does not fail the probe.
    const w = glassWindow();
    model.raise('filters', 'NSInternalInconsistencyException', 'inconsistent', 2);
    const r = addon.glassProbe(w.content);
    assert.equal(r.ok, true);
    assert.deepEqual([r.props._hasActiveLook, r.props._lookVariant], ['(B)', '(q)']);
});
