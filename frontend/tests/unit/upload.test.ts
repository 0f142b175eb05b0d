import { act, renderHook } from '@testing-library/react';
import { beforeEach, describe, expect, it, vi } from 'vitest';
import type { CreateSessionParams } from '../../src/native';
import { uploadResult } from '../../src/native/fixtures';
import { UNEXPECTED_AUTH_STATUS } from '../../src/auth';
import {
  NOTHING_TO_UPLOAD,
  signInRefused,
  SILENT_TUTOR_WITHOUT_MIC,
  UNEXPECTED_SESSION_REPLY,
  UNEXPECTED_UPLOAD_REPLY,
  useUpload,
} from '../../src/upload';
import { fakeNative, type FakeNative } from '../fakes/native';

let fake: FakeNative;
beforeEach(() => {
  fake = fakeNative();
  fake.reply('check_auth_status', { authenticated: true, user: null });
  vi.spyOn(console, 'error').mockImplementation(() => undefined);
});

const flush = () =>
  act(async () => {
    for (let i = 0; i < 10; i++) await Promise.resolve();
  });

async function setup() {
  const hook = renderHook(() => useUpload());
  await flush();
  return hook;
}

const params = (over: Partial<CreateSessionParams> = {}): CreateSessionParams => ({
  sessionId: 's1',
  startedAt: '2026-01-01T00:00:00.000Z',
  tabR2Key: 'uploads/tab.webm',
  micR2Key: null,
  targetLanguage: 'es',
  tutorName: null,
  sessionTitle: null,
  participatingStreams: ['tab'],
  tabDurationSecs: 12.5,
  tabBytes: 100_000,
  micDurationSecs: null,
  micBytes: null,
  systemAudio: { disposition: 'clean', compatibility: 'none', uploadable: true, firstPacketObserved: true, lossReason: null, durationSecs: 12.5, bytes: 100_000 },
  ...over,
});

const phaseOf = (hook: Awaited<ReturnType<typeof setup>>) => {
  const { phase, currentStep, errorDetail, tabR2Key, micR2Key, serverSessionId } = hook.result.current;
  return { phase, currentStep, errorDetail, tabR2Key, micR2Key, serverSessionId };
};

describe('startUpload', () => {
  it.each([
    ['the microphone alone', null, '/m.webm', false, { tab_r2_key: null, mic_r2_key: 'k/mic' }],
    ['the tab alone', '/t.webm', null, false, { tab_r2_key: 'k/tab', mic_r2_key: null }],
    ['both, the tab known silent', '/t.webm', '/m.webm', true, { tab_r2_key: 'k/tab', mic_r2_key: 'k/mic' }],
  ])('uploads %s', async (_name, tabPath, micPath, tabKnownSilent, reply) => {
    fake.reply('start_upload', reply);
    const hook = await setup();
    const op = hook.result.current.beginOperation('s1');
    let ok: boolean | undefined;
    await act(async () => {
      ok = await hook.result.current.startUpload(op, tabPath, micPath, { tabKnownSilent });
    });
    expect(ok).toBe(true);
    expect(fake.lastCall('start_upload').args).toEqual({ sessionId: 's1', tabPath, micPath, tabKnownSilent });
    expect(phaseOf(hook)).toEqual({ phase: 'upload_complete', currentStep: null, errorDetail: null, tabR2Key: reply.tab_r2_key, micR2Key: reply.mic_r2_key, serverSessionId: null });
  });

  it.each([
    ['no paths', null, null, false],
    ['a silent tab and no microphone', '/t.webm', null, true],
  ])('with %s calls nothing and says so', async (_name, tabPath, micPath, tabKnownSilent) => {
    const hook = await setup();
    const op = hook.result.current.beginOperation('s1');
    await act(async () => void (await hook.result.current.startUpload(op, tabPath, micPath, { tabKnownSilent })));
    expect(fake.calls).toHaveLength(0);
    expect(phaseOf(hook)).toMatchObject({ phase: 'idle', errorDetail: NOTHING_TO_UPLOAD });
  });

  it('signed out: an error and no upload', async () => {
    fake.reply('check_auth_status', { authenticated: false, user: null });
    const hook = await setup();
    const op = hook.result.current.beginOperation('s1');
    await act(async () => void (await hook.result.current.startUpload(op, '/t.webm', null)));
    expect(fake.callsOf('start_upload')).toHaveLength(0);
    expect(phaseOf(hook)).toMatchObject({ phase: 'error', errorDetail: 'Not authenticated' });
  });

  it.each([
    ['a null upload reply', 'start_upload', null, UNEXPECTED_UPLOAD_REPLY],
    ['an upload reply that is a list', 'start_upload', [], UNEXPECTED_UPLOAD_REPLY],
    ['an upload reply with a numeric key', 'start_upload', { tab_r2_key: 5, mic_r2_key: null }, UNEXPECTED_UPLOAD_REPLY],
    ['an upload reply with no keys', 'start_upload', {}, UNEXPECTED_UPLOAD_REPLY],
    ['a null status', 'check_auth_status', null, UNEXPECTED_AUTH_STATUS],
    ['a status whose flag is a text', 'check_auth_status', { authenticated: 'true', user: null }, UNEXPECTED_AUTH_STATUS],
  ])('%s is an error with a clear text, not a raw TypeError', async (_name, cmd, reply, text) => {
    fake.reply(cmd, reply);
    if (cmd === 'check_auth_status') fake.reply('start_upload', uploadResult());
    const hook = await setup();
    const op = hook.result.current.beginOperation('s1');
    let ok: boolean | undefined;
    await act(async () => {
      ok = await hook.result.current.startUpload(op, '/t.webm', '/m.webm');
    });
    expect(ok).toBe(false);
    expect(phaseOf(hook)).toMatchObject({ phase: 'error', errorDetail: text, currentStep: null, tabR2Key: null });
    expect(fake.callsOf('start_upload')).toHaveLength(cmd === 'start_upload' ? 1 : 0);
  });

  it('a silent tab whose microphone key did not come back is an error even with a tab key', async () => {
    fake.reply('start_upload', uploadResult({ mic_r2_key: null }));
    const hook = await setup();
    const op = hook.result.current.beginOperation('s1');
    await act(async () => void (await hook.result.current.startUpload(op, '/t.webm', '/m.webm', { tabKnownSilent: true })));
    expect(phaseOf(hook)).toMatchObject({ phase: 'error', errorDetail: SILENT_TUTOR_WITHOUT_MIC, currentStep: null });
  });

  it('a failed upload shows the native text and keeps the last step', async () => {
    fake.hold('start_upload');
    const hook = await setup();
    const op = hook.result.current.beginOperation('s1');
    let done!: Promise<boolean>;
    act(() => {
      done = hook.result.current.startUpload(op, '/t.webm', '/m.webm');
    });
    await flush();
    act(() => fake.emit('upload-step', { step: 'uploading_mic' }));
    await act(async () => fake.pending('start_upload')[0].reject('Both uploads failed'));
    expect(await done).toBe(false);
    expect(phaseOf(hook)).toMatchObject({ phase: 'error', errorDetail: 'Both uploads failed', currentStep: 'uploading_mic' });
    expect(console.error).toHaveBeenCalledWith('[upload] startUpload failed:', 'Both uploads failed');
  });

  it('a reset while start_upload runs makes its answer change nothing', async () => {
    fake.hold('start_upload');
    const hook = await setup();
    const op = hook.result.current.beginOperation('s1');
    let done!: Promise<boolean>;
    act(() => {
      done = hook.result.current.startUpload(op, '/t.webm', null);
    });
    await flush();
    act(() => hook.result.current.reset());
    await act(async () => fake.pending('start_upload')[0].resolve(uploadResult()));
    expect(await done).toBe(false);
    expect(phaseOf(hook)).toEqual({ phase: 'idle', currentStep: null, errorDetail: null, tabR2Key: null, micR2Key: null, serverSessionId: null });
    expect(hook.result.current.isOperationCurrent(op)).toBe(false);
  });

  it('an earlier upload of the same operation answering late is dropped', async () => {
    fake.hold('start_upload');
    const hook = await setup();
    const op = hook.result.current.beginOperation('s1');
    expect(hook.result.current.beginOperation('s1')).toEqual(op);
    let first!: Promise<boolean>;
    let second!: Promise<boolean>;
    act(() => {
      first = hook.result.current.startUpload(op, '/t.webm', null);
    });
    await flush();
    act(() => {
      second = hook.result.current.startUpload(op, '/t.webm', '/m.webm');
    });
    await flush();
    await act(async () => fake.pending('start_upload')[1].resolve(uploadResult()));
    await act(async () => fake.pending('start_upload')[0].reject('Tab audio upload failed: x'));
    expect([await first, await second]).toEqual([false, true]);
    expect(phaseOf(hook)).toMatchObject({ phase: 'upload_complete', errorDetail: null });
  });
});

describe('step events', () => {
  it('follow the phase alone', async () => {
    fake.hold('start_upload').hold('create_session');
    const hook = await setup();
    const op = hook.result.current.beginOperation('s1');
    act(() => fake.emit('upload-step', { step: 'uploading_tab' }));
    expect(hook.result.current.currentStep).toBeNull();
    act(() => void hook.result.current.startUpload(op, '/t.webm', '/m.webm'));
    await flush();
    act(() => fake.emit('upload-step', { step: 'uploading_tab' }));
    expect(hook.result.current.currentStep).toBe('uploading_tab');
    act(() => fake.emit('upload-step', { step: 'creating_session' }));
    expect(hook.result.current.currentStep).toBe('uploading_tab');
    await act(async () => fake.pending('start_upload')[0].resolve(uploadResult()));
    act(() => void hook.result.current.createSession(op, params()));
    await flush();
    act(() => fake.emit('upload-step', { step: 'uploading_mic' }));
    act(() => fake.emit('upload-step', { step: 'done', detail: 'srv-1' }));
    expect(phaseOf(hook)).toMatchObject({ phase: 'creating_session', currentStep: 'creating_session', serverSessionId: null });
  });

  it('the listener is removed at unmount', async () => {
    const hook = await setup();
    expect(fake.listenerCount('upload-step')).toBe(1);
    hook.unmount();
    expect(fake.listenerCount('upload-step')).toBe(0);
  });
});

describe('createSession', () => {
  it('sends the thirteen keys in order and ends done', async () => {
    fake.reply('create_session', 'srv-1');
    const hook = await setup();
    const op = hook.result.current.beginOperation('s1');
    let id: string | null = null;
    await act(async () => {
      id = await hook.result.current.createSession(op, params());
    });
    expect(id).toBe('srv-1');
    expect(Object.keys(fake.lastCall('create_session').args)).toEqual([
      'sessionId', 'startedAt', 'tabR2Key', 'micR2Key', 'targetLanguage', 'tutorName', 'sessionTitle',
      'participatingStreams', 'tabDurationSecs', 'tabBytes', 'micDurationSecs', 'micBytes', 'systemAudio',
    ]);
    expect(phaseOf(hook)).toMatchObject({ phase: 'done', currentStep: null, serverSessionId: 'srv-1' });
  });

  it('a retry after a failure keeps the error until it answers, then ends done', async () => {
    fake.fail('create_session', 'Session creation failed (HTTP 500): boom');
    const hook = await setup();
    const op = hook.result.current.beginOperation('s1');
    await act(async () => void (await hook.result.current.createSession(op, params())));
    expect(phaseOf(hook)).toMatchObject({ phase: 'error', errorDetail: 'Session creation failed (HTTP 500): boom' });
    fake.hold('create_session');
    act(() => void hook.result.current.createSession(op, params()));
    await flush();
    expect(phaseOf(hook)).toMatchObject({ phase: 'error', errorDetail: 'Session creation failed (HTTP 500): boom' });
    await act(async () => fake.pending('create_session')[0].resolve('srv-2'));
    expect(phaseOf(hook)).toMatchObject({ phase: 'done', serverSessionId: 'srv-2' });
  });

  it('a retry that fails again shows the new text', async () => {
    let n = 0;
    fake.reply('create_session', () => Promise.reject(n++ === 0 ? 'first' : 'Session creation request timed out after 2 attempts'));
    const hook = await setup();
    const op = hook.result.current.beginOperation('s1');
    await act(async () => void (await hook.result.current.createSession(op, params())));
    await act(async () => void (await hook.result.current.createSession(op, params())));
    expect(phaseOf(hook)).toMatchObject({ phase: 'error', errorDetail: 'Session creation request timed out after 2 attempts' });
  });

  it('of two calls in a row only the later answer is applied', async () => {
    fake.hold('create_session');
    const hook = await setup();
    const op = hook.result.current.beginOperation('s1');
    const results: (string | null)[] = [];
    act(() => {
      void hook.result.current.createSession(op, params()).then((r) => results.push(r));
      void hook.result.current.createSession(op, params()).then((r) => results.push(r));
    });
    await flush();
    await act(async () => fake.pending('create_session')[1].resolve('srv-late'));
    await act(async () => fake.pending('create_session')[0].resolve('srv-early'));
    expect(results.sort()).toEqual(['srv-late', null].sort());
    expect(hook.result.current.serverSessionId).toBe('srv-late');
  });

  it('an operation of an older generation is refused', async () => {
    const hook = await setup();
    const op = hook.result.current.beginOperation('s1');
    act(() => hook.result.current.reset());
    let id: string | null = 'x';
    await act(async () => {
      id = await hook.result.current.createSession(op, params());
    });
    expect(id).toBeNull();
    expect(fake.callsOf('create_session')).toHaveLength(0);
  });
});

describe('signInRefused', () => {
  // The native side's texts: no sign-in, or the service refusing the token.
  it.each([
    ['Not authenticated', true],
    ['Mic audio upload failed: Presign failed (HTTP 401 Unauthorized): expired', true],
    ['Session creation failed (HTTP 401 Unauthorized): {"error":"token expired"}', true],
    // An expired storage address is not the sign-in; other statuses are retried as they are.
    ['Mic audio upload failed: PUT failed (HTTP 401 Unauthorized, attempt 3): ', false],
    ['Session creation failed (HTTP 403 Forbidden): no', false],
    ['Session creation failed (HTTP 500 Internal Server Error): boom', false],
    ['Both uploads failed', false],
    [null, false],
  ])('%s: %s', (text, refused) => {
    expect(signInRefused(text)).toBe(refused);
  });
});

describe('a registration answered without a session id', () => {
  it.each([[''], [null], [42]])('%j fails the registration with its text', async (answer) => {
    fake.reply('create_session', answer);
    const { result } = await setup();
    const op = result.current.beginOperation('s1');
    let id: string | null = 'unset';
    await act(async () => {
      id = await result.current.createSession(op, params());
    });
    expect(id).toBeNull();
    expect(result.current.phase).toBe('error');
    expect(result.current.errorDetail).toBe(UNEXPECTED_SESSION_REPLY);
    expect(result.current.serverSessionId).toBeNull();
  });
});
