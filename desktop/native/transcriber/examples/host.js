// A minimal host on the Node client: starts KestravaTranscriber, prints a live transcript, and stops
// it with a "stop" line (type stop and Enter) or with SIGTERM (Ctrl-C, or kill this process).
//
//   node desktop/native/transcriber/examples/host.js build/KestravaTranscriber [--mic-only] ...
'use strict';
const readline = require('node:readline');
const { parseArgs } = require('node:util');
const { start } = require('../client'); // elsewhere: require('kv-transcriber-client')

let binary, values;
try {
    ({ positionals: [binary], values } = parseArgs({
        allowPositionals: true,
        options: {
            'mic-only': { type: 'boolean' }, locale: { type: 'string' }, 'audio-dump': { type: 'string' },
            'mic-source': { type: 'string' }, 'system-sink': { type: 'string' },
        },
    }));
} catch (error) {
    console.error(error.message);
}
if (!binary) {
    console.error('usage: node host.js PATH/TO/KestravaTranscriber [--mic-only] [--locale ID] [--audio-dump PATH]'
        + ' [--mic-source NAME] [--system-sink NAME]');
    process.exit(2);
}

async function main() {
    const transcriber = await start(binary, {
        micOnly: values['mic-only'], locale: values.locale, audioDump: values['audio-dump'],
        micSource: values['mic-source'], systemSink: values['system-sink'],
    });
    // A "stop" line, the end of our input and our own SIGTERM all stop it the same way: "stop", then
    // signals if it does not end in time.
    const input = readline.createInterface({ input: process.stdin });
    input.on('line', (line) => line.trim().toLowerCase() === 'stop' && transcriber.stop());
    input.on('close', () => transcriber.stop());
    for (const signal of ['SIGINT', 'SIGTERM']) process.on(signal, () => transcriber.stop());

    let finals = 0;
    for await (const event of transcriber) {
        if (event.type === 'segment' && event.final) {
            // A final replaces the speaker's volatile text for good and joins the transcript.
            finals += 1;
            // "others" may be several remote people: `voice` tells them apart (1, 2, ...).
            const who = event.voice ? `${event.speaker} (voice ${event.voice})` : event.speaker;
            console.log(`[${event.start.toFixed(1)} s] ${who}: ${event.text}`);
        } else if (event.type === 'segment') {
            // The utterance so far: each next segment of this speaker replaces it.
            console.log(`  ... ${event.speaker}: ${event.text}`);
        } else if (event.type === 'status') {
            console.log(`status: ${event.status}`);
        } else if (event.type === 'error') {
            // "fatal": false: the run goes on. Without it a failed start ends the run (exit 1).
            console.log(`error ${event.code}: ${event.error}${event.fatal === false ? ' (the run goes on)' : ''}`);
        } else if (event.type === 'bad-line') {
            console.log(`not an event: ${event.line}`);
        }
        // "env" events (loudness every 20 ms per channel) would drive a level meter.
    }
    const { code, signal } = await transcriber.exited;
    console.log(`transcriber exited (${signal ?? code}) after ${finals} final segments`);
    process.exitCode = code === 0 ? 0 : 1;
    input.close();
    process.stdin.destroy();
}

main().catch((error) => {
    console.error(`host: ${error.message}`);
    process.exitCode = 1;
});
