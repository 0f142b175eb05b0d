import { act, fireEvent, render, screen } from '@testing-library/react';
import { describe, expect, it, vi } from 'vitest';
import { SERVICE_ORIGIN } from '../../src/config';
import { BottomBar, getInitials, ThemeMenu, Tooltip, UserMenu } from '../../src/ui';
import { fakeNative } from '../fakes/native';

describe('getInitials', () => {
  it.each([
    [undefined, '?'],
    [null, '?'],
    ['', '?'],
    ['   ', '?'],
    ['ada', 'A'],
    ['  ada   lovelace ', 'AL'],
    ['ada king lovelace', 'AK'],
    ['émile zola', 'ÉZ'],
  ])('%j gives %j', (name, expected) => {
    expect(getInitials(name)).toBe(expected);
  });
});

describe('Tooltip', () => {
  it('wraps the child with its classes, delay and label', () => {
    const { container } = render(
      <Tooltip text="Account" align="right" hidden>
        <button type="button">x</button>
      </Tooltip>,
    );
    const wrap = container.firstElementChild as HTMLElement;
    expect(wrap.className).toBe('tooltip-wrap tooltip-top tooltip-right tooltip-hidden');
    expect(wrap.getAttribute('aria-label')).toBe('Account');
    expect(wrap.style.getPropertyValue('--tooltip-delay')).toBe('80ms');
    expect(screen.getByRole('tooltip', { hidden: true }).textContent).toBe('Account');
  });

  it('leaves out the alignment class when centred', () => {
    const { container } = render(
      <Tooltip text="t" position="bottom">
        <i />
      </Tooltip>,
    );
    expect((container.firstElementChild as HTMLElement).className).toBe('tooltip-wrap tooltip-bottom');
  });
});

describe('ThemeMenu', () => {
  function open() {
    const onThemeChange = vi.fn();
    render(<ThemeMenu mode="light" onThemeChange={onThemeChange} />);
    const trigger = screen.getByRole('button', { name: 'Theme settings' });
    fireEvent.click(trigger);
    return { trigger, onThemeChange };
  }

  it('lists the three modes, marks the current one and hides the tooltip while open', () => {
    const { trigger } = open();
    expect(trigger.getAttribute('aria-expanded')).toBe('true');
    const options = screen.getAllByRole('option');
    expect(options.map((o) => o.textContent)).toEqual(['System', 'Light✓', 'Dark']);
    expect(options.map((o) => o.getAttribute('aria-selected'))).toEqual([null, 'true', null]);
    expect(trigger.closest('.tooltip-wrap')?.classList.contains('tooltip-hidden')).toBe(true);
  });

  it('calls back with the chosen mode and closes', () => {
    const { trigger, onThemeChange } = open();
    const dark = screen.getByRole('option', { name: 'Dark' });
    fireEvent.mouseDown(dark);
    fireEvent.click(dark);
    expect(onThemeChange).toHaveBeenCalledWith('dark');
    expect(screen.queryByRole('listbox')).toBeNull();
    expect(trigger.getAttribute('aria-expanded')).toBe('false');
  });

  it.each([
    ['Escape', () => fireEvent.keyDown(document, { key: 'Escape' })],
    ['a press outside', () => fireEvent.mouseDown(document.body)],
    ['a second click on the trigger', () => fireEvent.click(screen.getByRole('button', { name: 'Theme settings' }))],
  ])('closes on %s', (_name, act) => {
    open();
    act();
    expect(screen.queryByRole('listbox')).toBeNull();
  });

  it('ignores other keys and listens only while open', () => {
    const add = vi.spyOn(document, 'addEventListener');
    const remove = vi.spyOn(document, 'removeEventListener');
    open();
    fireEvent.keyDown(document, { key: 'Enter' });
    expect(screen.getByRole('listbox')).toBeTruthy();
    expect(add.mock.calls.map((c) => c[0]).filter((t) => t === 'mousedown' || t === 'keydown')).toEqual([
      'mousedown',
      'keydown',
    ]);
    fireEvent.keyDown(document, { key: 'Escape' });
    expect(remove.mock.calls.map((c) => c[0]).filter((t) => t === 'mousedown' || t === 'keydown')).toEqual([
      'mousedown',
      'keydown',
    ]);
  });
});

describe('UserMenu', () => {
  it('shows "?" and no name line for a user without a name', () => {
    render(<UserMenu userName={null} onSignOut={() => undefined} />);
    fireEvent.click(screen.getByRole('button', { name: 'User menu' }));
    expect(document.querySelector('.user-menu-avatar')?.textContent).toBe('?');
    expect(document.querySelector('.user-menu-name')).toBeNull();
    expect([...document.querySelectorAll('.user-menu-item')].map((b) => b.textContent)).toEqual([
      'Help & Support',
      'Sign out',
    ]);
  });

  it('opens the support page on the built-in origin and closes', async () => {
    fakeNative().reply('plugin:opener|open_url', null);
    render(<UserMenu userName="Ada Lovelace" onSignOut={() => undefined} />);
    fireEvent.click(screen.getByRole('button', { name: 'User menu' }));
    expect(document.querySelector('.user-menu-name')?.textContent).toBe('Ada Lovelace');
    expect(document.querySelector('.user-menu-avatar')?.textContent).toBe('AL');
    fireEvent.click(screen.getByText('Help & Support'));
    expect(fakeNative().lastCall('plugin:opener|open_url').args).toEqual({ url: `${SERVICE_ORIGIN}/support` });
    expect(document.querySelector('.user-menu-dropdown')).toBeNull();
  });

  it('shows nothing when the browser cannot be opened', async () => {
    fakeNative().fail('plugin:opener|open_url', 'Not allowed to open url');
    const warn = vi.spyOn(console, 'warn').mockImplementation(() => undefined);
    render(<UserMenu userName="Ada" onSignOut={() => undefined} />);
    fireEvent.click(screen.getByRole('button', { name: 'User menu' }));
    await act(async () => fireEvent.click(screen.getByText('Help & Support')));
    expect(warn).toHaveBeenCalledWith('[support] open failed:', 'Not allowed to open url');
    expect(screen.queryByRole('alert')).toBeNull();
  });

  it('signs out and closes', () => {
    const onSignOut = vi.fn();
    render(<UserMenu userName="Ada" onSignOut={onSignOut} />);
    fireEvent.click(screen.getByRole('button', { name: 'User menu' }));
    fireEvent.click(screen.getByText('Sign out'));
    expect(onSignOut).toHaveBeenCalledTimes(1);
    expect(document.querySelector('.user-menu-dropdown')).toBeNull();
  });
});

describe('BottomBar', () => {
  const props = { themeMode: 'system' as const, onThemeChange: () => undefined, userName: 'Ada', onSignOut: () => undefined };

  it.each([
    [false, false, 'bottom-bar'],
    [true, false, 'bottom-bar bottom-bar-recording'],
    [false, true, 'bottom-bar bottom-bar-hidden'],
    [true, true, 'bottom-bar bottom-bar-recording bottom-bar-hidden'],
  ])('recording %s, hidden %s: %s', (recording, hidden, classes) => {
    const { container } = render(<BottomBar {...props} recording={recording} hidden={hidden} />);
    expect((container.firstElementChild as HTMLElement).className).toBe(classes);
  });

  it('a hidden bar is marked inert and hidden from assistive technology', () => {
    const { container } = render(<BottomBar {...props} hidden />);
    const bar = container.firstElementChild as HTMLElement;
    expect(bar.getAttribute('aria-hidden')).toBe('true');
    expect(bar.hasAttribute('inert')).toBe(true);
    expect(screen.queryByRole('button', { name: 'Theme settings' })).toBeNull();
  });

  it('a shown bar offers both triggers', () => {
    const { container } = render(<BottomBar {...props} hidden={false} />);
    const bar = container.firstElementChild as HTMLElement;
    expect(bar.hasAttribute('inert')).toBe(false);
    expect(bar.hasAttribute('aria-hidden')).toBe(false);
    expect(screen.getByRole('button', { name: 'Theme settings' })).toBeTruthy();
    expect(screen.getByRole('button', { name: 'User menu' })).toBeTruthy();
  });
});
