import { existsSync, readdirSync, readFileSync } from 'node:fs';
import { join, sep } from 'node:path';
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

// Unit test files that change the module registry: a simulated page load that imports
// the page's modules afresh (vi.resetModules) or a module replaced for the whole file
// (vi.mock, vi.unmock). In a registry shared with other files that would reach the
// files run after them, so these run isolated (see the projects below). Found by
// reading the files, so a new file that does so is isolated without a list to keep.
const UNIT_TESTS = 'tests/unit/**/*.test.{ts,tsx}';
const REGISTRY_CHANGE = /\bvi\.(?:mock|unmock|doMock|doUnmock|resetModules)\(/;

function filesChangingModuleRegistry(): string[] {
  const root = fileURLToPath(new URL('.', import.meta.url));
  const dir = join(root, 'tests/unit');
  if (!existsSync(dir)) return [];
  return readdirSync(dir, { recursive: true, encoding: 'utf8' })
    .filter((name) => /\.test\.tsx?$/.test(name))
    .map((name) => `tests/unit/${name.split(sep).join('/')}`)
    .filter((file) => REGISTRY_CHANGE.test(readFileSync(join(root, file), 'utf8')))
    .sort();
}

const ISOLATED_FILES = filesChangingModuleRegistry();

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
          include: [UNIT_TESTS],
          exclude: ISOLATED_FILES,
          isolate: false,
        },
      },
      // The files that change the module registry, each in a fresh worker.
      ...(ISOLATED_FILES.length === 0 ? [] : [{ extends: true as const, test: { name: 'isolated', include: ISOLATED_FILES } }]),
    ],
  },
});
