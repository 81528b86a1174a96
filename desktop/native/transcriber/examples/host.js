// A minimal host: starts KestravaTranscriber, reads its JSON Lines, prints a live transcript, and
// stops it with a "stop" line (type stop and Enter) or with SIGTERM (Ctrl-C, or kill this process).
//
//   node desktop/native/transcriber/examples/host.js build/KestravaTranscriber [--mic-only] ...
'use strict';
const { spawn } = require('node:child_process');
const readline = require('node:readline');

const [binary, ...options] = process.argv.slice(2);
if (!binary) {
  console.error('usage: node host.js PATH/TO/KestravaTranscriber [OPTIONS...]');
  process.exit(2);
}

// Standard input must be a pipe that stays open: its end stops the run, so a transcriber spawned
// with stdio 'ignore' would stop as soon as it listens.
const transcriber = spawn(binary, options, { stdio: ['pipe', 'pipe', 'inherit'] });
transcriber.stdin.on('error', () => {}); // a "stop" for a transcriber that already exited

const volatile = new Map(); // speaker -> the volatile text now shown; any next segment replaces it
const finals = [];

readline.createInterface({ input: transcriber.stdout }).on('line', (line) => {
  const event = JSON.parse(line);
  if (event.type === 'segment' && event.final) {
    volatile.delete(event.speaker);
    finals.push(event);
    console.log(`[${event.start.toFixed(1)} s] ${event.speaker}: ${event.text}`);
  } else if (event.type === 'segment') {
    volatile.set(event.speaker, event.text);
    console.log(`  ... ${event.speaker}: ${event.text}`);
  } else if (event.type === 'status') {
    console.log(`status: ${event.status}`);
  } else if (event.type === 'error') {
    // No "fatal": a failed start, exit 1 follows (see the README). "fatal": false: the run goes on.
    console.log(`error: ${event.error}${event.fatal === false ? ' (the run goes on)' : ''}`);
  }
  // "env" events (loudness every 20 ms per channel) would drive a level meter.
});

// Our own input: a "stop" line is passed on, and its end ends the transcriber's input too.
readline
  .createInterface({ input: process.stdin })
  .on('line', (line) => {
    if (line.trim().toLowerCase() === 'stop') transcriber.stdin.write('stop\n');
  })
  .on('close', () => transcriber.stdin.end());
for (const signal of ['SIGINT', 'SIGTERM']) process.on(signal, () => transcriber.kill('SIGTERM'));

transcriber.on('exit', (code, signal) => {
  console.log(`transcriber exited (${signal ?? code}) after ${finals.length} final segments`);
  process.exitCode = code === 0 ? 0 : 1;
  process.stdin.destroy();
});
