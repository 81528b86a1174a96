'use strict';
const test = require('node:test');
const assert = require('node:assert/strict');
const { addon, model, freshWindow } = require('./helpers');

function throwing(key) {
    return Object.defineProperty({}, key, {
        enumerable: true,
        get() {
            throw new Error(`getter ${key}`);
        },
    });
}

test('a throwing options getter fails at the step under way', () => {
    const w = freshWindow();
    const cppFailure = { ok: false, failedStep: 'args', reason: 'C++ exception' };
    for (const [name, args] of [
        ['setShape', [throwing('x')]],
        ['setShape', [{ radius: throwing('tl') }]],
        ['setShape', [{}, throwing('units')]],
        ['setShape', [{ w: Symbol('w') }]],
        ['setMaterial', [throwing('kind')]],
        ['setMaterial', [{ glassTint: throwing('r') }]],
        ['setEdge', [throwing('opacity')]],
        ['setEdge', [{ opacity: 1, style: throwing('glow') }]],
    ]) {
        assert.deepEqual(addon[name](w.content, ...args), cppFailure, `${name} ${Object.keys(args.at(-1))}`);
    }
    // Nothing is left pending: the next call works.
    assert.equal(addon.setShape(w.content, {}).ok, true);
});

test('setTint lets a JavaScript exception through', () => {
    const w = freshWindow();
    assert.throws(() => addon.setTint(w.content, throwing('a')), /getter a/);
    assert.throws(() => addon.setTint(w.content, { r: Symbol('r') }), TypeError);
    assert.deepEqual(addon.setTint(w.content, { a: 0.5 }), { ok: true, applied: false, hasView: false });
});

test('a failed result made from nothing has exactly three keys', () => {
    const w = freshWindow();
    const r = addon.setEdge(w.content, {});
    assert.deepEqual(Object.keys(r), ['ok', 'failedStep', 'reason']);
});

test('a getter that detaches the window mid-call leaves the call without a record', () => {
    for (const [name, makeArgs] of [
        ['setShape', (get) => [Object.defineProperty({}, 'x', { get })]],
        ['setMaterial', (get) => [Object.defineProperty({}, 'material', { get })]],
        ['setEdge', (get) => [Object.defineProperty({ opacity: 1 }, 'ms', { get })]],
        ['setTint', (get) => [Object.defineProperty({}, 'a', { get })]],
        ['animateShape', (get) => [{ frames: [{ at: 0, w: 5, h: 5 }, Object.defineProperty({ at: 1, h: 5 }, 'w', { get })] }]],
    ]) {
        const w = freshWindow();
        const get = () => {
            addon.detach(w.content);
            return 1;
        };
        assert.deepEqual(
            addon[name](w.content, ...makeArgs(get)),
            { ok: false, failedStep: 'handle', reason: 'not attached' },
            name,
        );
        assert.equal(addon.capabilities().attachedWindows, 0);
        // Resolving the handle again after the arguments counts as step "handle" too.
        const w2 = freshWindow();
        const raising = () => {
            model.raise('window', 'NSGenericException', 'gone');
            return 1;
        };
        assert.deepEqual(
            addon[name](w2.content, ...makeArgs(raising)),
            {
                ok: false,
                failedStep: 'handle',
                reason: name === 'setTint' ? 'gone' : 'NSGenericException: gone',
            },
            `${name} raising`,
        );
    }
});
