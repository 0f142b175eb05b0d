// The one place that decides which platform branch the front end takes.
//
// The front end knows two branches, macOS and Windows. Linux takes the Windows
// branch, as the native side does: the web view reports `navigator.platform`
// "Linux x86_64" (WebKitGTK 4.1), which is not "Mac". The crash-report `platform` tag
// follows the same decision, so it says "windows" on Linux as well, rather than a
// user-agent "win" test that would call Linux "macos".

export type Platform = 'windows' | 'macos';

/** Reads the navigator: macOS when "Mac" occurs in the platform (or the user agent when
 *  the platform is empty), Windows otherwise, also without a navigator. */
export function detectPlatform(): Platform {
  if (typeof navigator === 'undefined' || navigator === null) return 'windows';
  const platform = typeof navigator.platform === 'string' ? navigator.platform : '';
  const probe = platform !== '' ? platform : typeof navigator.userAgent === 'string' ? navigator.userAgent : '';
  return /Mac/i.test(probe) ? 'macos' : 'windows';
}

let cached: Platform | null = null;

/** The page's platform, evaluated once. */
export function pagePlatform(): Platform {
  if (cached === null) cached = detectPlatform();
  return cached;
}

export const isMacOS = (): boolean => pagePlatform() === 'macos';

/** The `platform` tag of crash reports. */
export function crashReportPlatformTag(): Platform {
  return pagePlatform();
}
