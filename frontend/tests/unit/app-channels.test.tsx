// The channels a recording opens are closed once its captures are over: the App,
// driven through several recordings against the browser suite's scripted native side
// (each capture sends its levels and truth on the channels the page passed), leaves
// no more channels registered than one idle setup screen has.
import { act, fireEvent, render, screen, waitFor, within } from '@testing-library/react';
import { describe, expect, it } from 'vitest';
import { App } from '../../src/app/App';
import type { NativeMessage } from '../../src/native/bridge';
// @ts-expect-error: the browser suite's scripted native side is plain JavaScript
import { ScriptedNative, USER } from '../browser/scripted-native.mjs';
import { fakeNative } from '../fakes/native';

interface Scripted {
  user: unknown;
  handlers: Record<string, unknown>;
  install(context: object): Promise<void>;
  attach(page: object): void;
  stopTimers(): void;
  callsOf(cmd: string): unknown[];
}

/** Puts the scripted native side behind the fake bridge: every command it knows goes
 *  to it as the page would send it, and what it sends comes back on the fake's
 *  channels and events. */
async function connect(): Promise<Scripted> {
  const native = new ScriptedNative() as Scripted;
  native.user = { ...USER };
  let answer: (message: object) => Promise<NativeMessage[]> = () => Promise.resolve([]);
  await native.install({
    exposeFunction: async (_name: string, fn: typeof answer) => {
      answer = fn;
    },
    addInitScript: async () => undefined,
  });
  const fake = fakeNative();
  const deliver = (message: NativeMessage) => {
    if ('channel' in message) fake.openChannels.get(message.channel)?.send(message.message);
    else if ('event' in message) fake.emit(message.event, message.payload);
  };
  native.attach({ evaluate: async (fn: (m: NativeMessage) => void, m: NativeMessage) => act(() => fn(m)) });
  window.__VL_IPC__ = { post: () => undefined, subscribe: () => undefined, deliver } as never;
  let id = 0;
  for (const cmd of Object.keys(native.handlers)) {
    fake.reply(cmd, async (args: Record<string, unknown>) => {
      const [reply] = await answer({ id: ++id, cmd, args: JSON.parse(JSON.stringify(args)) });
      if ('ok' in reply && reply.ok) return reply.value;
      throw 'error' in reply ? reply.error : 'no answer';
    });
  }
  return native;
}

describe('level and truth channels', () => {
  it('stay no more than an idle setup screen holds after several recordings, stopped and discarded', async () => {
    const native = await connect();
    const fake = fakeNative();
    try {
      render(<App />);
      const setup = () => document.querySelector('.setup-view');
      await waitFor(() => expect(setup()).not.toBeNull());
      await waitFor(() => expect(native.callsOf('start_mic_monitor').length).toBeGreaterThan(0));
      const idle = fake.openChannels.size;
      for (let i = 1; i <= 4; i++) {
        fireEvent.click(document.querySelector('.record-button-vinyl')!);
        await waitFor(() => expect(document.querySelector('.session-view--recording')).not.toBeNull());
        await waitFor(() => expect(native.callsOf('start_mic_capture')).toHaveLength(i));
        await waitFor(() => expect(fake.openChannels.size).toBeGreaterThan(idle));
        fireEvent.click(screen.getAllByRole('button', { name: /stop/i })[0]);
        await waitFor(() => expect(document.querySelector('.confirm-overlay.visible')).not.toBeNull());
        fireEvent.click(document.querySelector('.confirm-overlay .btn-discard')!);
        const dialog = await screen.findByRole('dialog', { name: 'Discard recording' });
        fireEvent.click(within(dialog).getByRole('button', { name: 'Discard' }));
        await waitFor(() => expect(setup()).not.toBeNull());
        await waitFor(() => expect(native.callsOf('retire_terminal')).toHaveLength(i));
      }
      await waitFor(() => expect(fake.openChannels.size).toBeLessThanOrEqual(idle));
    } finally {
      native.stopTimers();
    }
  });
});
