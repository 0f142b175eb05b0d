// Values fixed at build time. The first three come from config/build-settings.json,
// the same file the native side is built from.

/** The service's built-in origin (update telemetry and help links; no override applies). */
export const SERVICE_ORIGIN: string = __VL_SERVICE_ORIGIN__;
/** Every device token begins with this prefix. */
export const DEVICE_TOKEN_PREFIX: string = __VL_DEVICE_TOKEN_PREFIX__;
/** Secret-reference addresses begin with this marker. */
export const SECRET_REFERENCE_MARKER: string = __VL_SECRET_REFERENCE_MARKER__;

export const APP_VERSION = '2.4.10';
