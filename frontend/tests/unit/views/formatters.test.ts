import { describe, expect, it } from 'vitest';
import {
  formatClock,
  formatElapsed,
  isPrimerLoading,
  isPrimingPending,
  isSystemAudioArmed,
  ringOffset,
  sessionLanguageOrNone,
  shouldShowPrimer,
} from '../../../src/views';

describe('formatClock', () => {
  it.each([
    [0, '00:00'],
    [5, '00:05'],
    [59, '00:59'],
    [65, '01:05'],
    [600, '10:00'],
    [3599, '59:59'],
    [3600, '1:00:00'],
    [3725, '1:02:05'],
    [10800, '3:00:00'],
    [36000, '10:00:00'],
  ])('%d s reads %s', (seconds, text) => {
    expect(formatClock(seconds)).toBe(text);
  });
});

describe('formatElapsed', () => {
  it.each([
    [0, '0:00'],
    [59, '0:59'],
    [59.9, '0:59'],
    [65, '1:05'],
    [600, '10:00'],
    [3599, '59:59'],
    [3600, '1:00:00'],
    [3725, '1:02:05'],
    [10800, '3:00:00'],
  ])('%d s reads %s', (seconds, text) => {
    expect(formatElapsed(seconds)).toBe(text);
  });
});

describe('ringOffset', () => {
  const C = 100;
  it.each([
    [-0.5, C],
    [0, C],
    [0.25, 75],
    [1, 0],
    [1.7, 0],
    [Number.NaN, C],
  ])('progress %d gives offset %d', (progress, offset) => {
    expect(ringOffset(C, progress)).toBeCloseTo(offset);
  });
});

describe('sessionLanguageOrNone', () => {
  it.each([
    ['es', 'es'],
    ['nl', 'nl'],
    ['xx', ''],
    ['ES', ''],
    ['', ''],
    [42, ''],
    [null, ''],
    [undefined, ''],
    [{ code: 'es' }, ''],
  ])('%j gives %j', (value, code) => {
    expect(sessionLanguageOrNone(value)).toBe(code);
  });
});

describe('primer predicates', () => {
  // authenticated, isMacOS, primed, armScreen → show, loading, pending, armed
  it.each([
    [true, false, false, false, false, false, false, true],
    [true, false, null, false, false, false, false, true],
    [false, false, null, false, false, false, false, false],
    [true, true, false, false, true, false, true, false],
    [true, true, false, true, true, false, true, true],
    [true, true, null, false, false, true, true, false],
    [true, true, true, false, false, false, false, true],
    [false, true, false, true, false, false, true, false],
  ] as const)(
    'auth %s mac %s primed %s arm %s',
    (authenticated, isMacOS, primed, armScreen, show, loading, pending, armed) => {
      const gate = { authenticated, isMacOS, primed, armScreen };
      expect({
        show: shouldShowPrimer(gate),
        loading: isPrimerLoading(gate),
        pending: isPrimingPending(gate),
        armed: isSystemAudioArmed(gate),
      }).toEqual({ show, loading, pending, armed });
    },
  );
});
