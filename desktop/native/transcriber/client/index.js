'use strict';
// Runs KestravaTranscriber the way a host must: standard input a pipe held open (its end stops
// the run), standard output read as one JSON event per line. No runtime dependencies.
const { spawn } = require('node:child_process');
const { EventEmitter } = require('node:events');
const { StringDecoder } = require('node:string_decoder');

// Host options and the command line they stand for; nothing goes through a shell.
const FLAGS = { micOnly: '--mic-only' };
const VALUES = {
    locale: '--locale',
    audioDump: '--audio-dump',
    micSource: '--mic-source',
    systemSink: '--system-sink',
    vocabulary: '--vocabulary',
};
// Options for the client itself, not the binary.
const SETTINGS = new Set(['env', 'stderr']);
const EVENT_TYPES = new Set(['status', 'error', 'segment', 'env', 'device', 'bad-line']);
// A line longer than this is not an event: it is reported cut, not held in memory.
const MAX_LINE = 1 << 20;
// After the exit, how long the last lines may take to arrive before the output is given up (only
// a descendant still holding the pipe open would delay them).
const OUTPUT_GRACE_MS = 2000;

function commandLine(options = {}) {
    if (options === null || typeof options !== 'object') throw new TypeError('options must be an object');
    const args = [];
    for (const [key, value] of Object.entries(options)) {
        if (value === undefined || SETTINGS.has(key)) continue;
        if (key in FLAGS) {
            if (typeof value !== 'boolean') throw new TypeError(`${key} must be a boolean`);
            if (value) args.push(FLAGS[key]);
        } else if (key in VALUES) {
            // The binary takes an argument that begins with "--" for the next option, not a value.
            if (typeof value !== 'string' || value === '' || value.startsWith('--')) {
                throw new TypeError(`${key} must be a non-empty string that does not begin with "--"`);
            }
            args.push(VALUES[key], value);
        } else {
            throw new TypeError(`unknown option: ${key}`);
        }
    }
    return args;
}

function spawnSettings(options) {
    const stderr = options.stderr ?? 'inherit';
    if (stderr !== 'inherit' && stderr !== 'ignore') throw new TypeError('stderr must be "inherit" or "ignore"');
    if (options.env !== undefined && (options.env === null || typeof options.env !== 'object')) {
        throw new TypeError('env must be an object');
    }
    return {
        stdio: ['pipe', 'pipe', stderr],
        env: options.env ? { ...process.env, ...options.env } : process.env,
    };
}

function isEvent(value) {
    return value !== null && typeof value === 'object' && !Array.isArray(value) && typeof value.type === 'string';
}

class Transcriber extends EventEmitter {
    #child;
    #decoder = new StringDecoder('utf8');
    #partial = '';
    #skippingLongLine = false;
    #readers = new Set();
    #finished = false;
    #exitStatus = null;
    #processExited;
    #stopping = null;
    #resolveExited;

    constructor(child) {
        super();
        this.#child = child;
        this.exited = new Promise((resolve) => {
            this.#resolveExited = resolve;
        });
        this.#processExited = new Promise((resolve) => {
            child.once('exit', (code, signal) => {
                this.#exitStatus = { code, signal };
                resolve(this.#exitStatus);
                const grace = setTimeout(() => {
                    child.stdout.destroy();
                    this.#finish();
                }, OUTPUT_GRACE_MS);
                grace.unref();
                child.once('close', () => clearTimeout(grace));
            });
        });
        child.once('close', () => this.#finish());
        // A spawn failure is start()'s to report; a failed kill or write of a process that is gone
        // has nothing to add.
        child.on('error', () => {});
        child.stdin.on('error', () => {});
        child.stdout.on('data', (chunk) => this.#read(this.#decoder.write(chunk)));
    }

    get pid() {
        return this.#child.pid;
    }

    kill(signal = 'SIGTERM') {
        if (this.#exitStatus) return false;
        return this.#child.kill(signal);
    }

    stop({ timeoutMs = 3000 } = {}) {
        if (!(Number.isFinite(timeoutMs) && timeoutMs >= 0)) {
            return Promise.reject(new RangeError('timeoutMs must be a finite number of milliseconds, 0 or more'));
        }
        if (!this.#stopping) this.#stopping = this.#stop(timeoutMs);
        return this.#stopping;
    }

    async #stop(timeoutMs) {
        if (!this.#exitStatus) {
            const { stdin } = this.#child;
            if (stdin.writable) stdin.end('stop\n');
            const term = setTimeout(() => this.kill('SIGTERM'), timeoutMs / 2);
            const kill = setTimeout(() => this.kill('SIGKILL'), timeoutMs);
            await this.#processExited;
            clearTimeout(term);
            clearTimeout(kill);
        }
        return this.exited;
    }

    [Symbol.asyncIterator]() {
        return this.events();
    }

    // Events from now on, in order, until the output ends. Breaking out of a loop over it leaves
    // the transcriber running.
    events() {
        const queue = [];
        let wake = null;
        let done = this.#finished;
        const reader = {
            push: (event) => {
                if (wake) {
                    wake({ value: event, done: false });
                    wake = null;
                } else {
                    queue.push(event);
                }
            },
            end: () => {
                done = true;
                if (wake) wake({ value: undefined, done: true });
                wake = null;
            },
        };
        if (!done) this.#readers.add(reader);
        return {
            next: () => {
                if (queue.length) return Promise.resolve({ value: queue.shift(), done: false });
                if (done) return Promise.resolve({ value: undefined, done: true });
                return new Promise((resolve) => {
                    wake = resolve;
                });
            },
            return: () => {
                this.#readers.delete(reader);
                queue.length = 0;
                reader.end();
                return Promise.resolve({ value: undefined, done: true });
            },
            [Symbol.asyncIterator]() {
                return this;
            },
        };
    }

    #read(text) {
        let from = 0;
        for (let newline = text.indexOf('\n'); newline !== -1; newline = text.indexOf('\n', from)) {
            const piece = text.slice(from, newline);
            from = newline + 1;
            if (this.#skippingLongLine) {
                this.#skippingLongLine = false;
                this.#partial = '';
                continue;
            }
            const line = this.#partial + piece;
            this.#partial = '';
            this.#line(line);
        }
        if (this.#skippingLongLine) return;
        this.#partial += text.slice(from);
        if (this.#partial.length > MAX_LINE) {
            this.#deliver({ type: 'bad-line', line: this.#partial.slice(0, 200), reason: 'too-long' });
            this.#partial = '';
            this.#skippingLongLine = true;
        }
    }

    #line(line) {
        let event;
        try {
            event = JSON.parse(line);
        } catch {
            this.#deliver({ type: 'bad-line', line, reason: 'not-json' });
            return;
        }
        this.#deliver(isEvent(event) ? event : { type: 'bad-line', line, reason: 'not-an-event' });
    }

    #deliver(event) {
        for (const reader of this.#readers) reader.push(event);
        this.emit('event', event);
        // 'error' carries the transcriber's error events: emitted only to a listener, since an
        // EventEmitter throws an 'error' that nobody listens to.
        if (EVENT_TYPES.has(event.type) && (event.type !== 'error' || this.listenerCount('error') > 0)) {
            this.emit(event.type, event);
        }
    }

    #finish() {
        if (this.#finished) return;
        this.#finished = true;
        const rest = this.#partial + this.#decoder.end();
        this.#partial = '';
        if (rest && !this.#skippingLongLine) this.#line(rest);
        for (const reader of this.#readers) reader.end();
        this.#readers.clear();
        const status = this.#exitStatus ?? { code: this.#child.exitCode, signal: this.#child.signalCode };
        this.#resolveExited(status);
        this.emit('exit', status);
    }
}

function launch(binaryPath, args, options) {
    if (typeof binaryPath !== 'string' || binaryPath === '') {
        return Promise.reject(new TypeError('binaryPath must be a non-empty string'));
    }
    let child;
    try {
        child = spawn(binaryPath, args, spawnSettings(options));
    } catch (error) {
        return Promise.reject(error);
    }
    // Listening before the first line can arrive.
    const transcriber = new Transcriber(child);
    return new Promise((resolve, reject) => {
        child.once('spawn', () => resolve(transcriber));
        child.once('error', reject);
    });
}

// Starts a run: resolves once the process is spawned (rejects when it cannot be), before any event.
function start(binaryPath, options = {}) {
    let args;
    try {
        args = commandLine(options);
    } catch (error) {
        return Promise.reject(error);
    }
    return launch(binaryPath, args, options);
}

function failure(message, code, event) {
    const error = new Error(message);
    error.code = code;
    if (event) error.event = event;
    return error;
}

// The audio devices, from `--list-devices`. Rejects with the error event's code (e.g.
// "server-unreachable") as the Error's `code`, "unsupported" from a binary that does not list
// devices, "timeout" past timeoutMs.
async function listDevices(binaryPath, { env, timeoutMs = 10000 } = {}) {
    const run = await launch(binaryPath, ['--list-devices'], { env, stderr: 'ignore' });
    const devices = [];
    let error = null;
    let problem = null;
    const timer = setTimeout(() => {
        problem ??= failure(`no device list within ${timeoutMs} ms`, 'timeout');
        run.stop();
    }, timeoutMs);
    for await (const event of run) {
        if (event.type === 'device') {
            devices.push(event);
        } else if (event.type === 'error') {
            error ??= event;
        }
        // An older binary takes the option for an unknown one and starts a run.
        if (!problem && (event.type === 'status' || (event.type === 'error' && event.code === 'unknown-option'))) {
            problem = failure('this KestravaTranscriber does not list devices', 'unsupported', event);
            run.stop();
        }
    }
    clearTimeout(timer);
    const { code, signal } = await run.exited;
    if (problem) throw problem;
    if (code === 0 && !error) return devices;
    if (error) throw failure(error.error, error.code, error);
    throw failure(`KestravaTranscriber --list-devices ended with ${signal ?? `exit code ${code}`}`, 'failed');
}

module.exports = { start, listDevices, commandLine, Transcriber };
