// Decides which form the window should have and why: the pill only on macOS while
// recording, after a minimize; the full window again on a click, on the Dock icon, or
// when the window regains the focus.

import { useCallback, useEffect, useLayoutEffect, useRef, useState, type RefObject } from 'react';
import { applyPillFormClass, type WindowForm } from './controller';

export type FullTransitionCause = 'click' | 'focus' | null;

export type FocusHandler = (focused: boolean) => void;
export type Unsubscribe = () => void;
export type FocusSubscribe = (handler: FocusHandler) => Unsubscribe | Promise<Unsubscribe>;

export interface WindowFormInputs {
  isRecording: boolean;
  isMacOS: boolean;
  /** True while a pointer gesture on the pill is under way. */
  gestureActive: RefObject<boolean>;
  /** True while a pill entry is pending; focus changes then leave the form alone. */
  suppressRestore: RefObject<boolean>;
  subscribe: FocusSubscribe;
}

export interface WindowFormState {
  desiredForm: WindowForm;
  activateFull: () => void;
  requestFocusRestore: () => void;
  enterPillNow: () => void;
  fullTransitionCause: FullTransitionCause;
  reassertEpoch: number;
}

export function useWindowForm({
  isRecording,
  isMacOS,
  gestureActive,
  suppressRestore,
  subscribe,
}: WindowFormInputs): WindowFormState {
  const [desiredForm, setDesiredFormState] = useState<WindowForm>('full');
  const [fullTransitionCause, setCause] = useState<FullTransitionCause>(null);
  const [reassertEpoch, setReassertEpoch] = useState(0);
  const desiredRef = useRef<WindowForm>('full');
  const restoreTimer = useRef<ReturnType<typeof setTimeout> | null>(null);
  const inputs = useRef({ isRecording, isMacOS });
  useLayoutEffect(() => {
    inputs.current = { isRecording, isMacOS };
    desiredRef.current = desiredForm;
  });

  // Off macOS, or once the recording ends, the full window is wanted again.
  const active = isMacOS && isRecording;
  if (!active && (desiredForm !== 'full' || fullTransitionCause !== null)) {
    setDesiredFormState('full');
    setCause(null);
  }

  const setDesiredForm = useCallback((form: WindowForm) => {
    desiredRef.current = form;
    setDesiredFormState(form);
  }, []);

  const cancelRestore = useCallback(() => {
    if (restoreTimer.current !== null) clearTimeout(restoreTimer.current);
    restoreTimer.current = null;
  }, []);

  const activateFull = useCallback(() => {
    cancelRestore();
    setCause('click');
    setDesiredForm('full');
  }, [cancelRestore, setDesiredForm]);

  const requestFocusRestore = useCallback(() => {
    if (desiredRef.current !== 'pill' || gestureActive.current) return;
    cancelRestore();
    setCause('focus');
    setDesiredForm('full');
  }, [cancelRestore, gestureActive, setDesiredForm]);

  const enterPillNow = useCallback(() => {
    cancelRestore();
    const { isMacOS: mac, isRecording: recording } = inputs.current;
    if (!mac || !recording || desiredRef.current === 'pill') return;
    setCause(null);
    setDesiredForm('pill');
    setReassertEpoch((epoch) => epoch + 1);
  }, [cancelRestore, setDesiredForm]);

  useEffect(() => {
    if (!active) {
      cancelRestore();
      return;
    }
    let cleanedUp = false;
    let unsubscribe: Unsubscribe | null = null;
    const onFocus: FocusHandler = (focused) => {
      if (cleanedUp) return;
      if (!focused) {
        cancelRestore();
        return;
      }
      if (desiredRef.current !== 'pill') return;
      cancelRestore();
      restoreTimer.current = setTimeout(() => {
        restoreTimer.current = null;
        if (cleanedUp || gestureActive.current || suppressRestore.current) return;
        setCause('focus');
        setDesiredForm('full');
      }, 0);
    };
    const subscription = subscribe(onFocus);
    if (typeof subscription === 'function') {
      unsubscribe = subscription;
    } else {
      subscription.then(
        (fn) => {
          if (cleanedUp) fn();
          else unsubscribe = fn;
        },
        () => undefined,
      );
    }
    return () => {
      cleanedUp = true;
      cancelRestore();
      const fn = unsubscribe;
      unsubscribe = null;
      fn?.();
    };
  }, [active, gestureActive, suppressRestore, subscribe, cancelRestore, setDesiredForm]);

  useEffect(() => () => applyPillFormClass('full'), []);

  return { desiredForm, activateFull, requestFocusRestore, enterPillNow, fullTransitionCause, reassertEpoch };
}
