// Every window export's result is a union on `ok`: a failure has string texts, a success has none.
import backdrop = require('kv-backdrop');
import type { AnimateResult } from 'kv-backdrop';

declare const handle: import('kv-backdrop').WindowHandle;
declare function use(...values: unknown[]): void;

const results = [
    backdrop.attach(handle),
    backdrop.setMaterial(handle, 'hud'),
    backdrop.setShape(handle, { w: 10, h: 10 }),
    backdrop.animateShape(handle, { frames: [] }),
    backdrop.reassert(handle),
    backdrop.setTint(handle, { a: 0.5 }),
    backdrop.setGlassFit(handle, true),
    backdrop.setEdge(handle, { opacity: 1 }),
    backdrop.metrics(handle),
    backdrop.probe(handle),
    backdrop.glassProbe(handle),
    backdrop.pinGlassLook(handle, 1, true),
    backdrop.glassLookStats(handle),
    backdrop.detach(handle),
    backdrop.detachAll(),
    backdrop.deactivateApp(),
];
for (const r of results) {
    if (!r.ok) {
        const step: string = r.failedStep;
        const reason: string = r.reason;
        use(step.length + reason.length);
    } else {
        // @ts-expect-error a success has no reason
        use(r.reason);
    }
}

// The case that used to type its texts as optional: no property accepted the animation.
declare const animated: AnimateResult;
if (!animated.ok) {
    const reason: string = animated.reason;
    const step: string = animated.failedStep;
    // A platform exception at "commit" fails without the submission's fields.
    if ('refusedProps' in animated) use(animated.refusedProps.join(), reason, step);
} else {
    const accepted: Array<'bounds.size' | 'position' | 'cornerRadius'> = animated.submittedProps;
    use(accepted);
    // @ts-expect-error a success has no failed step
    use(animated.failedStep);
}

const caps = backdrop.capabilities();
const version: string = caps.version;
const compositor: boolean = caps.compositorCreated;
use(version, compositor);
