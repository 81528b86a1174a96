'use strict';
// Overrides are process-wide and never removed, so the held window's story runs in its own process.
const test = require('node:test');
const assert = require('node:assert/strict');
const { addon, model } = require('./helpers');
const { glassWindow, look } = require('./glass_helpers');

const REFRACTION = 'inputOuterRefractionAmount';


test('held: overrides installed once, the glass keeps its look, counters and pass-through', () => {
    const w = glassWindow();
    const r = addon.pinGlassLook(w.content, 1, true);
    assert.equal(r.activeLook, true);
    let stats = addon.glassLookStats(w.content);
    assert.deepEqual(stats.overridden, [
        'NSWindow._hasActiveAppearance', 'NSWindow.hasKeyAppearance', 'NSWindow._hasKeyAppearance',
        'NSWindow.hasMainAppearance', 'NSWindow._hasMainAppearance',
        '_NSGlassEffectViewSurface._windowChangedKeyState', 'NSWindow.isKeyWindow',
        'NSWindow.isMainWindow', 'NSApplication.isActive', 'NSWindow.miniaturize:',
    ]);
    assert.deepEqual(stats.asks, {
        _hasActiveAppearance: 1, 'refresh NSApp.isActive': 1, 'refresh isKeyWindow': 1,
    });

    model.setKey(w.window, false);
    assert.equal(look(w)[REFRACTION], 1, 'the key-state change was skipped');
    model.advance(2.1);
    stats = addon.glassLookStats(w.content);
    assert.equal(stats.asks['skipped _windowChangedKeyState'], 1);
    assert.equal(stats.restores, 0, 'a held glass that still looks active is not restored');
    assert.equal(stats.key, false, 'outside the refresh isKeyWindow answers truthfully');

    // A second window of the same class, not held: every getter passes through, nothing counted.
    const other = model.createWindow(400, 300, 2);
    const before = addon.glassLookStats(w.content).asks;
    assert.equal(addon.glassLookStats(other.content).key, false);
    assert.equal(addon.glassLookStats(other.content).activeLook, false);
    assert.deepEqual(addon.glassLookStats(w.content).asks, before);

    // Pinning again installs nothing new and repeats the forced refresh.
    addon.pinGlassLook(w.content, 1, true);
    stats = addon.glassLookStats(w.content);
    assert.equal(stats.overridden.length, 10);
    assert.equal(stats.asks['refresh isKeyWindow'], 2);
});

test('a held window whose glass shows the inactive symptom is restored', () => {
    const w = glassWindow();
    addon.pinGlassLook(w.content, 1, true);
    // The platform rebuilds the glass's filters in the inactive look behind the overrides' back.
    model.setKey(w.window, false);
    model.setKey(w.window, true);
    model.setAppActive(false);
    assert.equal(look(w)[REFRACTION], 1);
    model.setGlassLook(w.glass, false);
    model.advance(0.01);
    const stats = addon.glassLookStats(w.content);
    assert.equal(stats.restores, 1);
    assert.equal(look(w)[REFRACTION], 1);
});


test('holding a second window of the same class installs nothing more', () => {
    const first = glassWindow();
    addon.pinGlassLook(first.content, 1, true);
    const installed = addon.glassLookStats(first.content).overridden;
    const second = model.createWindow(400, 300, 2);
    const r = addon.pinGlassLook(second.content, 0.5, true);
    assert.equal(r.activeLook, true);
    assert.equal(r.glassViews, 0);
    assert.deepEqual(addon.glassLookStats(second.content).overridden, installed);
    assert.equal(addon.glassLookStats(first.content).activeLook, true);
});
