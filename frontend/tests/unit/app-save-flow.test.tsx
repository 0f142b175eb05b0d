// The App's save routines driven through the real upload and recording-session hooks,
// against the scripted native side.
import { act, renderHook } from '@testing-library/react';
import { beforeEach, describe, expect, it, vi } from 'vitest';
import { pickView } from '../../src/app/flow';
import { useSaveFlow, type SaveValues } from '../../src/app/useSaveFlow';
import { micResolution, terminalRecord, uploadResult } from '../../src/native/fixtures';
import { useRecordingSession } from '../../src/session/useRecordingSession';
import type { TerminalOutcome } from '../../src/system-audio/validation';
import { useUpload } from '../../src/upload';
import { fakeNative, type FakeNative } from '../fakes/native';

let fake: FakeNative;
beforeEach(() => {
  fake = fakeNative();
  fake.reply('check_auth_status', { authenticated: true, user: null });
  fake.reply('start_upload', uploadResult({ tab_r2_key: 'k/tab.webm', mic_r2_key: 'k/mic.webm' }));
  fake.reply('create_session', 'srv-1');
  fake.reply('delete_session_files', null);
  fake.reply('disarm_session_limit', null);
  vi.spyOn(console, 'error').mockImplementation(() => undefined);
});

const flush = () =>
  act(async () => {
    for (let i = 0; i < 20; i++) await Promise.resolve();
  });

const cleanTab: TerminalOutcome = {
  kind: 'validated',
  result: { kind: 'clean', result: terminalRecord({ path: '/tmp/s-1-tab.webm' }) },
};
const values: SaveValues = { targetLanguage: 'es', tutorName: 'Ana', sessionTitle: '' };

interface Options {
  retire?: () => Promise<void>;
  /** false: the session has no microphone track. */
  mic?: boolean;
  onLanguage?: (code: string) => void;
}

function setup(options: Options = {}) {
  const resets = { captures: 0 };
  const limit = { disarm: vi.fn(() => Promise.resolve()), reset: vi.fn() };
  const hook = renderHook(() => {
    const session = useRecordingSession(
      () => 'sess-1',
      () => '2026-01-01T00:00:00.000Z',
    );
    const upload = useUpload();
    const save = useSaveFlow({
      session,
      upload,
      limit,
      authenticated: true,
      tabPath: session.tabResult ? '/tmp/s-1-tab.webm' : null,
      micPath: session.micResult?.path ?? null,
      tabKnownSilent: false,
      setSessionLanguage: options.onLanguage ?? (() => undefined),
      retireSessionTerminal: options.retire ?? (() => Promise.resolve()),
      resetCaptures: () => {
        resets.captures += 1;
        session.reset();
      },
      endPillDragGesture: () => undefined,
    });
    return { session, upload, save };
  });
  act(() => {
    hook.result.current.session.registerStreamStart('tab');
    if (options.mic !== false) hook.result.current.session.registerStreamStart('mic');
  });
  act(() => {
    hook.result.current.session.beginStop('manual');
    hook.result.current.session.registerStreamResult('tab', cleanTab);
    if (options.mic !== false) {
      hook.result.current.session.registerStreamResult('mic', micResolution({ path: '/tmp/r/sess-1-mic-1.webm' }));
    }
  });
  return { hook, resets, limit };
}

describe('save', () => {
  it('uploads, registers the session with the thirteen keys in order and deletes the local files', async () => {
    const { hook } = setup();
    expect(hook.result.current.session.phase).toBe('metadata');
    await act(async () => {
      await hook.result.current.save.submitSave(values);
    });
    await flush();
    expect(fake.callsOf('start_upload')).toHaveLength(1);
    const create = fake.lastCall('create_session').args;
    expect(Object.keys(create)).toEqual([
      'sessionId',
      'startedAt',
      'tabR2Key',
      'micR2Key',
      'targetLanguage',
      'tutorName',
      'sessionTitle',
      'participatingStreams',
      'tabDurationSecs',
      'tabBytes',
      'micDurationSecs',
      'micBytes',
      'systemAudio',
    ]);
    expect(create).toMatchObject({
      sessionId: 'sess-1',
      tutorName: 'Ana',
      sessionTitle: null,
      participatingStreams: ['tab', 'mic'],
    });
    expect(hook.result.current.upload.phase).toBe('done');
    expect(fake.callsOf('delete_session_files')).toEqual([{ cmd: 'delete_session_files', args: { sessionId: 'sess-1' } }]);
  });

  it.each([
    { name: 'the student track failed', mic: true, keys: { tab_r2_key: 'k/tab.webm', mic_r2_key: null }, streams: ['tab'], deleted: false },
    { name: 'the tutor track failed', mic: true, keys: { tab_r2_key: null, mic_r2_key: 'k/mic.webm' }, streams: ['mic'], deleted: false },
    { name: 'there was no student track to send', mic: false, keys: { tab_r2_key: 'k/tab.webm', mic_r2_key: null }, streams: ['tab'], deleted: true },
  ])('registers what was uploaded and deletes the local files only when every track sent arrived: $name', async ({ mic, keys, streams, deleted }) => {
    fake.reply('start_upload', uploadResult(keys));
    const { hook, limit } = setup({ mic });
    await act(async () => {
      await hook.result.current.save.submitSave(values);
    });
    await flush();
    expect(fake.lastCall('start_upload').args).toMatchObject({ micPath: mic ? '/tmp/r/sess-1-mic-1.webm' : null });
    expect(fake.lastCall('create_session').args).toMatchObject({ participatingStreams: streams });
    expect(hook.result.current.upload.phase).toBe('done');
    expect(limit.disarm).toHaveBeenCalled();
    expect(fake.callsOf('delete_session_files')).toHaveLength(deleted ? 1 : 0);
    // Done does not delete them either.
    await act(async () => {
      await hook.result.current.save.resetToSetup();
    });
    expect(fake.callsOf('delete_session_files')).toHaveLength(deleted ? 1 : 0);
  });

  it('starts one upload for a double press', async () => {
    const { hook } = setup();
    fake.hold('start_upload');
    await act(async () => {
      void hook.result.current.save.submitSave(values);
      void hook.result.current.save.submitSave(values);
    });
    expect(fake.callsOf('start_upload')).toHaveLength(1);
  });

  it('after a session error, saving again sends only create_session with the same arguments', async () => {
    const { hook } = setup();
    fake.fail('create_session', 'Session creation failed (HTTP 500): boom');
    await act(async () => {
      await hook.result.current.save.submitSave(values);
    });
    await flush();
    expect(hook.result.current.save.saveFailure).toBe('create_session');
    fake.reply('create_session', 'srv-1');
    await act(async () => {
      await hook.result.current.save.submitSave(values);
    });
    await flush();
    expect(fake.callsOf('start_upload')).toHaveLength(1);
    const [first, second] = fake.callsOf('create_session');
    expect(second.args).toEqual(first.args);
    expect(hook.result.current.upload.phase).toBe('done');
  });

  it('after a session error, saving again registers what the form shows now, without uploading again', async () => {
    const languages: string[] = [];
    const { hook } = setup({ onLanguage: (code) => languages.push(code) });
    fake.fail('create_session', 'Session creation failed (HTTP 500): boom');
    await act(async () => {
      await hook.result.current.save.submitSave(values);
    });
    await flush();
    const corrected: SaveValues = { targetLanguage: 'fr', tutorName: 'Anna', sessionTitle: 'Verbs' };
    fake.fail('create_session', 'Session creation failed (HTTP 502): again');
    await act(async () => {
      await hook.result.current.save.submitSave(corrected);
    });
    await flush();
    fake.reply('create_session', 'srv-1');
    await act(async () => {
      await hook.result.current.save.submitSave(corrected);
    });
    await flush();
    expect(fake.callsOf('start_upload')).toHaveLength(1);
    const [first, second, third] = fake.callsOf('create_session').map((c) => c.args);
    expect(second).toEqual({ ...first, targetLanguage: 'fr', tutorName: 'Anna', sessionTitle: 'Verbs' });
    expect(third).toEqual(second);
    expect(hook.result.current.save.formValues).toEqual(corrected);
    expect(languages.at(-1)).toBe('fr');
    expect(hook.result.current.upload.phase).toBe('done');
  });

  it('after an upload error, saving again uploads again under a new operation', async () => {
    const { hook } = setup();
    fake.fail('start_upload', 'Presign failed (HTTP 500): no');
    await act(async () => {
      await hook.result.current.save.submitSave(values);
    });
    await flush();
    expect(hook.result.current.save.saveFailure).toBe('upload');
    expect(hook.result.current.save.uploadFlow).toBe(true);
    fake.reply('start_upload', uploadResult({ tab_r2_key: 'k/tab.webm', mic_r2_key: null }));
    await act(async () => {
      await hook.result.current.save.submitSave(values);
    });
    await flush();
    expect(fake.callsOf('start_upload')).toHaveLength(2);
    expect(hook.result.current.upload.phase).toBe('done');
  });

  it('ignores a discard while a save is underway', async () => {
    const { hook, resets } = setup();
    fake.hold('start_upload');
    await act(async () => {
      void hook.result.current.save.submitSave(values);
    });
    await act(async () => {
      await hook.result.current.save.discardRecording();
    });
    expect(fake.callsOf('delete_session_files')).toHaveLength(0);
    expect(resets.captures).toBe(0);
  });

  it('keeps everything when deleting the files for a discard fails, so the dialog can retry', async () => {
    const { hook, resets } = setup();
    fake.fail('delete_session_files', 'Failed to delete');
    await expect(
      act(async () => {
        await hook.result.current.save.discardRecording();
      }),
    ).rejects.toBe('Failed to delete');
    expect(resets.captures).toBe(0);
    fake.reply('delete_session_files', null);
    await act(async () => {
      await hook.result.current.save.discardRecording();
    });
    expect(resets.captures).toBe(1);
    expect(hook.result.current.session.phase).toBe('idle');
  });

  // The service's answer names the session; one that names none ("") is a failed
  // registration throughout: the form comes back with its error (not the setup view,
  // where the session left in the save step keeps Start from doing anything until the
  // program restarts), rather than a done upload that the save flow calls failed.
  it('a registration answered with an empty session id is not taken as done', async () => {
    fake.reply('create_session', '');
    const { hook } = setup();
    await act(async () => {
      await hook.result.current.save.submitSave(values);
    });
    await flush();
    const r = hook.result.current;
    const view = pickView({
      uploadPhase: r.upload.phase,
      serverSessionId: r.upload.serverSessionId,
      sessionPhase: r.session.phase,
      uploadFlow: r.save.uploadFlow,
    });
    expect(r.save.saveFailure).toBe('create_session');
    expect(view).toBe('confirm');
    expect(r.upload.phase).not.toBe('done');
  });

  it('returns to setup after Done even when retiring the terminal record fails', async () => {
    const retire = vi.fn(() => Promise.reject('retire failed'));
    const { hook, resets } = setup({ retire });
    await act(async () => {
      await hook.result.current.save.submitSave(values);
    });
    await flush();
    expect(hook.result.current.upload.phase).toBe('done');
    await act(async () => {
      await hook.result.current.save.resetToSetup();
    });
    expect(retire).toHaveBeenCalledTimes(1);
    expect(resets.captures).toBe(1);
    expect(hook.result.current.save.uploadFlow).toBe(false);
    expect(hook.result.current.upload.phase).toBe('idle');
    expect(hook.result.current.session.phase).toBe('idle');
  });
});
