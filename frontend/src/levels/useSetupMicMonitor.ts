import { useEffect, useRef, useState } from 'react';
import { Channel, invoke } from '../native';
import type { AudioLevelMessage } from '../native';
import { NumberRef } from './useLevelChannels';

const ignore = () => {};

/** The setup screen's microphone level monitor, a native stream apart from any
 *  recording. Returns the reference that holds its latest level. */
export function useSetupMicMonitor(deviceId: string | null, active: boolean): NumberRef {
  const [levelRef] = useState(() => new NumberRef(0));
  // Runs take their turns: a run's commands wait until the previous run's have been
  // answered, so the stop that follows a cancelled start never lands after the start of
  // the run that replaced it.
  const turn = useRef<Promise<void>>(Promise.resolve());

  useEffect(() => {
    const stop = () => {
      levelRef.set(0);
      invoke('stop_mic_monitor').catch(ignore);
    };
    if (!active) {
      stop();
      return;
    }
    let cancelled = false;
    const channel = new Channel<AudioLevelMessage>((message) => {
      if (!cancelled) levelRef.set(message.level);
    });
    const run = async () => {
      if (cancelled) return;
      await invoke('request_mic_permission').catch(ignore);
      let failure: { error: unknown } | null = null;
      try {
        await invoke('start_mic_monitor', { deviceId, onLevel: channel });
      } catch (error) {
        failure = { error };
      }
      if (cancelled) invoke('stop_mic_monitor').catch(ignore);
      if (failure !== null) {
        console.warn('Failed to start mic monitor:', failure.error);
        levelRef.set(0);
      }
    };
    turn.current = turn.current.then(run, run);
    return () => {
      cancelled = true;
      channel.close();
      stop();
    };
  }, [deviceId, active, levelRef]);

  return levelRef;
}
