// The student's microphone: permission, devices and the device watch; the recording's
// start, mute control, stop with its resolution polling, cancel, reset and recovery
// claims. Every asynchronous step notes the tokens it needs to tell, when its answer
// arrives, whether that answer may still change anything.

import { Channel, invoke } from '../native';
import type {
  AudioLevelMessage,
  MicCancelResult,
  MicCaptureResolution,
  MicDevice,
  MicPermissionStatus,
  MicStartResult,
} from '../native';
import {
  isMicResultSettled,
  MIC_RESOLUTION_TIMEOUT_DETAIL,
  MIC_RESOLUTION_TIMEOUT_ERROR,
  unverifiedMicResolution,
} from '../session';
import { defaultPick, equalDeviceLists } from './devices';

export type MicCaptureState = 'idle' | 'starting' | 'capturing' | 'stopping' | 'resolving';
export type MicStartOutcome = 'started' | 'retained' | 'failed';
export type MicMuteOutcome = 'applied' | 'retained' | 'idle' | 'superseded' | 'failedStopped' | 'failedUnknown';
type MuteApplication = 'noCapture' | 'applied' | 'superseded' | 'failedStopped' | 'failedUnknown';

export interface MicControlFailure {
  muting: boolean;
  retired: boolean;
}

export interface MicState {
  micPermission: MicPermissionStatus | null;
  micPermissionLoading: boolean;
  micCaptureState: MicCaptureState;
  micLastResult: MicCaptureResolution | null;
  micResolutionPendingSessionId: string | null;
  micError: string | null;
  micDevices: MicDevice[];
  selectedMicId: string | null;
  micDisconnected: boolean;
  micReconnected: boolean;
  micControlFailure: MicControlFailure | null;
}

export interface MicStartOptions {
  operation?: number;
  confirmLive?: boolean;
  registerFailure?: boolean;
}

export interface MicStopOptions {
  register?: boolean;
  epoch?: number;
}

export const MIC_UNAVAILABLE = 'Microphone unavailable — reconnect or choose a device.';
export const MIC_RESTART_REQUIRED = 'Restart Velmoranth to record microphone audio.';
export const MIC_BUSY = 'The microphone is busy — try again in a moment.';
export const MIC_COULD_NOT_START = 'The microphone could not start recording.';
export const MIC_MUTE_FAILED = 'The microphone couldn’t be muted or unmuted, so it was turned off.';
export const MIC_RESOLUTION_POLLS = 20;
export const MIC_RESOLUTION_POLL_MS = 300;
export const MIC_DEVICE_WATCH_MS = 2_000;

export const INITIAL_MIC_STATE: MicState = {
  micPermission: null,
  micPermissionLoading: true,
  micCaptureState: 'idle',
  micLastResult: null,
  micResolutionPendingSessionId: null,
  micError: null,
  micDevices: [],
  selectedMicId: null,
  micDisconnected: false,
  micReconnected: false,
  micControlFailure: null,
};

interface CaptureRecord {
  sessionId: string;
  generation: number;
  epoch: number;
  backendEpoch: number | null;
  muted: boolean | null;
  retired: boolean;
}

interface Marker {
  sessionId: string;
  epoch: number;
}

const ignore = () => {};
const errorText = (error: unknown) => String(error);
const isProvisional = (r: MicCaptureResolution | null | undefined) => r?.disposition?.kind === 'provisional';
const delay = (ms: number) => new Promise<void>((resolve) => setTimeout(resolve, ms));

/** The shown text and the detail of a start reply other than "recording". */
function startFailureOf(reply: unknown): { text: string | null; detail: string } {
  const kind = reply !== null && typeof reply === 'object' ? (reply as { kind?: unknown }).kind : undefined;
  switch (kind) {
    case 'refused':
      return {
        text: (reply as { reason?: unknown }).reason === 'recorderRestartRequired' ? MIC_RESTART_REQUIRED : MIC_BUSY,
        detail: 'refused',
      };
    case 'superseded':
      return { text: null, detail: 'superseded' };
    case 'stoppedBeforeStart':
      return { text: null, detail: 'stoppedBeforeStart' };
    case 'failedUnverified':
      return { text: MIC_COULD_NOT_START, detail: 'failedUnverified' };
    default:
      return { text: MIC_COULD_NOT_START, detail: typeof kind === 'string' ? kind : 'invalid reply' };
  }
}

export class MicController {
  state: MicState = INITIAL_MIC_STATE;
  private listener: ((state: MicState) => void) | null = null;

  // Device half.
  selectionMirror: string | null = null;
  disconnectedMirror = false;
  reconnectedMirror = false;
  captureDevice: string | null = null;
  private knownDevices: MicDevice[] = [];
  private mountPermissionCheck: Promise<void> | null = null;
  private enableListing: Promise<void> | null = null;

  // Capture half.
  private hookEpoch = 0;
  private generationCounter = 0;
  private current: CaptureRecord | null = null;
  private marker: Marker | null = null;
  private stopFlag = false;
  private operationCounter = 0;
  private claimedOperation: number | null = null;
  private muteIntent = false;
  private intentSequence = 0;
  private muteChain: Promise<unknown> = Promise.resolve();
  private startPromise: Promise<void> | null = null;
  /** The settings opening in flight: the native side waits a moment for the settings
   *  program's exit status, and a second press meanwhile opens nothing more. */
  private settingsOpening: Promise<void> | null = null;
  private controlFailures = 0;
  private lastControlFailure: 'failedStopped' | 'failedUnknown' = 'failedUnknown';
  private stopSequence = 0;

  subscribe(listener: ((state: MicState) => void) | null): void {
    this.listener = listener;
  }

  /** Copies rendered values into the private mirrors, after a render that changed them. */
  followRendered(values: { selectedMicId?: string | null; micDisconnected?: boolean; micReconnected?: boolean }): void {
    if (values.selectedMicId !== undefined) this.selectionMirror = values.selectedMicId;
    if (values.micDisconnected !== undefined) this.disconnectedMirror = values.micDisconnected;
    if (values.micReconnected !== undefined) this.reconnectedMirror = values.micReconnected;
  }

  private set(patch: Partial<MicState>): void {
    this.state = { ...this.state, ...patch };
    this.listener?.(this.state);
  }

  // --- Permission and devices ----------------------------------------------------

  /** The check at mount. A second mount while it is in flight (React runs the mount
   *  effects twice in development) shares it instead of sending another. */
  checkPermissionAtMount(): Promise<void> {
    this.mountPermissionCheck ??= invoke<MicPermissionStatus>('check_mic_permission')
      .then(
        (micPermission) => this.set({ micPermission, micPermissionLoading: false }),
        () => this.set({ micPermissionLoading: false }),
      )
      .finally(() => {
        this.mountPermissionCheck = null;
      });
    return this.mountPermissionCheck;
  }

  /** The first list, and the list whenever enumeration becomes allowed; a list still in
   *  flight is shared rather than asked for again. */
  listDevicesOnEnable(): Promise<void> {
    this.enableListing ??= invoke<MicDevice[]>('list_mic_devices')
      .then(
        (list) => {
          this.knownDevices = list;
          const pick = defaultPick(list);
          if (equalDeviceLists(this.state.micDevices, list) && this.state.selectedMicId === pick) return;
          this.set({ micDevices: list, selectedMicId: pick });
        },
        (error) => console.error('Failed to list mic devices:', error),
      )
      .finally(() => {
        this.enableListing = null;
      });
    return this.enableListing;
  }

  /** A window focus: the permission again and, when allowed, the list. */
  refreshOnFocus(enumerate: boolean): void {
    invoke<MicPermissionStatus>('check_mic_permission').then((micPermission) => this.set({ micPermission }), ignore);
    if (!enumerate) return;
    invoke<MicDevice[]>('list_mic_devices').then((list) => {
      const s = this.state;
      const sameList = equalDeviceLists(s.micDevices, list);
      if (s.micCaptureState === 'capturing' || s.micDisconnected) {
        if (!sameList) this.set({ micDevices: list });
        return;
      }
      const selected =
        s.selectedMicId !== null && list.some((d) => d.id === s.selectedMicId) ? s.selectedMicId : defaultPick(list);
      if (sameList && selected === s.selectedMicId) return;
      this.set({ micDevices: list, selectedMicId: selected });
    }, ignore);
  }

  openMicSettings(): Promise<void> {
    if (this.settingsOpening) return this.settingsOpening;
    const opening = invoke('open_mic_settings')
      .then(ignore, (error) => this.set({ micError: errorText(error) }))
      .finally(() => {
        this.settingsOpening = null;
      });
    this.settingsOpening = opening;
    return opening;
  }

  async applyMicDeviceSelection(deviceArg: string, selectedId: string, list?: MicDevice[]): Promise<boolean> {
    try {
      await invoke('select_mic_device', { deviceId: deviceArg });
    } catch (error) {
      this.set({ micError: errorText(error) });
      return false;
    }
    this.selectionMirror = selectedId;
    if (list) this.knownDevices = list;
    this.set({ ...(list ? { micDevices: list } : {}), selectedMicId: selectedId, micError: null });
    return true;
  }

  selectMicDevice(id: string): Promise<boolean> {
    return this.applyMicDeviceSelection(id, id);
  }

  stageMicDeviceForRecovery(id: string): void {
    this.selectionMirror = id;
    this.set({ selectedMicId: id, micError: null });
  }

  resetMicDisconnected(): void {
    this.disconnectedMirror = false;
    this.reconnectedMirror = false;
    this.set({ micDisconnected: false, micReconnected: false });
  }

  /** Chooses and selects the device of a capture start; the system default goes as "". */
  async resolveCaptureDevice(): Promise<string | null> {
    let list: MicDevice[];
    try {
      list = await invoke<MicDevice[]>('list_mic_devices');
    } catch {
      this.set({ micError: MIC_UNAVAILABLE });
      return null;
    }
    const mirror = this.selectionMirror;
    const chosen =
      (mirror !== null ? list.find((d) => d.id === mirror) : undefined) ?? list.find((d) => d.is_default) ?? list[0];
    if (chosen) {
      const ok = await this.applyMicDeviceSelection(chosen.is_default ? '' : chosen.id, chosen.id, list);
      return ok ? chosen.id : null;
    }
    this.knownDevices = list;
    this.selectionMirror = null;
    this.set({ micDevices: list, selectedMicId: null, micError: MIC_UNAVAILABLE });
    return null;
  }

  /** One look of the device watch. */
  async checkCaptureDevice(): Promise<void> {
    const watched = this.captureDevice ?? this.selectionMirror;
    if (watched === null) return;
    let list: MicDevice[];
    try {
      list = await invoke<MicDevice[]>('list_mic_devices');
    } catch {
      return;
    }
    const present = list.some((d) => d.id === watched);
    const changed = !equalDeviceLists(list, this.knownDevices);
    if (!present && !this.disconnectedMirror) {
      this.disconnectedMirror = true;
      this.knownDevices = list;
      this.set({ micDevices: list, micDisconnected: true });
    } else if (present && this.disconnectedMirror && !this.reconnectedMirror) {
      this.reconnectedMirror = true;
      if (changed) this.knownDevices = list;
      this.set({ micDevices: list, micReconnected: true });
    } else if (changed) {
      this.knownDevices = list;
      this.set({ micDevices: list });
    }
  }

  /** Whether the device watch has something to watch in this state. */
  shouldWatch(): boolean {
    const s = this.state;
    return (
      (s.selectedMicId !== null || this.captureDevice !== null) &&
      (s.micCaptureState === 'capturing' || s.micDisconnected)
    );
  }

  // --- Capture -------------------------------------------------------------------

  private isStartCurrent(record: CaptureRecord, operation: number): boolean {
    return (
      this.hookEpoch === record.epoch &&
      this.current?.generation === record.generation &&
      operation === this.operationCounter
    );
  }

  private failStart(record: CaptureRecord, options: MicStartOptions, text: string | null, detail: string): void {
    if (this.current?.generation === record.generation) {
      this.current = null;
      this.captureDevice = null;
    }
    if (this.marker?.sessionId === record.sessionId && this.marker.epoch === record.epoch) this.marker = null;
    this.set({
      micCaptureState: 'idle',
      micError: text,
      micResolutionPendingSessionId: null,
      ...(options.registerFailure === false ? {} : { micLastResult: unverifiedMicResolution(detail, text ?? detail) }),
    });
  }

  /** Releases a capture that the native side started for a start nobody wants any more. */
  private async releaseStale(sessionId: string, epoch: number | null): Promise<void> {
    await invoke('stop_mic_capture', { sessionId, epoch }).catch(ignore);
  }

  async startMicCapture(
    sessionId: string,
    levelChannel: Channel<AudioLevelMessage>,
    options: MicStartOptions = {},
  ): Promise<MicStartOutcome> {
    if (this.stopFlag) return 'failed';
    let operation: number;
    if (options.operation !== undefined) {
      operation = options.operation;
    } else {
      this.operationCounter += 1;
      operation = this.operationCounter;
    }
    if (operation !== this.operationCounter) return 'failed';
    this.generationCounter += 1;
    const record: CaptureRecord = {
      sessionId,
      generation: this.generationCounter,
      epoch: this.hookEpoch,
      backendEpoch: null,
      muted: false,
      retired: false,
    };
    let settle!: () => void;
    const startPromise = new Promise<void>((resolve) => (settle = resolve));
    this.startPromise = startPromise;
    this.current = record;
    this.marker = { sessionId, epoch: record.epoch };
    this.set({
      micCaptureState: 'starting',
      micError: null,
      micControlFailure: null,
      micLastResult: null,
      micResolutionPendingSessionId: null,
    });
    try {
      return await this.runStart(record, operation, levelChannel, options);
    } finally {
      settle();
      if (this.startPromise === startPromise) this.startPromise = null;
    }
  }

  private async runStart(
    record: CaptureRecord,
    operation: number,
    levelChannel: Channel<AudioLevelMessage>,
    options: MicStartOptions,
  ): Promise<MicStartOutcome> {
    await invoke('request_mic_permission').catch(ignore);
    if (!this.isStartCurrent(record, operation)) return 'failed';
    const device = await this.resolveCaptureDevice();
    if (device === null) {
      if (this.isStartCurrent(record, operation)) this.failStart(record, options, MIC_UNAVAILABLE, 'device unavailable');
      return 'failed';
    }
    if (!this.isStartCurrent(record, operation)) return 'failed';
    const intent = this.muteIntent;
    const args: Record<string, unknown> = { sessionId: record.sessionId, onLevel: levelChannel };
    if (options.confirmLive === true) args.confirmLive = true;
    if (intent) args.muted = true;
    let reply: MicStartResult;
    try {
      reply = await invoke<MicStartResult>('start_mic_capture', args);
    } catch (error) {
      if (this.isStartCurrent(record, operation)) this.failStart(record, options, errorText(error), 'start error');
      return 'failed';
    }
    const live = reply !== null && typeof reply === 'object' && reply.kind === 'recording' ? reply : null;
    if (!this.isStartCurrent(record, operation)) {
      if (live) await this.releaseStale(live.sessionId, live.epoch);
      return 'failed';
    }
    if (live) {
      const copy: CaptureRecord = { ...record, sessionId: live.sessionId, backendEpoch: live.epoch, muted: intent };
      this.current = copy;
      this.captureDevice = device;
      if (this.muteIntent !== intent) {
        await this.applyMuteIntent();
        if (this.hookEpoch !== record.epoch || operation !== this.operationCounter) {
          if (!copy.retired) await this.releaseStale(copy.sessionId, copy.backendEpoch);
          return 'failed';
        }
        if (copy.retired) return 'retained';
      }
      this.set({ micCaptureState: 'capturing' });
      return 'started';
    }
    const failure = startFailureOf(reply);
    this.failStart(record, options, failure.text, failure.detail);
    return 'failed';
  }

  async stopMicCapture(options: MicStopOptions = {}): Promise<void> {
    const register = options.register !== false;
    const target: Marker | null =
      this.marker ?? (this.current ? { sessionId: this.current.sessionId, epoch: this.current.epoch } : null);
    if (register && this.stopFlag) return;
    if (target === null) {
      this.captureDevice = null;
      this.set({ micCaptureState: 'idle' });
      return;
    }
    if (this.current) this.current.retired = true;
    const args: Record<string, unknown> = { sessionId: target.sessionId };
    if (options.epoch !== undefined) args.epoch = options.epoch;

    if (!register) {
      const record = this.current;
      this.set({ micCaptureState: 'idle' });
      await invoke('stop_mic_capture', args).catch(ignore);
      if (this.current === record || this.current === null) {
        this.current = null;
        this.captureDevice = null;
      }
      return;
    }

    this.stopFlag = true;
    this.intentSequence += 1;
    this.stopSequence += 1;
    this.invalidateMicCaptureOperations();
    this.current = null;
    this.set({ micCaptureState: 'stopping' });
    try {
      await this.checkCaptureDevice();
      let answer = await invoke<MicCaptureResolution>('stop_mic_capture', args);
      // A reset while the stop was under way owns the state: its answer changes nothing.
      if (isProvisional(answer) && this.hookEpoch === target.epoch) {
        this.set({ micCaptureState: 'resolving', micResolutionPendingSessionId: target.sessionId });
      }
      for (let polls = 0; isProvisional(answer) && polls < MIC_RESOLUTION_POLLS; polls++) {
        await delay(MIC_RESOLUTION_POLL_MS);
        answer = await invoke<MicCaptureResolution>('get_mic_capture_resolution', { sessionId: target.sessionId });
      }
      let timedOut = false;
      if (isProvisional(answer)) {
        answer = unverifiedMicResolution(MIC_RESOLUTION_TIMEOUT_DETAIL, MIC_RESOLUTION_TIMEOUT_ERROR);
        timedOut = true;
      }
      if (this.hookEpoch === target.epoch) {
        this.set({
          micCaptureState: 'idle',
          micLastResult: answer,
          micResolutionPendingSessionId: timedOut ? target.sessionId : null,
          micError: answer?.error ?? null,
        });
      }
    } catch (error) {
      if (this.hookEpoch === target.epoch) {
        this.set({
          micCaptureState: 'idle',
          micError: errorText(error),
          micResolutionPendingSessionId: null,
          micLastResult: unverifiedMicResolution('stop error', errorText(error)),
        });
      }
    } finally {
      if (this.hookEpoch === target.epoch) {
        if (this.marker?.sessionId === target.sessionId && this.marker.epoch === target.epoch) this.marker = null;
        this.stopFlag = false;
        this.captureDevice = null;
      }
    }
  }

  // --- Mute control --------------------------------------------------------------

  private applyMuteIntent(): Promise<MuteApplication> {
    const failuresAtChain = this.controlFailures;
    const run = async (): Promise<MuteApplication> => {
      if (this.controlFailures !== failuresAtChain) return 'noCapture';
      const epoch = this.hookEpoch;
      for (;;) {
        const record = this.current;
        if (record === null || record.backendEpoch === null || record.retired || this.stopFlag) return 'noCapture';
        const intent = this.muteIntent;
        if (record.muted === intent) return 'applied';
        try {
          await invoke('set_mic_capture_muted', {
            sessionId: record.sessionId,
            epoch: record.backendEpoch,
            muted: intent,
          });
        } catch {
          if (this.current !== record || record.retired || this.stopFlag || this.hookEpoch !== epoch) return 'noCapture';
          return this.handleMuteControlFailure(record, intent);
        }
        record.muted = intent;
        if (this.state.micControlFailure !== null) this.set({ micControlFailure: null });
      }
    };
    const application = this.muteChain.then(run, run);
    this.muteChain = application.catch(ignore);
    return application;
  }

  private async handleMuteControlFailure(
    record: CaptureRecord,
    muting: boolean,
  ): Promise<'superseded' | 'failedStopped' | 'failedUnknown'> {
    record.muted = null;
    this.muteIntent = false;
    const epoch = this.hookEpoch;
    const stopSequence = this.stopSequence;
    const stopped = await invoke('stop_mic_capture', { sessionId: record.sessionId, epoch: record.backendEpoch }).then(
      () => true,
      () => false,
    );
    if (this.hookEpoch !== epoch || this.stopSequence !== stopSequence) return 'superseded';
    if (stopped) {
      record.retired = true;
      if (this.current === record) {
        this.current = null;
        this.captureDevice = null;
      }
    }
    const outcome = stopped ? 'failedStopped' : 'failedUnknown';
    this.muteIntent = false;
    this.controlFailures += 1;
    this.lastControlFailure = outcome;
    this.set({
      micControlFailure: { muting, retired: stopped },
      ...(stopped ? { micCaptureState: 'idle' as const, micError: MIC_MUTE_FAILED } : {}),
    });
    return outcome;
  }

  setMicMuteIntent(muted: boolean): void {
    this.muteIntent = muted;
    this.intentSequence += 1;
  }

  async setMicCaptureMuted(muted: boolean): Promise<MicMuteOutcome> {
    this.setMicMuteIntent(muted);
    const sequence = this.intentSequence;
    const epoch = this.hookEpoch;
    const failures = this.controlFailures;
    const superseded = () => this.intentSequence !== sequence || this.hookEpoch !== epoch || this.stopFlag;
    if (this.startPromise !== null) await this.startPromise;
    if (superseded()) return 'superseded';
    if (this.controlFailures !== failures) return this.lastControlFailure;
    const applied = await this.applyMuteIntent();
    if (superseded() || applied === 'superseded') return 'superseded';
    if (applied === 'applied') return 'applied';
    if (this.controlFailures !== failures) return this.lastControlFailure;
    return this.marker !== null ? 'retained' : 'idle';
  }

  // --- Cancel, resolution, reset and recovery ---------------------------------

  async cancelMicCapture(): Promise<MicCancelResult | null> {
    const record = this.current;
    if (record) record.retired = true;
    this.intentSequence += 1;
    this.stopSequence += 1;
    try {
      return await invoke<MicCancelResult>('cancel_mic_capture', { sessionId: record?.sessionId ?? null });
    } catch {
      return null;
    }
  }

  async refreshMicResolution(sessionId: string): Promise<MicCaptureResolution | null> {
    const epoch = this.hookEpoch;
    let answer: MicCaptureResolution;
    try {
      answer = await invoke<MicCaptureResolution>('get_mic_capture_resolution', { sessionId });
    } catch {
      return null;
    }
    if (this.hookEpoch !== epoch) return null;
    if (isMicResultSettled(answer) && this.marker?.sessionId === sessionId && this.marker.epoch === epoch) {
      this.marker = null;
    }
    this.set({
      micLastResult: answer,
      micResolutionPendingSessionId: isProvisional(answer) ? sessionId : null,
      micError: answer?.error ?? null,
    });
    return answer;
  }

  resetMicSession(): void {
    this.hookEpoch += 1;
    this.operationCounter += 1;
    this.intentSequence += 1;
    this.current = null;
    this.marker = null;
    this.captureDevice = null;
    this.claimedOperation = null;
    this.stopFlag = false;
    this.disconnectedMirror = false;
    this.reconnectedMirror = false;
    this.muteIntent = false;
    this.set({
      micCaptureState: 'idle',
      micControlFailure: null,
      micLastResult: null,
      micResolutionPendingSessionId: null,
      micError: null,
      micDisconnected: false,
      micReconnected: false,
    });
  }

  claimMicRecovery(): number | null {
    if (this.stopFlag || this.claimedOperation !== null) return null;
    this.operationCounter += 1;
    this.claimedOperation = this.operationCounter;
    return this.claimedOperation;
  }

  releaseMicRecovery(operation: number): void {
    if (this.claimedOperation === operation) this.claimedOperation = null;
  }

  invalidateMicCaptureOperations(): void {
    this.operationCounter += 1;
    this.claimedOperation = null;
  }
}
