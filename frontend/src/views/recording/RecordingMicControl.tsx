import { CaretDownIcon } from '@phosphor-icons/react/dist/csr/CaretDown';
import { MicrophoneIcon } from '@phosphor-icons/react/dist/csr/Microphone';
import { MicrophoneSlashIcon } from '@phosphor-icons/react/dist/csr/MicrophoneSlash';
import { useEffect, useRef } from 'react';
import { Tooltip, usePopup } from '../../ui';
import { centredScale, DeviceOptions, fitListAbove, OPACITY_STEP, RADIUS_STEP_PX, runMeter, useReducedMotion } from '../shared';
import type { LevelRef, MicDevice } from '../shared';
import { MicFailureIcon } from './TrackFailureIcon';

export interface RecordingMicControlProps {
  devices: readonly MicDevice[];
  selectedId: string | null | undefined;
  isMuted: boolean;
  micFailed: boolean;
  pickerDisabled: boolean;
  onToggleMute: () => void;
  onSelectDevice: (id: string) => void;
  micLevelRef?: LevelRef | null;
}

// Inner, middle, outer: scale at rest, scale gained at full intensity, opacity per
// unit of intensity and its cap, and the radius in CSS pixels (half the width the
// stylesheet gives it).
const RIPPLES = [
  { base: 0.95, gain: 0.05, opacity: 0.6, cap: 0.28, radius: 26 },
  { base: 0.93, gain: 0.07, opacity: 0.4, cap: 0.15, radius: 32 },
  { base: 0.9, gain: 0.1, opacity: 0.2, cap: 0.05, radius: 38.5 },
] as const;
// Per ripple: its opacity, then its scale.
const RIPPLE_STEPS = RIPPLES.flatMap((spec) => [OPACITY_STEP, RADIUS_STEP_PX / spec.radius]);

/** The microphone control of the recording view: mute, device list, level ripples and
 *  the failure state. */
export function RecordingMicControl({
  devices,
  selectedId,
  isMuted,
  micFailed,
  pickerDisabled,
  onToggleMute,
  onSelectDevice,
  micLevelRef,
}: RecordingMicControlProps) {
  const { open, ref, toggle, close } = usePopup<HTMLDivElement>();
  const inner = useRef<HTMLSpanElement>(null);
  const mid = useRef<HTMLSpanElement>(null);
  const outer = useRef<HTMLSpanElement>(null);
  const smoothed = useRef(0);
  const reducedMotion = useReducedMotion();

  useEffect(() => {
    if (pickerDisabled) close();
  }, [pickerDisabled, close]);

  const animate = !isMuted && !micFailed && !reducedMotion && !!micLevelRef;
  useEffect(() => {
    const ripples = [inner.current, mid.current, outer.current];
    if (!animate || !micLevelRef) {
      for (const ripple of ripples) if (ripple) ripple.style.opacity = '0';
      smoothed.current = 0;
      return;
    }
    return runMeter(micLevelRef, smoothed, {
      keep: 0.8,
      values: (level, out) => {
        const intensity = Math.min(level * 6, 1);
        RIPPLES.forEach((spec, i) => {
          out[2 * i] = Math.min(intensity * spec.opacity, spec.cap);
          out[2 * i + 1] = spec.base + intensity * spec.gain;
        });
      },
      steps: RIPPLE_STEPS,
      draw: (index, value) => {
        const ripple = ripples[index >> 1];
        if (!ripple) return;
        if (index % 2 === 0) ripple.style.opacity = String(value);
        else ripple.style.transform = centredScale(value);
      },
    });
  }, [animate, micLevelRef]);

  const muteLabel = isMuted ? 'Unmute microphone' : 'Mute microphone';
  const iconClasses = ['mic-pill-rec-icon'];
  if (isMuted) iconClasses.push('muted');
  else if (micFailed) iconClasses.push('failed');
  const listShown = open && !pickerDisabled && devices.length > 0;

  return (
    <div className="mic-pill-rec-control" ref={ref}>
      <div className="mic-pill-rec">
        <div className="mic-pill-rec-icon-wrap">
          {!isMuted && !micFailed && (
            <>
              <span className="mic-ripple mic-ripple-outer" ref={outer} style={{ opacity: 0 }} />
              <span className="mic-ripple mic-ripple-mid" ref={mid} style={{ opacity: 0 }} />
              <span className="mic-ripple mic-ripple-inner" ref={inner} style={{ opacity: 0 }} />
            </>
          )}
          <Tooltip text={muteLabel} position="top">
            <button type="button" className={iconClasses.join(' ')} aria-label={muteLabel} onClick={onToggleMute}>
              {isMuted ? (
                <MicrophoneSlashIcon size={20} />
              ) : micFailed ? (
                <MicFailureIcon size={20} />
              ) : (
                <MicrophoneIcon size={20} />
              )}
            </button>
          </Tooltip>
        </div>
        {!pickerDisabled && (
          <Tooltip text="Select microphone" position="top" hidden={open}>
            <button
              type="button"
              className="mic-pill-rec-toggle"
              aria-label="Select microphone device"
              aria-expanded={open}
              onClick={toggle}
            >
              <span className={open ? 'mic-pill-rec-caret open' : 'mic-pill-rec-caret'}>
                <CaretDownIcon size={12} />
              </span>
            </button>
          </Tooltip>
        )}
      </div>
      {listShown && (
        <div className="mic-pill-rec-dropdown" role="listbox" ref={fitListAbove}>
          <DeviceOptions
            devices={devices}
            selectedId={selectedId}
            onChoose={(id) => {
              onSelectDevice(id);
              close();
            }}
          />
        </div>
      )}
    </div>
  );
}
