import { act, renderHook } from '@testing-library/react';
import { describe, expect, it, vi } from 'vitest';
import { UNEXPECTED_AUTH_STATUS, useAuth } from '../../src/auth';
import { authUser } from '../../src/native/fixtures';
import { deferred, fakeNative } from '../fakes/native';

const flush = () =>
  act(async () => {
    await Promise.resolve();
    await Promise.resolve();
  });

const stateOf = (r: { current: ReturnType<typeof useAuth> }) => {
  const { authenticated, user, loading, signingIn } = r.current;
  return { authenticated, user, loading, signingIn };
};

describe('useAuth status check', () => {
  it.each([
    ['signed in', { authenticated: true, user: authUser() }, { authenticated: true, user: authUser(), loading: false, signingIn: false }],
    ['signed out', { authenticated: false, user: null }, { authenticated: false, user: null, loading: false, signingIn: false }],
  ])('a status reply saying %s settles the state', async (_name, reply, expected) => {
    fakeNative().reply('check_auth_status', reply);
    const { result } = renderHook(() => useAuth());
    expect(stateOf(result)).toEqual({ authenticated: false, user: null, loading: true, signingIn: false });
    await flush();
    expect(stateOf(result)).toEqual(expected);
  });

  it.each([
    ['null', null],
    ['a text', 'signed-in'],
    ['a flag that is a text', { authenticated: 'true', user: null }],
    ['a user without an email', { authenticated: true, user: { id: 'u', name: null, image: null } }],
  ])('a status reply of %s counts as signed out and says why', async (_name, reply) => {
    const logged = vi.spyOn(console, 'error').mockImplementation(() => undefined);
    fakeNative().reply('check_auth_status', reply);
    const { result } = renderHook(() => useAuth());
    await flush();
    expect(stateOf(result)).toEqual({ authenticated: false, user: null, loading: false, signingIn: false });
    expect(logged).toHaveBeenCalledWith('[auth]', UNEXPECTED_AUTH_STATUS);
  });

  it('sends one status check per mount, also when the mount effect runs twice', async () => {
    const fake = fakeNative().hold('check_auth_status');
    const { result } = renderHook(() => useAuth());
    await flush();
    expect(fake.callsOf('check_auth_status')).toHaveLength(1);
    await act(async () => fake.pending('check_auth_status')[0].resolve({ authenticated: true, user: authUser() }));
    expect(stateOf(result)).toEqual({ authenticated: true, user: authUser(), loading: false, signingIn: false });
  });

  it('a failed status check counts as signed out, not as loading for ever', async () => {
    fakeNative().fail('check_auth_status', 'Failed to read credentials: denied');
    const { result } = renderHook(() => useAuth());
    await flush();
    expect(stateOf(result)).toEqual({ authenticated: false, user: null, loading: false, signingIn: false });
  });

  it.each([
    ['a signed-out reply', (d: ReturnType<typeof deferred>) => d.resolve({ authenticated: false, user: null })],
    ['a failure', (d: ReturnType<typeof deferred>) => d.reject('Failed to read credentials: busy')],
  ])('a sign-in that completes before the first status reply survives %s', async (_name, settle) => {
    const fake = fakeNative().hold('check_auth_status');
    const { result } = renderHook(() => useAuth());
    await flush();
    act(() => fake.emit('auth-success', authUser({ name: 'Grace Hopper' })));
    await act(async () => settle(fake.pending('check_auth_status')[0]));
    expect(stateOf(result)).toEqual({
      authenticated: true,
      user: authUser({ name: 'Grace Hopper' }),
      loading: false,
      signingIn: false,
    });
  });
});

describe('useAuth sign-in and sign-out', () => {
  it('keeps signing in until an event arrives, with no time-out of its own', async () => {
    const fake = fakeNative().reply('check_auth_status', { authenticated: false, user: null }).reply('start_auth', null);
    const { result } = renderHook(() => useAuth());
    await flush();
    await act(() => result.current.signIn());
    expect(result.current.signingIn).toBe(true);
    act(() => fake.emit('auth-error', 'Auth timed out — no callback received within 5 minutes'));
    expect(stateOf(result)).toEqual({ authenticated: false, user: null, loading: false, signingIn: false });
    await act(() => result.current.signIn());
    act(() => fake.emit('auth-success', authUser()));
    expect(stateOf(result)).toEqual({ authenticated: true, user: authUser(), loading: false, signingIn: false });
  });

  it('a failed start only ends the signing-in state', async () => {
    fakeNative().reply('check_auth_status', { authenticated: false, user: null }).fail('start_auth', 'Failed to open browser: none');
    const { result } = renderHook(() => useAuth());
    await flush();
    await act(() => result.current.signIn());
    expect(stateOf(result)).toEqual({ authenticated: false, user: null, loading: false, signingIn: false });
  });

  it('keeps the text of a start that failed, logged, until the next sign-in', async () => {
    const fake = fakeNative().reply('check_auth_status', { authenticated: false, user: null });
    fake.fail('start_auth', 'Failed to open browser: xdg-open exited with status 3');
    const logged = vi.spyOn(console, 'error').mockImplementation(() => undefined);
    const { result } = renderHook(() => useAuth());
    await flush();
    expect(result.current.signInError).toBeNull();
    await act(() => result.current.signIn());
    expect(result.current.signInError).toBe('Failed to open browser: xdg-open exited with status 3');
    expect(logged).toHaveBeenCalledWith('[auth] sign-in could not start:', 'Failed to open browser: xdg-open exited with status 3');
    fake.reply('start_auth', null);
    await act(() => result.current.signIn());
    expect(result.current.signInError).toBeNull();
    expect(result.current.signingIn).toBe(true);
    logged.mockRestore();
  });

  it('auth-error while not signing in changes nothing', async () => {
    const fake = fakeNative().reply('check_auth_status', { authenticated: true, user: authUser() });
    const { result } = renderHook(() => useAuth());
    await flush();
    const before = stateOf(result);
    act(() => fake.emit('auth-error', 'State mismatch — possible CSRF attack'));
    expect(stateOf(result)).toEqual(before);
  });

  it('signs out after sign_out succeeds, and keeps the user when it fails', async () => {
    const fake = fakeNative().reply('check_auth_status', { authenticated: true, user: authUser() });
    fake.fail('sign_out', 'Failed to delete credentials: busy');
    const { result } = renderHook(() => useAuth());
    await flush();
    await act(() => expect(result.current.signOut()).rejects.toBe('Failed to delete credentials: busy'));
    expect(stateOf(result)).toEqual({ authenticated: true, user: authUser(), loading: false, signingIn: false });
    fake.reply('sign_out', null);
    await act(() => result.current.signOut());
    expect(stateOf(result)).toEqual({ authenticated: false, user: null, loading: false, signingIn: false });
  });

  it('keeps the identity of its operations', async () => {
    fakeNative().reply('check_auth_status', { authenticated: false, user: null });
    const { result, rerender } = renderHook(() => useAuth());
    const { signIn, signOut } = result.current;
    await flush();
    rerender();
    expect(result.current.signIn).toBe(signIn);
    expect(result.current.signOut).toBe(signOut);
  });
});

describe('useAuth subscriptions', () => {
  it('ends both subscriptions at unmount, also ones that complete after it', async () => {
    const fake = fakeNative().reply('check_auth_status', { authenticated: false, user: null });
    const gate = deferred<void>();
    fake.listenGate = gate.promise;
    const { unmount } = renderHook(() => useAuth());
    unmount();
    await act(async () => gate.resolve());
    await flush();
    expect(fake.listenerCount('auth-success')).toBe(0);
    expect(fake.listenerCount('auth-error')).toBe(0);
  });

  it('ends registered subscriptions at unmount', async () => {
    const fake = fakeNative().reply('check_auth_status', { authenticated: false, user: null });
    const { unmount } = renderHook(() => useAuth());
    await flush();
    expect(fake.listenerCount('auth-success')).toBe(1);
    unmount();
    expect(fake.listenerCount('auth-success')).toBe(0);
    expect(fake.listenerCount('auth-error')).toBe(0);
  });
});
