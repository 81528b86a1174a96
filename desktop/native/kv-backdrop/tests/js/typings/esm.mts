// An ES module host: named imports of every export and the default import, through the package's
// exports map.
import backdrop, {
    animateShape, attach, capabilities, deactivateApp, detach, detachAll, glassLookStats, glassProbe,
    isSupported, metrics, pinGlassLook, probe, reassert, setEdge, setGlassFit, setMaterial, setShape,
    setTint, shapeApiVersion, type Capabilities,
} from 'kv-backdrop';

declare function use(...values: unknown[]): void;

const caps: Capabilities = capabilities();
const same: typeof attach = backdrop.attach;
use(caps.engine, isSupported(), shapeApiVersion(), same, animateShape, deactivateApp, detach,
    detachAll, glassLookStats, glassProbe, metrics, pinGlassLook, probe, reassert, setEdge,
    setGlassFit, setMaterial, setShape, setTint);
