'use strict';
// Fixtures of the client's tests: fake transcriber executables and the private PulseAudio server.
const { execFileSync, spawn } = require('node:child_process');
const fs = require('node:fs');
const os = require('node:os');
const path = require('node:path');

const PRIVATE_PULSE = path.join(__dirname, '../../tests/fixtures/private-pulse');
const TESTDATA = '/usr/share/pocketsphinx/test/data';

// A temporary folder removed after the test (or suite) `t`.
function tempDir(t, prefix) {
    const dir = fs.mkdtempSync(path.join(os.tmpdir(), prefix));
    t.after(() => fs.rmSync(dir, { recursive: true, force: true }));
    return dir;
}

// An executable Node script standing in for the binary: `body` runs with `say(event)` writing one
// line and `args` holding its arguments.
function fakeBinary(dir, name, body) {
    const file = path.join(dir, name);
    fs.writeFileSync(file, `#!${process.execPath}
'use strict';
const args = process.argv.slice(2);
const say = (event) => process.stdout.write(JSON.stringify(event) + '\\n');
${body}
`, { mode: 0o755 });
    return file;
}

// Starts a private PulseAudio server, stopped (and its folder removed) after `t`. Resolves the
// environment that points a client at it.
function privateServer(t) {
    const out = execFileSync(PRIVATE_PULSE, ['start'], { encoding: 'utf8', timeout: 30000 });
    const env = {};
    for (const line of out.split('\n')) {
        for (const assignment of line.replace(/^export /, '').split(/\s+/)) {
            const equals = assignment.indexOf('=');
            if (equals > 0) env[assignment.slice(0, equals)] = assignment.slice(equals + 1).replace(/^'|'$/g, '');
        }
    }
    t.after(() => execFileSync(PRIVATE_PULSE, ['stop', env.KV_PULSE_DIR], { timeout: 30000 }));
    return env;
}

// Plays a 16 kHz raw clip of pocketsphinx's test data into a sink, in real time; resolves when done.
function play(env, sink, clip) {
    return new Promise((resolve, reject) => {
        const player = spawn('pacat', ['--playback', '--raw', `--device=${sink}`, '--format=s16le', '--rate=16000',
            '--channels=1', path.join(TESTDATA, clip)], { env: { ...process.env, ...env }, stdio: 'ignore' });
        player.on('error', reject);
        player.on('exit', (code) => (code === 0 ? resolve() : reject(new Error(`pacat exited ${code}`))));
    });
}

module.exports = { tempDir, fakeBinary, privateServer, play, TESTDATA };
