import { useEffect, useState } from 'react';
import { type CirclePhase, type View, viewGroup } from './flow';

export const CROSSFADE_MS = 280;
export const OVERLAY_UNMOUNT_MS = 280;
export const DONE_CIRCLE_DELAY_MS = 600;

/** Keeps the previous view on screen for the crossfade when the view changes group.
 *  `generation` counts the changes of group: the panel of the view shown before a
 *  change is the one of the generation before. */
export function useCrossfade(view: View): { previousView: View | null; crossfading: boolean; generation: number } {
  const [shown, setShown] = useState(view);
  const [previousView, setPreviousView] = useState<View | null>(null);
  const [generation, setGeneration] = useState(0);
  // Every view change cancels a pending drop; a change of group starts a new fade.
  const [fade, setFade] = useState(0);
  if (shown !== view) {
    setShown(view);
    if (viewGroup(shown) !== viewGroup(view)) {
      setPreviousView(shown);
      setGeneration(generation + 1);
      setFade(fade + 1);
    } else if (previousView !== null) {
      setFade(fade + 1);
    }
  }
  useEffect(() => {
    if (fade === 0) return undefined;
    const timer = setTimeout(() => setPreviousView(null), CROSSFADE_MS);
    return () => clearTimeout(timer);
  }, [fade]);
  return { previousView, crossfading: previousView !== null, generation };
}

/** How long the save form has to be in sight before it takes a pointer press: a press
 *  meant for the view before it (a second press on Stop, whose lower part the Save
 *  button covers) must not save or discard. */
export const OVERLAY_SETTLE_MS = 500;

/** Mounts the confirm overlay in the confirm view and fades it in after two frames;
 *  keeps it mounted (hidden) behind the upload view; unmounts it 280 ms after any
 *  other view. `hidden`: mounted while another view shows, so it takes no input at
 *  all; `settling`: shown for less than OVERLAY_SETTLE_MS, so it takes no pointer
 *  press yet. */
export function useConfirmOverlay(view: View): { mounted: boolean; visible: boolean; hidden: boolean; settling: boolean } {
  const [shown, setShown] = useState<View | null>(null);
  const [mounted, setMounted] = useState(false);
  const [visible, setVisible] = useState(false);
  const [settled, setSettled] = useState(false);
  if (shown !== view) {
    setShown(view);
    setSettled(false);
    if (view === 'confirm') setMounted(true);
    else setVisible(false);
  }
  useEffect(() => {
    if (view === 'confirm') {
      let second = 0;
      const first = requestAnimationFrame(() => {
        second = requestAnimationFrame(() => setVisible(true));
      });
      return () => {
        cancelAnimationFrame(first);
        cancelAnimationFrame(second);
      };
    }
    if (view === 'uploading' || !mounted) return undefined;
    const timer = setTimeout(() => setMounted(false), OVERLAY_UNMOUNT_MS);
    return () => clearTimeout(timer);
  }, [view, mounted]);
  useEffect(() => {
    if (!visible) return undefined;
    const timer = setTimeout(() => setSettled(true), OVERLAY_SETTLE_MS);
    return () => clearTimeout(timer);
  }, [visible]);
  return { mounted, visible, hidden: mounted && view !== 'confirm', settling: view === 'confirm' && !settled };
}

/** The session circle's phase: done only 600 ms after the done view shows. */
export function useCirclePhase(view: View): CirclePhase {
  const [shown, setShown] = useState(view);
  const [phase, setPhase] = useState<CirclePhase>('recording');
  if (shown !== view) {
    setShown(view);
    if (view !== 'done') setPhase(view === 'uploading' || view === 'confirm' ? view : 'recording');
  }
  useEffect(() => {
    if (view !== 'done') return undefined;
    const timer = setTimeout(() => setPhase('done'), DONE_CIRCLE_DELAY_MS);
    return () => clearTimeout(timer);
  }, [view]);
  return phase;
}
