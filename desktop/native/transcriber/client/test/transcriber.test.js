'use strict';
// The client against the real binary (KV_TRANSCRIBER_BINARY) and a private PulseAudio server fed
// with recorded speech.
const test = require('node:test');
const assert = require('node:assert/strict');

const { start, listDevices } = require('kv-transcriber-client');
const { privateServer, play } = require('./helpers');

const BINARY = process.env.KV_TRANSCRIBER_BINARY;
const CLIP = { file: 'goforward.raw', words: ['go', 'forward', 'ten', 'meters'] };
const TYPES = new Set(['status', 'error', 'segment', 'env', 'device']);
// Liveness bounds only: how long a starved machine may take, never a speed being measured.
const PATIENCE_MS = 60000;

const heardWords = (segment) => CLIP.words.filter((w) => segment.text.toLowerCase().split(/\s+/).includes(w)).length;

// Resolves the first event of `seen` (all of the run's so far) or of `run` after it for which
// `match` holds; null once the run ends or after `ms`.
function waitFor(run, seen, match, ms = PATIENCE_MS) {
    const found = seen.find(match);
    if (found) return Promise.resolve(found);
    return new Promise((resolve) => {
        const done = (value) => {
            clearTimeout(timer);
            run.off('event', check);
            run.off('exit', ended);
            resolve(value);
        };
        const check = (event) => match(event) && done(event);
        const ended = () => done(null);
        const timer = setTimeout(() => done(null), ms);
        run.on('event', check);
        run.on('exit', ended);
    });
}

test('the real binary', { skip: !BINARY && 'KV_TRANSCRIBER_BINARY is not set' }, async (t) => {
    const env = privateServer(t);

    await t.test('a run: typed events, "listening", a final segment of played speech, a clean stop', async () => {
        // The devices named explicitly: the server's defaults, so the run hears the same.
        const run = await start(BINARY, { env, micSource: env.KV_PULSE_MIC, systemSink: env.KV_PULSE_SPEAKERS });
        const iterated = (async () => {
            const events = [];
            for await (const event of run) events.push(event);
            return events;
        })();
        const seen = [];
        run.on('event', (e) => seen.push(e));
        const segments = [];
        const statuses = [];
        const exits = [];
        run.on('segment', (s) => segments.push(s));
        run.on('status', (s) => statuses.push(s.status));
        run.on('exit', (status) => exits.push(status));
        try {
            const listening = await waitFor(run, seen, (e) => e.type === 'status' && e.status === 'listening');
            assert.deepEqual(listening, { type: 'status', status: 'listening', system: true });
            await play(env, env.KV_PULSE_MIC_FEED, CLIP.file);
            // A stop is bounded, so a starved decoder could be cut before the clip: stop once it
            // was heard, after its final when that comes.
            assert.ok(await waitFor(run, seen, (e) => e.type === 'segment' && e.speaker === 'Me' && heardWords(e) >= 2),
                'the clip was heard');
            await waitFor(run, seen, (e) => e.type === 'segment' && e.speaker === 'Me' && e.final && heardWords(e) >= 2, 15000);
            const exit = await run.stop();
            assert.deepEqual(exit, { code: 0, signal: null });
            assert.deepEqual(exits, [exit]);
        } finally {
            run.kill('SIGKILL');
        }
        const events = await iterated;
        const bad = events.filter((e) => !TYPES.has(e.type));
        assert.deepEqual(bad, [], 'every line is an event');
        assert.deepEqual(events.filter((e) => e.type === 'error'), [], 'the devices named were taken');
        assert.deepEqual(statuses.slice(0, 2), ['locale', 'listening']);
        assert.equal(statuses.at(-1), 'stopped');
        assert.deepEqual(segments, events.filter((e) => e.type === 'segment'));
        const finals = segments.filter((s) => s.speaker === 'Me' && s.final);
        assert.ok(finals.some((s) => heardWords(s) >= 2 && s.end > s.start), JSON.stringify(segments));
        assert.ok(events.some((e) => e.type === 'env' && e.channel === 'mic' && e.e.length > 0));
    });

    await t.test('listDevices: the server\'s microphone and outputs, its defaults marked', async () => {
        const devices = await listDevices(BINARY, { env });
        const named = (kind, name) => devices.find((d) => d.kind === kind && d.name === name);
        assert.equal(named('microphone', env.KV_PULSE_MIC)?.default, true, JSON.stringify(devices));
        assert.equal(named('system', env.KV_PULSE_SPEAKERS)?.default, true);
        assert.equal(named('system', env.KV_PULSE_HEADSET)?.default, false);
        assert.equal(devices.filter((d) => d.default).length, 2, 'one default of each kind');
        assert.ok(!devices.some((d) => d.kind === 'microphone' && d.name.endsWith('.monitor')), 'no monitors');
    });

    await t.test('listDevices without a server rejects with "server-unreachable"', async () => {
        const nowhere = { ...env, PULSE_SERVER: `unix:${env.KV_PULSE_DIR}/no-such-socket` };
        await assert.rejects(listDevices(BINARY, { env: nowhere }), { code: 'server-unreachable' });
    });
});
