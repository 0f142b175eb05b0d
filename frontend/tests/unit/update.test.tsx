import { act, fireEvent, render, renderHook, screen } from '@testing-library/react';
import * as Sentry from '@sentry/react';
import { beforeEach, describe, expect, it, vi } from 'vitest';
import { SERVICE_ORIGIN } from '../../src/config';
import {
  InvalidTransitionError,
  nextUpdateState,
  shouldShowUpdatePill,
  UPDATE_CHECK_INTERVAL_MS,
  UPDATE_EVENTS,
  UPDATE_STATES,
  UpdatePill,
  useUpdater,
  type UpdateEvent,
  type UpdateState,
} from '../../src/update';
import { fakeNative, type FakeNative } from '../fakes/native';

vi.mock('@sentry/react', () => ({ addBreadcrumb: vi.fn(), captureException: vi.fn() }));

// The allowed pairs, row by row; every other pair is invalid.
const ALLOWED: [UpdateState, UpdateEvent, UpdateState][] = [
  ['idle', 'check_started', 'checking'],
  ['checking', 'no_update_found', 'no_update'],
  ['checking', 'check_failed', 'check_failed'],
  ['checking', 'download_started', 'downloading'],
  ['no_update', 'reset', 'idle'],
  ['check_failed', 'reset', 'idle'],
  ['downloading', 'download_completed', 'ready_to_install'],
  ['downloading', 'download_failed', 'download_failed'],
  ['downloading', 'signature_invalid_detected', 'signature_invalid'],
  ['download_failed', 'reset', 'idle'],
  ['ready_to_install', 'install_requested', 'installing'],
  ['installing', 'install_completed', 'relaunching'],
  ['installing', 'install_failed', 'install_failed'],
  ['installing', 'install_requested', 'installing'],
  ['install_failed', 'reset', 'idle'],
];

describe('nextUpdateState', () => {
  const pairs = UPDATE_STATES.flatMap((s) => UPDATE_EVENTS.map((e) => [s, e] as const));

  it.each(pairs)('%s via %s follows the table', (state, event) => {
    const row = ALLOWED.find(([s, e]) => s === state && e === event);
    if (row) {
      expect(nextUpdateState(state, event)).toBe(row[2]);
      return;
    }
    let thrown: unknown;
    try {
      nextUpdateState(state, event);
    } catch (e) {
      thrown = e;
    }
    expect(thrown).toBeInstanceOf(InvalidTransitionError);
    expect(thrown).toBeInstanceOf(Error);
    expect(thrown).toMatchObject({
      name: 'InvalidTransitionError',
      message: `Invalid update-state transition: ${state} -> ${event}`,
      from: state,
      event,
    });
  });

  it('has no way out of the final states', () => {
    for (const event of UPDATE_EVENTS) {
      expect(() => nextUpdateState('signature_invalid', event)).toThrow(InvalidTransitionError);
      expect(() => nextUpdateState('relaunching', event)).toThrow(InvalidTransitionError);
    }
  });

  it('does not take names inherited from Object as events', () => {
    expect(() => nextUpdateState('idle', 'toString' as UpdateEvent)).toThrow(InvalidTransitionError);
  });
});

describe('shouldShowUpdatePill', () => {
  it.each(UPDATE_STATES.flatMap((s) => [[s, false] as const, [s, true] as const]))('%s, recording %s', (state, rec) => {
    expect(shouldShowUpdatePill(state, rec)).toBe(!rec && (state === 'ready_to_install' || state === 'install_failed'));
  });
});

// ---------------------------------------------------------------------------------
// The hook through the page's own updater calls, telemetry and timers.

const HANDLE = { rid: 7, currentVersion: '2.4.10', version: '2.5.0' };
const NOW = new Date('2026-03-04T05:06:07.089Z');

interface Sent {
  url: string;
  headers: Record<string, string>;
  body: Record<string, unknown>;
  raw: string;
}

let fake: FakeNative;
let sent: Sent[];
let fetchReply: () => Promise<Response>;
let warn: ReturnType<typeof vi.spyOn>;

beforeEach(() => {
  vi.useFakeTimers({ toFake: ['setInterval', 'clearInterval', 'Date'] });
  vi.setSystemTime(NOW);
  fake = fakeNative();
  fake.reply('get_device_token', 'vlmr_token');
  sent = [];
  fetchReply = () => Promise.resolve(new Response(null, { status: 204 }));
  vi.spyOn(globalThis, 'fetch').mockImplementation(async (input, init) => {
    const raw = String(init?.body);
    sent.push({ url: String(input), headers: init?.headers as Record<string, string>, body: JSON.parse(raw), raw });
    return fetchReply();
  });
  warn = vi.spyOn(console, 'warn').mockImplementation(() => undefined);
  vi.mocked(Sentry.addBreadcrumb).mockClear();
  vi.mocked(Sentry.captureException).mockClear();
});

const settle = () =>
  act(async () => {
    for (let i = 0; i < 20; i++) await Promise.resolve();
  });

async function mount() {
  const hook = renderHook(() => useUpdater());
  await settle();
  return hook;
}

const tick = async () => {
  await act(async () => {
    vi.advanceTimersByTime(UPDATE_CHECK_INTERVAL_MS);
  });
  await settle();
};

const types = () => sent.map((s) => s.body.event_type);
const versionsOf = (type: string) =>
  sent.filter((s) => s.body.event_type === type).map((s) => [s.body.from_version, s.body.to_version]);

function newerVersion(download: () => unknown = () => 42) {
  fake.reply('plugin:updater|check', HANDLE);
  fake.reply('plugin:updater|download', download);
}

describe('useUpdater', () => {
  it('first start with no newer version: two events without versions, then a reset and a new check per tick', async () => {
    fake.reply('plugin:updater|check', null);
    const hook = await mount();
    expect(hook.result.current.state).toBe('no_update');
    expect(types()).toEqual(['update_check_started', 'update_check_no_update']);
    expect(sent[0].raw).toBe(
      '{"event_type":"update_check_started","app_version":"2.4.10","platform":"windows","arch":"x64",' +
        '"occurred_at":"2026-03-04T05:06:07.089Z"}',
    );
    expect(sent[0].url).toBe(`${SERVICE_ORIGIN}/api/desktop/telemetry`);
    expect(sent[0].headers).toEqual({ 'Content-Type': 'application/json', Authorization: 'Bearer vlmr_token' });

    await tick();
    expect(fake.callsOf('plugin:updater|check')).toHaveLength(2);
    expect(types()).toEqual(['update_check_started', 'update_check_no_update', 'update_check_started', 'update_check_no_update']);
    expect(hook.result.current.state).toBe('no_update');
  });

  it('downloads a newer version with a progress channel and carries its versions in every later event', async () => {
    newerVersion();
    const hook = await mount();
    expect(hook.result.current.state).toBe('ready_to_install');
    expect(fake.lastCall('plugin:updater|download').args).toMatchObject({ rid: 7 });
    expect(fake.channelOf('plugin:updater|download', 'onEvent')).toBeDefined();
    expect(types()).toEqual(['update_check_started', 'update_download_started', 'update_download_completed']);
    expect(versionsOf('update_check_started')).toEqual([[undefined, undefined]]);
    expect(versionsOf('update_download_started')).toEqual([['2.4.10', '2.5.0']]);
    expect(sent[1].raw).toBe(
      '{"event_type":"update_download_started","app_version":"2.4.10","platform":"windows","arch":"x64",' +
        '"occurred_at":"2026-03-04T05:06:07.089Z","from_version":"2.4.10","to_version":"2.5.0"}',
    );
    expect(versionsOf('update_download_completed')).toEqual([['2.4.10', '2.5.0']]);
  });

  it('after a failed download the next check still carries the old handle', async () => {
    fake.reply('plugin:updater|check', HANDLE);
    fake.fail('plugin:updater|download', 'connection reset by peer');
    const hook = await mount();
    expect(hook.result.current.state).toBe('download_failed');
    fake.reply('plugin:updater|check', null);
    await tick();
    expect(hook.result.current.state).toBe('no_update');
    expect(versionsOf('update_check_started')).toEqual([
      [undefined, undefined],
      ['2.4.10', '2.5.0'],
    ]);
    expect(Sentry.captureException).toHaveBeenCalledWith('connection reset by peer', {
      tags: { surface: 'updater', stage: 'unknown', event_type: 'update_download_failed' },
    });
  });

  it.each([
    ['the signature check failed', 'signature_invalid'],
    ['SIGNATURE mismatch', 'signature_invalid'],
    ['could not Verify the package', 'signature_invalid'],
    ['Invalid Sig in file', 'signature_invalid'],
    ['could not reach the update server: its TLS certificate was not accepted', 'download_failed'],
    ['package is larger than its size limit', 'download_failed'],
  ] as const)('a download error %j leads to %s', async (text, state) => {
    newerVersion(() => Promise.reject(text));
    const hook = await mount();
    expect(hook.result.current.state).toBe(state);
    if (state === 'signature_invalid') {
      expect(types().at(-1)).toBe('update_signature_invalid');
      await tick();
      await tick();
      expect(fake.callsOf('plugin:updater|check')).toHaveLength(1);
      expect(hook.result.current.state).toBe('signature_invalid');
    }
  });

  it('reads the message of an Error from a download', async () => {
    newerVersion(() => {
      throw new Error('bad signature');
    });
    const hook = await mount();
    expect(hook.result.current.state).toBe('signature_invalid');
  });

  it('a tick in ready_to_install does nothing', async () => {
    newerVersion();
    await mount();
    const before = sent.length;
    await tick();
    expect(fake.callsOf('plugin:updater|check')).toHaveLength(1);
    expect(fake.callsOf('plugin:updater|download')).toHaveLength(1);
    expect(sent).toHaveLength(before);
  });

  it('a check that is still running is not entered again', async () => {
    fake.hold('plugin:updater|check');
    const hook = await mount();
    await tick();
    expect(fake.callsOf('plugin:updater|check')).toHaveLength(1);
    expect(hook.result.current.state).toBe('checking');
  });

  it('signed out: every transition happens and failures are reported, but nothing is posted', async () => {
    fake.fail('get_device_token', 'not signed in');
    fake.fail('plugin:updater|check', 'dns failure');
    const hook = await mount();
    expect(hook.result.current.state).toBe('check_failed');
    expect(sent).toHaveLength(0);
    expect(Sentry.captureException).toHaveBeenCalledTimes(1);
    expect(Sentry.addBreadcrumb).toHaveBeenCalledWith(
      expect.objectContaining({ message: 'telemetry skipped: no device token (signed out)' }),
    );
  });

  it('an empty token posts nothing', async () => {
    fake.reply('get_device_token', '');
    fake.reply('plugin:updater|check', null);
    await mount();
    expect(sent).toHaveLength(0);
    expect(Sentry.addBreadcrumb).toHaveBeenCalledWith(expect.objectContaining({ message: 'telemetry skipped: empty device token' }));
  });

  it.each([
    ['a non-2xx answer', () => Promise.resolve(new Response('no', { status: 500 })), 'telemetry POST non-2xx', { status: 500 }],
    ['a thrown request', () => Promise.reject(new TypeError('Failed to fetch')), 'telemetry POST threw', { error: 'Failed to fetch' }],
  ])('%s leaves a warning breadcrumb and the machine goes on', async (_name, reply, message, data) => {
    fetchReply = reply;
    fake.reply('plugin:updater|check', null);
    const hook = await mount();
    expect(hook.result.current.state).toBe('no_update');
    expect(Sentry.addBreadcrumb).toHaveBeenCalledWith({
      category: 'updater',
      level: 'warning',
      message,
      data: { ...data, event_type: 'update_check_started' },
    });
  });

  it('restartNow installs the downloaded package and restarts', async () => {
    newerVersion();
    fake.reply('plugin:updater|install', null);
    fake.hold('plugin:process|restart');
    const hook = await mount();
    await act(async () => {
      void hook.result.current.restartNow();
    });
    await settle();
    expect(fake.lastCall('plugin:updater|install').args).toEqual({ updateRid: 7, bytesRid: 42 });
    expect(fake.callsOf('plugin:process|restart')).toHaveLength(1);
    expect(hook.result.current.state).toBe('relaunching');
    expect(types().at(-1)).toBe('update_install_completed');
  });

  it('a failed restart after the install stays relaunching with a warning', async () => {
    newerVersion();
    fake.reply('plugin:updater|install', null);
    fake.fail('plugin:process|restart', 'Failed to relaunch app: No such file or directory');
    const hook = await mount();
    await act(() => hook.result.current.restartNow());
    expect(hook.result.current.state).toBe('relaunching');
    expect(warn).toHaveBeenCalledWith('[update] invalid transition relaunching via install_failed');
    expect(types()).not.toContain('update_install_failed');
  });

  it('a failed install shows the pill; Try again forgets the handle and checks afresh', async () => {
    newerVersion();
    fake.fail('plugin:updater|install', 'the install folder could not be replaced');
    const hook = await mount();
    await act(() => hook.result.current.restartNow());
    expect(hook.result.current.state).toBe('install_failed');
    expect(versionsOf('update_install_failed')).toEqual([['2.4.10', '2.5.0']]);

    const view = render(
      <UpdatePill state={hook.result.current.state} isRecording={false} onRestartNow={() => undefined} onTryAgain={() => void hook.result.current.tryAgain()} />,
    );
    expect(screen.getByRole('status').textContent).toContain("Update couldn't be applied automatically.");
    fake.reply('plugin:updater|check', null);
    const before = sent.length;
    fireEvent.click(screen.getByRole('button', { name: 'Try again' }));
    await settle();
    view.unmount();
    expect(hook.result.current.state).toBe('no_update');
    expect(sent[before].body).not.toHaveProperty('from_version');
    expect(sent[before].body.event_type).toBe('update_check_started');
  });

  it.each(UPDATE_STATES.filter((s) => s !== 'ready_to_install'))('restartNow in %s does nothing', async (state) => {
    const { UpdateController } = await import('../../src/update/controller');
    const calls: string[] = [];
    const c = new UpdateController({
      updater: {
        check: async () => null,
        download: async () => 1,
        install: async () => void calls.push('install'),
        restart: async () => void calls.push('restart'),
      },
      telemetry: { now: () => NOW, deviceToken: async () => 't', fetch: globalThis.fetch },
      onState: () => undefined,
      warn: () => undefined,
    });
    (c as unknown as { current: UpdateState }).current = state;
    await c.restartNow();
    if (state !== 'install_failed') await c.tryAgain();
    expect(c.state).toBe(state);
    expect(calls).toEqual([]);
  });

  it('restartNow asks whether the program may end, before the install and again before the restart', async () => {
    const { UpdateController } = await import('../../src/update/controller');
    const run = async (answers: boolean[]) => {
      const calls: string[] = [];
      const warnings: string[] = [];
      const c = new UpdateController({
        updater: {
          check: async () => ({ rid: 7, currentVersion: '2.4.10', version: '2.5.0' }),
          download: async () => 42,
          install: async () => void calls.push('install'),
          restart: async () => void calls.push('restart'),
        },
        telemetry: { now: () => NOW, deviceToken: async () => 't', fetch: globalThis.fetch },
        onState: () => undefined,
        warn: (t) => void warnings.push(t),
      });
      await c.runUpdateCheck();
      expect(c.state).toBe('ready_to_install');
      const left = [...answers];
      await c.restartNow(() => left.shift() ?? true);
      return { calls, state: c.state, warnings };
    };
    expect(await run([false])).toEqual({
      calls: [],
      state: 'ready_to_install',
      warnings: ['[update] restart refused: a recording is in progress'],
    });
    expect(await run([true, false])).toEqual({
      calls: ['install'],
      state: 'relaunching',
      warnings: ['[update] restart held back: a recording is in progress; the update runs at the next start'],
    });
    expect(await run([true, true])).toEqual({ calls: ['install', 'restart'], state: 'relaunching', warnings: [] });
  });

  it('restartNow with no handle only warns', async () => {
    const { UpdateController } = await import('../../src/update/controller');
    const c = new UpdateController({
      updater: { check: async () => null, download: async () => 1, install: async () => undefined, restart: async () => undefined },
      telemetry: { now: () => NOW, deviceToken: async () => 't', fetch: globalThis.fetch },
      onState: () => undefined,
      warn: (t) => console.warn(t),
    });
    (c as unknown as { current: UpdateState }).current = 'ready_to_install';
    await c.restartNow();
    expect(c.state).toBe('ready_to_install');
    expect(warn).toHaveBeenCalledWith('[update] restartNow called with no update handle');
  });

  it('clears its timer on unmount', async () => {
    fake.reply('plugin:updater|check', null);
    const hook = await mount();
    hook.unmount();
    await tick();
    expect(fake.callsOf('plugin:updater|check')).toHaveLength(1);
  });
});

describe('UpdatePill', () => {
  it.each([
    ['ready_to_install', 'Update downloaded. Restart to apply.', 'Restart now', 'restart'],
    ['install_failed', "Update couldn't be applied automatically.", 'Try again', 'retry'],
  ] as const)('in %s shows its line and its button', (state, stem, action, called) => {
    const got: string[] = [];
    render(<UpdatePill state={state} isRecording={false} onRestartNow={() => got.push('restart')} onTryAgain={() => got.push('retry')} />);
    const pill = screen.getByRole('status');
    expect(pill.className).toBe('update-pill');
    expect(pill.getAttribute('aria-live')).toBe('polite');
    expect(pill.querySelector('.update-pill-stem')?.textContent).toBe(stem);
    fireEvent.click(screen.getByRole('button', { name: action }));
    expect(got).toEqual([called]);
  });

  it.each(['ready_to_install', 'install_failed'] as const)('is absent in %s while recording', (state) => {
    const { container } = render(<UpdatePill state={state} isRecording onRestartNow={() => undefined} onTryAgain={() => undefined} />);
    expect(container.textContent).toBe('');
  });
});
