// Recordings over the page's real bridge, with a scripted native side behind
// `window.__VL_IPC__`: once a recording is done, its truth channel no longer reaches
// the controller.
import { act, renderHook } from '@testing-library/react';
import { afterEach, expect, it, vi } from 'vitest';
import type { NativeIpc, NativeMessage } from '../../src/native/bridge';
import { firstPacket, liveStartReply, terminalRecord, terminalReply } from '../../src/native/fixtures';

vi.unmock('../../src/native/bridge');

afterEach(() => {
  delete window.__VL_IPC__;
});

/** Answers each call on the next microtask; notes every channel a call carried. */
function scriptedNative() {
  let deliver: (message: NativeMessage) => void = () => undefined;
  const channels: number[] = [];
  const answer = (cmd: string, args: Record<string, unknown>): unknown => {
    const inner = (args.args ?? args) as { captureRequestId: string; sessionId: string };
    if (cmd === 'start_capture') {
      channels.push((args.onTruth as { __channel: number }).__channel);
      return liveStartReply('recording', { captureRequestId: inner.captureRequestId, sessionId: inner.sessionId });
    }
    if (cmd === 'stop_capture') return terminalReply(terminalRecord({ captureRequestId: inner.captureRequestId }));
    return null;
  };
  const ipc: NativeIpc = {
    post(message) {
      const { id, cmd, args } = message as { id: number; cmd: string; args: Record<string, unknown> };
      const value = answer(cmd, args);
      queueMicrotask(() => deliver({ id, ok: true, value }));
    },
    subscribe(fn) {
      deliver = fn;
    },
  };
  return { ipc, channels, send: (channel: number, message: unknown) => deliver({ channel, message }) };
}

const flush = () =>
  act(async () => {
    for (let i = 0; i < 20; i++) await Promise.resolve();
  });

it('a done recording leaves no channel routed to the controller', async () => {
  const native = scriptedNative();
  window.__VL_IPC__ = native.ipc;
  vi.resetModules();
  const { SystemAudioController } = await import('../../src/system-audio/controller');
  const routed = vi.spyOn(SystemAudioController.prototype, 'handleTruthMessage');
  const { useSystemAudioCapture } = await import('../../src/system-audio/useSystemAudioCapture');
  let n = 0;
  const hook = renderHook(() => useSystemAudioCapture(false, { now: () => 0, randomId: () => `req-${++n}` }));
  await flush();

  for (let round = 1; round <= 5; round++) {
    await act(() => hook.result.current.startCapture(`session-${round}`, null));
    await flush();
    act(() => native.send(native.channels.at(-1) as number, firstPacket({ captureRequestId: `req-${round}` })));
    expect(hook.result.current.systemFirstPacketObserved).toBe(true);
    await act(() => hook.result.current.stopCapture());
    await act(() => hook.result.current.retireSessionTerminal());
    act(() => hook.result.current.reset());
    await flush();
  }
  expect(native.channels).toHaveLength(5);
  routed.mockClear();
  for (const channel of native.channels) native.send(channel, firstPacket());
  expect(routed).not.toHaveBeenCalled();
});
