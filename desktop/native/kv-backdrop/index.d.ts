// Typings of the kv_backdrop addon. Every window export takes the window's native view handle
// (a Buffer whose first 8 bytes hold the view pointer) and returns a result object; none throws
// for an expected failure.

/** A Buffer holding a native view pointer in its first 8 bytes. */
export type WindowHandle = Buffer;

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

export interface Capabilities {
    platformSupported: true;
    osMajor: number;
    minMajor: 11;
    buildOk: boolean;
    compositorCreated: true;
    attachedWindows: number;
    shapeApi: 2;
    maxKeyFrames: 16;
    engine: string;
    liquidGlass: boolean;
    perCornerRadius: false;
    animatesCornerRadius: true;
    logicalGeometry: true;
    requiresFrameAtZero: true;
    edge: true;
    reduceTransparency: boolean;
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

export function capabilities(): Capabilities;
export function shapeApiVersion(): 2;
export function isSupported(): boolean;
export function attach(handle: WindowHandle): AttachResult;
export function setMaterial(handle: WindowHandle, spec?: string | MaterialSpec): MaterialResult;
export function setShape(
    handle: WindowHandle,
    shape: Shape,
    options?: { units?: 'logical' | 'physical' | string },
): ShapeResult;
export function reassert(handle: WindowHandle): ReassertResult;
export function setTint(handle: WindowHandle, colour?: Rgba): TintResult;
export function setGlassFit(handle: WindowHandle, fit: boolean): GlassFitResult;
export function setEdge(handle: WindowHandle, options: EdgeOptions): EdgeResult;
export function metrics(handle: WindowHandle): MetricsResult;
export function probe(handle: WindowHandle): ProbeResult;
export function detach(handle: WindowHandle): { ok: true; wasAttached: boolean } | Failure;
export function detachAll(): { ok: true; detached: number } | Failure;
export function deactivateApp(): { ok: true } | Failure;
