import { useLayoutEffect, useState, type RefObject } from 'react';
import { isMacOS } from '../platform';
import { createWindowAdapter, FULL_WINDOW_WIDTH, windowHeightFor, type WindowAdapter } from '../window';
import type { View } from './flow';
import { BASE_CONTENT_HEIGHT, WindowHeightRequester } from './windowHeight';

/** One resize: on macOS the frame at the current outer position, elsewhere the content
 *  size followed by the main-thread barrier (the adapter adds it). */
export function windowResizer(adapter: WindowAdapter, macOS: boolean): (contentHeight: number) => Promise<void> {
  return async (contentHeight) => {
    if (macOS) {
      const at = await adapter.outerPosition();
      await adapter.setFrameAnimated(
        { x: at.x, y: at.y, width: FULL_WINDOW_WIDTH, height: windowHeightFor(contentHeight, 'outer-frame') },
        false,
      );
      return;
    }
    await adapter.setSize(FULL_WINDOW_WIDTH, windowHeightFor(contentHeight, 'content'));
  };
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
  const [own] = useState(() => requester ?? new WindowHeightRequester(windowResizer(createWindowAdapter(), isMacOS())));
  const measuring = view === 'confirm' && overlayMounted;
  // Asked after every change of the view, the overlay or the window form, not only when
  // measuring stops: a failed resize is tried again at the next view.
  useLayoutEffect(() => {
    if (!measuring) own.request(BASE_CONTENT_HEIGHT);
  }, [measuring, view, overlayMounted, fullForm, own]);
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
