import { cleanup, configure } from '@testing-library/react';
import { afterEach, beforeEach, vi } from 'vitest';
import { resetFakeNative } from './fakes/native';

vi.mock('../src/native/bridge', () => import('./fakes/bridge'));

// Every render runs as the development build does: under StrictMode, which mounts each
// component twice and runs its effects twice.
configure({ reactStrictMode: true });
// waitFor and findBy* poll until their condition holds; their limit is for a hung test,
// not for speed (the default second is too short for a runner process on a busy machine).
configure({ asyncUtilTimeout: 15_000 });

// Most test files share one jsdom window (see the projects in vite.config.ts), so every
// test starts from the page's state as it was at load and puts back what it changed:
// the fake native side, the storage, the root element's classes and attributes, the
// body, a scripted native IPC object, the clock and timers; stubbed globals and spies
// go back through the config (unstubGlobals, restoreMocks).
beforeEach(() => {
  resetFakeNative();
  localStorage.clear();
  sessionStorage.clear();
  resetRootElement();
});

afterEach(() => {
  cleanup();
  vi.useRealTimers();
  document.body.replaceChildren();
  for (const name of [...document.body.getAttributeNames()]) document.body.removeAttribute(name);
  resetRootElement();
  localStorage.clear();
  sessionStorage.clear();
  delete window.__VL_IPC__;
});

/** The root element as the page loads it: no classes, no attributes of its own. */
function resetRootElement(): void {
  const root = document.documentElement;
  for (const name of [...root.getAttributeNames()]) root.removeAttribute(name);
}
