'use strict';
// The window-list capture is looked up once per process, so its absence needs a process of its own.
const test = require('node:test');
const assert = require('node:assert/strict');
const { addon, model } = require('./helpers');
const { glassWindow } = require('./glass_helpers');

test('no screenshot and no window-list function: the translucent stand-in', () => {
    const w = glassWindow();
    model.setWindowList({ present: false });
    model.setCapture({ screenshotDelayMs: 500 });
    addon.pinGlassLook(w.content, 1, true);
    model.minimize(w.window);
    model.advance(0.4);
    assert.equal(model.isMiniaturized(w.window), true);
    assert.deepEqual(model.windowListCalls(), []);
    assert.equal(model.dockSnapshots()[0].glassHidden, true);
    assert.deepEqual(model.logLines(), ['[liquid-glass] dock animation: capture unavailable, translucent stand-in']);
});
