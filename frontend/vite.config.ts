import { readFileSync } from 'node:fs';
import { fileURLToPath } from 'node:url';
import react from '@vitejs/plugin-react';
import { defineConfig } from 'vitest/config';

// The values the native side is built with too: one file, read at build time.
const settingsPath = fileURLToPath(new URL('../config/build-settings.json', import.meta.url));
const settings = JSON.parse(readFileSync(settingsPath, 'utf8')) as Record<string, string>;

function setting(key: string): string {
  const value = settings[key];
  if (typeof value !== 'string' || value === '') {
    throw new Error(`config/build-settings.json: "${key}" is missing`);
  }
  return value;
}

export default defineConfig({
  plugins: [react()],
  define: {
    __VL_SERVICE_ORIGIN__: JSON.stringify(setting('serviceOrigin')),
    __VL_DEVICE_TOKEN_PREFIX__: JSON.stringify(setting('deviceTokenPrefix')),
    __VL_SECRET_REFERENCE_MARKER__: JSON.stringify(setting('secretReferenceMarker')),
  },
  server: { port: 1420, strictPort: true },
  build: { outDir: 'dist', emptyOutDir: true, target: 'es2022' },
  test: {
    environment: 'jsdom',
    include: ['tests/unit/**/*.test.{ts,tsx}'],
    setupFiles: ['tests/setup.ts'],
    restoreMocks: true,
    // Time limits are for hung tests, not for speed: on a busy two-core machine the
    // first test of a file also pays for its imports and the jsdom set-up.
    testTimeout: 30_000,
  },
});
