// Small builders of well-formed native messages, for tests. Each takes overrides of
// its top-level keys. Nothing in the page imports this file.

import type {
  AuthStatus,
  AuthUser,
  AudioLevelMessage,
  CaptureTruthMessage,
  MicCancelResult,
  MicCaptureResolution,
  MicDevice,
  SessionLimitState,
  SignalSummary,
  StartCaptureResult,
  StopCaptureResult,
  SuccessorCleanupResult,
  TerminalRecord,
  UploadResult,
} from './types';

export function authUser(over: Partial<AuthUser> = {}): AuthUser {
  return { id: 'user-1', name: 'Ada Lovelace', email: 'ada@example.com', image: null, ...over };
}

export function authStatus(over: Partial<AuthStatus> = {}): AuthStatus {
  return { authenticated: true, user: authUser(), ...over };
}

export function signalSummary(over: Partial<SignalSummary> = {}): SignalSummary {
  return { samples: 48_000, nonzeroSamples: 47_000, peak: 0.5, ...over };
}

/** A "clean" Windows record of a kept 12.5 s recording. */
export function terminalRecord(over: Partial<TerminalRecord> = {}): TerminalRecord {
  const captureRequestId = over.captureRequestId ?? 'req-1';
  const epoch = over.epoch === undefined ? 7 : over.epoch;
  return {
    schemaVersion: 1,
    captureRequestId,
    terminalId: `terminal:${captureRequestId}:${epoch}`,
    epoch,
    platform: 'windows',
    disposition: 'clean',
    compatibility: 'none',
    firstPacketObserved: true,
    lossReason: null,
    encoder: { finalized: true, error: null },
    probe: { kind: 'valid', container: 'webm', codec: 'opus', frames: 625, bytes: 100_000, durationSecs: 12.5 },
    path: '/tmp/session-1-7-tab.webm',
    durationSecs: 12.5,
    bytesWritten: 100_000,
    detail: null,
    retainedSignal: signalSummary(),
    ...over,
  };
}

const noArtifact = { path: null, durationSecs: 0, bytesWritten: 0, retainedSignal: null } as const;
const encoderFailed = { finalized: false, error: 'encoder never started' };
const missingProbe = { kind: 'missing', detail: 'file not found' } as const;

/** One well-formed record per disposition row of the terminal-record rules. */
export const terminalRows = {
  clean: () => terminalRecord(),
  legacyUnverified: () =>
    terminalRecord({
      platform: 'macos',
      disposition: 'legacyUnverified',
      compatibility: 'macosLegacyF1',
      firstPacketObserved: null,
    }),
  degraded: () => terminalRecord({ disposition: 'degraded', lossReason: 'dataDiscontinuity' }),
  stoppedBeforeStart: () =>
    terminalRecord({
      disposition: 'stoppedBeforeStart',
      firstPacketObserved: false,
      lossReason: 'stopBeforeStart',
      probe: { kind: 'empty', detail: 'no packets' },
      ...noArtifact,
    }),
  stoppedBeforeStartMac: () =>
    terminalRecord({
      platform: 'macos',
      disposition: 'stoppedBeforeStart',
      compatibility: 'macosLegacyF1',
      firstPacketObserved: null,
      lossReason: 'stopBeforeStart',
      probe: missingProbe,
      ...noArtifact,
    }),
  startFailed: () =>
    terminalRecord({
      disposition: 'failedUnverified',
      firstPacketObserved: false,
      lossReason: 'initFailed',
      encoder: encoderFailed,
      probe: missingProbe,
      detail: 'loopback device could not be opened',
      ...noArtifact,
    }),
  shutdownFailed: () =>
    terminalRecord({
      disposition: 'failedUnverified',
      firstPacketObserved: true,
      lossReason: 'shutdownTimeout',
      encoder: { finalized: false, error: 'shutdown timed out' },
      probe: { kind: 'malformed', detail: 'truncated cluster' },
      ...noArtifact,
    }),
  probeFailed: () =>
    terminalRecord({
      disposition: 'failedUnverified',
      lossReason: 'probeFailed',
      probe: { kind: 'parserError', detail: 'bad EBML header' },
      ...noArtifact,
    }),
  endpointChangedBeforeAudio: () =>
    terminalRecord({
      disposition: 'failedUnverified',
      firstPacketObserved: false,
      lossReason: 'endpointChanged',
      encoder: encoderFailed,
      probe: missingProbe,
      ...noArtifact,
    }),
  macUnknownLoss: () =>
    terminalRecord({
      platform: 'macos',
      disposition: 'failedUnverified',
      firstPacketObserved: null,
      lossReason: 'unknown',
      encoder: encoderFailed,
      probe: { kind: 'empty', detail: 'no packets' },
      ...noArtifact,
    }),
} satisfies Record<string, () => TerminalRecord>;

type LiveKind = 'waiting' | 'recording' | 'legacyLive';

export function liveStartReply(
  kind: LiveKind,
  over: { captureRequestId?: string; sessionId?: string; epoch?: number } = {},
): StartCaptureResult {
  const mac = kind === 'legacyLive';
  return {
    kind,
    captureRequestId: over.captureRequestId ?? 'req-1',
    sessionId: over.sessionId ?? 'session-1',
    epoch: over.epoch ?? 7,
    platform: mac ? 'macos' : 'windows',
    compatibility: mac ? 'macosLegacyF1' : 'none',
  };
}

export function rejectedStartReply(
  over: Partial<Extract<StartCaptureResult, { kind: 'rejected' }>> = {},
): StartCaptureResult {
  return { kind: 'rejected', captureRequestId: 'req-1', reason: 'busy', restartRequired: false, ...over };
}

export function terminalReply(record: TerminalRecord): StartCaptureResult & StopCaptureResult {
  return { kind: 'terminal', captureRequestId: record.captureRequestId, result: record } as StartCaptureResult &
    StopCaptureResult;
}

export function staleStopReply(
  over: Partial<Extract<StopCaptureResult, { kind: 'stale' }>> = {},
): StopCaptureResult {
  return { kind: 'stale', captureRequestId: 'req-1', epoch: null, reason: 'noMatch', ...over };
}

export function firstPacket(over: Partial<Extract<CaptureTruthMessage, { kind: 'firstPacket' }>> = {}) {
  return {
    kind: 'firstPacket',
    captureRequestId: 'req-1',
    epoch: 7,
    platform: 'windows',
    silent: false,
    ...over,
  } as Extract<CaptureTruthMessage, { kind: 'firstPacket' }>;
}

export function lostMessage(over: Partial<Extract<CaptureTruthMessage, { kind: 'lost' }>> = {}) {
  return {
    kind: 'lost',
    captureRequestId: 'req-1',
    epoch: 7,
    platform: 'windows',
    reason: 'workerExited',
    ...over,
  } as Extract<CaptureTruthMessage, { kind: 'lost' }>;
}

export function successorReply(
  kind: 'retired' | 'ambiguous',
  over: { captureRequestId?: string; sessionId?: string; epoch?: number; detail?: string } = {},
): SuccessorCleanupResult {
  const base = {
    captureRequestId: over.captureRequestId ?? 'req-1',
    sessionId: over.sessionId ?? 'session-1',
    epoch: over.epoch ?? 7,
  };
  return kind === 'retired'
    ? { kind, ...base }
    : { kind, ...base, detail: over.detail ?? 'predecessor process lifetime lock remains held' };
}

/** A kept, intact microphone recording of 12 s. */
export function micResolution(over: Partial<MicCaptureResolution> = {}): MicCaptureResolution {
  const path = over.path === undefined ? '/tmp/velmoranth-recordings/session-1-mic-1.webm' : over.path;
  return {
    path,
    duration_secs: 12,
    bytes_written: 90_000,
    error: null,
    disposition: {
      kind: 'kept',
      artifact: { path: path ?? '' },
      integrity: {
        breached: false,
        producerAbandoned: false,
        droppedMessages: 0,
        droppedSamples: 0,
        firstDropSampleIx: null,
        forwardedSamples: 576_000,
      },
      ingestSignal: signalSummary(),
      retainedSignal: signalSummary(),
    },
    ...over,
  };
}

export function uploadResult(over: Partial<UploadResult> = {}): UploadResult {
  return { tab_r2_key: 'uploads/tab.webm', mic_r2_key: 'uploads/mic.webm', ...over };
}

export function sessionLimitState(over: Partial<SessionLimitState> = {}): SessionLimitState {
  return { sessionId: 'session-1', generation: 1, phase: 'armed', ...over };
}

// --- Microphone and session limit ----------------------------------------------

export function micDevice(over: Partial<MicDevice> = {}): MicDevice {
  return { id: 'alsa_input.usb-mic', name: 'USB Microphone', is_default: false, ...over };
}

/** The answer of `stop_mic_capture` and `get_mic_capture_resolution` while unsettled. */
export function provisionalMicResolution(): MicCaptureResolution {
  return { path: null, duration_secs: 0, bytes_written: 0, error: 'recording still resolving', disposition: { kind: 'provisional' } };
}

/** The answer for a session that has no microphone recording. */
export function noMicRecording(): MicCaptureResolution {
  return {
    path: null,
    duration_secs: 0,
    bytes_written: 0,
    error: 'no recording was in progress',
    disposition: { kind: 'stoppedBeforeStart' },
  };
}

export function levelMessage(stream: AudioLevelMessage['stream'], level: number, peak = level): AudioLevelMessage {
  return { stream, level, peak };
}

/** What `scriptNativeMic` and `scriptNativeSessionLimit` need of a scripted fake. */
export interface ScriptableNative {
  reply(cmd: string, valueOrFn: unknown): unknown;
  emit?(event: string, payload: unknown): void;
}

interface SimCapture {
  sessionId: string;
  captureRequestId: string;
  epoch: number;
  live: boolean;
  muted: boolean;
  onLevel: unknown;
  resolution: MicCaptureResolution | null;
  pollsLeft: number | null;
}

const SESSION_ID_EMPTY = 'session_id must not be empty';
const invalidSessionId = (id: string) =>
  `session_id contains invalid characters: '${id}'. Only alphanumeric, hyphens, and underscores allowed.`;

/**
 * The native microphone side as a small state machine over a scripted fake: devices and
 * the selection, the level monitor, one live recording at a time with its epoch, mute
 * control and the resolution of each session. As the native side does, a stop answers
 * "provisional" while the recording finalizes; it settles as kept after
 * `pollsUntilSettled` resolution requests (never with null), or at `settle`. Texts are
 * the native side's own.
 */
export class NativeMicSide {
  devices: MicDevice[];
  defaultId: string | null;
  selected: string | null = null;
  monitor: { deviceId: string | null; onLevel: unknown } | null = null;
  monitorStarts = 0;
  pollsUntilSettled: number | null = 1;
  readonly captures = new Map<string, SimCapture>();
  private counter = 0;
  private epochs = 0;

  constructor(devices: MicDevice[] = [micDevice({ id: 'default-mic', name: 'Built-in', is_default: true })]) {
    this.devices = devices.map((d) => ({ ...d }));
    this.defaultId = devices.find((d) => d.is_default)?.id ?? null;
  }

  list(): MicDevice[] {
    return this.devices.map((d) => ({ ...d, is_default: d.id === this.defaultId }));
  }

  live(): SimCapture | null {
    for (const c of this.captures.values()) if (c.live) return c;
    return null;
  }

  /** The kept outcome that a finished recording of this session reports. */
  keptFor(sessionId: string): MicCaptureResolution {
    const capture = this.captures.get(sessionId);
    return micResolution({ path: `/tmp/velmoranth-recordings/${capture?.captureRequestId ?? sessionId}.webm` });
  }

  settle(sessionId: string, resolution: MicCaptureResolution = this.keptFor(sessionId)): void {
    const capture = this.captures.get(sessionId);
    if (capture) capture.resolution = resolution;
  }

  private checkSessionId(id: unknown): string {
    const text = String(id ?? '');
    if (text === '') throw SESSION_ID_EMPTY;
    if (!/^[\p{L}\p{N}_-]+$/u.test(text)) throw invalidSessionId(text);
    return text;
  }

  private resolutionOf(sessionId: string, poll: boolean): MicCaptureResolution {
    const capture = this.captures.get(sessionId);
    if (!capture) return noMicRecording();
    if (poll && !capture.live && capture.resolution === null && capture.pollsLeft !== null) {
      capture.pollsLeft -= 1;
      if (capture.pollsLeft <= 0) capture.resolution = this.keptFor(sessionId);
    }
    if (capture.live || capture.resolution === null) return provisionalMicResolution();
    return structuredClone(capture.resolution);
  }

  private readonly gates = new Map<string, Promise<void>[]>();

  /** The next call of `cmd` waits until the returned function is called, then runs
   *  against the state of that moment. */
  holdNext(cmd: string): () => void {
    let release!: () => void;
    const gate = new Promise<void>((resolve) => (release = resolve));
    const list = this.gates.get(cmd) ?? [];
    list.push(gate);
    this.gates.set(cmd, list);
    return release;
  }

  /** A state summary to compare two runs by. */
  snapshot() {
    return {
      selected: this.selected,
      monitor: this.monitor !== null,
      captures: [...this.captures.values()].map((c) => ({
        sessionId: c.sessionId,
        epoch: c.epoch,
        live: c.live,
        muted: c.muted,
        settled: c.resolution !== null,
      })),
    };
  }

  install(fake: ScriptableNative): this {
    const answer = (cmd: string, fn: (args: Record<string, unknown>) => unknown) =>
      fake.reply(cmd, (args: Record<string, unknown>) => {
        const gate = this.gates.get(cmd)?.shift();
        return gate ? gate.then(() => fn(args)) : fn(args);
      });
    this.installOn(answer);
    return this;
  }

  private installOn(reply: (cmd: string, fn: (args: Record<string, unknown>) => unknown) => unknown): void {
    const fake = { reply };
    fake.reply('list_mic_devices', () => this.list());
    fake.reply('select_mic_device', (args: Record<string, unknown>) => {
      const id = String(args.deviceId);
      if (id === '') this.selected = null;
      else if (this.devices.some((d) => d.id === id)) this.selected = id;
      else throw `Invalid device ID: '${id}' not found in available input devices`;
      return null;
    });
    fake.reply('open_mic_settings', () => null);
    fake.reply('check_mic_permission', () => ({ microphone: this.defaultId !== null }));
    fake.reply('request_mic_permission', () => null);
    fake.reply('start_mic_monitor', (args: Record<string, unknown>) => {
      if (this.live()) throw 'cannot start mic monitor while capture is active';
      this.monitor = { deviceId: (args.deviceId as string | null) ?? null, onLevel: args.onLevel };
      this.monitorStarts += 1;
      return null;
    });
    fake.reply('stop_mic_monitor', () => {
      this.monitor = null;
      return null;
    });
    fake.reply('start_mic_capture', (args: Record<string, unknown>) => {
      const sessionId = this.checkSessionId(args.sessionId);
      this.monitor = null;
      for (const [id, c] of this.captures) if (!c.live && c.resolution !== null) this.captures.delete(id);
      if (this.live()) return { kind: 'refused', reason: 'constructionBusy' };
      this.epochs += 1;
      this.captures.set(sessionId, {
        sessionId,
        captureRequestId: `${sessionId}-mic-${this.counter++}`,
        epoch: this.epochs,
        live: true,
        muted: args.muted === true,
        onLevel: args.onLevel,
        resolution: null,
        pollsLeft: null,
      });
      return { kind: 'recording', sessionId, epoch: this.epochs };
    });
    fake.reply('stop_mic_capture', (args: Record<string, unknown>) => {
      const sessionId = String(args.sessionId);
      const capture = this.captures.get(sessionId);
      if (capture?.live && (args.epoch === undefined || args.epoch === null || args.epoch === capture.epoch)) {
        capture.live = false;
        capture.pollsLeft = this.pollsUntilSettled;
      }
      return this.resolutionOf(sessionId, false);
    });
    fake.reply('get_mic_capture_resolution', (args: Record<string, unknown>) =>
      this.resolutionOf(String(args.sessionId), true),
    );
    fake.reply('cancel_mic_capture', (args: Record<string, unknown>): MicCancelResult => {
      if (typeof args.sessionId !== 'string') {
        throw 'invalid args `sessionId` for command `cancel_mic_capture`: invalid type: null, expected a string';
      }
      const capture = this.captures.get(args.sessionId);
      if (!capture) return { kind: 'failedToSchedule', detail: 'no capture in progress for this session' };
      capture.live = false;
      capture.resolution = {
        path: null,
        duration_secs: 0,
        bytes_written: 0,
        error: 'recording was cancelled and deleted',
        disposition: { kind: 'cancelled', deletionVerified: true },
      };
      return { kind: 'deletionPending' };
    });
    fake.reply('set_mic_capture_muted', (args: Record<string, unknown>) => {
      this.checkSessionId(args.sessionId);
      const capture = this.captures.get(String(args.sessionId));
      if (!capture?.live || capture.epoch !== args.epoch) throw 'no live microphone capture for this session and epoch';
      capture.muted = args.muted === true;
      return null;
    });
  }
}

/** The native session-length supervisor over a scripted fake; `advance` moves the armed
 *  session's phase and emits its event as the supervisor does. */
export class NativeSessionLimit {
  armed: SessionLimitState | null = null;
  private lastGeneration = 0;
  private fake: ScriptableNative | null = null;

  install(fake: ScriptableNative): this {
    this.fake = fake;
    fake.reply('arm_session_limit', (args: Record<string, unknown>) => {
      const sessionId = String(args.sessionId ?? '');
      if (sessionId === '') throw 'session-limit session id is required';
      if (this.armed?.sessionId === sessionId) return { ...this.armed };
      this.lastGeneration += 1;
      this.armed = { sessionId, generation: this.lastGeneration, phase: 'armed' };
      return { ...this.armed };
    });
    fake.reply('disarm_session_limit', (args: Record<string, unknown>) => {
      if (this.armed === null || this.armed.sessionId !== args.sessionId || this.armed.generation !== args.generation) return false;
      this.armed = null;
      return true;
    });
    fake.reply('get_session_limit_state', (args: Record<string, unknown>) =>
      this.armed !== null && this.armed.sessionId === args.sessionId && this.armed.generation === args.generation
        ? { ...this.armed }
        : null,
    );
    return this;
  }

  /** Passes the warn ("warned") or limit ("limitReached") deadline of the armed session. */
  advance(phase: 'warned' | 'limitReached', emit = true): void {
    if (!this.armed) return;
    this.armed = { ...this.armed, phase };
    if (emit) {
      this.fake?.emit?.(phase === 'warned' ? 'session-limit-warning' : 'session-limit-reached', { ...this.armed });
    }
  }
}
