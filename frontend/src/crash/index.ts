import * as Sentry from '@sentry/react';
import { APP_VERSION, DEVICE_TOKEN_PREFIX, SECRET_REFERENCE_MARKER } from '../config';
import { crashReportPlatformTag } from '../platform';
import { scrubEvent, secretPattern } from './scrubber';

export { REDACTED, scrubEvent, secretPattern } from './scrubber';

const SECRETS = secretPattern(DEVICE_TOKEN_PREFIX, SECRET_REFERENCE_MARKER);

/** Sets up the front end's crash reporting. No DSN is set, so nothing is sent. */
export function initCrashReporting(): void {
  Sentry.init({
    enabled: true,
    environment: 'production',
    release: APP_VERSION,
    tracesSampleRate: 0.1,
    replaysSessionSampleRate: 0,
    replaysOnErrorSampleRate: 0,
    sendDefaultPii: false,
    beforeSend: (event) => scrubEvent(event, SECRETS),
  });
  Sentry.setTag('app', 'desktop');
  Sentry.setTag('app_version', APP_VERSION);
  Sentry.setTag('platform', crashReportPlatformTag());
}
