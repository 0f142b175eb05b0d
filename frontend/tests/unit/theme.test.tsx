import { act, renderHook } from '@testing-library/react';
import { describe, expect, it } from 'vitest';
import { applyThemeClass, SETTINGS_FILE, useThemeMode } from '../../src/settings';
import { fakeNative, installFakeStore } from '../fakes/native';

const rootClasses = () => [...document.documentElement.classList].sort();

async function settle() {
  await act(async () => {
    await Promise.resolve();
  });
}

describe('useThemeMode', () => {
  it('opens the settings file with no defaults and automatic saving', async () => {
    installFakeStore(fakeNative());
    renderHook(() => useThemeMode());
    await settle();
    expect(fakeNative().lastCall('plugin:store|load').args).toEqual({
      path: SETTINGS_FILE,
      options: { defaults: {}, autoSave: true },
    });
    expect(fakeNative().lastCall('plugin:store|get').args).toEqual({ rid: 1, key: 'themeMode' });
  });

  it.each([
    ['no file yet', {}, 'system', []],
    ['a stored dark theme', { themeMode: 'dark' }, 'dark', ['dark']],
    ['a stored light theme', { themeMode: 'light' }, 'light', ['light']],
    ['an unknown text', { themeMode: 'sepia' }, 'system', []],
    ['a value that is not a text', { themeMode: 1 }, 'system', []],
  ])('with %s the mode is as stored when valid', async (_name, file, mode, classes) => {
    installFakeStore(fakeNative(), file);
    const { result } = renderHook(() => useThemeMode());
    await settle();
    expect(result.current.mode).toBe(mode);
    expect(rootClasses()).toEqual(classes);
  });

  it('switches and stores each choice, leaving other root classes alone', async () => {
    const file = installFakeStore(fakeNative());
    document.documentElement.classList.add('pill-form');
    const { result } = renderHook(() => useThemeMode());
    await settle();
    await act(() => result.current.setTheme('light'));
    await act(() => result.current.setTheme('dark'));
    expect(result.current.mode).toBe('dark');
    expect(rootClasses()).toEqual(['dark', 'pill-form']);
    expect(file.get('themeMode')).toBe('dark');
    await act(() => result.current.setTheme('system'));
    expect(rootClasses()).toEqual(['pill-form']);
    expect(file.get('themeMode')).toBe('system');
  });

  it('still switches for this run when the store cannot be opened', async () => {
    fakeNative().fail('plugin:store|load', 'store unavailable');
    const { result } = renderHook(() => useThemeMode());
    await settle();
    expect(result.current.mode).toBe('system');
    await act(() => result.current.setTheme('dark'));
    expect(result.current.mode).toBe('dark');
    expect(rootClasses()).toEqual(['dark']);
  });

  it('a choice made before the stored value arrives is not overridden by it', async () => {
    const file = installFakeStore(fakeNative(), { themeMode: 'dark' });
    fakeNative().hold('plugin:store|get');
    const { result } = renderHook(() => useThemeMode());
    await settle();
    await act(() => result.current.setTheme('light'));
    for (const read of fakeNative().pending('plugin:store|get')) await act(async () => read.resolve(['dark', true]));
    await settle();
    expect(result.current.mode).toBe('light');
    expect(rootClasses()).toEqual(['light']);
    expect(file.get('themeMode')).toBe('light');
  });

  it('drops a stored value that arrives after unmount', async () => {
    installFakeStore(fakeNative(), { themeMode: 'dark' });
    fakeNative().hold('plugin:store|get');
    const { unmount } = renderHook(() => useThemeMode());
    await settle();
    unmount();
    await act(async () => fakeNative().pending('plugin:store|get')[0].resolve(['dark', true]));
    expect(rootClasses()).toEqual([]);
  });
});

describe('applyThemeClass', () => {
  it('sets exactly one theme class or none', () => {
    applyThemeClass('dark');
    applyThemeClass('light');
    expect(rootClasses()).toEqual(['light']);
    applyThemeClass('system');
    expect(rootClasses()).toEqual([]);
  });
});
