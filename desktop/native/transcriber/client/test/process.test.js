'use strict';
// The client against fake transcribers (small executable scripts): the command line, how lines
// become events, the stop bound, device listing, and loading from CommonJS and ESM.
const test = require('node:test');
const assert = require('node:assert/strict');
const fs = require('node:fs');
const path = require('node:path');

const client = require('kv-transcriber-client');
const { start, listDevices, commandLine } = client;
const { tempDir, fakeBinary } = require('./helpers');

async function collect(transcriber) {
    const events = [];
    for await (const event of transcriber) events.push(event);
    return events;
}

test('named imports from CommonJS and ESM are the same functions', async () => {
    const esm = await import('kv-transcriber-client');
    for (const name of ['start', 'listDevices', 'commandLine', 'Transcriber']) {
        assert.equal(typeof esm[name], 'function', name);
        assert.equal(esm[name], client[name], name);
    }
});

test('options map to the command line, and bad ones are refused', () => {
    const cases = [
        [{}, []],
        [{ micOnly: false }, []],
        [{ micOnly: true, locale: 'en-GB' }, ['--mic-only', '--locale', 'en-GB']],
        [{ audioDump: '/tmp/a b.pcm', micSource: 'alsa_input.usb', systemSink: 'alsa_output.hdmi', env: { X: '1' } },
            ['--audio-dump', '/tmp/a b.pcm', '--mic-source', 'alsa_input.usb', '--system-sink', 'alsa_output.hdmi']],
        [{ locale: undefined, micOnly: true }, ['--mic-only']],
        [{ vocabulary: '/tmp/our words.txt' }, ['--vocabulary', '/tmp/our words.txt']],
    ];
    for (const [options, args] of cases) assert.deepEqual(commandLine(options), args, JSON.stringify(options));
    const refused = [{ mic_only: true }, { micOnly: 'yes' }, { locale: '' }, { audioDump: '--help' }, { micSource: 3 }];
    for (const options of refused) assert.throws(() => commandLine(options), TypeError, JSON.stringify(options));
    assert.throws(() => commandLine(null), TypeError);
});

test('arguments and environment reach the binary as given, never through a shell', async (t) => {
    const dir = tempDir(t, 'kv-client-args-');
    const binary = fakeBinary(dir, 'echo-args', "say({ type: 'fake', args, value: process.env.KV_CLIENT_TEST });");
    const marker = path.join(dir, 'touched');
    const options = { audioDump: `${dir}/$(touch ${marker}); a b'"`, locale: 'en-US', micOnly: true };
    const run = await start(binary, { ...options, env: { KV_CLIENT_TEST: 'seen' } });
    const [event] = await collect(run);
    assert.deepEqual(event, { type: 'fake', args: commandLine(options), value: 'seen' });
    assert.equal(fs.existsSync(marker), false);
    await assert.rejects(start(binary, { mic_only: true }), TypeError);
});

test('start rejects when the binary cannot be spawned', async (t) => {
    const dir = tempDir(t, 'kv-client-spawn-');
    const notExecutable = path.join(dir, 'plain');
    fs.writeFileSync(notExecutable, '', { mode: 0o644 });
    await assert.rejects(start(path.join(dir, 'missing')), { code: 'ENOENT' });
    await assert.rejects(start(notExecutable), { code: 'EACCES' });
});

// Lines as the binary may write them: split across writes, split inside a character, not JSON,
// JSON that is not an event, and a last line without its newline.
const LINES_FAKE = `
const write = (text) => new Promise((resolve) => process.stdout.write(text, resolve));
const pause = () => new Promise((resolve) => setTimeout(resolve, 20));
(async () => {
    say({ type: 'status', status: 'listening', system: true });
    await write('{"type":"segment","speaker":"Me","text":"caf');
    await pause();
    const accent = Buffer.from('é');
    await write(Buffer.concat([Buffer.from('\\u00e9 '), accent.subarray(0, 1)]));
    await pause();
    await write(Buffer.concat([accent.subarray(1), Buffer.from('","final":true,"start":1,"end":2}\\n')]));
    say({ type: 'env', channel: 'mic', t0: 0.5, e: [-9.21] });
    say({ type: 'error', error: 'capture-interrupted: gone', code: 'capture-interrupted', channel: 'Me', degraded: 'no-microphone', fatal: false });
    await write('not json\\n[1]\\n"status"\\n');
    await write('{"type":"status","status":"stopped"}');
})();
`;

test('each line becomes one typed event; a bad line is reported, never thrown', async (t) => {
    const dir = tempDir(t, 'kv-client-lines-');
    const binary = fakeBinary(dir, 'lines', LINES_FAKE);
    const expected = [
        { type: 'status', status: 'listening', system: true },
        { type: 'segment', speaker: 'Me', text: 'café é', final: true, start: 1, end: 2 },
        { type: 'env', channel: 'mic', t0: 0.5, e: [-9.21] },
        { type: 'error', error: 'capture-interrupted: gone', code: 'capture-interrupted', channel: 'Me', degraded: 'no-microphone', fatal: false },
        { type: 'bad-line', line: 'not json', reason: 'not-json' },
        { type: 'bad-line', line: '[1]', reason: 'not-an-event' },
        { type: 'bad-line', line: '"status"', reason: 'not-an-event' },
        { type: 'status', status: 'stopped' },
    ];

    const run = await start(binary);
    const byName = { event: [], status: [], segment: [], error: [], env: [], 'bad-line': [], exit: [] };
    for (const name of Object.keys(byName)) run.on(name, (value) => byName[name].push(value));
    const [iterated, exited] = await Promise.all([collect(run), run.exited]);
    assert.deepEqual(iterated, expected);
    assert.deepEqual(byName.event, expected);
    for (const type of ['status', 'segment', 'error', 'env', 'bad-line']) {
        assert.deepEqual(byName[type], expected.filter((e) => e.type === type), type);
    }
    assert.deepEqual(exited, { code: 0, signal: null });
    assert.deepEqual(byName.exit, [exited]);
    assert.deepEqual(await run.stop(), exited, 'stopping a finished run gives its exit');

    // Without an 'error' listener an error event is no EventEmitter error: nothing throws.
    const quiet = await start(binary);
    assert.deepEqual(await collect(quiet), expected);
});

// Fakes that say when they get "stop" and SIGTERM, and react to each as named.
function stopFake(dir, name, { onStop, onTerm }) {
    return fakeBinary(dir, name, `
process.on('SIGTERM', () => { say({ type: 'fake', got: 'SIGTERM' }); ${onTerm} });
process.stdin.on('data', (data) => {
    if (String(data).includes('stop')) { say({ type: 'fake', got: 'stop' }); ${onStop} }
});
process.stdin.on('end', () => {});
say({ type: 'status', status: 'listening', system: false });
setInterval(() => {}, 1000);
`);
}

test('stop: a "stop" line, then SIGTERM at half the bound, then SIGKILL at the bound', async (t) => {
    const dir = tempDir(t, 'kv-client-stop-');
    const timeoutMs = 1200;
    const cases = [
        { name: 'obeys', onStop: 'process.exit(0);', onTerm: '', exit: { code: 0, signal: null }, got: ['stop'] },
        { name: 'ends on SIGTERM', onStop: '', onTerm: 'process.removeAllListeners("SIGTERM"); process.kill(process.pid, "SIGTERM");',
            exit: { code: null, signal: 'SIGTERM' }, got: ['stop', 'SIGTERM'], termAfter: timeoutMs / 2 },
        { name: 'ignores both', onStop: '', onTerm: '', exit: { code: null, signal: 'SIGKILL' },
            got: ['stop', 'SIGTERM'], termAfter: timeoutMs / 2, killAfter: timeoutMs },
    ];
    for (const c of cases) {
        await t.test(c.name, async () => {
            const run = await start(stopFake(dir, c.name.replace(/ /g, '-'), c));
            const events = collect(run);
            const got = [];
            run.on('event', (e) => {
                if (e.type === 'fake') got.push([e.got, performance.now()]);
            });
            // Taken before the loop turn that sets the timers, so that it bounds them from below.
            const stopAt = performance.now();
            await new Promise((resolve) => run.once('status', resolve));
            const stopping = run.stop({ timeoutMs });
            assert.equal(run.stop({ timeoutMs }), stopping, 'one stop at a time');
            const exit = await stopping;
            const stoppedAt = performance.now();
            assert.deepEqual(exit, c.exit);
            assert.deepEqual(await run.exited, exit);
            assert.deepEqual(got.map(([what]) => what), c.got);
            // Each step waits for its share of the bound: lower bounds only.
            if (c.termAfter) assert.ok(got[1][1] - stopAt >= c.termAfter - 1, `SIGTERM ${got[1][1] - stopAt} ms in`);
            if (c.killAfter) assert.ok(stoppedAt - stopAt >= c.killAfter - 1, `killed ${stoppedAt - stopAt} ms in`);
            assert.equal((await events).at(-1).type, 'fake', 'the iterator ends with the output');
            assert.equal(run.kill(), false, 'nothing left to signal');
        });
    }
    await assert.rejects(start(process.execPath, {}).then((run) => {
        const stopping = run.stop({ timeoutMs: -1 });
        run.kill('SIGKILL');
        return stopping;
    }), RangeError);
});

test('listDevices: the devices, the error code, an older binary', async (t) => {
    const dir = tempDir(t, 'kv-client-devices-');
    const devices = [
        { type: 'device', kind: 'microphone', name: 'alsa_input.usb', description: 'USB Mic', default: true },
        { type: 'device', kind: 'system', name: 'alsa_output.hdmi', description: 'HDMI', default: false },
    ];
    const lister = fakeBinary(dir, 'lister', `
if (args.join(' ') !== '--list-devices') process.exit(3);
for (const device of ${JSON.stringify(devices)}) say(device);`);
    assert.deepEqual(await listDevices(lister), devices);

    const unreachable = fakeBinary(dir, 'unreachable', `
say({ type: 'error', error: 'the audio server could not be reached', code: 'server-unreachable' });
process.exitCode = 1;`);
    await assert.rejects(listDevices(unreachable), { code: 'server-unreachable', message: 'the audio server could not be reached' });

    // It takes the option for an unknown one and starts a run, which must be stopped, not waited on.
    const older = stopFake(dir, 'older', { onStop: 'process.exit(0);', onTerm: '' });
    await assert.rejects(listDevices(older), { code: 'unsupported' });
});
