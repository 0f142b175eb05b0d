// The real bridge over a fake `window.__VL_IPC__`.
import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import type { NativeIpc, NativeMessage } from '../../src/native/bridge';

const real = await vi.importActual<typeof import('../../src/native/bridge')>('../../src/native/bridge');

let posted: Record<string, unknown>[];
let deliver: (message: NativeMessage) => void;

beforeEach(() => {
  posted = [];
  const ipc: NativeIpc = {
    post: (message) => posted.push(message as Record<string, unknown>),
    subscribe: (fn) => {
      deliver = fn;
    },
  };
  window.__VL_IPC__ = ipc;
});

afterEach(() => {
  delete window.__VL_IPC__;
});

describe('invoke', () => {
  it('posts one call with a fresh id and resolves with its value', async () => {
    const first = real.invoke('check_auth_status');
    const second = real.invoke('get_api_base', {});
    expect(posted.map((m) => m.cmd)).toEqual(['check_auth_status', 'get_api_base']);
    expect(posted[0].id).not.toBe(posted[1].id);
    deliver({ id: posted[1].id as number, ok: true, value: 'https://x' });
    deliver({ id: posted[0].id as number, ok: true, value: { authenticated: false, user: null } });
    await expect(second).resolves.toBe('https://x');
    await expect(first).resolves.toEqual({ authenticated: false, user: null });
  });

  it('rejects with the bare error string', async () => {
    const call = real.invoke('sign_out');
    deliver({ id: posted[0].id as number, ok: false, error: 'Failed to delete credentials: denied' });
    await expect(call).rejects.toBe('Failed to delete credentials: denied');
  });

  it('ignores answers to unknown ids and answers a call only once', async () => {
    const call = real.invoke('sign_out');
    const id = posted[0].id as number;
    deliver({ id: id + 1000, ok: true, value: 'stray' });
    deliver({ id: null, ok: false, error: 'not a call' });
    deliver({ id, ok: true, value: null });
    deliver({ id, ok: false, error: 'late' });
    await expect(call).resolves.toBeNull();
  });

  it('rejects when the shell injected no bridge', async () => {
    delete window.__VL_IPC__;
    await expect(real.invoke('check_auth_status')).rejects.toBe('native bridge is unavailable');
  });
});

describe('Channel', () => {
  it('is written as {"__channel":K} wherever it stands and receives its messages in order', async () => {
    const received: unknown[] = [];
    const channel = new real.Channel<number>((m) => received.push(m));
    void real.invoke('start_capture', { sessionId: 's', nested: { onTruth: channel } });
    const args = posted[0].args as { nested: { onTruth: unknown } };
    expect(args.nested.onTruth).toEqual({ __channel: channel.id });
    deliver({ channel: channel.id, message: 1 });
    deliver({ channel: channel.id, message: 2 });
    deliver({ channel: channel.id + 999, message: 3 });
    expect(received).toEqual([1, 2]);
    channel.close();
    deliver({ channel: channel.id, message: 4 });
    expect(received).toEqual([1, 2]);
  });

  it('once closed, a later call that carries it does not open it again', async () => {
    const received: unknown[] = [];
    const channel = new real.Channel<number>();
    channel.close();
    void real.invoke('start_mic_capture', { sessionId: 's', onLevel: channel });
    expect((posted[0].args as { onLevel: unknown }).onLevel).toEqual({ __channel: channel.id });
    channel.onmessage = (m) => received.push(m);
    deliver({ channel: channel.id, message: 1 });
    expect(received).toEqual([]);
  });
});

describe('listen', () => {
  it('hands each event to every listener of its name until unlisten', async () => {
    const a: unknown[] = [];
    const b: unknown[] = [];
    const unlistenA = await real.listen('upload-step', (e) => a.push(e.payload));
    await real.listen('upload-step', (e) => b.push(e.payload));
    await real.listen('auth-error', () => a.push('wrong event'));
    deliver({ event: 'upload-step', payload: { step: 'uploading_tab' } });
    unlistenA();
    deliver({ event: 'upload-step', payload: { step: 'uploading_mic' } });
    expect(a).toEqual([{ step: 'uploading_tab' }]);
    expect(b).toEqual([{ step: 'uploading_tab' }, { step: 'uploading_mic' }]);
  });
});
