import { afterEach, describe, expect, it, vi } from 'vitest';
import { detectPlatform } from '../../src/platform';

afterEach(() => vi.unstubAllGlobals());

describe('detectPlatform', () => {
  it.each([
    ['Linux x86_64', 'Mozilla/5.0 (X11; Linux x86_64) AppleWebKit/605.1.15', 'windows'],
    ['Win32', 'Mozilla/5.0 (Windows NT 10.0)', 'windows'],
    ['MacIntel', 'Mozilla/5.0 (Macintosh)', 'macos'],
    ['', 'Mozilla/5.0 (Macintosh; Intel Mac OS X 14_0)', 'macos'],
    ['', 'Mozilla/5.0 (X11; Linux x86_64)', 'windows'],
  ])('platform %j with user agent %j is %s', (platform, userAgent, expected) => {
    vi.stubGlobal('navigator', { platform, userAgent });
    expect(detectPlatform()).toBe(expected);
  });

  it('is windows without a navigator', () => {
    vi.stubGlobal('navigator', undefined);
    expect(detectPlatform()).toBe('windows');
  });
});
