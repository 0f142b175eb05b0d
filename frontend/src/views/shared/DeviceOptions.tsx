import type { MicDevice } from '../../native';

export type { MicDevice };

/** The name shown on a device button: the selected device's name, or "No microphone"
 *  when no listed device has the selected id. */
export function selectedDeviceName(devices: readonly MicDevice[], selectedId: string | null | undefined): string {
  return devices.find((d) => d.id === selectedId)?.name ?? 'No microphone';
}

interface DeviceOptionsProps {
  devices: readonly MicDevice[];
  selectedId: string | null | undefined;
  onChoose: (id: string) => void;
}

/** One option per device, in list order; the names line up behind a mark column. */
export function DeviceOptions({ devices, selectedId, onChoose }: DeviceOptionsProps) {
  return (
    <>
      {devices.map((device) => {
        const selected = device.id === selectedId;
        return (
          <button
            key={device.id}
            type="button"
            className={selected ? 'language-pill-option selected' : 'language-pill-option'}
            role="option"
            aria-selected={selected}
            onClick={() => onChoose(device.id)}
          >
            <span className="device-option-mark">{selected ? '✓' : '\u00A0\u00A0'}</span>
            {/* A long name gives way; the default mark after it stays whole. */}
            <span className="device-option-label">
              <span className="device-option-name">{device.name}</span>
              {device.is_default && <span className="device-option-default"> (Default)</span>}
            </span>
          </button>
        );
      })}
    </>
  );
}
