'use strict';
const test = require('node:test');
const assert = require('node:assert/strict');
const { spawnSync } = require('node:child_process');
const { addon, model, addonPath } = require('./helpers');
const { glassWindow } = require('./glass_helpers');

const sleep = (ms) => new Promise((resolve) => setTimeout(resolve, ms));

test('with real time, the re-applications run from the event loop', async () => {
    const w = glassWindow();
    addon.pinGlassLook(w.content);
    model.realTime(true);
    try {
        model.setKey(w.window, false);
        for (let waited = 0; waited < 10000 && addon.glassLookStats(w.content).restores < 3; waited += 20) {
            await sleep(20);
        }
        assert.ok(addon.glassLookStats(w.content).restores >= 3);
    } finally {
        model.realTime(false);
    }
});

test('pending delayed work does not keep the process alive', () => {
    const script = `
        const addon = require(${JSON.stringify(addonPath)});
        const m = addon.__model;
        m.reset();
        m.setOs(26);
        const w = m.createWindow(400, 300, 2);
        addon.attach(w.content);
        addon.setMaterial(w.content, { material: 'liquidGlass' });
        m.setKey(w.window, true);
        addon.pinGlassLook(w.content, 1, true);
        m.setCapture({ contentDelayMs: 60000 });
        m.realTime(true);
        m.minimize(w.window);
        m.setKey(w.window, false);
        if (m.pendingWork() === 0) process.exit(3);
    `;
    const child = spawnSync(process.execPath, ['-e', script], { timeout: 30000, env: process.env });
    assert.equal(child.error, undefined, 'the process ended by itself');
    assert.equal(child.status, 0, String(child.stderr));
});
