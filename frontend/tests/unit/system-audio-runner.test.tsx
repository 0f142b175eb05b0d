// The cleanup record without an epoch, reconciled against the real native side: the
// page's bridge talks to build/bin/ipc-runner over its pipes. The runner's folder is
// a private temporary one; a second runner on it holds the process-lifetime lock.
import { act, renderHook, waitFor } from '@testing-library/react';
import { type ChildProcessWithoutNullStreams, spawn } from 'node:child_process';
import { chmodSync, existsSync, mkdtempSync, readdirSync, rmSync, writeFileSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { join, resolve } from 'node:path';
import { createInterface } from 'node:readline';
import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import type { NativeIpc, NativeMessage } from '../../src/native/bridge';

vi.unmock('../../src/native/bridge');

const KEY = 'velmoranth:f1:frontend-cleanup';
// Set by CTest; a plain `vitest run` uses the default build tree when it has one.
const RUNNER = process.env.VR_IPC_RUNNER ?? resolve(__dirname, '../../../build/bin/ipc-runner');
const required = process.env.VR_IPC_RUNNER !== undefined;

interface Runner {
  process: ChildProcessWithoutNullStreams;
  ipc: NativeIpc;
  commands: string[];
  exited: Promise<void>;
}

function startRunner(folder: string): Runner {
  const child = spawn(RUNNER, [], { env: { ...process.env, TMPDIR: folder }, stdio: 'pipe' });
  child.stderr.resume();
  const subscribers: ((message: NativeMessage) => void)[] = [];
  const commands: string[] = [];
  createInterface({ input: child.stdout }).on('line', (line) => {
    const message = JSON.parse(line) as NativeMessage;
    for (const fn of subscribers) fn(message);
  });
  const exited = new Promise<void>((done) => child.on('exit', () => done()));
  return {
    process: child,
    commands,
    exited,
    ipc: {
      post(message: object) {
        commands.push((message as { cmd: string }).cmd);
        child.stdin.write(`${JSON.stringify(message)}\n`);
      },
      subscribe(fn) {
        subscribers.push(fn);
      },
    },
  };
}

/** One command sent straight to a runner, answered. */
function ask(runner: Runner, cmd: string, args: object): Promise<unknown> {
  return new Promise((answer) => {
    runner.ipc.subscribe((message) => {
      if ('id' in message && message.id === 999) answer(message);
    });
    runner.ipc.post({ id: 999, cmd, args });
  });
}

let folder: string;
const runners: Runner[] = [];

beforeEach(() => {
  folder = mkdtempSync(join(tmpdir(), 'vl-successor-'));
  chmodSync(folder, 0o700);
});

afterEach(async () => {
  for (const runner of runners.splice(0)) {
    runner.process.stdin.end();
    runner.process.kill();
    await runner.exited;
  }
  delete window.__VL_IPC__;
  rmSync(folder, { recursive: true, force: true });
});

async function mountAgainst(runner: Runner) {
  window.__VL_IPC__ = runner.ipc;
  vi.resetModules();
  const { useSystemAudioCapture } = await import('../../src/system-audio/useSystemAudioCapture');
  let n = 0;
  const deps = { now: () => 1_000_000, randomId: () => `req-${++n}` };
  return renderHook(() => useSystemAudioCapture(false, deps));
}

const LEFTOVERS = ['session-1-mic-1.webm', 'session-1-3-tab.webm'];
const nullEpochRecord = JSON.stringify({
  captureRequestId: 'req-old',
  sessionId: 'session-1',
  nativeEpoch: null,
  invalidStopDeadline: 5,
  lastInvalidStop: 'invalid stop response',
  state: 'restartRequired',
});

// The runner waits a while for an earlier instance's lock before it answers "ambiguous".
describe.skipIf(!required && !existsSync(RUNNER))('reconciling a record without an epoch through the runner', { timeout: 30_000 }, () => {
  it.each([
    ['a record without an epoch', nullEpochRecord],
    ['a malformed value', JSON.stringify({ captureRequestId: 'req-old', sessionId: 'session-1', state: 'restartRequired' })],
  ])('%s is cleared once the earlier instance has ended, and its files stay', async (_name, stored) => {
    expect(existsSync(RUNNER), `${RUNNER} is missing`).toBe(true);
    for (const name of LEFTOVERS) writeFileSync(join(folder, name), 'leftover');
    localStorage.setItem(KEY, stored);
    const runner = startRunner(folder);
    runners.push(runner);
    const hook = await mountAgainst(runner);
    await waitFor(() => expect(localStorage.getItem(KEY)).toBeNull(), { timeout: 10_000 });
    await waitFor(() => expect(hook.result.current.restartRequired).toBe(false));
    expect(hook.result.current.error).toBeNull();
    expect(runner.commands).toContain('reconcile_successor_cleanup');
    expect(runner.commands).not.toContain('delete_session_files');
    expect(readdirSync(folder).filter((name) => name.endsWith('.webm')).sort()).toEqual([...LEFTOVERS].sort());
    act(() => hook.unmount());
  });

  it('a record without an epoch stays while the earlier instance still holds the lock', async () => {
    expect(existsSync(RUNNER), `${RUNNER} is missing`).toBe(true);
    localStorage.setItem(KEY, nullEpochRecord);
    const earlier = startRunner(folder);
    runners.push(earlier);
    // Once it has answered, the earlier instance holds the process-lifetime lock.
    expect(await ask(earlier, 'log_system_audio_diagnostic', { event: { event: 'cleanup_record_loaded', status: 'none' } })).toMatchObject({ ok: true });
    const runner = startRunner(folder);
    runners.push(runner);
    const hook = await mountAgainst(runner);
    await waitFor(() => expect(hook.result.current.error).not.toBeNull(), { timeout: 10_000 });
    expect(hook.result.current.restartRequired).toBe(true);
    expect(hook.result.current.error).toMatch(/lock/i);
    expect(JSON.parse(localStorage.getItem(KEY) as string)).toMatchObject({ captureRequestId: 'req-old', nativeEpoch: null });
    act(() => hook.unmount());
  });
});
