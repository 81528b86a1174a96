// Typings of the kv_backdrop addon. Every window export takes the window's native view handle
// (a Buffer whose first 8 bytes hold the view pointer) and returns a result object; none throws
// for an expected failure. Every result is a union on `ok`: after `if (!r.ok)` the failure's
// `failedStep` and `reason` are strings.

/**
 * A Buffer holding a native view pointer in its first 8 bytes. Node's `Buffer` where the host
 * compiles with Node's types; without them, its shape (a Uint8Array), so these typings need no
 * `@types/node`. At run time only a Node Buffer is accepted.
 */
export type WindowHandle = typeof globalThis extends { Buffer: { isBuffer(obj: any): obj is infer B } }
    ? B
    : Uint8Array;

export interface Failure {
    ok: false;
    failedStep: string;
    reason: string;
}

/** Diagnostic keys that several exports append. */
export interface CommonFields {
    /** "content WxH pt · window WxH pt · backingScale S"; only when the window is known. */
    geometry?: string;
    hasMask: boolean;
    maskOnContainer: boolean;
    materialLive: boolean;
    engineInUse: 'NSGlassEffectView' | 'NSVisualEffectView' | 'none';
    reduceTransparency: boolean;
    reduceMotion: boolean;
    /** The host view's index in the content view's subviews, -1 when it is not among them. */
    subviewIndex?: number;
}

/**
 * What the addon can do here. Where the build has no window-system backend (Linux today: an
 * in-memory model only stands in behind the platform interface), `platformSupported` and
 * `compositorCreated` are false, `engine` says "none (no window system backend on this
 * platform)", `osMajor` 0 (so `buildOk` and `isSupported()` are false), `liquidGlass` false and
 * `attachedWindows` 0: no handle can name a view, so every window export fails at "handle" with
 * the reason "no window system backend on this platform".
 */
export interface Capabilities {
    /** False where the build has no window-system backend (Linux). */
    platformSupported: boolean;
    /** The operating system's major version; 0 when unknown, and always 0 on Linux. */
    osMajor: number;
    minMajor: 11;
    buildOk: boolean;
    /** Whether the compositor's objects could be made; false without a window-system backend. */
    compositorCreated: boolean;
    attachedWindows: number;
    shapeApi: 2;
    maxKeyFrames: 16;
    /** What draws the backdrop, e.g. "NSVisualEffectView + CALayer mask (Core Animation)". */
    engine: string;
    liquidGlass: boolean;
    perCornerRadius: false;
    animatesCornerRadius: true;
    logicalGeometry: true;
    requiresFrameAtZero: true;
    edge: true;
    reduceTransparency: boolean;
    /** The package's version (its package.json), as the binary was built from it. */
    version: string;
}

export type AttachResult =
    | ({ ok: true; contentViewClass: string; contentViewIsVisualEffect: boolean } & CommonFields)
    | Failure;

export type MaterialName =
    | 'liquidGlass'
    | 'underWindowBackground'
    | 'sidebar'
    | 'popover'
    | 'menu'
    | 'fullScreenUI'
    | 'hud';

export interface Rgba {
    /** 0 to 255 */
    r?: number;
    g?: number;
    b?: number;
    /** 0 to 1 */
    a?: number;
}

export interface MaterialSpec {
    /** "none" removes the material; anything else keeps one. Default "acrylic". */
    kind?: string;
    /** Default "hud"; unknown names give the HUD material. */
    material?: MaterialName | string;
    glassTint?: Rgba;
}

export type MaterialResult =
    | ({
          ok: true;
          kind: string;
          reused?: true;
          note?: string;
          material?: number;
          stateName?: 'active';
          blendingName?: 'behindWindow';
      } & CommonFields)
    | Failure;

/** Points, a "50%" string (percent of the shorter side), or per-corner values. */
export type RadiusValue = number | string;
export type Radius =
    | RadiusValue
    | null
    | undefined
    | { tl?: RadiusValue; tr?: RadiusValue; bl?: RadiusValue; br?: RadiusValue };

export interface Shape {
    /** Top-left origin, logical points. */
    x?: number;
    y?: number;
    w?: number;
    h?: number;
    radius?: Radius;
}

export type ShapeResult =
    | ({
          ok: true;
          wroteTo: 'container mask' | 'effect view mask';
          ceiling: number;
          radiusCollapsed?: string;
          unitsIgnored?: string;
      } & CommonFields)
    | Failure
    | (Failure & CommonFields);

export type ReassertResult =
    | ({
          ok: true;
          repaired: Array<
              | 'superview'
              | 'subviewIndex'
              | 'frame'
              | 'effectViewSuperview'
              | 'glassViewSuperview'
              | 'maskIdentity'
              | 'contentsScale'
              | 'edge'
              | 'state'
          >;
          note?: string;
      } & CommonFields)
    | Failure;

export type TintResult = { ok: true; applied: boolean; hasView: boolean } | Failure;
export type GlassFitResult = { ok: true; fitted: boolean } | Failure;

export interface EdgeStyle {
    light?: number;
    dark?: number;
    glow?: number;
    glowRadius?: number;
    glowOffset?: number;
}

export interface EdgeOptions {
    /** Required, 0 to 1. */
    opacity: number;
    /** Fade duration, 0 to 10000 ms. */
    ms?: number;
    /** Delay before the fade, 0 to 10000 ms. */
    delayMs?: number;
    /** Opacity the fade starts at; default the current one. */
    from?: number;
    style?: EdgeStyle;
}

export type EdgeResult = { ok: true; opacity: number; ms: number } | Failure;

export type MetricsResult =
    | ({
          ok: true;
          clientW: number;
          clientH: number;
          scale: number;
          dpi: number;
          logicalGeometry: true;
      } & CommonFields)
    | Failure;

export type ProbeResult =
    | {
          ok: true;
          hasMask: boolean;
          animating?: boolean;
          hasAnim?: boolean;
          w?: number;
          h?: number;
          x?: number;
          y?: number;
          radius?: number;
      }
    | Failure;

/**
 * A named curve, or cubic Bézier control points [x1, y1, x2, y2] (the first four numbers of the
 * list count; a shorter list, an unknown name or anything else gives the overshooting default).
 */
export type Easing = 'linear' | 'ease-in' | 'ease-out' | 'ease-in-out' | (string & {}) | readonly number[];

export interface KeyFrame {
    /** Key time, 0 to 1, strictly increasing; the first is 0 and the last 1. */
    at?: number;
    /** Top-left corner and size in content points (y downward); w and h must be > 0. */
    x?: number;
    y?: number;
    w: number;
    h: number;
    /** The setShape radius grammar; absent means square corners. */
    radius?: Radius;
    /** Curve of the segment ending here; anything else gives the overshooting default. */
    easing?: Easing;
}

export interface AnimateOptions {
    /** Duration, 0 to 60000 ms; default 300. */
    ms?: number;
    /** 2 to 16 frames; a readonly list (`as const`) will do. */
    frames: readonly KeyFrame[];
}

/** What animateShape submitted, whether any property accepted it or none did. */
export interface AnimateSubmission extends CommonFields {
    settledToLastFrame: true;
    ms: number;
    frameCount: number;
    submittedProps: Array<'bounds.size' | 'position' | 'cornerRadius'>;
    /** "keyPath(reason)" for each property the mask refused. */
    refusedProps: string[];
    counts: { values: number; keyTimes: number; timingFunctions: number };
    radiusCollapsed?: string;
}

export type AnimateResult =
    | ({ ok: true } & AnimateSubmission)
    /** No property accepted an animation. */
    | ({ ok: false; failedStep: 'commit'; reason: string } & AnimateSubmission)
    | Failure;

export interface GlassLayerEntry {
    d: number;
    cls: string;
    hidden: boolean;
    opacity: number;
    filters: number;
    compositing?: string;
    bg?: string;
    filterDetail?: Array<Record<string, string>>;
    presOpacity?: number;
    enabled?: string;
    scale?: string;
    groupName?: string;
}

export type GlassProbeResult =
    | {
          ok: true;
          windowIsKey: boolean;
          windowIsMain: boolean;
          appIsActive: boolean;
          lookCaptures?: number;
          lookRestores?: number;
          /** "no glass view": the result ends here. */
          note?: string;
          glassClass?: string;
          /** Getter name to its value, "(type)" or "(not called) type". */
          props?: Record<string, number | string>;
          subviews?: Array<{ cls: string; props: Record<string, number | string> }>;
          layers?: GlassLayerEntry[];
      }
    | Failure;

export type PinGlassLookResult =
    | { ok: true; opacity: number; activeLook: boolean; glassViews: number; captures: number; restores: number }
    | Failure;

export type GlassLookStatsResult =
    | {
          ok: true;
          key: boolean;
          captures?: number;
          restores?: number;
          activeLook: boolean;
          asks: Record<string, number>;
          /** "Class.selector" per replaced method, in installation order. */
          overridden: string[];
          backdrops: Array<{
              inputBleedOpacity?: number;
              inputBleedBlurRadius?: number;
              inputOuterRefractionAmount?: number;
              inputShadowOpacity?: number;
          }>;
      }
    | Failure;

export function capabilities(): Capabilities;
export function shapeApiVersion(): 2;
/** The operating system's major version is above 10; false on Linux. */
export function isSupported(): boolean;
export function attach(handle: WindowHandle): AttachResult;
export function setMaterial(handle: WindowHandle, choice?: string | MaterialSpec): MaterialResult;
export function setShape(
    handle: WindowHandle,
    shape: Shape,
    options?: { units?: 'logical' | 'physical' | string },
): ShapeResult;
export function animateShape(handle: WindowHandle, options: AnimateOptions): AnimateResult;
export function reassert(handle: WindowHandle): ReassertResult;
export function setTint(handle: WindowHandle, colour?: Rgba): TintResult;
export function setGlassFit(handle: WindowHandle, fit: boolean): GlassFitResult;
export function setEdge(handle: WindowHandle, options: EdgeOptions): EdgeResult;
export function metrics(handle: WindowHandle): MetricsResult;
export function probe(handle: WindowHandle): ProbeResult;
export function glassProbe(handle: WindowHandle): GlassProbeResult;
/** Keeps the glass in its active look; `hold` (with opacity >= 0.5) also replaces the appearance getters. */
export function pinGlassLook(handle: WindowHandle, opacity?: number, hold?: boolean): PinGlassLookResult;
export function glassLookStats(handle: WindowHandle): GlassLookStatsResult;
export function detach(handle: WindowHandle): { ok: true; wasAttached: boolean } | Failure;
export function detachAll(): { ok: true; detached: number } | Failure;
export function deactivateApp(): { ok: true } | Failure;
