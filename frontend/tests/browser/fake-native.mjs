// The native side for browser tests: a fake `window.__VL_IPC__` installed before the
// page loads, whose calls go to this Node object. It logs every call, keeps the
// "credentials" and the store file across page loads, and can emit events.

/** The page side of a fake native module: `window.__VL_IPC__` whose posts go to the
 *  Node function exposed as `binding`, which answers with the messages to deliver.
 *  `inFlight()` counts the posts whose answers have not been delivered yet. */
export function fakeIpcScript(binding) {
  return `(() => {
  const queue = [];
  let subscriber = null;
  let inFlight = 0;
  const deliver = (message) => {
    if (subscriber) subscriber(message);
    else queue.push(message);
  };
  window.__VL_IPC__ = {
    post(message) {
      inFlight += 1;
      window.${binding}(JSON.parse(JSON.stringify(message))).then((replies) => {
        inFlight -= 1;
        for (const reply of replies) deliver(reply);
      });
    },
    subscribe(fn) {
      subscriber = fn;
      while (queue.length > 0) fn(queue.shift());
    },
    deliver,
    inFlight: () => inFlight,
  };
})();`;
}

export class FakeNativeSide {
  constructor() {
    this.calls = [];
    this.user = null;
    this.storeFile = new Map();
    this.handlers = {
      check_auth_status: () => ({ authenticated: this.user !== null, user: this.user }),
      start_auth: () => null,
      sign_out: () => {
        this.user = null;
        return null;
      },
      'plugin:store|load': () => 1,
      'plugin:store|get': ({ key }) => [this.storeFile.get(key) ?? null, this.storeFile.has(key)],
      'plugin:store|set': ({ key, value }) => {
        this.storeFile.set(key, value);
        return null;
      },
      'plugin:opener|open_url': () => null,
      // The main screen's devices and window: no microphone, a fixed window.
      check_permission: () => ({ screen_recording: true, was_previously_granted: false }),
      check_mic_permission: () => ({ microphone: false }),
      list_mic_devices: () => [],
      'plugin:window|set_size': () => null,
      main_thread_barrier: () => null,
      set_window_alpha: () => null,
    };
  }

  /** Installs the fake into every page of the context. */
  async install(context) {
    await context.exposeFunction('__vlFakeNative', (message) => this.#answer(message));
    await context.addInitScript(fakeIpcScript('__vlFakeNative'));
  }

  #answer(message) {
    this.calls.push({ cmd: message.cmd, args: message.args });
    const handler = this.handlers[message.cmd];
    if (!handler) return [{ id: message.id, ok: false, error: `Command ${message.cmd} not found` }];
    try {
      return [{ id: message.id, ok: true, value: handler(message.args ?? {}) ?? null }];
    } catch (error) {
      return [{ id: message.id, ok: false, error: String(error) }];
    }
  }

  /** Emits a native event to the page. */
  emit(page, event, payload) {
    return page.evaluate((message) => window.__VL_IPC__.deliver(message), { event, payload });
  }

  commands() {
    return this.calls.map((c) => c.cmd);
  }
}
