import { cleanup } from '@testing-library/react';
import { afterEach, beforeEach, vi } from 'vitest';
import { resetFakeNative } from './fakes/native';

vi.mock('../src/native/bridge', () => import('./fakes/bridge'));

beforeEach(() => {
  resetFakeNative();
  localStorage.clear();
  document.documentElement.className = '';
});

afterEach(() => {
  cleanup();
  vi.useRealTimers();
});
