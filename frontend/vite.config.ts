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

// Test files that need a module registry of their own (see the projects below).
const ISOLATED_FILES = [
  'tests/unit/cleanup-record.test.ts',
  'tests/unit/system-audio-bridge.test.tsx',
  'tests/unit/system-audio-hook.test.tsx',
  'tests/unit/system-audio-runner.test.tsx',
  'tests/unit/update.test.tsx',
];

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
    setupFiles: ['tests/setup.ts'],
    restoreMocks: true,
    unstubGlobals: true,
    unstubEnvs: true,
    // Time limits are for hung tests, not for speed: on a busy two-core machine the
    // first test of a file also pays for its imports and the jsdom set-up.
    testTimeout: 30_000,
    projects: [
      {
        // Most files share one jsdom window and one module registry per worker, which
        // saves a jsdom set-up and a fresh import of React and the views per file. The
        // setup file puts the page's global state back after every test.
        extends: true,
        test: {
          name: 'shared',
          include: ['tests/unit/**/*.test.{ts,tsx}'],
          exclude: ISOLATED_FILES,
          isolate: false,
        },
      },
      {
        // Files that load the page's modules afresh (a simulated page load through
        // vi.resetModules) or replace a module for the whole file (vi.mock, vi.unmock):
        // in a shared registry that would reach the files run after them.
        extends: true,
        test: {
          name: 'isolated',
          include: ISOLATED_FILES,
        },
      },
    ],
  },
});
