// Update telemetry: one POST per reported transition, to the service's built-in
// origin (no address override applies), never waited for and never retried.

import * as Sentry from '@sentry/react';
import { APP_VERSION, SERVICE_ORIGIN } from '../config';
import { invoke } from '../native';
import { pagePlatform } from '../platform';
import type { UpdateEvent } from './machine';

export const TELEMETRY_PATH = '/api/desktop/telemetry';

const TELEMETRY_TYPES: Partial<Record<UpdateEvent, string>> = {
  check_started: 'update_check_started',
  no_update_found: 'update_check_no_update',
  check_failed: 'update_check_failed',
  download_started: 'update_download_started',
  download_completed: 'update_download_completed',
  download_failed: 'update_download_failed',
  signature_invalid_detected: 'update_signature_invalid',
  install_completed: 'update_install_completed',
  install_failed: 'update_install_failed',
};

const FAILURE_EVENTS: ReadonlySet<UpdateEvent> = new Set([
  'check_failed',
  'download_failed',
  'signature_invalid_detected',
  'install_failed',
]);

/** The telemetry type of an event; undefined for the events that are not reported. */
export function telemetryEventType(event: UpdateEvent): string | undefined {
  return TELEMETRY_TYPES[event];
}

export interface TelemetryBody {
  event_type: string;
  app_version: string;
  platform: 'windows' | 'macos';
  arch: 'x64' | 'universal';
  occurred_at: string;
  from_version?: string;
  to_version?: string;
}

/** The body in its key order; the versions only when they are non-empty. The platform
 *  is the page's one platform decision, so a Linux build reports the Windows branch
 *  it runs, as its crash reports do. */
export function buildTelemetryBody(
  eventType: string,
  fromVersion: string | undefined,
  toVersion: string | undefined,
  now: Date,
): TelemetryBody {
  const platform = pagePlatform();
  const body: TelemetryBody = {
    event_type: eventType,
    app_version: APP_VERSION,
    platform,
    arch: platform === 'windows' ? 'x64' : 'universal',
    occurred_at: now.toISOString(),
  };
  if (fromVersion) body.from_version = fromVersion;
  if (toVersion) body.to_version = toVersion;
  return body;
}

/** What the telemetry needs from the page; tests replace the pieces. */
export interface TelemetryDeps {
  now: () => Date;
  deviceToken: () => Promise<string>;
  fetch: typeof fetch;
}

export const pageTelemetryDeps = (): TelemetryDeps => ({
  now: () => new Date(),
  deviceToken: () => invoke<string>('get_device_token'),
  fetch: (input, init) => fetch(input, init),
});

export function reportUpdateFailure(error: unknown, eventType: string): void {
  Sentry.captureException(error, { tags: { surface: 'updater', stage: 'unknown', event_type: eventType } });
}

/** Sends one body; resolves when the attempt is over, whatever its outcome. */
export async function sendUpdateTelemetry(body: TelemetryBody, deps: TelemetryDeps): Promise<void> {
  Sentry.addBreadcrumb({
    category: 'updater',
    type: 'info',
    message: body.event_type,
    data: {
      app_version: body.app_version,
      platform: body.platform,
      arch: body.arch,
      from_version: body.from_version,
      to_version: body.to_version,
    },
  });
  let token: string;
  try {
    token = await deps.deviceToken();
  } catch {
    Sentry.addBreadcrumb({ category: 'updater', type: 'info', message: 'telemetry skipped: no device token (signed out)' });
    return;
  }
  if (!token) {
    Sentry.addBreadcrumb({ category: 'updater', type: 'info', message: 'telemetry skipped: empty device token' });
    return;
  }
  try {
    const response = await deps.fetch(`${SERVICE_ORIGIN}${TELEMETRY_PATH}`, {
      method: 'POST',
      headers: { 'Content-Type': 'application/json', Authorization: `Bearer ${token}` },
      body: JSON.stringify(body),
    });
    if (!response.ok) {
      Sentry.addBreadcrumb({
        category: 'updater',
        level: 'warning',
        message: 'telemetry POST non-2xx',
        data: { status: response.status, event_type: body.event_type },
      });
    }
  } catch (error) {
    const text = error instanceof Error ? error.message : String(error);
    Sentry.addBreadcrumb({
      category: 'updater',
      level: 'warning',
      message: 'telemetry POST threw',
      data: { event_type: body.event_type, error: text },
    });
  }
}

/** Reports one transition without waiting; returns the send for tests that wait. */
export function recordUpdateEvent(
  event: UpdateEvent,
  fromVersion: string | undefined,
  toVersion: string | undefined,
  error: unknown,
  deps: TelemetryDeps,
): Promise<void> | undefined {
  const eventType = telemetryEventType(event);
  if (eventType === undefined) return undefined;
  const body = buildTelemetryBody(eventType, fromVersion, toVersion, deps.now());
  if (FAILURE_EVENTS.has(event)) reportUpdateFailure(error, eventType);
  return sendUpdateTelemetry(body, deps);
}
