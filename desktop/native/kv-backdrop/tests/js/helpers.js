'use strict';
// Loads the test build of the addon (the product exports plus `__model`, the model controls).
const path = require('node:path');

const buildDir = path.join(__dirname, '../../../../../build');
const addonPath =
    process.env.KV_BACKDROP_TEST_ADDON ||
    path.join(buildDir, 'desktop/native/kv-backdrop/kv_backdrop_test.node');
const productPath = process.env.KV_BACKDROP_ADDON || path.join(buildDir, 'kv_backdrop.node');

const addon = require(addonPath);
const model = addon.__model;

// A fresh model with one window (content 800 x 600 pt, scale 2) holding web content.
function freshWindow({ width = 800, height = 600, scale = 2, attach = true } = {}) {
    model.reset();
    const w = model.createWindow(width, height, scale);
    w.web = model.addWebContent(w.window);
    if (attach) {
        const r = addon.attach(w.content);
        if (!r.ok) throw new Error(`attach failed: ${r.reason}`);
    }
    return w;
}

// The model's view of a window: content view, host (first subview) and its subviews.
function tree(w) {
    const content = model.window(w.window).content;
    const host = content.subviews.find((v) => v.className === 'KVMaskHost') || null;
    return { content, host };
}

module.exports = { addon, model, freshWindow, tree, addonPath, productPath };
