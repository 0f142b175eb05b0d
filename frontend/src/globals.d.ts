// Build settings, replaced at build time from config/build-settings.json.
declare const __VL_SERVICE_ORIGIN__: string;
declare const __VL_DEVICE_TOKEN_PREFIX__: string;
declare const __VL_SECRET_REFERENCE_MARKER__: string;
