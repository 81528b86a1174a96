'use strict';
const test = require('node:test');
const assert = require('node:assert/strict');
const { Worker } = require('node:worker_threads');
const { addon, model, freshWindow, addonPath } = require('./helpers');
const { glassWindow } = require('./glass_helpers');

// An object whose `key` is a getter that throws `thrown` (an Error named after the key unless given).
function throwing(key, thrown = new Error(`getter ${key}`)) {
    return Object.defineProperty({}, key, {
        enumerable: true,
        get() {
            throw thrown;
        },
    });
}

test('a throwing getter of the host fails at the step under way, with the host\'s own message', () => {
    const w = freshWindow();
    const withBoom = (object, key) => Object.defineProperty(object, key, {
        enumerable: true,
        get() {
            throw new Error('boom');
        },
    });
    const boom = (key) => withBoom({}, key);
    const box = (at) => ({ at, x: 0, y: 0, w: 10, h: 10 });
    for (const [name, args, failedStep] of [
        ['setShape', [boom('x')], 'args'],
        ['setShape', [{ w: 5, h: 5, radius: boom('tl') }], 'args'],
        ['setShape', [{ w: 5, h: 5 }, boom('units')], 'args'],
        ['setMaterial', [boom('kind')], 'args'],
        ['setMaterial', [{ glassTint: boom('r') }], 'args'],
        ['setEdge', [boom('opacity')], 'args'],
        ['setEdge', [{ opacity: 1, style: boom('glow') }], 'args'],
        ['animateShape', [boom('frames')], 'args'],
        ['animateShape', [{ frames: [box(0), withBoom(box(1), 'w')] }], 'frames'],
        ['animateShape', [{ frames: [box(0), { ...box(1), radius: boom('tl') }] }], 'frames'],
        ['animateShape', [{ frames: [box(0), withBoom(box(1), 'easing')] }], 'frames'],
        ['animateShape', [{ frames: withBoom([box(0), box(1)], 1) }], 'frames'],
    ]) {
        assert.deepEqual(addon[name](w.content, ...args), { ok: false, failedStep, reason: 'boom' },
            `${name} ${Object.keys(args.at(-1))}`);
    }
    // What the host threw, as far as it has a message: an Error's, or a thrown string or number.
    for (const [thrown, reason] of [
        [new TypeError('not a colour'), 'not a colour'],
        ['plain text', 'plain text'],
        [42, '42'],
        [{ message: 'error-like' }, 'error-like'],
        [Object.defineProperty(new Error(), 'message', { get() { throw new Error('again'); } }), 'exception thrown by the host'],
        [{ message: 7 }, 'exception thrown by the host'],
        [Symbol('s'), 'exception thrown by the host'],
        [null, 'exception thrown by the host'],
    ]) {
        assert.deepEqual(addon.setEdge(w.content, throwing('opacity', thrown)),
            { ok: false, failedStep: 'args', reason }, reason);
    }
    // The engine's own exception while converting a value counts the same.
    assert.deepEqual(addon.setShape(w.content, { w: Symbol('w') }),
        { ok: false, failedStep: 'args', reason: 'Cannot convert a Symbol value to a number' });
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

test('each field is read where it is checked: a later getter never hides an earlier failure', () => {
    const w = freshWindow();
    const read = [];
    // An object whose listed keys are getters that note their reading and throw.
    const trapped = (plain, ...keys) => {
        for (const key of keys) {
            Object.defineProperty(plain, key, {
                enumerable: true,
                get() {
                    read.push(key);
                    throw new Error(`getter ${key}`);
                },
            });
        }
        return plain;
    };
    const box = (at, extra = {}) => ({ at, x: 0, y: 0, w: 10, h: 10, ...extra });
    const frames = (second) => [{ frames: [box(0), second, box(1)] }];
    for (const [name, args, failedStep, reason] of [
        ['setShape', [trapped({ w: -1 }, 'radius')], 'args', 'width and height must be > 0'],
        ['setShape', [trapped({ x: NaN }, 'radius')], 'args', 'non-finite number in shape'],
        ['setShape', [{ radius: trapped({ tl: -1 }, 'tr', 'bl', 'br') }], 'radius', '`radius.tl`: radius is negative'],
        ['setShape', [{ radius: 'wide' }, trapped({}, 'units')], 'radius', "radius string is not a '50%' form"],
        ['animateShape', frames(trapped({ at: 0 }, 'x', 'y', 'w', 'h', 'radius', 'easing')), 'frames', 'frame 1 `at` is not strictly increasing'],
        ['animateShape', frames(trapped(box(0.5, { w: 0 }), 'radius', 'easing')), 'frames', 'frame 1 has a zero/negative size'],
        ['animateShape', frames(trapped(box(0.5, { radius: -3 }), 'easing')), 'radius', 'frame 1 radius is negative'],
    ]) {
        read.length = 0;
        assert.deepEqual(addon[name](w.content, ...args), { ok: false, failedStep, reason }, reason);
        assert.deepEqual(read, [], `${reason}: nothing after the failing field was read`);
    }
});

test('a model control that meets a platform exception throws it to JavaScript', async () => {
    for (const [operation, control] of [
        ['presentationLayer', (w) => model.view(w.content)],
        ['presentationLayer', (w) => model.window(w.window)],
        // The dock picture and the re-applications after a focus change run while the clock moves.
        ['contentView', () => model.advance(3)],
    ]) {
        const w = glassWindow();
        addon.pinGlassLook(w.content, 1, true);
        model.render();
        model.setKey(w.window, false);
        model.minimize(w.window);
        model.raise(operation, 'NSGenericException', 'armed', -1);
        assert.throws(() => control(w), { message: 'NSGenericException: armed' }, operation);
        model.reset();
        assert.equal(freshWindow().web.length, 8, 'the model still works');
    }
    // The model is the main thread's: a worker's control is refused, not run.
    const message = await new Promise((resolve, reject) => {
        const worker = new Worker(
            `const { parentPort, workerData } = require('node:worker_threads');
             try { require(workerData).__model.now(); } catch (e) { parentPort.postMessage(e.message); }`,
            { eval: true, workerData: addonPath });
        worker.once('message', resolve);
        worker.once('error', reject);
    });
    assert.equal(message, 'model controls run on the main thread only');
});
