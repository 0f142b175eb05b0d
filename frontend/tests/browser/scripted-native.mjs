// A scripted native side for the App's browser suite. It answers every command the
// page sends the way the native program does on this platform, keeps the state a
// real session has (captures, epochs, terminal records, the armed session limit,
// the microphone's recording and its resolution), and lets a test change any answer,
// hold a call, end a capture by itself or emit an event.

import { fakeIpcScript } from './fake-native.mjs';

export const USER = { id: 'user-1', name: 'Ada Lovelace', email: 'ada@example.com', image: null };

const SESSION_ID_PATTERN = /^[\p{L}\p{N}_-]+$/u;

function signal() {
  return { samples: 48_000, nonzeroSamples: 47_000, peak: 0.5 };
}

/** The committed record of a capture stopped after `seconds` of audio. */
export function cleanRecord(capture, seconds, over = {}) {
  const bytes = Math.max(1, Math.round(seconds * 8_000));
  return {
    schemaVersion: 1,
    captureRequestId: capture.captureRequestId,
    terminalId: `terminal:${capture.captureRequestId}:${capture.epoch}`,
    epoch: capture.epoch,
    platform: 'windows',
    disposition: 'clean',
    compatibility: 'none',
    firstPacketObserved: true,
    lossReason: null,
    encoder: { finalized: true, error: null },
    probe: { kind: 'valid', container: 'webm', codec: 'opus', frames: Math.round(seconds * 50), bytes, durationSecs: seconds },
    path: `/tmp/velmoranth-recorder-0/${capture.sessionId}-${capture.epoch}-tab.webm`,
    durationSecs: seconds,
    bytesWritten: bytes,
    detail: null,
    retainedSignal: signal(),
    ...over,
  };
}

export function keptMic(sessionId, n, seconds) {
  const path = `/tmp/velmoranth-recorder-0/velmoranth-recordings/${sessionId}-mic-${n}.webm`;
  return {
    path,
    duration_secs: seconds,
    bytes_written: Math.max(1, Math.round(seconds * 8_000)),
    error: null,
    disposition: {
      kind: 'kept',
      artifact: { path },
      integrity: {
        breached: false,
        producerAbandoned: false,
        droppedMessages: 0,
        droppedSamples: 0,
        firstDropSampleIx: null,
        forwardedSamples: Math.round(seconds * 48_000),
      },
      ingestSignal: signal(),
      retainedSignal: signal(),
    },
  };
}

const PROVISIONAL = { path: null, duration_secs: 0, bytes_written: 0, error: 'recording still resolving', disposition: { kind: 'provisional' } };
const NO_RECORDING = {
  path: null,
  duration_secs: 0,
  bytes_written: 0,
  error: 'no recording was in progress',
  disposition: { kind: 'stoppedBeforeStart' },
};

export class ScriptedNative {
  constructor({ apiBase = 'http://127.0.0.1:9', now = () => Date.now() } = {}) {
    this.calls = [];
    this.apiBase = apiBase;
    /** The stored device token; without one the page sends no update telemetry. */
    this.deviceToken = null;
    this.now = now;
    this.page = null;
    this.user = null;
    this.storeFile = new Map();
    this.devices = [
      { id: 'mic-usb', name: 'USB Microphone', is_default: true },
      { id: 'mic-builtin', name: 'Built-in Microphone', is_default: false },
    ];
    this.selectedMic = null;
    this.epoch = 0;
    this.captures = new Map();
    this.terminals = new Map();
    this.micCounter = 0;
    this.micEpoch = 0;
    /** The levels the captures report, and whether their messages are held back. */
    this.systemLevel = 0.2;
    this.micLevel = 0.15;
    this.monitorLevel = 0.1;
    this.levelsPaused = false;
    this.mic = null;
    this.micResolutions = new Map();
    /** How many resolution reads stay provisional after a stop (Infinity: until
     *  `finishMicResolutions()`). */
    this.micProvisionalReads = 0;
    /** Whether a tutor capture sees its first packet (false: its sound never starts). */
    this.tutorFirstPacket = true;
    this.limitGeneration = 0;
    this.limit = null;
    this.uploads = [];
    this.sessions = [];
    this.deleted = [];
    /** The update the updater finds: { rid, currentVersion, version }, or none. */
    this.update = null;
    this.installed = null;
    this.overrides = new Map();
    this.held = new Map();
    this.timers = new Set();
    this.handlers = this.#defaultHandlers();
  }

  /** Installs the fake into every page of the context. */
  async install(context) {
    await context.exposeFunction('__vlScriptedNative', (message) => this.#answer(message));
    await context.addInitScript(fakeIpcScript('__vlScriptedNative'));
  }

  attach(page) {
    this.page = page;
  }

  /** Replaces the answer of `cmd`: a value, or a function of its arguments. */
  reply(cmd, valueOrFn) {
    this.overrides.set(cmd, typeof valueOrFn === 'function' ? valueOrFn : () => structuredClone(valueOrFn));
  }

  /** Fails every call of `cmd` with the bare error text. */
  fail(cmd, error) {
    this.overrides.set(cmd, () => {
      throw error;
    });
  }

  /** Back to the native side's own answer. */
  restore(cmd) {
    this.overrides.delete(cmd);
  }

  /** Holds calls of `cmd` until `release(cmd)`. */
  hold(cmd) {
    if (!this.held.has(cmd)) this.held.set(cmd, []);
  }

  release(cmd) {
    const waiting = this.held.get(cmd) ?? [];
    this.held.delete(cmd);
    for (const go of waiting) go();
  }

  /** How many calls `hold()` keeps waiting now. */
  heldCalls() {
    let count = 0;
    for (const waiting of this.held.values()) count += waiting.length;
    return count;
  }

  /**
   * Resolves once the page is quiet: every call it made (but the held ones) has had its
   * answer delivered and handled, and a task turn later no new call has come, twice in
   * a row, so what an answer set off (a render, an effect, the next call) has run too.
   * Page time does not move for this: it waits on the page's own task queue.
   */
  async settle(page = this.page) {
    for (let quiet = 0; quiet < 2; ) {
      const seen = this.calls.length;
      const inFlight = await page.evaluate(
        () =>
          new Promise((resolve) => {
            const channel = new MessageChannel();
            channel.port1.onmessage = () => resolve(window.__VL_IPC__.inFlight());
            channel.port2.postMessage(null);
          }),
      );
      quiet = inFlight === this.heldCalls() && this.calls.length === seen ? quiet + 1 : 0;
    }
  }

  callsOf(cmd) {
    return this.calls.filter((c) => c.cmd === cmd);
  }

  commands() {
    return this.calls.map((c) => c.cmd);
  }

  async push(message) {
    if (!this.page) return;
    await this.page.evaluate((m) => window.__VL_IPC__.deliver(m), message).catch(() => undefined);
  }

  emit(event, payload) {
    return this.push({ event, payload });
  }

  send(channel, message) {
    if (channel && typeof channel.__channel === 'number') return this.push({ channel: channel.__channel, message });
    return Promise.resolve();
  }

  stopTimers() {
    for (const t of this.timers) clearInterval(t);
    this.timers.clear();
  }

  /** The system-audio capture stops on its own (device lost): "lost", then its record. */
  async endSystemCapture(reason = 'endpointChanged', over = {}) {
    const capture = [...this.captures.values()].find((c) => c.live);
    if (!capture) throw new Error('no live system-audio capture');
    // A capture that was to deliver audio has done so before it is lost: the loss never
    // overtakes the first packet, however fast the test reaches it.
    await capture.firstPacket;
    if (!capture.live) throw new Error('the system-audio capture ended while its first packet was on its way');
    capture.live = false;
    clearInterval(capture.levelTimer);
    const seconds = (this.now() - capture.startedAt) / 1000;
    const record = cleanRecord(capture, Math.max(0.5, seconds), { disposition: 'degraded', lossReason: reason, ...over });
    this.terminals.set(capture.captureRequestId, { record, acknowledged: false, retired: false, sessionId: capture.sessionId });
    await this.send(capture.onTruth, { kind: 'lost', captureRequestId: capture.captureRequestId, epoch: capture.epoch, platform: 'windows', reason });
    await this.send(capture.onTruth, { kind: 'terminal', captureRequestId: capture.captureRequestId, result: record });
  }

  /** Every stopped microphone recording that is still resolving answers with its result
   *  from the next read on. */
  finishMicResolutions() {
    for (const entry of this.micResolutions.values()) entry.reads = 0;
  }

  /** The microphone device vanishes (or comes back): the device list changes. */
  setDevices(devices) {
    this.devices = devices;
  }

  async #answer(message) {
    this.calls.push({ cmd: message.cmd, args: message.args ?? {} });
    const waiting = this.held.get(message.cmd);
    if (waiting) await new Promise((go) => waiting.push(go));
    const handler = this.overrides.get(message.cmd) ?? this.handlers[message.cmd];
    if (!handler) return [{ id: message.id, ok: false, error: `Command ${message.cmd} not found` }];
    try {
      const value = await handler(message.args ?? {});
      return [{ id: message.id, ok: true, value: value ?? null }];
    } catch (error) {
      return [{ id: message.id, ok: false, error: String(error) }];
    }
  }

  #checkSession(sessionId) {
    if (typeof sessionId !== 'string' || sessionId === '') throw 'session_id must not be empty';
    if (!SESSION_ID_PATTERN.test(sessionId)) {
      throw `session_id contains invalid characters: '${sessionId}'. Only alphanumeric, hyphens, and underscores allowed.`;
    }
  }

  #levels(channel, stream, level) {
    const timer = setInterval(() => {
      if (!this.levelsPaused) void this.send(channel, { stream, level: level(), peak: Math.min(1, level() * 2) });
    }, 100);
    this.timers.add(timer);
    return timer;
  }

  #terminalMatch(args, failure) {
    const entry = this.terminals.get(args.captureRequestId);
    if (!entry || entry.record.epoch !== args.epoch || entry.record.terminalId !== args.terminalId || entry.sessionId !== args.sessionId) {
      throw failure;
    }
    return entry;
  }

  #defaultHandlers() {
    return {
      // Account.
      check_auth_status: () => ({ authenticated: this.user !== null, user: this.user }),
      start_auth: () => null,
      sign_out: () => {
        this.user = null;
        return null;
      },
      get_api_base: () => this.apiBase,
      get_device_token: () => {
        if (!this.user || this.deviceToken === null) throw 'Not authenticated';
        return this.deviceToken;
      },

      // Store, opener, window.
      'plugin:store|load': () => 1,
      'plugin:store|get': ({ key }) => [this.storeFile.get(key) ?? null, this.storeFile.has(key)],
      'plugin:store|set': ({ key, value }) => {
        this.storeFile.set(key, value);
        return null;
      },
      'plugin:store|save': () => null,
      'plugin:opener|open_url': () => null,
      // The window takes the size asked for, as the shell's window does.
      'plugin:window|set_size': async ({ value }) => {
        const size = value?.Logical;
        if (this.page && size) await this.page.setViewportSize({ width: size.width, height: size.height });
        return null;
      },
      'plugin:window|outer_position': () => ({ x: 100, y: 100 }),
      'plugin:window|scale_factor': () => 1,
      'plugin:window|current_monitor': () => null,
      'plugin:window|available_monitors': () => [],
      'plugin:window|set_focus': () => null,
      'plugin:window|unminimize': () => null,
      'plugin:window|set_always_on_top': () => null,
      'plugin:window|set_position': () => null,
      main_thread_barrier: () => null,
      set_window_alpha: () => null,
      set_frame_animated: () => null,
      set_hover_tracking: () => null,
      set_minimize_interception: () => null,
      set_pill_backplate: () => null,
      set_fullscreen_auxiliary: () => null,
      cancel_pill_drag: () => null,
      start_pill_drag: () => {
        throw 'pill drag is only supported on macOS';
      },
      write_ribbon_entry_trace: () => null,
      'plugin:updater|check': () => this.update ?? null,
      'plugin:updater|download': ({ rid }) => {
        if (!this.update || rid !== this.update.rid) throw 'unknown update resource';
        return this.update.rid + 100;
      },
      'plugin:updater|install': ({ updateRid, bytesRid }) => {
        if (!this.update || updateRid !== this.update.rid || bytesRid !== this.update.rid + 100) throw 'unknown update resource';
        this.installed = this.update.version;
        return null;
      },
      'plugin:process|restart': () => {
        this.restarts = (this.restarts ?? 0) + 1;
        return null;
      },

      // Session limit.
      arm_session_limit: ({ sessionId }) => {
        if (!sessionId) throw 'session-limit session id is required';
        if (this.limit?.sessionId === sessionId) return { ...this.limit };
        this.limitGeneration += 1;
        this.limit = { sessionId, generation: this.limitGeneration, phase: 'armed' };
        return { ...this.limit };
      },
      disarm_session_limit: ({ sessionId, generation }) => {
        if (this.limit && this.limit.sessionId === sessionId && this.limit.generation === generation) {
          this.limit = null;
          return true;
        }
        return false;
      },
      get_session_limit_state: ({ sessionId, generation }) =>
        this.limit && this.limit.sessionId === sessionId && this.limit.generation === generation ? { ...this.limit } : null,

      // System audio.
      check_permission: () => ({ screen_recording: true, was_previously_granted: false }),
      open_screen_recording_settings: () => null,
      log_system_audio_diagnostic: () => null,
      start_capture: ({ captureRequestId, sessionId, onLevel, onTruth }) => {
        this.#checkSession(sessionId);
        this.epoch += 1;
        const capture = { captureRequestId, sessionId, epoch: this.epoch, onTruth, live: true, startedAt: this.now() };
        capture.levelTimer = this.#levels(onLevel, 'system', () => this.systemLevel);
        this.captures.set(captureRequestId, capture);
        if (this.tutorFirstPacket) {
          capture.firstPacket = new Promise((resolve) => setTimeout(resolve, 30)).then(() =>
            this.send(onTruth, { kind: 'firstPacket', captureRequestId, epoch: capture.epoch, platform: 'windows', silent: false }),
          );
        }
        return { kind: 'recording', captureRequestId, sessionId, epoch: capture.epoch, platform: 'windows', compatibility: 'none' };
      },
      stop_capture: ({ args }) => {
        const { captureRequestId, epoch } = args;
        const known = this.terminals.get(captureRequestId);
        if (known) {
          if (known.retired) return { kind: 'stale', captureRequestId, epoch, reason: 'retired' };
          return { kind: 'terminal', captureRequestId, result: known.record };
        }
        const capture = this.captures.get(captureRequestId);
        if (!capture || !capture.live || (epoch !== null && epoch !== capture.epoch)) {
          return { kind: 'stale', captureRequestId, epoch, reason: 'noMatch' };
        }
        capture.live = false;
        clearInterval(capture.levelTimer);
        const record = (this.tabRecord ?? cleanRecord)(capture, Math.max(0.5, (this.now() - capture.startedAt) / 1000));
        this.terminals.set(captureRequestId, { record, acknowledged: false, retired: false, sessionId: capture.sessionId });
        return { kind: 'terminal', captureRequestId, result: record };
      },
      ack_terminal: (args) => {
        this.#terminalMatch(args, 'terminal acknowledgement did not match').acknowledged = true;
        return null;
      },
      retire_terminal: (args) => {
        const entry = this.#terminalMatch(args, 'terminal retirement did not match');
        if (!entry.acknowledged) throw 'terminal retirement did not match';
        entry.retired = true;
        return null;
      },
      retire_invalid_terminal_delivery: () => null,
      reconcile_successor_cleanup: ({ args }) => ({ kind: 'retired', captureRequestId: args.captureRequestId, sessionId: args.sessionId, epoch: args.epoch }),

      // Microphone.
      list_mic_devices: () => structuredClone(this.devices),
      select_mic_device: ({ deviceId }) => {
        if (deviceId !== '' && !this.devices.some((d) => d.id === deviceId)) {
          throw `Invalid device ID: '${deviceId}' not found in available input devices`;
        }
        this.selectedMic = deviceId === '' ? null : deviceId;
        return null;
      },
      open_mic_settings: () => null,
      check_mic_permission: () => ({ microphone: this.devices.some((d) => d.is_default) }),
      request_mic_permission: () => null,
      start_mic_monitor: ({ onLevel }) => {
        if (this.mic?.live) throw 'cannot start mic monitor while capture is active';
        if (this.monitorTimer) clearInterval(this.monitorTimer);
        this.monitorTimer = this.#levels(onLevel, 'mic', () => this.monitorLevel);
        return null;
      },
      stop_mic_monitor: () => {
        if (this.monitorTimer) clearInterval(this.monitorTimer);
        this.monitorTimer = null;
        return null;
      },
      start_mic_capture: ({ sessionId, onLevel, muted }) => {
        this.#checkSession(sessionId);
        if (this.monitorTimer) clearInterval(this.monitorTimer);
        this.monitorTimer = null;
        if (this.mic?.live) return { kind: 'refused', reason: 'constructionBusy' };
        this.micCounter += 1;
        this.micEpoch += 1;
        const mic = { sessionId, n: this.micCounter, epoch: this.micEpoch, live: true, muted: muted === true, startedAt: this.now() };
        mic.levelTimer = this.#levels(onLevel, 'mic', () => (mic.muted ? 0 : this.micLevel));
        this.mic = mic;
        return { kind: 'recording', sessionId, epoch: mic.epoch };
      },
      set_mic_capture_muted: ({ sessionId, epoch, muted }) => {
        if (!this.mic?.live || this.mic.sessionId !== sessionId || this.mic.epoch !== epoch) {
          throw 'no live microphone capture for this session and epoch';
        }
        this.mic.muted = muted;
        return null;
      },
      stop_mic_capture: ({ sessionId, epoch }) => {
        const mic = this.mic;
        if (mic?.live && mic.sessionId === sessionId && (epoch === undefined || epoch === null || epoch === mic.epoch)) {
          mic.live = false;
          clearInterval(mic.levelTimer);
          this.micResolutions.set(sessionId, {
            reads: this.micProvisionalReads,
            result: (this.micResult ?? keptMic)(sessionId, mic.n, Math.max(0.5, (this.now() - mic.startedAt) / 1000)),
          });
        }
        return this.#resolution(sessionId);
      },
      get_mic_capture_resolution: ({ sessionId }) => this.#resolution(sessionId),
      cancel_mic_capture: ({ sessionId }) => {
        if (!this.mic?.live || this.mic.sessionId !== sessionId) {
          return { kind: 'failedToSchedule', detail: 'no capture in progress for this session' };
        }
        this.mic.live = false;
        clearInterval(this.mic.levelTimer);
        return { kind: 'deletionPending' };
      },

      // Upload.
      start_upload: async ({ sessionId, tabPath, micPath }) => {
        if (!this.user) throw 'Not authenticated';
        const tab = tabPath ? `recordings/${sessionId}/tab.webm` : null;
        const mic = micPath ? `recordings/${sessionId}/mic.webm` : null;
        if (tab) await this.emit('upload-step', { step: 'uploading_tab' });
        if (mic) await this.emit('upload-step', { step: 'uploading_mic' });
        this.uploads.push({ sessionId, tabPath, micPath });
        return { tab_r2_key: tab, mic_r2_key: mic };
      },
      create_session: (args) => {
        if (!this.user) throw 'Not authenticated';
        this.sessions.push(args);
        return `srv-${this.sessions.length}`;
      },
      delete_session_files: ({ sessionId }) => {
        this.deleted.push(sessionId);
        return null;
      },
    };
  }

  #resolution(sessionId) {
    const entry = this.micResolutions.get(sessionId);
    if (!entry) return this.mic?.live && this.mic.sessionId === sessionId ? PROVISIONAL : NO_RECORDING;
    if (entry.reads > 0) {
      entry.reads -= 1;
      return PROVISIONAL;
    }
    return entry.result;
  }
}
