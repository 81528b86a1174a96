// Types of KestravaTranscriber's events (desktop/native/transcriber/schema/events.schema.json) and of
// the client that runs it. They need no other typings: a host without Node's types compiles too.

/** A transcription channel: the microphone (the user) or the system audio (the others). */
export type Speaker = 'Me' | 'others';
/** A loudness meter: the microphone or the system audio. */
export type Meter = 'mic' | 'far';
/** What a run goes on without after an error it survives. */
export type Degraded = 'no-diarization' | 'no-system-audio' | 'no-microphone';

export interface SpeechAuthorizedStatus { type: 'status'; status: 'speech-authorized' }
export interface SpeechDeniedStatus { type: 'status'; status: 'speech-denied' }
/** `requested`: the locale asked for; `locale`: the one the run uses. */
export interface LocaleStatus { type: 'status'; status: 'locale'; locale: string; requested: string }
export interface DownloadingModelStatus { type: 'status'; status: 'downloading-model'; channel: Speaker }
/** `system`: whether the system audio is captured. */
export interface ListeningStatus { type: 'status'; status: 'listening'; system: boolean }
export interface AudioDumpCappedStatus { type: 'status'; status: 'audio-dump-capped'; bytes: number }
/** `startOffset`: when the dump's first sample was heard, -1 when nothing was written. */
export interface AudioDumpStatus { type: 'status'; status: 'audio-dump'; startOffset: number; sampleRate: number }
/** `gap`: seconds of silence filled in for the audio missed. */
export interface CaptureResumedStatus { type: 'status'; status: 'capture-resumed'; channel: Speaker; gap: number }
export interface StoppedStatus { type: 'status'; status: 'stopped' }

export type StatusEvent =
    | SpeechAuthorizedStatus
    | SpeechDeniedStatus
    | LocaleStatus
    | DownloadingModelStatus
    | ListeningStatus
    | AudioDumpCappedStatus
    | AudioDumpStatus
    | CaptureResumedStatus
    | StoppedStatus;
export type StatusWord = StatusEvent['status'];

/** What a host branches on; `error` is text for people. */
export type ErrorCode =
    | 'speech-not-authorized'
    | 'server-unreachable'
    | 'no-microphone'
    | 'model-missing'
    | 'start-failed'
    | 'no-system-audio-device'
    | 'dump-open-failed'
    | 'dump-write-failed'
    | 'system-audio-unavailable'
    | 'capture-interrupted'
    | 'no-display'
    | 'recognition-failed'
    | 'unknown-option'
    | 'vocabulary-unreadable'
    | 'vocabulary-entries-skipped';

export interface ErrorEvent {
    type: 'error';
    error: string;
    code: ErrorCode;
    /** false on every error the run survives; absent on one that ends it. */
    fatal?: false;
    degraded?: Degraded;
    channel?: Speaker;
    /** "dump-write-failed": the length of the dump file. */
    bytes?: number;
    /** The system's words for a failed file operation. */
    reason?: string;
    /** "dump-open-failed", "vocabulary-unreadable": the file's path. */
    path?: string;
    /** "unknown-option": the argument not understood. */
    option?: string;
    /** "vocabulary-entries-skipped": the entries no pronunciation can be made for. */
    entries?: string[];
}

/** Speech of one speaker; times in seconds since the process started. */
export interface SegmentEvent {
    type: 'segment';
    speaker: Speaker;
    /** The whole utterance so far (volatile) or the utterance (final). */
    text: string;
    final: boolean;
    start: number;
    end: number;
    /** The lowest word confidence, 0 to 1. */
    confidence?: number;
    /**
     * On "others" only: which remote voice spoke (1, 2, ... in order of first appearance, the same
     * for the same voice all run). A volatile segment's may change; a final one holds one voice.
     */
    voice?: number;
}

/** `e[i]`: ln of the RMS level of the 20 ms from t0 + 0.02 i (1 to 25 values; silence -9.21). */
export interface EnvEvent { type: 'env'; channel: Meter; t0: number; e: number[] }

/** One audio device, from --list-devices; `name` is what micSource and systemSink take. */
export interface DeviceEvent {
    type: 'device';
    kind: 'microphone' | 'system';
    name: string;
    description: string;
    default: boolean;
}

/** One line of the transcriber's standard output. */
export type TranscriberEvent = StatusEvent | ErrorEvent | SegmentEvent | EnvEvent | DeviceEvent;
export type EventType = TranscriberEvent['type'];

/** A line on standard output that is not an event: reported by the client, never thrown. */
export interface BadLineEvent {
    type: 'bad-line';
    /** The line (its first 200 characters when too long). */
    line: string;
    reason: 'not-json' | 'not-an-event' | 'too-long';
}

export type ClientEvent = TranscriberEvent | BadLineEvent;

export interface StartOptions {
    /** --mic-only: the microphone alone. */
    micOnly?: boolean;
    /** --locale: a BCP-47 tag such as "en-US". */
    locale?: string;
    /** --audio-dump: where to write the system audio as raw 16 kHz PCM. */
    audioDump?: string;
    /** --mic-source: the microphone's device name; absent, the default, followed. */
    micSource?: string;
    /** --system-sink: the output whose monitor is the system audio; absent, the default, followed. */
    systemSink?: string;
    /** --vocabulary: a UTF-8 file of the meeting's words and phrases, one per line. */
    vocabulary?: string;
    /** Added to this process's environment (e.g. KV_ECHO_CANCEL). */
    env?: Record<string, string | undefined>;
    /** The binary's standard error: this process's (default) or none. */
    stderr?: 'inherit' | 'ignore';
}

export interface ExitStatus {
    code: number | null;
    signal: string | null;
}

export interface StopOptions {
    /** The whole bound: SIGTERM after half of it, SIGKILL at it (default 3000). */
    timeoutMs?: number;
}

export interface TranscriberEventMap {
    event: [ClientEvent];
    status: [StatusEvent];
    error: [ErrorEvent];
    segment: [SegmentEvent];
    env: [EnvEvent];
    device: [DeviceEvent];
    'bad-line': [BadLineEvent];
    exit: [ExitStatus];
}

type Listener<K extends keyof TranscriberEventMap> = (...args: TranscriberEventMap[K]) => void;

/** A running transcriber: an EventEmitter and an async iterable of its events. */
export declare class Transcriber implements AsyncIterable<ClientEvent> {
    private constructor();
    readonly pid: number;
    /** Resolves once the process has exited and every line was delivered. */
    readonly exited: Promise<ExitStatus>;
    /** Writes "stop", waits for the exit; SIGTERM after half the bound, SIGKILL at it. */
    stop(options?: StopOptions): Promise<ExitStatus>;
    /** Sends a signal; false once the process has exited. */
    kill(signal?: string): boolean;
    /** Events from now on, until the output ends. */
    events(): AsyncIterableIterator<ClientEvent>;
    [Symbol.asyncIterator](): AsyncIterableIterator<ClientEvent>;
    on<K extends keyof TranscriberEventMap>(name: K, listener: Listener<K>): this;
    once<K extends keyof TranscriberEventMap>(name: K, listener: Listener<K>): this;
    off<K extends keyof TranscriberEventMap>(name: K, listener: Listener<K>): this;
    addListener<K extends keyof TranscriberEventMap>(name: K, listener: Listener<K>): this;
    removeListener<K extends keyof TranscriberEventMap>(name: K, listener: Listener<K>): this;
    prependListener<K extends keyof TranscriberEventMap>(name: K, listener: Listener<K>): this;
    removeAllListeners(name?: keyof TranscriberEventMap): this;
    listenerCount(name: keyof TranscriberEventMap): number;
}

/** Spawns the binary (never through a shell); resolves once it runs, before its first event. */
export declare function start(binaryPath: string, options?: StartOptions): Promise<Transcriber>;

/** The arguments the options stand for. */
export declare function commandLine(options?: StartOptions): string[];

export interface ListDevicesOptions {
    env?: Record<string, string | undefined>;
    /** Default 10000. */
    timeoutMs?: number;
}

/** An error from listDevices: `code` is the error event's code, "unsupported", "timeout" or "failed". */
export interface ListDevicesError extends Error {
    code: ErrorCode | 'unsupported' | 'timeout' | 'failed';
    event?: ClientEvent;
}

/** The audio devices (`--list-devices`). */
export declare function listDevices(binaryPath: string, options?: ListDevicesOptions): Promise<DeviceEvent[]>;
