'use strict';
// Windows with glass for the active-look, diagnostics and dock-picture tests.
const assert = require('node:assert/strict');
const { addon, model, freshWindow, tree } = require('./helpers');

// A key window in an active application, attached, with one glass view (macOS 26 in the model).
function glassWindow(options) {
    const w = freshWindow(options);
    model.setOs(26);
    const r = addon.setMaterial(w.content, { material: 'liquidGlass' });
    assert.equal(r.ok, true, r.reason);
    model.setKey(w.window, true);
    w.glass = tree(w).host.subviews.find((v) => v.className === 'NSGlassEffectView').handle;
    return w;
}

const look = (w) => model.glassState(w.glass).look;

module.exports = { glassWindow, look };
