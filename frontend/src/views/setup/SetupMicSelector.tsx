import { CaretDownIcon } from '@phosphor-icons/react/dist/csr/CaretDown';
import { MicrophoneIcon } from '@phosphor-icons/react/dist/csr/Microphone';
import { MicrophoneSlashIcon } from '@phosphor-icons/react/dist/csr/MicrophoneSlash';
import { useEffect, useRef } from 'react';
import { Tooltip, usePopup } from '../../ui';
import {
  centredScale,
  DeviceOptions,
  fitListAbove,
  OPACITY_STEP,
  RADIUS_STEP_PX,
  runMeter,
  selectedDeviceName,
  useReducedMotion,
} from '../shared';
import type { LevelRef, MicDevice } from '../shared';

export interface SetupMicSelectorProps {
  devices: readonly MicDevice[];
  selectedId: string | null | undefined;
  isMuted: boolean;
  onToggleMute: () => void;
  onSelectDevice: (id: string) => void;
  micLevelRef?: LevelRef | null;
}

// Per ring: its size in CSS pixels (views.css), the scale at rest, the scale gained at
// full intensity, the opacity gained per unit of intensity and its cap.
const RINGS = [
  { size: 58, base: 0.95, gain: 0.05, opacity: 0.8, cap: 0.38 },
  { size: 72, base: 0.93, gain: 0.07, opacity: 0.5, cap: 0.22 },
  { size: 84, base: 0.9, gain: 0.1, opacity: 0.3, cap: 0.12 },
] as const;

/** The setup view's microphone selector: mute toggle with a level halo, device button
 *  and the list of input sources. */
export function SetupMicSelector({
  devices,
  selectedId,
  isMuted,
  onToggleMute,
  onSelectDevice,
  micLevelRef,
}: SetupMicSelectorProps) {
  const { open, ref, toggle, close } = usePopup<HTMLDivElement>();
  const ring1 = useRef<HTMLSpanElement>(null);
  const ring2 = useRef<HTMLSpanElement>(null);
  const ring3 = useRef<HTMLSpanElement>(null);
  const smoothed = useRef(0);
  const reducedMotion = useReducedMotion();

  useEffect(() => {
    const rings = [ring1.current, ring2.current, ring3.current];
    if (isMuted || !micLevelRef || reducedMotion) {
      for (const ring of rings) {
        if (!ring) continue;
        ring.style.opacity = '0';
        ring.style.transform = centredScale(0.9);
      }
      smoothed.current = 0;
      return;
    }
    // Three opacities, then three scales; a ring's scale step moves its edge by the
    // smallest radius change a meter draws.
    return runMeter(micLevelRef, smoothed, {
      keep: 0.8,
      values: (level, out) => {
        const intensity = Math.min(level * 6, 1);
        RINGS.forEach((spec, i) => {
          out[i] = Math.min(intensity * spec.opacity, spec.cap);
          out[RINGS.length + i] = spec.base + intensity * spec.gain;
        });
      },
      steps: [...RINGS.map(() => OPACITY_STEP), ...RINGS.map((spec) => RADIUS_STEP_PX / (spec.size / 2))],
      draw: (index, value) => {
        const ring = rings[index % RINGS.length];
        if (!ring) return;
        if (index < RINGS.length) ring.style.opacity = String(value);
        else ring.style.transform = centredScale(value);
      },
    });
  }, [isMuted, micLevelRef, reducedMotion]);

  const muteLabel = isMuted ? 'Unmute microphone' : 'Mute microphone';
  return (
    <div className="mic-pill-wrapper" ref={ref}>
      <Tooltip text={muteLabel} position="top">
        <button
          type="button"
          className={isMuted ? 'mic-pill-circle muted' : 'mic-pill-circle'}
          aria-label={muteLabel}
          onClick={onToggleMute}
        >
          <span className="mic-pill-ring mic-pill-ring-1" ref={ring1} />
          <span className="mic-pill-ring mic-pill-ring-2" ref={ring2} />
          <span className="mic-pill-ring mic-pill-ring-3" ref={ring3} />
          {isMuted ? <MicrophoneSlashIcon size={18} /> : <MicrophoneIcon size={18} />}
        </button>
      </Tooltip>
      <Tooltip text="Select microphone" position="bottom" hidden={open}>
        <button
          type="button"
          className={isMuted ? 'mic-pill-device muted' : 'mic-pill-device'}
          aria-label="Select microphone device"
          aria-expanded={open}
          onClick={toggle}
        >
          <span className="mic-pill-device-name">{selectedDeviceName(devices, selectedId)}</span>
          {isMuted && <span className="mic-pill-muted-badge">Muted</span>}
          <span className={open ? 'mic-pill-caret open' : 'mic-pill-caret'}>
            <CaretDownIcon size={10} />
          </span>
        </button>
      </Tooltip>
      {open && devices.length > 0 && (
        <div className="mic-pill-dropdown" role="listbox" ref={fitListAbove}>
          <div className="mic-pill-dropdown-heading">Input source</div>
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
