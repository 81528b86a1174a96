'use strict';
const test = require('node:test');
const assert = require('node:assert/strict');
const { addon, model, freshWindow, tree } = require('./helpers');

test('attach puts a click-through host with a mask behind the web content', () => {
    const w = freshWindow();
    const { content, host } = tree(w);
    assert.equal(content.subviews[0].className, 'KVMaskHost');
    assert.equal(content.subviews[1].className, 'WKWebView');
    assert.deepEqual(host.frame, [0, 0, 800, 600]);
    assert.equal(host.autoresizingMask, 18);
    assert.deepEqual(host.layer.backgroundColor, [0, 0, 0, 0]);
    const mask = host.layer.mask;
    assert.deepEqual(mask.frame, [0, 0, 800, 600]);
    assert.equal(mask.cornerRadius, 24);
    assert.equal(mask.contentsScale, 2);
    assert.deepEqual(mask.backgroundColor, [0, 0, 0, 1]);
    assert.equal(mask.masksToBounds, true);
    assert.equal(mask.implicitAnimations, 0);
    // Clicks over the host reach the web content; with the web content gone they reach the
    // content view, never the host.
    assert.equal(model.hitTest(w.window, 400, 300), 'WKWebView');
    model.removeView(w.web);
    assert.equal(model.hitTest(w.window, 400, 300), 'NSView');
    // The host follows the content view's size.
    model.resize(w.window, 500, 400);
    assert.deepEqual(tree(w).host.frame, [0, 0, 500, 400]);
});

test('attach twice keeps one host and one record, and the earlier settings', () => {
    const w = freshWindow();
    addon.setMaterial(w.content, { material: 'menu', glassTint: { r: 255, a: 0.5 } });
    addon.setTint(w.content, { r: 255, a: 0.4 });
    addon.setEdge(w.content, { opacity: 1, style: { light: 0.5 } });
    addon.setShape(w.content, { w: 100, h: 100, radius: 10 });
    const r = addon.attach(w.content);
    assert.deepEqual(
        [r.ok, r.hasMask, r.maskOnContainer, r.materialLive, r.engineInUse, r.subviewIndex],
        [true, true, true, false, 'none', 0],
    );
    const { content, host } = tree(w);
    assert.equal(content.subviews.filter((v) => v.className === 'KVMaskHost').length, 1);
    assert.equal(addon.capabilities().attachedWindows, 1);
    assert.deepEqual(host.subviews, []);
    assert.deepEqual(host.layer.mask.frame, [0, 0, 800, 600]);
    assert.equal(host.layer.mask.cornerRadius, 10);
    assert.equal(host.layer.sublayers.length, 0); // no rim until setEdge again
    // The tint comes back with the next material view by itself.
    const m = addon.setMaterial(w.content, { material: 'menu' });
    assert.equal(m.reused, undefined);
    const effect = tree(w).host.subviews[0];
    assert.deepEqual(effect.layer.sublayers.map((l) => l.zPosition), [10000]);
    assert.deepEqual(effect.layer.sublayers[0].backgroundColor, [1, 0, 0, 0.4]);
});

test('detach removes everything; detachAll counts and empties the registry', () => {
    const w = freshWindow();
    addon.setMaterial(w.content);
    assert.deepEqual(addon.detach(w.web), { ok: true, wasAttached: true });
    assert.deepEqual(tree(w).content.subviews.map((v) => v.className), ['WKWebView']);
    assert.deepEqual(addon.detach(w.content), { ok: true, wasAttached: false });
    assert.deepEqual(addon.detachAll(), { ok: true, detached: 0 });
    const windows = [w, model.createWindow(300, 200, 1), model.createWindow(300, 200, 1)];
    for (const x of windows) addon.attach(x.content);
    assert.deepEqual(addon.detachAll(), { ok: true, detached: 3 });
    for (const x of windows) {
        assert.deepEqual(addon.metrics(x.content), { ok: false, failedStep: 'handle', reason: 'not attached' });
    }
});

test('deactivateApp asks the application to resign', () => {
    const w = freshWindow();
    assert.deepEqual(addon.deactivateApp(), { ok: true });
    assert.equal(model.window(w.window).appDeactivations, 1);
    model.raise('deactivate', 'NSGenericException', null);
    assert.deepEqual(addon.deactivateApp(), {
        ok: false, failedStep: 'deactivate', reason: 'NSGenericException: (no reason)',
    });
});

test('a platform exception names the step under way', () => {
    const cases = [
        ['attach', [], 'addSubview:positioned:relativeTo:', 'build'],
        ['attach', [], 'contentView', 'contentView'],
        ['attach', [], 'window', 'window'],
        ['attach', [], 'removeFromSuperview', 'teardown'],
        ['attach', [], 'accessibilityDisplayShouldReduceTransparency', 'result'],
        ['attach', [], 'commit', 'build'],
        ['setShape', [{}], 'commit', 'apply'],
        ['setMaterial', [{}], 'initWithFrame:', 'apply'],
        ['setShape', [{}], 'setBounds:', 'apply'],
        ['reassert', [], 'subviews', 'repair'],
        ['metrics', [], 'backingScaleFactor', 'handle'],
        ['probe', [], 'presentationLayer', 'handle'],
        ['setEdge', [{ opacity: 1 }], 'addSublayer:', 'apply'],
        // Past its last named step the result is made: such failures are reported at "commit".
        ['animateShape', [{ frames: [{ at: 0, w: 9, h: 9 }, { at: 1, w: 5, h: 5 }] }], 'accessibilityDisplayShouldReduceTransparency', 'commit'],
        // Both look exports end at "window".
        ['pinGlassLook', [1], 'subviews', 'window'],
        ['glassLookStats', [], 'subviews', 'window'],
        ['detach', [], 'removeFromSuperview', 'handle'],
        ['detachAll', null, 'removeFromSuperview', 'detachAll'],
    ];
    for (const [name, rest, operation, step] of cases) {
        const w = freshWindow();
        model.raise(operation, 'NSInternalInconsistencyException', 'it broke');
        const r = rest === null ? addon[name]() : addon[name](w.content, ...rest);
        assert.deepEqual(
            r,
            { ok: false, failedStep: step, reason: 'NSInternalInconsistencyException: it broke' },
            `${name} with ${operation}`,
        );
        assert.equal(model.openTransactions(), 0, `${name} left a transaction open`);
    }
});

test('a failed build leaves the record; the next attach rebuilds it', () => {
    const w = freshWindow({ attach: false });
    model.raise('setMask:', 'NSGenericException', 'x');
    assert.equal(addon.attach(w.content).failedStep, 'build');
    assert.equal(addon.capabilities().attachedWindows, 1);
    assert.equal(addon.attach(w.content).ok, true);
    assert.equal(tree(w).content.subviews.filter((v) => v.className === 'KVMaskHost').length, 1);
});

test('after an attach that failed before its host existed, every export returns a result', () => {
    const noHost = {
        ok: false, failedStep: 'apply', reason: 'no host view to hold the material \u2014 attach the window again',
    };
    const cases = [
        ['setMaterial', [], noHost],
        ['setMaterial', [{ material: 'liquidGlass' }], noHost],
        ['setMaterial', ['none'], { ok: true, kind: 'none', hasMask: true, maskOnContainer: false, materialLive: false }],
        ['setTint', [{ a: 1 }], { ok: true, applied: false, hasView: false }],
        ['setGlassFit', [true], { ok: true, fitted: false }],
        ['setShape', [{ w: 100, h: 100 }], { ok: false, failedStep: 'apply', hasMask: false }],
        ['setEdge', [{ opacity: 1 }], { ok: false, failedStep: 'apply' }],
        ['reassert', [], { ok: true, repaired: [] }],
        ['metrics', [], { ok: true, clientW: 800 }],
        ['probe', [], { ok: true, hasMask: false }],
        ['detach', [], { ok: true, wasAttached: true }],
        ['attach', [], { ok: true, hasMask: true }],
    ];
    for (const [name, args, expected] of cases) {
        model.reset();
        model.setOs(26);
        const w = model.createWindow(800, 600, 2);
        model.raise('initWithFrame:', 'NSGenericException', 'no views');
        assert.equal(addon.attach(w.content).failedStep, 'build');
        const r = addon[name](w.content, ...args);
        assert.equal(Object.getPrototypeOf(r), Object.prototype, name);
        const seen = Object.fromEntries(Object.keys(expected).map((k) => [k, r[k]]));
        assert.deepEqual(seen, expected, `${name} ${JSON.stringify(args)}`);
        assert.equal(model.openTransactions(), 0);
    }
});
