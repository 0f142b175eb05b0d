import type { ErrorEvent } from '@sentry/react';
import { describe, expect, it } from 'vitest';
import { DEVICE_TOKEN_PREFIX, SECRET_REFERENCE_MARKER } from '../../src/config';
import { REDACTED, scrubEvent, secretPattern } from '../../src/crash';

const pattern = secretPattern(DEVICE_TOKEN_PREFIX, SECRET_REFERENCE_MARKER);
const token = `${DEVICE_TOKEN_PREFIX}abc123`;
const marker = SECRET_REFERENCE_MARKER;

function scrub(event: Partial<ErrorEvent>): ErrorEvent {
  return scrubEvent({ type: undefined, ...event } as ErrorEvent, pattern);
}

describe('scrubEvent', () => {
  it('keeps the user id, nulls the address and drops e-mail and user name', () => {
    const out = scrub({ user: { id: 'u1', email: 'a@b.c', username: 'ada', ip_address: '10.0.0.1' } });
    expect(out.user).toEqual({ id: 'u1', ip_address: null });
  });

  it('removes credential headers in any letter case and keeps the others', () => {
    const out = scrub({
      request: {
        headers: { AuthoriZation: 'Bearer x', Cookie: 'c', 'set-cookie': 's', 'Proxy-Authorization': 'p', Accept: '*/*' },
      },
    });
    expect(out.request?.headers).toEqual({ Accept: '*/*' });
  });

  it('drops breadcrumbs whose data or message holds a secret and keeps the rest in order', () => {
    const out = scrub({
      breadcrumbs: [
        { message: 'first' },
        { message: `sent BEARER  ${token.toUpperCase()}` },
        { data: { url: `${marker}/vault/item` } },
        { data: { status: 200 } },
        { message: `bare token ${token} in a log line` },
        {},
      ],
    });
    expect(out.breadcrumbs).toEqual([{ message: 'first' }, { data: { status: 200 } }, {}]);
  });

  it.each([
    ['a secret reference in any case', marker.toUpperCase(), REDACTED],
    ['a bearer token', `Bearer ${token}`, REDACTED],
    ['a bare token', `token=${token}`, REDACTED],
    ['plain text', 'just text', 'just text'],
    ['a number', 42, 42],
  ])('extra value with %s', (_name, value, expected) => {
    expect(scrub({ extra: { value } }).extra).toEqual({ value: expected });
  });

  it('also redacts the message and exception values that hold a secret', () => {
    const out = scrub({
      message: `request failed with Bearer ${token}`,
      exception: {
        values: [
          { type: 'Error', value: `fetch ${marker}/x failed` },
          { type: 'Error', value: 'harmless' },
        ],
      },
    });
    expect(out.message).toBe(REDACTED);
    expect(out.exception?.values?.map((v) => v.value)).toEqual([REDACTED, 'harmless']);
  });

  it('returns the same event it was given', () => {
    const event = { type: undefined } as ErrorEvent;
    expect(scrubEvent(event, pattern)).toBe(event);
  });
});
