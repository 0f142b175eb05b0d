import { useLayoutEffect, useState, type RefObject } from 'react';
import { appWindow, invoke } from '../native';
import type { View } from './flow';
import { BASE_CONTENT_HEIGHT, WindowHeightRequester } from './windowHeight';

export const WINDOW_WIDTH = 400;
export const BASE_WINDOW_HEIGHT = 440;

/** The window for a content height on this platform: never below the base window. */
export function windowHeightForContent(contentHeight: number): number {
  return Math.max(BASE_WINDOW_HEIGHT, contentHeight);
}

async function resizeWindow(contentHeight: number): Promise<void> {
  await appWindow.setSize({ width: WINDOW_WIDTH, height: windowHeightForContent(contentHeight) });
  await invoke('main_thread_barrier');
}

interface Inputs {
  view: View;
  overlayMounted: boolean;
  overlayRef: RefObject<HTMLDivElement | null>;
  /** False while another window form (the pill) is applied. */
  fullForm?: boolean;
  requester?: WindowHeightRequester;
}

/** The base window everywhere but the confirm view, whose form may need more room. */
export function useWindowHeight({ view, overlayMounted, overlayRef, fullForm = true, requester }: Inputs): void {
  const [own] = useState(() => requester ?? new WindowHeightRequester(resizeWindow));
  const measuring = view === 'confirm' && overlayMounted;
  useLayoutEffect(() => {
    if (!measuring) own.request(BASE_CONTENT_HEIGHT);
  }, [measuring, own]);
  useLayoutEffect(() => {
    if (!measuring || !fullForm) return undefined;
    const element = overlayRef.current;
    if (!element) return undefined;
    own.request(element.scrollHeight);
    if (typeof ResizeObserver === 'undefined') return undefined;
    const observer = new ResizeObserver(() => own.request(element.scrollHeight));
    observer.observe(element);
    return () => observer.disconnect();
  }, [measuring, fullForm, overlayRef, own]);
}
