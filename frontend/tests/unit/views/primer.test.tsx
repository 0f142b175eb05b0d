import { act, fireEvent, render, screen } from '@testing-library/react';
import { describe, expect, it, vi } from 'vitest';
import { SERVICE_ORIGIN } from '../../../src/config';
import { AudioBarsIcon, CheckMarkIcon, MicOutlineIcon, PermissionPrimer, PrimerStep } from '../../../src/views';
import type { PermissionPrimerProps } from '../../../src/views';
import { deferred, fakeNative } from '../../fakes/native';
import { prefersReducedMotion } from './motion';

function primerProps(overrides: Partial<PermissionPrimerProps> = {}): PermissionPrimerProps {
  return {
    screenGranted: false,
    micGranted: false,
    resumeAtMic: false,
    onArmScreen: vi.fn(),
    onRequestMic: vi.fn(() => Promise.resolve(false)),
    onOpenScreenSettings: vi.fn(),
    onOpenMicSettings: vi.fn(),
    onComplete: vi.fn(),
    ...overrides,
  };
}

const eyebrow = () => document.querySelector('.primer-eyebrow')?.textContent;
const body = () => document.querySelector('.primer-body')?.textContent;
const button = () => document.querySelector('.primer-btn') as HTMLButtonElement;
const footnote = () => document.querySelector('.primer-footnote');

describe('PermissionPrimer', () => {
  it('introduces both permissions, then asks for system audio', () => {
    render(<PermissionPrimer {...primerProps()} />);
    expect(eyebrow()).toBe('First-time setup');
    expect(document.querySelector('.primer-heading')?.textContent).toBe('Let Velmoranth hear your\u00A0lesson');
    expect([...document.querySelectorAll('.primer-row')].map((r) => r.textContent)).toEqual([
      'Tutor audio (system audio)Hears your tutor',
      'MicrophoneHears your voice',
    ]);
    fireEvent.click(screen.getByRole('button', { name: 'Continue to permissions' }));
    expect(eyebrow()).toBe('Step 1 of 2');
    expect(document.querySelector('.primer-heading')?.textContent).toBe('Hearing your tutor');
    expect(button().textContent).toBe('Allow system audio');
    expect([...document.querySelectorAll('.primer-dot')].map((d) => d.className)).toEqual([
      'primer-dot active',
      'primer-dot',
    ]);
    expect(footnote()?.textContent).toBe(
      'macOS will ask for Screen Recording permission, but Velmoranth will only ever record your audio. Learn more',
    );
  });

  it('skips the screen step when the permission is already granted', () => {
    render(<PermissionPrimer {...primerProps({ screenGranted: true })} />);
    fireEvent.click(screen.getByRole('button', { name: 'Continue to permissions' }));
    expect(eyebrow()).toBe('Step 2 of 2');
  });

  it('after "Allow system audio" and a return without the grant, offers the settings', () => {
    const props = primerProps();
    render(<PermissionPrimer {...props} />);
    fireEvent.click(screen.getByRole('button', { name: 'Continue to permissions' }));
    fireEvent.click(button());
    expect(props.onArmScreen).toHaveBeenCalledTimes(1);
    expect(button().disabled).toBe(true);
    act(() => {
      window.dispatchEvent(new Event('focus'));
    });
    expect(body()).toBe(
      'Velmoranth needs Screen Recording access. Open System Settings, toggle Velmoranth on, and this will continue.',
    );
    expect(button().textContent).toBe('Open System Settings');
    expect(button().disabled).toBe(false);
    expect(footnote()).toBeNull();
    fireEvent.click(button());
    expect(props.onOpenScreenSettings).toHaveBeenCalledTimes(1);
    expect(props.onArmScreen).toHaveBeenCalledTimes(1);
  });

  it('moves on to the microphone when the grant arrives after arming', () => {
    const props = primerProps();
    const { rerender } = render(<PermissionPrimer {...props} />);
    fireEvent.click(screen.getByRole('button', { name: 'Continue to permissions' }));
    fireEvent.click(button());
    rerender(<PermissionPrimer {...props} screenGranted />);
    expect(eyebrow()).toBe('Step 2 of 2');
    expect(body()).toBe('Now your microphone, so Velmoranth captures your side too. This is the last step.');
    expect(footnote()?.textContent).toBe('Nothing records until you press "Start Recording"');
  });

  it('resuming with the microphone granted passes the exiting step for 170 ms, then confirms', () => {
    vi.useFakeTimers();
    render(<PermissionPrimer {...primerProps({ resumeAtMic: true, micGranted: true })} />);
    expect(eyebrow()).toBe('Step 2 of 2');
    expect(document.querySelector('.primer')?.className).toBe('primer primer--exit');
    expect(button().disabled).toBe(true);
    act(() => vi.advanceTimersByTime(169));
    expect(document.querySelector('.primer--confirm')).toBeNull();
    act(() => vi.advanceTimersByTime(1));
    expect(document.querySelector('.primer')?.className).toBe('primer primer--confirm');
  });

  it('with reduced motion goes straight to the confirmation', () => {
    prefersReducedMotion(true);
    render(<PermissionPrimer {...primerProps({ resumeAtMic: true, micGranted: true })} />);
    expect(document.querySelector('.primer--confirm')).not.toBeNull();
  });

  it('a denied microphone shows the recovery; a later grant confirms', async () => {
    prefersReducedMotion(true);
    const answer = deferred<boolean>();
    const props = primerProps({ resumeAtMic: true, onRequestMic: vi.fn(() => answer.promise) });
    const { rerender } = render(<PermissionPrimer {...props} />);
    fireEvent.click(button());
    expect(button().disabled).toBe(true);
    await act(async () => answer.resolve(false));
    expect(button().disabled).toBe(false);
    expect(body()).toBe('Velmoranth needs microphone access. Open System Settings, allow it, and this will continue.');
    fireEvent.click(button());
    expect(props.onOpenMicSettings).toHaveBeenCalledTimes(1);
    rerender(<PermissionPrimer {...props} micGranted />);
    expect(document.querySelector('.primer--confirm')).not.toBeNull();
  });

  it('a granted request confirms, and the confirmation completes the primer', async () => {
    prefersReducedMotion(true);
    const props = primerProps({ resumeAtMic: true, onRequestMic: vi.fn(() => Promise.resolve(true)) });
    render(<PermissionPrimer {...props} />);
    await act(async () => fireEvent.click(button()));
    expect(document.querySelector('.primer-heading')?.textContent).toBe("You're all set");
    expect([...document.querySelectorAll('.primer-row--confirmed')].map((r) => r.textContent)).toEqual([
      'System audio',
      'Microphone',
    ]);
    fireEvent.click(screen.getByRole('button', { name: 'Start using Velmoranth' }));
    expect(props.onComplete).toHaveBeenCalledTimes(1);
  });
});

describe('PrimerStep learn-more link', () => {
  const url = `${SERVICE_ORIGIN}/support#screen-recording-vs-audio`;

  it('opens the page through the URL opener', async () => {
    fakeNative().reply('plugin:opener|open_url', null);
    const open = vi.spyOn(window, 'open').mockImplementation(() => null);
    render(<PrimerStep kind="screen" state="request" onAllow={() => {}} onOpenSettings={() => {}} />);
    await act(async () =>
      fireEvent.click(screen.getByRole('button', { name: 'Learn more about Screen Recording and audio' })),
    );
    expect(fakeNative().lastCall('plugin:opener|open_url').args).toEqual({ url });
    expect(open).not.toHaveBeenCalled();
  });

  it('falls back to a new browser window when the opener fails', async () => {
    fakeNative().fail('plugin:opener|open_url', 'no handler');
    const open = vi.spyOn(window, 'open').mockImplementation(() => null);
    render(<PrimerStep kind="screen" state="request" onAllow={() => {}} onOpenSettings={() => {}} />);
    await act(async () => fireEvent.click(screen.getByRole('button', { name: /Learn more/ })));
    expect(open).toHaveBeenCalledWith(url, '_blank');
  });

  it('is absent from the microphone step', () => {
    render(<PrimerStep kind="mic" state="request" onAllow={() => {}} onOpenSettings={() => {}} />);
    expect(document.querySelector('.primer-footnote-link')).toBeNull();
  });
});

describe('primer icons', () => {
  it.each([
    ['AudioBarsIcon', AudioBarsIcon, '20', '1.85', 6],
    ['MicOutlineIcon', MicOutlineIcon, '20', '1.85', 3],
    ['CheckMarkIcon', CheckMarkIcon, '19', '2.2', 1],
  ] as const)('%s: stroked, hidden, default size', (_name, Icon, size, stroke, shapes) => {
    const { container } = render(<Icon />);
    const svg = container.querySelector('svg') as SVGElement;
    expect([
      svg.getAttribute('width'),
      svg.getAttribute('viewBox'),
      svg.getAttribute('fill'),
      svg.getAttribute('stroke'),
      svg.getAttribute('stroke-width'),
      svg.getAttribute('stroke-linecap'),
      svg.getAttribute('stroke-linejoin'),
      svg.getAttribute('aria-hidden'),
      svg.children.length,
    ]).toEqual([size, '0 0 24 24', 'none', 'currentColor', stroke, 'round', 'round', 'true', shapes]);
  });
});
