import { cleanup, configure } from '@testing-library/react';
import { afterEach, beforeEach, vi } from 'vitest';
import { resetFakeNative } from './fakes/native';

vi.mock('../src/native/bridge', () => import('./fakes/bridge'));

// Every render runs as the development build does: under StrictMode, which mounts each
// component twice and runs its effects twice.
configure({ reactStrictMode: true });

beforeEach(() => {
  resetFakeNative();
  localStorage.clear();
  document.documentElement.className = '';
});

afterEach(() => {
  cleanup();
  vi.useRealTimers();
});
