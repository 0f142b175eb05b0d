import { fireEvent, render, screen } from '@testing-library/react';
import { describe, expect, it, vi } from 'vitest';
import { SetupMicSelector, SetupView } from '../../../src/views';
import type { SetupViewProps } from '../../../src/views';
import { DRAW_INTERVAL_MS, FRAME_MS } from '../../../src/views/shared';
import { manualDraws, prefersReducedMotion, scaleOf } from './motion';

const DEVICES = [
  { id: 'usb', name: 'USB Mic', is_default: false },
  { id: 'builtin', name: 'Built-in', is_default: true },
];

function setupProps(overrides: Partial<SetupViewProps> = {}): SetupViewProps {
  return {
    micPermission: true,
    micDevices: DEVICES,
    selectedMicId: 'usb',
    micMuted: false,
    onToggleMicMute: vi.fn(),
    onSelectMicDevice: vi.fn(),
    permissionLoading: false,
    micPermissionLoading: false,
    screenPermission: { screen_recording: true, was_previously_granted: false },
    onOpenSettings: vi.fn(),
    onOpenMicSettings: vi.fn(),
    onStartRecording: vi.fn(),
    disabled: false,
    micLevelRef: { current: 0 },
    notice: null,
    ...overrides,
  };
}

describe('SetupView', () => {
  it.each([
    ['the screen check', { permissionLoading: true }],
    ['the microphone check', { micPermissionLoading: true }],
  ])('shows only the loading text while %s runs', (_name, overrides) => {
    const { container } = render(<SetupView {...setupProps(overrides)} />);
    expect(container.innerHTML).toBe('<div class="loading">Checking permissions...</div>');
  });

  it('shows the start button, the notice and the selector when both permissions are there', () => {
    const props = setupProps({ notice: <span className="recording-start-error">oops</span> });
    const { container } = render(<SetupView {...props} />);
    const view = container.querySelector('.setup-view') as HTMLElement;
    expect([...view.children].map((c) => c.className)).toEqual(['setup-view-center', 'setup-view-mic']);
    const centre = view.querySelector('.setup-view-center') as HTMLElement;
    expect(centre.lastElementChild?.className).toBe('recording-start-error');
    expect(screen.queryByText('Microphone access needed')).toBeNull();
    fireEvent.click(screen.getByRole('button', { name: 'Start recording' }));
    expect(props.onStartRecording).toHaveBeenCalledTimes(1);
    expect(screen.getByText('Start Recording').className).toBe('record-button-label');
  });

  it('without microphone access shows the banner and the start button, and no selector', () => {
    const props = setupProps({ micPermission: false });
    const { container } = render(<SetupView {...props} />);
    expect(container.querySelector('.setup-view')?.firstElementChild?.className).toBe('mic-banner');
    expect(container.querySelector('.setup-view-mic')).toBeNull();
    expect(screen.getByRole('button', { name: 'Start recording' })).toBeTruthy();
    fireEvent.click(screen.getByRole('button', { name: 'Open Settings' }));
    expect(props.onOpenMicSettings).toHaveBeenCalledTimes(1);
  });

  it('disables the start button when told to', () => {
    render(<SetupView {...setupProps({ disabled: true })} />);
    expect((screen.getByRole('button', { name: 'Start recording' }) as HTMLButtonElement).disabled).toBe(true);
  });

  it.each([
    ['no status yet', null, false],
    ['a refused permission', { screen_recording: false, was_previously_granted: false }, false],
    ['a withdrawn permission', { screen_recording: false, was_previously_granted: true }, true],
  ])('with %s shows the permission card, not the setup layout', (_name, status, expired) => {
    const props = setupProps({ screenPermission: status });
    const { container } = render(<SetupView {...props} />);
    expect(container.querySelector('.setup-view')).toBeNull();
    const card = container.querySelector('.permission-card') as HTMLElement;
    expect(card.classList.contains('expired')).toBe(expired);
    expect(card.querySelector('h2')?.textContent).toBe(
      expired ? 'macOS reset your permission' : 'Screen Recording permission needed',
    );
    expect(card.querySelector('.permission-description')?.textContent).toBe(
      expired
        ? 'macOS periodically resets Screen Recording permissions for security. Please re-authorize Velmoranth Recorder to continue capturing audio.'
        : 'Velmoranth Recorder needs Screen Recording permission to capture system audio from your tutoring sessions.',
    );
    expect([...card.querySelectorAll('ol.steps > li')].map((li) => li.textContent)).toEqual([
      'Click "Open System Settings" below',
      'Find "Velmoranth Recorder" in the list',
      'Toggle the switch on',
      'The app will restart automatically',
    ]);
    const open = screen.getByRole('button', { name: 'Open System Settings' });
    expect(open.className).toBe('open-settings-btn');
    fireEvent.click(open);
    expect(props.onOpenSettings).toHaveBeenCalledTimes(1);
  });
});

describe('SetupMicSelector', () => {
  function renderSelector(overrides: Partial<Parameters<typeof SetupMicSelector>[0]> = {}) {
    const props = {
      devices: DEVICES,
      selectedId: 'usb',
      isMuted: false,
      onToggleMute: vi.fn(),
      onSelectDevice: vi.fn(),
      micLevelRef: { current: 0 },
      ...overrides,
    };
    const view = render(<SetupMicSelector {...props} />);
    const deviceButton = screen.getByRole('button', { name: 'Select microphone device' });
    return { ...view, props, deviceButton };
  }

  it('lists the devices under a heading, marks the selected one and the default', () => {
    const { deviceButton } = renderSelector();
    expect(deviceButton.textContent).toBe('USB Mic');
    fireEvent.click(deviceButton);
    expect(deviceButton.getAttribute('aria-expanded')).toBe('true');
    expect(deviceButton.closest('.tooltip-wrap')?.classList.contains('tooltip-hidden')).toBe(true);
    const list = screen.getByRole('listbox');
    expect(list.className).toBe('mic-pill-dropdown');
    expect(list.firstElementChild?.textContent).toBe('Input source');
    const options = screen.getAllByRole('option');
    expect(options.map((o) => o.textContent)).toEqual(['✓USB Mic', '\u00A0\u00A0Built-in (Default)']);
    expect(options.map((o) => o.className)).toEqual(['language-pill-option selected', 'language-pill-option']);
    expect(options.map((o) => o.getAttribute('aria-selected'))).toEqual(['true', 'false']);
  });

  it('chooses a device and closes the list', () => {
    const { props, deviceButton } = renderSelector();
    fireEvent.click(deviceButton);
    const builtin = screen.getByRole('option', { name: /Built-in/ });
    fireEvent.mouseDown(builtin);
    fireEvent.click(builtin);
    expect(props.onSelectDevice).toHaveBeenCalledWith('builtin');
    expect(screen.queryByRole('listbox')).toBeNull();
  });

  it.each([
    ['Escape', () => fireEvent.keyDown(document, { key: 'Escape' })],
    ['a press outside', () => fireEvent.mouseDown(document.body)],
  ])('closes on %s', (_name, close) => {
    const { deviceButton } = renderSelector();
    fireEvent.click(deviceButton);
    close();
    expect(screen.queryByRole('listbox')).toBeNull();
  });

  it('shows "No microphone" for a selected id that is not listed', () => {
    const { deviceButton } = renderSelector({ selectedId: 'gone' });
    expect(deviceButton.textContent).toBe('No microphone');
  });

  it('shows no drop-down for an empty list, even when pressed', () => {
    const { deviceButton } = renderSelector({ devices: [], selectedId: null });
    expect(deviceButton.textContent).toBe('No microphone');
    fireEvent.click(deviceButton);
    expect(screen.queryByRole('listbox')).toBeNull();
  });

  it('reads as muted while muted and toggles the mute', () => {
    const { props, deviceButton, container } = renderSelector({ isMuted: true });
    const mute = screen.getByRole('button', { name: 'Unmute microphone' });
    expect(mute.className).toBe('mic-pill-circle muted');
    expect(mute.closest('.tooltip-wrap')?.getAttribute('aria-label')).toBe('Unmute microphone');
    expect(deviceButton.className).toBe('mic-pill-device muted');
    expect(container.querySelector('.mic-pill-muted-badge')?.textContent).toBe('Muted');
    fireEvent.click(mute);
    expect(props.onToggleMute).toHaveBeenCalledTimes(1);
  });

  describe('level halo', () => {
    const rings = (container: HTMLElement) =>
      [1, 2, 3].map((n) => container.querySelector(`.mic-pill-ring-${n}`) as HTMLElement);

    // Each draw moves the smoothed level by the display frames its interval holds.
    const kept = 0.8 ** (DRAW_INTERVAL_MS / FRAME_MS);

    it('follows the smoothed level as it draws', () => {
      const draws = manualDraws();
      const level = { current: 0.1 };
      const { container } = renderSelector({ micLevelRef: level });
      const [r1, r2, r3] = rings(container);
      const shows = (smoothed: number) => {
        const intensity = Math.min(smoothed * 6, 1);
        expect(Number(r1.style.opacity)).toBeCloseTo(Math.min(intensity * 0.8, 0.38), 3);
        expect(Number(r2.style.opacity)).toBeCloseTo(Math.min(intensity * 0.5, 0.22), 3);
        expect(Number(r3.style.opacity)).toBeCloseTo(Math.min(intensity * 0.3, 0.12), 3);
        expect(scaleOf(r1)).toBeCloseTo(0.95 + intensity * 0.05, 3);
        expect(scaleOf(r3)).toBeCloseTo(0.9 + intensity * 0.1, 3);
      };
      draws.run();
      shows(0.1 * (1 - kept));
      level.current = 0;
      draws.run();
      shows(0.1 * (1 - kept) * kept);
      draws.run(10);
      expect(Number(r3.style.opacity)).toBeLessThan(0.01);
    });

    it('reads the level only when it draws: level messages in between schedule nothing', () => {
      const draws = manualDraws();
      const level = { current: 0 };
      renderSelector({ micLevelRef: level });
      for (let i = 0; i < 200; i++) level.current = (i % 10) / 10;
      expect(draws.pending()).toBe(1);
    });

    it('stays invisible while muted, whatever the level', () => {
      const draws = manualDraws();
      const { container } = renderSelector({ isMuted: true, micLevelRef: { current: 1 } });
      expect(draws.pending()).toBe(0);
      for (const ring of rings(container)) {
        expect(ring.style.opacity).toBe('0');
        expect(scaleOf(ring)).toBeCloseTo(0.9);
      }
    });

    it('never moves under reduced motion, and stops when the preference turns on', () => {
      const motion = prefersReducedMotion(true);
      const draws = manualDraws();
      const level = { current: 1 };
      const { container } = renderSelector({ micLevelRef: level });
      expect(draws.pending()).toBe(0);
      motion.set(false);
      expect(draws.pending()).toBe(1);
      draws.run();
      expect(Number(rings(container)[0].style.opacity)).toBeGreaterThan(0);
      motion.set(true);
      expect(draws.pending()).toBe(0);
      expect(rings(container).map((r) => r.style.opacity)).toEqual(['0', '0', '0']);
    });

    it('restarts from zero after a mute and cancels its draw on unmount', () => {
      const draws = manualDraws();
      const level = { current: 1 };
      const { rerender, unmount, container, props } = renderSelector({ micLevelRef: level });
      draws.run(20);
      rerender(<SetupMicSelector {...props} isMuted />);
      rerender(<SetupMicSelector {...props} isMuted={false} />);
      level.current = 0.1;
      draws.run(); // from 0 again, not from where full level had led
      expect(scaleOf(rings(container)[0])).toBeCloseTo(0.95 + Math.min(0.1 * (1 - kept) * 6, 1) * 0.05, 3);
      unmount();
      expect(draws.pending()).toBe(0);
    });
  });
});
