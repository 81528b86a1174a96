// Key frames and easings as hosts hold them: readonly lists, `as const` literals, number arrays.
import backdrop = require('kv-backdrop');
import type { Easing, KeyFrame } from 'kv-backdrop';

declare const handle: import('kv-backdrop').WindowHandle;
declare function use(...values: unknown[]): void;

const constant = [
    { at: 0, x: 0, y: 0, w: 100, h: 40, radius: 8 },
    { at: 0.5, w: 200, h: 80, radius: '50%', easing: [0.3, 0, 0.2, 1] },
    { at: 1, w: 300, h: 120, radius: { tl: 4, br: '10%' }, easing: 'ease-out' },
] as const;
backdrop.animateShape(handle, { ms: 250, frames: constant });

const readonlyFrames: readonly KeyFrame[] = [{ w: 1, h: 1 }, { w: 2, h: 2 }];
backdrop.animateShape(handle, { frames: readonlyFrames });

const curve: number[] = [0.42, 0, 0.58, 1];
const fixedCurve: readonly number[] = curve;
const named: Easing = 'ease-in-out';
const anyName: Easing = 'spring';
backdrop.animateShape(handle, {
    frames: [
        { at: 0, w: 1, h: 1, easing: named },
        { at: 0.5, w: 2, h: 2, easing: curve },
        { at: 0.75, w: 2, h: 2, easing: fixedCurve },
        { at: 1, w: 3, h: 3, easing: anyName },
    ],
});

// @ts-expect-error an easing is a name or numbers, not a number
backdrop.animateShape(handle, { frames: [{ w: 1, h: 1, easing: 0.5 }] });
// @ts-expect-error control points are numbers
const wordy: Easing = ['0.42', '0', '0.58', '1'];
// @ts-expect-error a frame needs its size
backdrop.animateShape(handle, { frames: [{ at: 0, x: 1 }] as const });
use(wordy);
