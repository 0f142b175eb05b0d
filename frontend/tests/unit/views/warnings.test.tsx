import { fireEvent, render, screen } from '@testing-library/react';
import { describe, expect, it, vi } from 'vitest';
import { SlowStartNotice, WarningChip } from '../../../src/views';
import type { WarningType } from '../../../src/views';

describe('WarningChip', () => {
  it.each<[WarningType, string, 'failure' | 'advisory', string]>([
    ['mic', 'Microphone disconnected — recording continues without mic audio', 'failure', 'microphone-failure-icon'],
    ['micSilent', 'Can’t hear your microphone — check it or choose another', 'failure', 'microphone-failure-icon'],
    ['micUnavailable', 'Microphone unavailable — reconnect or choose a device', 'failure', 'microphone-failure-icon'],
    ['micMuteStopped', 'Microphone couldn’t be muted, so it was turned off', 'failure', 'microphone-failure-icon'],
    [
      'micMuteUnknown',
      'Microphone couldn’t be muted — stop the recording to protect your privacy',
      'failure',
      'microphone-failure-icon',
    ],
    ['micUnmuteUnknown', 'Microphone couldn’t be unmuted — your voice may not be recorded', 'failure', 'microphone-failure-icon'],
    ['system', 'System audio lost — tutor audio is not being captured', 'failure', 'speaker-failure-icon'],
    ['limit', 'Stops automatically at 3:00:00', 'advisory', 'recording-warning-limit-icon'],
    ['slowStart', "Your tutor's audio isn't being recorded yet", 'advisory', 'slow-start-hourglass-icon'],
    ['silence', 'No audio detected — waiting for the call to start?', 'advisory', 'recording-warning-silence-icon'],
  ])('%s: text, %s family and icon', (type, text, family, iconId) => {
    const { container } = render(<WarningChip type={type} />);
    const chip = container.firstElementChild as HTMLElement;
    expect(chip.className).toBe(`recording-warning-chip recording-warning-chip--${family}`);
    expect(chip.getAttribute('data-warning-type')).toBe(type);
    expect(chip.querySelector('.recording-warning-chip-text')?.textContent).toBe(text);
    const icon = screen.getByTestId(iconId);
    expect(chip.firstElementChild).toBe(icon);
    expect(icon.getAttribute('aria-hidden')).toBe('true');
    expect(icon.getAttribute('width') ?? icon.style.width).toMatch(/^14(px)?$/);
    // No dismiss button unless asked for.
    expect(container.querySelector('button')).toBeNull();
  });

  it('has a dismiss button only with onDismiss, and it calls it', () => {
    const onDismiss = vi.fn();
    render(<WarningChip type="silence" onDismiss={onDismiss} />);
    const button = screen.getByRole('button', { name: 'Dismiss warning' });
    expect(button.className).toBe('recording-warning-dismiss');
    expect(button.querySelector('svg')?.getAttribute('aria-hidden')).toBe('true');
    fireEvent.click(button);
    expect(onDismiss).toHaveBeenCalledTimes(1);
  });
});

describe('SlowStartNotice', () => {
  it.each([
    ['idle', false, 'nothing'],
    ['idle', true, 'nothing'],
    ['died', false, 'system'],
    ['died', true, 'system'],
    ['not_started', true, 'slowStart'],
  ] as const)('%s (compact %s) draws %s', (state, compact, drawn) => {
    const { container } = render(<SlowStartNotice state={state} compact={compact} onStop={() => {}} />);
    if (drawn === 'nothing') {
      expect(container.innerHTML).toBe('');
      return;
    }
    const chip = container.firstElementChild as HTMLElement;
    expect(chip.classList.contains('recording-warning-chip')).toBe(true);
    expect(chip.getAttribute('data-warning-type')).toBe(drawn);
    expect(container.querySelector('button')).toBeNull();
  });

  it('draws the full notice with its stop button', () => {
    const onStop = vi.fn();
    const { container } = render(<SlowStartNotice state="not_started" onStop={onStop} />);
    const notice = container.firstElementChild as HTMLElement;
    expect(notice.className).toBe('slow-start-notice recording-warning-chip--advisory');
    expect(notice.dataset.state).toBe('not_started');
    expect(notice.dataset.warningType).toBe('slowStart');
    const title = notice.querySelector('.slow-start-notice-content > .slow-start-notice-title') as HTMLElement;
    expect(title.firstElementChild).toBe(screen.getByTestId('slow-start-hourglass-icon'));
    expect(title.querySelector('.slow-start-notice-headline')?.textContent).toBe(
      "Your tutor's audio isn't being recorded yet",
    );
    expect(notice.querySelector('.slow-start-notice-content > .slow-start-notice-body')?.textContent).toBe(
      'Keep recording your voice, or stop and start again',
    );
    const stop = screen.getByRole('button', { name: 'Stop recording' });
    expect(stop.className).toBe('slow-start-notice-action');
    fireEvent.click(stop);
    expect(onStop).toHaveBeenCalledTimes(1);
  });
});
