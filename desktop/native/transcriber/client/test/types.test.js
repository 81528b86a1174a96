'use strict';
// index.d.ts against the schema: every example of the schema is a typed constant that `tsc --strict`
// accepts, a host narrows on `type` and `status`, and malformed events do not compile.
const test = require('node:test');
const assert = require('node:assert/strict');
const { spawnSync } = require('node:child_process');
const fs = require('node:fs');
const os = require('node:os');
const path = require('node:path');

const clientDir = path.join(__dirname, '..');
const schema = require('../../schema/events.schema.json');
const tsc = require.resolve('typescript/bin/tsc', { paths: [clientDir] });

// Compiles `sources` (file name to text) in a fresh project without Node's types.
function compile(t, sources) {
    const dir = fs.mkdtempSync(path.join(os.tmpdir(), 'kv-client-types-'));
    t.after(() => fs.rmSync(dir, { recursive: true, force: true }));
    for (const [name, text] of Object.entries(sources)) fs.writeFileSync(path.join(dir, name), text);
    fs.writeFileSync(path.join(dir, 'tsconfig.json'), JSON.stringify({
        compilerOptions: {
            strict: true, noEmit: true, module: 'commonjs', target: 'es2022', lib: ['es2022'], types: [],
            baseUrl: dir, paths: { 'kv-transcriber-client': [path.join(clientDir, 'index.d.ts')] },
        },
        files: Object.keys(sources),
    }));
    const run = spawnSync(process.execPath, [tsc, '-p', dir], { cwd: dir, encoding: 'utf8' });
    return { status: run.status, output: `${run.stdout}${run.stderr}` };
}

const IMPORT = "import type { TranscriberEvent, ClientEvent, StatusEvent } from 'kv-transcriber-client';\n";

test('every example of the schema is a TranscriberEvent', (t) => {
    assert.ok(schema.examples.length >= 20);
    const constants = schema.examples.map((event, i) => `export const e${i}: TranscriberEvent = ${JSON.stringify(event)};`);
    const { status, output } = compile(t, { 'examples.ts': IMPORT + constants.join('\n') });
    assert.equal(status, 0, output);
});

test('a host narrows on type and status and covers every status word', (t) => {
    const host = `${IMPORT}
        import { start, listDevices } from 'kv-transcriber-client';
        function describe(status: StatusEvent): string {
            switch (status.status) {
                case 'locale': return status.locale + ' for ' + status.requested;
                case 'listening': return status.system ? 'both' : 'mic only';
                case 'downloading-model': return status.channel;
                case 'audio-dump-capped': return String(status.bytes.toFixed(0));
                case 'audio-dump': return String(status.startOffset + status.sampleRate);
                case 'capture-resumed': return status.channel + status.gap.toFixed(1);
                case 'speech-authorized': case 'speech-denied': case 'stopped': return status.status;
                default: { const unhandled: never = status; return unhandled; }
            }
        }
        function line(event: ClientEvent): string {
            switch (event.type) {
                case 'segment': return (event.final ? '' : '... ') + event.speaker + event.text + (event.confidence ?? 1);
                case 'status': return describe(event);
                case 'error': return event.code + (event.fatal === false ? ' goes on' : ' ends');
                case 'env': return event.channel + event.e.length + event.t0;
                case 'device': return event.kind + event.name + event.default;
                case 'bad-line': return event.reason + event.line;
                default: { const unhandled: never = event; return unhandled; }
            }
        }
        export async function host(binary: string): Promise<number | null> {
            const devices = await listDevices(binary);
            const t = await start(binary, { micOnly: true, micSource: devices[0]?.name, locale: 'en-US' });
            t.on('segment', (s) => s.text.toUpperCase());
            t.on('status', (s) => describe(s));
            t.on('error', (e) => e.code.length);
            t.on('exit', ({ code, signal }) => [code, signal]);
            for await (const event of t) if (line(event) === 'stopped') break;
            const { code } = await t.stop({ timeoutMs: 2000 });
            return code;
        }`;
    const { status, output } = compile(t, { 'host.ts': host });
    assert.equal(status, 0, output);
});

test('malformed events and calls do not compile', (t) => {
    const wrong = {
        'speaker.ts': "{ type: 'segment', speaker: 'me', text: 'x', final: true, start: 0, end: 1 }",
        'status.ts': "{ type: 'status', status: 'paused' }",
        'missing.ts': "{ type: 'status', status: 'locale', locale: 'en-US' }",
        'code.ts': "{ type: 'error', error: 'x' }",
        'fatal.ts': "{ type: 'error', error: 'x', code: 'start-failed', fatal: true }",
        'values.ts': "{ type: 'env', channel: 'mic', t0: 0, e: '-9.21' }",
        'type.ts': "{ type: 'transcript', text: 'x' }",
    };
    const sources = Object.fromEntries(Object.entries(wrong).map(
        ([name, literal]) => [name, `${IMPORT}export const bad: TranscriberEvent = ${literal};\n`]));
    sources['option.ts'] = "import { start } from 'kv-transcriber-client';\nstart('bin', { mic_only: true });\n";
    const { status, output } = compile(t, sources);
    assert.notEqual(status, 0);
    for (const name of Object.keys(sources)) assert.match(output, new RegExp(`^${name}\\(`, 'm'), `${name} compiled:\n${output}`);
});
