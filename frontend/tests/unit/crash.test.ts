import * as Sentry from '@sentry/react';
import { describe, expect, it, vi } from 'vitest';
import { APP_VERSION, DEVICE_TOKEN_PREFIX } from '../../src/config';
import { initCrashReporting, REDACTED } from '../../src/crash';

describe('initCrashReporting', () => {
  it('sets up the client without a DSN, tags reports and scrubs them before sending', async () => {
    const fetchSpy = vi.spyOn(globalThis, 'fetch');
    initCrashReporting();
    const client = Sentry.getClient();
    const options = client?.getOptions();
    expect(options?.dsn).toBeUndefined();
    expect(options).toMatchObject({
      enabled: true,
      environment: 'production',
      release: APP_VERSION,
      tracesSampleRate: 0.1,
      sendDefaultPii: false,
    });
    expect(Sentry.getIsolationScope().getScopeData().tags).toMatchObject({
      app: 'desktop',
      app_version: '2.4.10',
      platform: 'windows',
    });
    const scrubbed = await options?.beforeSend?.(
      { type: undefined, extra: { header: `Bearer ${DEVICE_TOKEN_PREFIX}x` } },
      {},
    );
    expect(scrubbed?.extra).toEqual({ header: REDACTED });
    expect(() => Sentry.captureException(new Error('boom'))).not.toThrow();
    await Sentry.flush(50);
    expect(fetchSpy).not.toHaveBeenCalled();
  });
});
