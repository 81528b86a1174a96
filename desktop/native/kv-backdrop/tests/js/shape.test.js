'use strict';
const test = require('node:test');
const assert = require('node:assert/strict');
const { addon, model, freshWindow, tree } = require('./helpers');

const COLLAPSED =
    'per-corner radii collapsed to the largest \u2014 CALayer.cornerRadius is uniform (the Windows clip has four; this one does not)';

function mask(w) {
    const host = tree(w).host;
    return host.layer.mask || host.subviews[0].layer.mask;
}

test('radius grammar: values written on a 200 x 100 shape', () => {
    const w = freshWindow();
    for (const [radius, written, collapsed] of [
        [0, 0, false], [null, 0, false], [undefined, 0, false], [30, 30, false], [80, 50, false],
        ['50%', 50, false], ['100%', 50, false], ['10%', 10, false], [' 20 px%', 20, false],
        ['0x10%', 16, false], [-0, 0, false], ['-0%', 0, false],
        [{ tl: 8, tr: 8, bl: 8, br: 8 }, 8, false], [{ tl: 8 }, 8, true],
        [{ tl: 10, tr: '50%' }, 50, true], [{ tl: '12%', tr: 12 }, 12, true],
        [{ tl: '10%', tr: '10%', bl: '10%', br: '10%' }, 10, false],
    ]) {
        const r = addon.setShape(w.content, { w: 200, h: 100, radius });
        assert.equal(r.ok, true, JSON.stringify(radius));
        assert.equal(mask(w).cornerRadius, written, JSON.stringify(radius));
        assert.equal(r.radiusCollapsed, collapsed ? COLLAPSED : undefined, JSON.stringify(radius));
        assert.equal(r.ceiling, 50);
    }
});

test('radius grammar: every error message', () => {
    const w = freshWindow();
    for (const [radius, reason] of [
        [NaN, 'radius is not finite'],
        [Infinity, 'radius is not finite'],
        [-1, 'radius is negative'],
        [[10], "radius is not a number or a '50%' string"],
        [true, "radius is not a number or a '50%' string"],
        ['50', "radius string is not a '50%' form"],
        ['%', "radius string is not a '50%' form"],
        ['abc%', "radius string is not a '50%' form"],
        ['1e999%', "radius string is not a '50%' form"],
        ['-5%', 'radius percent is not a non-negative number'],
        ['inf%', 'radius percent is not a non-negative number'],
        ['nan%', 'radius percent is not a non-negative number'],
        [{}, '`radius` object has none of tl/tr/bl/br'],
        [{ top: 3 }, '`radius` object has none of tl/tr/bl/br'],
        [{ tl: -2 }, '`radius.tl`: radius is negative'],
        [{ tl: 1, br: -1 }, '`radius.br`: radius is negative'],
        [{ tr: undefined }, "`radius.tr`: radius is not a number or a '50%' string"],
        [{ bl: '7' }, "`radius.bl`: radius string is not a '50%' form"],
    ]) {
        const before = mask(w).cornerRadius;
        assert.deepEqual(
            addon.setShape(w.content, { radius }),
            { ok: false, failedStep: 'radius', reason },
            String(radius),
        );
        assert.equal(mask(w).cornerRadius, before, 'a failure changes nothing');
    }
});

test('shape validation table', () => {
    const w = freshWindow();
    for (const [args, reason] of [
        [[], 'setShape needs a shape object'],
        [['x'], 'setShape needs a shape object'],
        [[{ x: undefined }], 'non-finite number in shape'],
        [[{ w: 'wide' }], 'non-finite number in shape'],
        [[{ h: Infinity }], 'non-finite number in shape'],
        [[{ w: 0 }], 'width and height must be > 0'],
        [[{ h: -5 }], 'width and height must be > 0'],
    ]) {
        assert.deepEqual(addon.setShape(w.content, ...args), { ok: false, failedStep: 'args', reason }, JSON.stringify(args));
    }
});

test('coordinates: top-left input, bottom-left layer, defaults and conversions', () => {
    const w = freshWindow();
    let r = addon.setShape(w.content, {});
    assert.deepEqual(Object.keys(r).slice(0, 4), ['ok', 'wroteTo', 'ceiling', 'geometry']);
    assert.equal(r.wroteTo, 'container mask');
    assert.deepEqual([mask(w).frame, mask(w).cornerRadius], [[0, 0, 800, 600], 24]);
    addon.setShape(w.content, { x: '10', y: 0, w: 200, h: 100 });
    assert.deepEqual(mask(w).frame, [10, 500, 200, 100]);
    assert.deepEqual([mask(w).bounds, mask(w).position], [[0, 0, 200, 100], [110, 550]]);
    addon.setShape(w.content, { x: null, y: 50, w: 40, h: 40, radius: 30 });
    assert.deepEqual([mask(w).frame, mask(w).cornerRadius], [[0, 510, 40, 40], 20]);
    // The remembered radius is the clamped one.
    addon.setShape(w.content, { w: 300, h: 300 });
    assert.equal(mask(w).cornerRadius, 20);
    assert.equal(mask(w).implicitAnimations, 0);
    addon.setMaterial(w.content, 'menu');
    assert.deepEqual(mask(w).frame, [0, 300, 300, 300], 'a rebuilt mask keeps the shape');
    r = addon.setShape(w.content, { w: 100, h: 100 }, { units: 'physical' });
    assert.equal(r.wroteTo, 'effect view mask');
    assert.equal(
        r.unitsIgnored,
        'macOS layer geometry is already logical \u2014 no DPI scale is applied, and applying one would double the glass on Retina',
    );
    assert.deepEqual(mask(w).frame, [0, 500, 100, 100]);
    assert.equal(addon.setShape(w.content, {}, { units: 'logical' }).unitsIgnored, undefined);
});

test('no mask layer: "apply" fails with the common fields and the shape is remembered', () => {
    const w = freshWindow();
    model.raise('layer', 'NSGenericException', 'x');
    addon.attach(w.content);
    const r = addon.setShape(w.content, { w: 100, h: 50, radius: 80 });
    assert.deepEqual(Object.keys(r).slice(0, 4), ['ok', 'failedStep', 'reason', 'geometry']);
    assert.deepEqual([r.ok, r.failedStep, r.reason, r.hasMask], [false, 'apply', 'nothing was written \u2014 there is no mask layer to shape', false]);
    addon.setMaterial(w.content, 'none');
    assert.deepEqual([mask(w).frame, mask(w).cornerRadius], [[0, 550, 100, 50], 25]);
});
