// The window layer's native commands answered by the real command dispatcher: the
// headless runner named by VR_IPC_RUNNER (CTest sets it; without it these tests are
// skipped). The shell's own window operations are not part of the runner and are
// answered here as the shell answers them.

import { render } from '@testing-library/react';
import { spawn, type ChildProcessWithoutNullStreams } from 'node:child_process';
import { createInterface } from 'node:readline';
import { afterAll, beforeAll, describe, expect, it } from 'vitest';
import { App } from '../../src/app/App';
import { authUser } from '../../src/native/fixtures';
import { createWindowAdapter, startPillDrag } from '../../src/window/adapter';
import { createWindowFormController, type FormRequest } from '../../src/window/controller';
import { fakeNative, installFakeStore, type FakeNative } from '../fakes/native';

const runnerPath = process.env.VR_IPC_RUNNER ?? '';

const OVERLAY = [
  'main_thread_barrier',
  'set_frame_animated',
  'set_fullscreen_auxiliary',
  'set_hover_tracking',
  'set_minimize_interception',
  'set_pill_backplate',
  'set_window_alpha',
  'cancel_pill_drag',
  'start_pill_drag',
];

class Runner {
  private readonly child: ChildProcessWithoutNullStreams;
  private nextId = 1;
  private readonly open = new Map<number, { resolve: (v: unknown) => void; reject: (e: string) => void }>();
  /** Every answer, in order: the command and whether it succeeded. */
  readonly answers: { cmd: string; ok: boolean; value?: unknown; error?: string }[] = [];

  constructor(path: string) {
    this.child = spawn(path, [], { stdio: ['pipe', 'pipe', 'pipe'] });
    createInterface({ input: this.child.stdout }).on('line', (line) => {
      const message = JSON.parse(line) as { id?: number; ok?: boolean; value?: unknown; error?: string };
      if (typeof message.id !== 'number') return;
      const call = this.open.get(message.id);
      this.open.delete(message.id);
      if (message.ok) call?.resolve(message.value);
      else call?.reject(String(message.error));
    });
  }

  call(cmd: string, args: Record<string, unknown>): Promise<unknown> {
    const id = this.nextId++;
    return new Promise((resolve, reject) => {
      this.open.set(id, {
        resolve: (value) => {
          this.answers.push({ cmd, ok: true, value });
          resolve(value);
        },
        reject: (error) => {
          this.answers.push({ cmd, ok: false, error });
          reject(error);
        },
      });
      this.child.stdin.write(`${JSON.stringify({ id, cmd, args })}\n`);
    });
  }

  stop(): Promise<void> {
    return new Promise((resolve) => {
      this.child.once('exit', () => resolve());
      this.child.stdin.end();
    });
  }
}

describe.skipIf(runnerPath === '')('window commands through the headless runner', () => {
  let runner: Runner;

  beforeAll(() => {
    runner = new Runner(runnerPath);
  });

  afterAll(async () => {
    await runner.stop();
  });

  /** The overlay commands go to the runner; the shell's window operations answer null. */
  function wire(): FakeNative {
    runner.answers.length = 0;
    const fake = fakeNative();
    for (const cmd of OVERLAY) fake.reply(cmd, (args: Record<string, unknown>) => runner.call(cmd, args));
    for (const cmd of ['set_decorations', 'set_shadow', 'set_always_on_top', 'set_visible_on_all_workspaces', 'set_focus', 'unminimize']) {
      fake.reply(`plugin:window|${cmd}`, null);
    }
    fake.reply('plugin:window|outer_position', { x: 800, y: 400 }).reply('plugin:window|scale_factor', 2);
    // Trace lines would write into the user's log folder; they are never awaited for success.
    fake.reply('write_ribbon_entry_trace', null);
    return fake;
  }

  // Polls until `done` holds; the limit is time, not turns of the event loop, and long
  // enough for the runner process on a starved machine.
  const waitFor = async (done: () => boolean) => {
    const until = Date.now() + 20_000;
    while (!done() && Date.now() < until) await new Promise((resolve) => setImmediate(resolve));
  };

  it('the App disposes its controller with set_window_alpha, which the native side answers with null', async () => {
    const fake = wire();
    fake.reply('check_auth_status', { authenticated: true, user: authUser() });
    installFakeStore(fake);
    // One mount: StrictMode's second mount would dispose a controller too.
    const view = render(<App />, { reactStrictMode: false });
    await waitFor(() => fake.callsOf('plugin:store|get').length >= 3);
    view.unmount();
    await waitFor(() => runner.answers.length === 1);
    expect(runner.answers).toEqual([{ cmd: 'set_window_alpha', ok: true, value: null }]);
  });

  it('every command of a pill entry, update and restore is accepted as sent', async () => {
    wire();
    const applied: string[] = [];
    const controller = createWindowFormController(createWindowAdapter(), {
      onAppliedForm: (form) => applied.push(form),
      onContentSwap: (_form, generation) => queueMicrotask(() => controller.contentReady(generation)),
    });
    const base: FormRequest = {
      form: 'full',
      hovered: false,
      placement: { mode: 'docked', edge: 'left', y: 300 },
      workArea: { x: 0, y: 0, width: 1440, height: 900 },
      animate: true,
      fastRestore: false,
      reassertEpoch: 0,
    };
    controller.request(base);
    controller.request({ ...base, form: 'pill', reassertEpoch: 1 });
    await waitFor(() => applied.length === 2);
    controller.request({ ...base, form: 'pill', reassertEpoch: 1, placement: { mode: 'docked', edge: 'right', y: 10 } });
    await waitFor(() => runner.answers.filter((a) => a.cmd === 'set_frame_animated').length === 2);
    controller.request({ ...base, fastRestore: true });
    await waitFor(() => applied.length === 4);
    controller.dispose();
    await waitFor(() => runner.answers.at(-1)?.cmd === 'set_window_alpha' && applied.length === 4);
    expect(applied).toEqual(['full', 'pill', 'pill', 'full']);
    expect(runner.answers.filter((a) => !a.ok)).toEqual([]);
    expect(new Set(runner.answers.map((a) => a.cmd))).toEqual(
      new Set([
        'set_window_alpha',
        'set_minimize_interception',
        'main_thread_barrier',
        'set_fullscreen_auxiliary',
        'set_hover_tracking',
        'set_pill_backplate',
        'set_frame_animated',
      ]),
    );
  });

  it('a pill drag is refused with the native error text', async () => {
    wire();
    await expect(startPillDrag({ screenX: 3, screenY: 4 })).rejects.toBe('pill drag is only supported on macOS');
  });
});
