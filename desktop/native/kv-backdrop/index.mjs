// The ES module entry. Node cannot list the names of the CommonJS entry (the binary makes them when
// it loads), so each is re-exported here by name; the default export is the whole module.
import backdrop from './index.js';

export const {
    capabilities,
    shapeApiVersion,
    isSupported,
    attach,
    setMaterial,
    setShape,
    animateShape,
    reassert,
    setTint,
    setGlassFit,
    setEdge,
    metrics,
    probe,
    glassProbe,
    pinGlassLook,
    glassLookStats,
    detach,
    detachAll,
    deactivateApp,
} = backdrop;

export default backdrop;
