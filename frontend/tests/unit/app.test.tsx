import { act, fireEvent, render, screen } from '@testing-library/react';
import { describe, expect, it } from 'vitest';
import { App } from '../../src/app/App';
import { pickScreen } from '../../src/app/screens';
import { authUser } from '../../src/native/fixtures';
import { fakeNative, installFakeStore } from '../fakes/native';

const flush = () =>
  act(async () => {
    for (let i = 0; i < 5; i++) await Promise.resolve();
  });

describe('pickScreen', () => {
  it.each([
    [{ loading: true, authenticated: false }, 'loading'],
    [{ loading: true, authenticated: true }, 'loading'],
    [{ loading: false, authenticated: false }, 'signIn'],
    [{ loading: false, authenticated: true }, 'main'],
  ])('%j shows %s', (auth, expected) => {
    expect(pickScreen(auth)).toBe(expected);
  });
});

describe('App screens', () => {
  it('shows the loading screen until the status check answers, then sign-in', async () => {
    const fake = fakeNative().hold('check_auth_status');
    installFakeStore(fake);
    render(<App />);
    expect(document.querySelector('main.container .app-content .loading')?.textContent).toBe('Loading...');
    await act(async () => fake.pending('check_auth_status')[0].reject('Failed to read credentials: x'));
    await flush();
    expect(screen.getByRole('button', { name: 'Sign in to Velmoranth' })).toBeTruthy();
    expect(document.querySelector('.auth-logotype')?.textContent).toBe('Velmoranth');
    expect(document.querySelector('.auth-subtitle')?.textContent).toBe('Let your sessions speak for themselves');
    expect(document.querySelector('.auth-hint')).toBeNull();
  });

  it('signing in disables the button and shows the hint until the event, then the main screen', async () => {
    const fake = fakeNative().reply('check_auth_status', { authenticated: false, user: null }).reply('start_auth', null);
    installFakeStore(fake);
    render(<App />);
    await flush();
    fireEvent.click(screen.getByRole('button', { name: 'Sign in to Velmoranth' }));
    await flush();
    const button = document.querySelector('.sign-in-btn') as HTMLButtonElement;
    expect(button.textContent).toBe('Waiting for browser...');
    expect(button.disabled).toBe(true);
    expect(document.querySelector('.auth-hint')?.textContent).toBe(
      'Complete the sign-in in your browser, then return here.',
    );
    act(() => fake.emit('auth-success', authUser({ name: 'Grace Hopper' })));
    expect(document.querySelector('main.container .crossfade-wrapper .crossfade-panel')).not.toBeNull();
    expect(document.querySelector('.bottom-bar .user-menu-avatar')?.textContent).toBe('GH');
  });

  it('mounted as in development (StrictMode runs the mount effects twice), it asks each mount-time question once', async () => {
    const fake = fakeNative()
      .reply('check_auth_status', { authenticated: true, user: authUser() })
      .reply('check_permission', { screen_recording: true, was_previously_granted: false })
      .reply('check_mic_permission', { microphone: true })
      .reply('list_mic_devices', []);
    installFakeStore(fake);
    render(<App />);
    await flush();
    const asked = ['check_auth_status', 'check_permission', 'check_mic_permission', 'list_mic_devices'];
    expect(asked.map((cmd) => [cmd, fake.callsOf(cmd).length])).toEqual(asked.map((cmd) => [cmd, 1]));
  });

  it('signing out from the user menu returns to the sign-in screen', async () => {
    const fake = fakeNative()
      .reply('check_auth_status', { authenticated: true, user: authUser() })
      .reply('sign_out', null);
    installFakeStore(fake);
    render(<App />);
    await flush();
    fireEvent.click(screen.getByRole('button', { name: 'User menu' }));
    fireEvent.click(screen.getByText('Sign out'));
    await flush();
    expect(fake.callsOf('sign_out')).toHaveLength(1);
    expect(screen.getByRole('button', { name: 'Sign in to Velmoranth' })).toBeTruthy();
  });

  it('the theme menu switches the root class and stores the choice', async () => {
    const fake = fakeNative().reply('check_auth_status', { authenticated: true, user: authUser() });
    const file = installFakeStore(fake);
    render(<App />);
    await flush();
    fireEvent.click(screen.getByRole('button', { name: 'Theme settings' }));
    fireEvent.click(screen.getByRole('option', { name: 'Dark' }));
    await flush();
    expect(document.documentElement.classList.contains('dark')).toBe(true);
    expect(file.get('themeMode')).toBe('dark');
  });
});
