// Removes personal data and secrets from a crash report before it could be sent.

import type { ErrorEvent } from '@sentry/react';

export const REDACTED = '[REDACTED]';

const SENSITIVE_HEADERS = new Set(['authorization', 'cookie', 'set-cookie', 'proxy-authorization']);

function escapeRegExp(text: string): string {
  return text.replace(/[.*+?^${}()|[\]\\]/g, '\\$&');
}

/** Matches, in any letter case, a device token (its prefix, with or without "Bearer")
 *  or a secret-reference address, the same values the native scrubber looks for. */
export function secretPattern(tokenPrefix: string, referenceMarker: string): RegExp {
  return new RegExp(`${escapeRegExp(tokenPrefix)}|${escapeRegExp(referenceMarker)}`, 'i');
}

function breadcrumbText(crumb: { data?: unknown; message?: string }): string {
  return `${JSON.stringify(crumb.data ?? {})} ${crumb.message ?? ''}`;
}

/** Edits the event in place and returns it. */
export function scrubEvent<E extends ErrorEvent>(event: E, pattern: RegExp): E {
  if (event.user) {
    delete event.user.ip_address;
    event.user.ip_address = null;
    delete event.user.email;
    delete event.user.username;
  }

  const headers = event.request?.headers;
  if (headers) {
    for (const name of Object.keys(headers)) {
      if (SENSITIVE_HEADERS.has(name.toLowerCase())) delete headers[name];
    }
  }

  if (event.breadcrumbs) {
    event.breadcrumbs = event.breadcrumbs.filter((crumb) => !pattern.test(breadcrumbText(crumb)));
  }

  if (event.extra) {
    for (const [key, value] of Object.entries(event.extra)) {
      if (typeof value === 'string' && pattern.test(value)) event.extra[key] = REDACTED;
    }
  }

  // The message and the exception texts can quote a request too.
  if (typeof event.message === 'string' && pattern.test(event.message)) event.message = REDACTED;
  for (const exception of event.exception?.values ?? []) {
    if (typeof exception.value === 'string' && pattern.test(exception.value)) exception.value = REDACTED;
  }

  return event;
}
