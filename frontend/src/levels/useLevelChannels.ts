import { type RefObject, useState } from 'react';
import { Channel } from '../native';
import type { AudioLevelMessage } from '../native';

/** The microphone observation window: messages counted since it last restarted. A
 *  restart puts a new object in place, so readers notice it by `generation`. */
export interface MicEvidence {
  readonly generation: number;
  events: number;
  signalEvents: number;
}

export interface LevelRefs {
  systemLevelRef: NumberRef;
  micLevelRef: NumberRef;
  systemEventCountRef: RefObject<number>;
  micEventCountRef: RefObject<number>;
  micEvidenceRef: RefObject<MicEvidence>;
}

export interface UseLevelChannels extends LevelRefs {
  createSystemChannel: () => Channel<AudioLevelMessage>;
  createMicChannel: () => Channel<AudioLevelMessage>;
  resetMicObservationWindow: () => void;
  invalidateMicLevels: () => void;
  resetLevels: () => void;
}

/**
 * A reference that only ever holds a number. Its own class keeps its field a number
 * field: a plain `{ current }` object shares its hidden class with every other ref of
 * the page (React's included), some of which hold objects, and V8 then boxes each
 * stored fraction in a new heap number. Here a stored level updates in place.
 * Writers call `set`, which wakes the meters that wait for a new level (a meter stops
 * its animation frames once it has settled).
 */
export class NumberRef {
  // Declared, not defined: a class field would first be created holding undefined,
  // which again makes it a field of any value.
  declare current: number;
  private readonly wakes: (() => void)[] = [];
  constructor(value: number) {
    this.current = value;
  }
  set(value: number): void {
    this.current = value;
    this.notify();
  }
  /** Wakes the meters without a new level: what they read through this reference
   *  changed otherwise. */
  notify(): void {
    const wakes = this.wakes;
    for (let i = 0; i < wakes.length; i++) wakes[i]();
  }
  subscribe(wake: () => void): () => void {
    this.wakes.push(wake);
    return () => {
      const at = this.wakes.indexOf(wake);
      if (at >= 0) this.wakes.splice(at, 1);
    };
  }
}

/** The level channels of a recording. A message only writes numbers into existing
 *  references and the current window object: it allocates nothing and renders nothing. */
export function createLevelChannels(): UseLevelChannels {
  const systemLevelRef = new NumberRef(0);
  const micLevelRef = new NumberRef(0);
  const systemEventCountRef = new NumberRef(0);
  const micEventCountRef = new NumberRef(0);
  const micEvidenceRef: { current: MicEvidence } = { current: { generation: 0, events: 0, signalEvents: 0 } };
  let micChannelGeneration = 0;

  const onSystemLevel = (message: AudioLevelMessage) => {
    systemLevelRef.set(message.level);
    systemEventCountRef.current += 1;
  };

  const resetMicObservationWindow = () => {
    micEvidenceRef.current = { generation: micEvidenceRef.current.generation + 1, events: 0, signalEvents: 0 };
    micLevelRef.set(0);
  };

  // The newest microphone channel: the only one whose messages count, and the only one
  // left open. An invalidation closes it, so a recording's channel ends with it.
  let micChannel: Channel<AudioLevelMessage> | null = null;

  const invalidateMicLevels = () => {
    micChannelGeneration += 1;
    micChannel?.close();
    micChannel = null;
    resetMicObservationWindow();
  };

  const createSystemChannel = () => new Channel<AudioLevelMessage>(onSystemLevel);

  const createMicChannel = () => {
    invalidateMicLevels();
    const generation = micChannelGeneration;
    micChannel = new Channel<AudioLevelMessage>((message) => {
      if (micChannelGeneration !== generation) return;
      micLevelRef.set(message.level);
      micEventCountRef.current += 1;
      const window = micEvidenceRef.current;
      window.events += 1;
      if (message.peak !== 0) window.signalEvents += 1;
    });
    return micChannel;
  };

  const resetLevels = () => {
    systemLevelRef.set(0);
    systemEventCountRef.current = 0;
    micEventCountRef.current = 0;
    invalidateMicLevels();
  };

  return {
    systemLevelRef,
    micLevelRef,
    systemEventCountRef,
    micEventCountRef,
    micEvidenceRef,
    createSystemChannel,
    createMicChannel,
    resetMicObservationWindow,
    invalidateMicLevels,
    resetLevels,
  };
}

/** Owns a recording's level channels for the life of the component. */
export function useLevelChannels(): UseLevelChannels {
  const [channels] = useState(createLevelChannels);
  return channels;
}
