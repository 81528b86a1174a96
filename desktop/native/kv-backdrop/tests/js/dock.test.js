'use strict';
const test = require('node:test');
const assert = require('node:assert/strict');
const { addon, model } = require('./helpers');
const { glassWindow } = require('./glass_helpers');

const SCREEN_LINE = '[liquid-glass] dock animation: picture of the glass in place (screen capture)';
const LIST_LINE = '[liquid-glass] dock animation: picture of the glass in place (window list, no colour bleed)';
const STAND_IN_LINE = '[liquid-glass] dock animation: capture unavailable, translucent stand-in';

// A held glass window (content 800 x 600 at 100,100 on the 1440 x 900 primary screen, scale 2).
function heldWindow() {
    const w = glassWindow();
    assert.equal(addon.pinGlassLook(w.content, 1, true).activeLook, true);
    return w;
}

const subviewClasses = (w) => model.window(w.window).content.subviews.map((v) => v.className);

test('screenshot in time: the picture is in place before the window minimises, and fades after', () => {
    const w = heldWindow();
    model.minimize(w.window);
    assert.equal(model.isMiniaturized(w.window), false, 'deferred until the screenshot');
    model.advance(0.1);
    assert.equal(model.isMiniaturized(w.window), true);
    assert.deepEqual(model.screenshots(), [{
        displayId: 1, sourceRect: { x: 100, y: 172, w: 800, h: 628 }, width: 1600, height: 1256, showsCursor: false,
    }]);
    assert.deepEqual(model.dockSnapshots().map((s) => [s.topSubviewClass, s.pictureSource, s.glassHidden]),
        [['NSImageView', 'screenshot', false]]);
    assert.deepEqual(model.logLines(), [SCREEN_LINE]);

    model.deminiaturize(w.window);
    assert.deepEqual(model.fades(), [{ className: 'NSImageView', from: 1, to: 0, duration: 0.2, timing: [0.4, 0, 0.2, 1] }]);
    assert.equal(subviewClasses(w).at(-1), 'NSImageView');
    model.advance(0.25);
    assert.notEqual(subviewClasses(w).at(-1), 'NSImageView', 'removed when the fade completed');
});

test('screenshot too late: the window minimises at 350 ms with the window-list picture', () => {
    const w = heldWindow();
    model.setCapture({ contentDelayMs: 300, screenshotDelayMs: 100 });
    model.minimize(w.window);
    model.advance(0.34);
    assert.equal(model.isMiniaturized(w.window), false);
    model.advance(0.02);
    assert.equal(model.isMiniaturized(w.window), true);
    assert.deepEqual(model.windowListCalls(), [{ rect: { x: 100, y: 172, w: 800, h: 628 }, listOptions: 12, imageOptions: 8 }]);
    model.advance(0.5);
    assert.deepEqual(model.dockSnapshots().map((s) => s.pictureSource), ['window list'], 'the late screenshot is ignored');
    assert.deepEqual(model.logLines(), [LIST_LINE]);
});

test('minimise pressed twice during a capture minimises once', () => {
    const w = heldWindow();
    model.minimize(w.window);
    model.minimize(w.window);
    model.advance(0.5);
    assert.equal(model.screenshots().length, 1);
    assert.equal(model.dockSnapshots().length, 1);
});

test('the macOS 14.0 check: below it a held window minimises at once', () => {
    for (const [os, deferred] of [[13, false], [14, true]]) {
        const w = heldWindow();
        model.setOs(os);
        model.minimize(w.window);
        assert.equal(model.isMiniaturized(w.window), !deferred, `macOS ${os}`);
        model.advance(0.5);
        assert.equal(model.dockSnapshots()[0].pictureSource, deferred ? 'screenshot' : 'window list');
    }
});

test('a window on a secondary display: the source rectangle is relative to that display', () => {
    const w = heldWindow();
    const display = model.addScreen(1440, 100, 1920, 1080, 1);
    model.setWindowFrame(w.window, 1500, 300, 800, 628);
    model.minimize(w.window);
    model.advance(0.1);
    assert.deepEqual(model.screenshots(), [{
        displayId: display, sourceRect: { x: 60, y: 252, w: 800, h: 628 }, width: 800, height: 628, showsCursor: false,
    }]);
});

test('no picture from either source: the stand-in colour, then everything put back', () => {
    for (const setup of [
        () => { model.setCapture({ contentError: 'declined' }); model.setWindowList({ zeroWidth: true }); },
        () => { model.setCapture({ yieldsImage: false }); model.setWindowList({ yieldsNothing: true }); },
    ]) {
        const w = heldWindow();
        setup();
        const background = model.windowBackground(w.window);
        model.minimize(w.window);
        model.advance(0.4);
        const [shot] = model.dockSnapshots();
        assert.deepEqual(shot.background, [0.07, 0.075, 0.095, 0.62]);
        assert.equal(shot.glassHidden, true);
        assert.deepEqual(model.logLines(), [STAND_IN_LINE]);

        model.deminiaturize(w.window);
        assert.deepEqual(model.windowBackground(w.window), background);
        assert.deepEqual(model.fades().map((f) => [f.className, f.from, f.to, f.duration]), [['NSGlassEffectView', 0, 1, 0.24]]);
        assert.equal(model.glassState(w.glass).hidden, false);
        model.advance(0.3);
        assert.equal(model.glassState(w.glass).alpha, 1);
    }
});

test('a window that is not held minimises at once through the saved implementation', () => {
    heldWindow(); // installs the replacement for the window class
    const other = model.createWindow(400, 300, 2);
    model.minimize(other.window);
    assert.equal(model.isMiniaturized(other.window), true);
    assert.deepEqual(model.logLines(), []);
});
