// The App's side of the window form: the pill's placement and work area, its hover,
// keyline and drag state, the request sent to the window-form controller, the
// controller's lifetime and callbacks, and on macOS the Dock and minimize events.
//
// On the Windows branch (which Linux takes) every request is "full": the controller is
// created at mount, adopts the first request without touching the window and reports
// "full"; at unmount it is disposed, which makes the window fully opaque. No listener
// is registered and the minimize interception is never armed.

import { useCallback, useEffect, useLayoutEffect, useRef, useState, type RefObject } from 'react';
import { appWindow, listen, type UnlistenFn } from '../native';
import { isMacOS as platformIsMacOS } from '../platform';
import type { PillSettlementHandle } from '../views/pill';
import { cancelPillDrag, createWindowAdapter, startPillDrag, type PillGrab, type WindowAdapter } from './adapter';
import {
  applyPillFormClass,
  createWindowFormController,
  type FormRequest,
  type WindowForm,
  type WindowFormController,
} from './controller';
import { subscribeWindowFocus } from './focus';
import {
  DEFAULT_PLACEMENT,
  DEFAULT_WORK_AREA,
  PILL_HEIGHT,
  pillFrame,
  placementEdge,
  placementFromDrop,
  placementsEqual,
  resolvePlacement,
  workAreasEqual,
  type PillEdge,
  type PillPlacement,
  type WorkArea,
} from './geometry';
import {
  createPlacementPersistence,
  listWorkAreas,
  loadPillPlacement,
  readCurrentWorkArea,
} from './placementStore';
import { useWindowForm, type FocusSubscribe, type FullTransitionCause } from './useWindowForm';

export const HOVER_LEAVE_MS = 250;
export const KEYLINE_BOOST_MS = 500;

export const PILL_NOT_INTERACTIVE = 'ribbon pill is not interactive';
export const PILL_SETTLEMENT_UNAVAILABLE = 'ribbon pill settlement unavailable';
export const PILL_DRAG_ALREADY_ACTIVE = 'ribbon pill drag session already active';

export interface PillFormOptions {
  /** The recording view is shown. */
  isRecordingView: boolean;
  /** The platform branch; the page's platform test when left out. */
  isMacOS?: boolean;
  /** Makes the controller's window adapter (and the App's own); read once at mount. */
  createAdapter?: () => WindowAdapter;
  /** The window's focus changes; read once at mount. */
  subscribeFocus?: FocusSubscribe;
}

/** What `RibbonPill` needs from the App, besides the recording's own data. */
export interface PillViewProps {
  edge: PillEdge;
  hovered: boolean;
  floating: boolean;
  keylineBoost: boolean;
  settlementRef: RefObject<PillSettlementHandle | null>;
  onActivate: () => void;
  onGestureActiveChange: (active: boolean) => void;
  onDragStart: (token: number, grab: PillGrab) => Promise<void>;
  onHoverChange: (hovered: boolean) => void;
}

export interface PillDragSession {
  handle: PillSettlementHandle;
  token: number;
}

export interface PillForm {
  /** The applied form: while it is "pill" the App renders only `RibbonPill`. */
  form: WindowForm;
  desiredForm: WindowForm;
  fullTransitionCause: FullTransitionCause;
  placement: PillPlacement;
  workArea: WorkArea;
  pillProps: PillViewProps;
  activateFull: () => void;
  requestFocusRestore: () => void;
  enterPillNow: () => void;
  isPillInteractive: () => boolean;
  setPillHover: (hovered: boolean) => void;
  boostPillKeyline: () => void;
  /** Ends a drag session or a pending gesture; the stop and discard routines call it first. */
  endPillDragGesture: () => void;
  resendFormRequest: () => void;
  persistPillPlacement: (placement: PillPlacement) => void;
}

interface AppliedFormState {
  form: WindowForm;
  generation: number;
}

const noop = () => undefined;

function prefersReducedMotion(): boolean {
  return typeof window !== 'undefined' && typeof window.matchMedia === 'function'
    ? window.matchMedia('(prefers-reduced-motion: reduce)').matches
    : false;
}

function requestsIdentical(a: FormRequest, b: FormRequest): boolean {
  return (
    a.form === b.form &&
    a.hovered === b.hovered &&
    placementsEqual(a.placement, b.placement) &&
    workAreasEqual(a.workArea, b.workArea) &&
    a.animate === b.animate &&
    a.fastRestore === b.fastRestore &&
    a.reassertEpoch === b.reassertEpoch
  );
}

export function usePillForm(options: PillFormOptions): PillForm {
  const { isRecordingView } = options;
  const [isMacOS] = useState(() => options.isMacOS ?? platformIsMacOS());
  const [createAdapter] = useState(() => options.createAdapter ?? createWindowAdapter);
  const [subscribe] = useState(() => options.subscribeFocus ?? subscribeWindowFocus);
  const [adapter] = useState(() => createAdapter());

  // Placement and work area (state for rendering, mirrors for decisions).
  const [placement, setPlacementState] = useState<PillPlacement>(DEFAULT_PLACEMENT);
  const [workArea, setWorkAreaState] = useState<WorkArea>(DEFAULT_WORK_AREA);
  const placementRef = useRef<PillPlacement>(DEFAULT_PLACEMENT);
  const workAreaRef = useRef<WorkArea>(DEFAULT_WORK_AREA);
  const counters = useRef({ drag: 0, load: 0, workArea: 0, revalidation: 0 });
  const revalidating = useRef(false);
  const deferred = useRef(false);
  const [persistence] = useState(() => createPlacementPersistence());

  // Hover, keyline, drag.
  const [hovered, setHovered] = useState(false);
  const hoveredRef = useRef(false);
  const hoverLeaveTimer = useRef<ReturnType<typeof setTimeout> | null>(null);
  const [keylineBoost, setKeylineBoost] = useState(false);
  const keylineTimer = useRef<ReturnType<typeof setTimeout> | null>(null);
  const [dragging, setDragging] = useState(false);
  const gestureActive = useRef(false);
  const dragSession = useRef<PillDragSession | null>(null);
  const settlementRef = useRef<PillSettlementHandle | null>(null);

  // Requests, applied form and the controller.
  const latestRequest = useRef<FormRequest | null>(null);
  const lastSent = useRef<FormRequest | null>(null);
  const [appliedForm, setAppliedForm] = useState<AppliedFormState>({ form: 'full', generation: 0 });
  const lastAppliedForm = useRef<WindowForm>('full');
  const lastEntryEpoch = useRef<number | null>(null);
  const pendingEntry = useRef<{ reassertEpoch: number } | null>(null);
  const suppressRestore = useRef(false);
  const contentSwapMarker = useRef<AppliedFormState | null>(null);
  const controllerRef = useRef<WindowFormController | null>(null);

  // Mirrors and the minimize-interception chain.
  const recordingView = useRef(isRecordingView);
  const desiredFormMirror = useRef<WindowForm>('full');
  const owners = useRef({ counter: 0, armed: null as number | null });
  const interceptionChain = useRef<Promise<void>>(Promise.resolve());

  const windowForm = useWindowForm({
    isRecording: isRecordingView,
    isMacOS,
    gestureActive,
    suppressRestore,
    subscribe,
  });
  const { desiredForm, fullTransitionCause, reassertEpoch, activateFull, enterPillNow, requestFocusRestore } =
    windowForm;

  useLayoutEffect(() => {
    recordingView.current = isRecordingView;
    desiredFormMirror.current = desiredForm;
  }, [isRecordingView, desiredForm]);

  const setPlacement = useCallback((next: PillPlacement) => {
    placementRef.current = next;
    setPlacementState(next);
  }, []);

  const setWorkArea = useCallback((next: WorkArea) => {
    workAreaRef.current = next;
    setWorkAreaState(next);
  }, []);

  const setHover = useCallback((on: boolean) => {
    hoveredRef.current = on;
    setHovered(on);
  }, []);

  const cancelHoverLeave = useCallback(() => {
    if (hoverLeaveTimer.current !== null) clearTimeout(hoverLeaveTimer.current);
    hoverLeaveTimer.current = null;
  }, []);

  const cancelKeyline = useCallback(() => {
    if (keylineTimer.current !== null) clearTimeout(keylineTimer.current);
    keylineTimer.current = null;
  }, []);

  const isPillInteractive = useCallback(
    () => isMacOS && recordingView.current && desiredFormMirror.current === 'pill',
    [isMacOS],
  );

  const setPillHover = useCallback(
    (on: boolean) => {
      if (!isPillInteractive()) {
        cancelHoverLeave();
        setHover(false);
        return;
      }
      if (on) {
        cancelHoverLeave();
        setHover(true);
        return;
      }
      cancelHoverLeave();
      hoverLeaveTimer.current = setTimeout(() => {
        hoverLeaveTimer.current = null;
        setHover(false);
      }, HOVER_LEAVE_MS);
    },
    [cancelHoverLeave, isPillInteractive, setHover],
  );

  const boostPillKeyline = useCallback(() => {
    cancelKeyline();
    if (prefersReducedMotion()) {
      setKeylineBoost(false);
      return;
    }
    setKeylineBoost(true);
    keylineTimer.current = setTimeout(() => {
      keylineTimer.current = null;
      setKeylineBoost(false);
    }, KEYLINE_BOOST_MS);
  }, [cancelKeyline]);

  const resendFormRequest = useCallback(() => {
    deferred.current = false;
    const latest = latestRequest.current;
    if (latest) controllerRef.current?.request(latest);
  }, []);

  const finishPillDrag = useCallback((session: PillDragSession) => {
    if (dragSession.current !== session) return;
    dragSession.current = null;
    setDragging(false);
    gestureActive.current = false;
    session.handle.settleDrag(session.token);
  }, []);

  const endPillDragGesture = useCallback(() => {
    const session = dragSession.current;
    if (session) finishPillDrag(session);
    else gestureActive.current = false;
  }, [finishPillDrag]);

  const persistPillPlacement = useCallback((next: PillPlacement) => persistence.persist(next), [persistence]);

  const settlePillDrag = useCallback(
    async ({ owner, physicalPosition }: { owner: PillDragSession; physicalPosition: { x: number; y: number } }) => {
      let produced = false;
      try {
        const [monitor, scale] = await Promise.all([appWindow.currentMonitor(), appWindow.scaleFactor()]);
        if (monitor && dragSession.current === owner) {
          const { position, size } = monitor.workArea;
          const area: WorkArea = {
            x: position.x / scale,
            y: position.y / scale,
            width: size.width / scale,
            height: size.height / scale,
          };
          const dragged = pillFrame(placementRef.current, hoveredRef.current, workAreaRef.current);
          const next = placementFromDrop(
            physicalPosition.x / scale,
            physicalPosition.y / scale,
            dragged.width,
            PILL_HEIGHT,
            area,
          );
          const previous = placementRef.current;
          persistence.setNewest(next);
          counters.current.drag += 1;
          boostPillKeyline();
          setPlacement(next);
          setWorkArea(area);
          produced = true;
          if (persistence.shouldPersistDrop(next, previous)) persistence.persist(next);
        }
      } catch {
        // A drop whose monitor cannot be read leaves the old placement.
      }
      if (dragSession.current === owner) {
        finishPillDrag(owner);
        if (!produced) resendFormRequest();
      }
    },
    [boostPillKeyline, finishPillDrag, persistence, resendFormRequest, setPlacement, setWorkArea],
  );

  const beginPillDrag = useCallback(
    (token: number, grab: PillGrab): Promise<void> => {
      if (!isPillInteractive()) {
        gestureActive.current = false;
        return Promise.reject(new Error(PILL_NOT_INTERACTIVE));
      }
      const handle = settlementRef.current;
      if (!handle) {
        gestureActive.current = false;
        return Promise.reject(new Error(PILL_SETTLEMENT_UNAVAILABLE));
      }
      if (dragSession.current) return Promise.reject(new Error(PILL_DRAG_ALREADY_ACTIVE));
      const session: PillDragSession = { handle, token };
      dragSession.current = session;
      setDragging(true);
      gestureActive.current = true;
      return startPillDrag(grab).then(
        (physicalPosition) => {
          if (dragSession.current === session) void settlePillDrag({ owner: session, physicalPosition });
        },
        (error: unknown) => {
          if (dragSession.current === session) {
            finishPillDrag(session);
            resendFormRequest();
          }
          throw error;
        },
      );
    },
    [finishPillDrag, isPillInteractive, resendFormRequest, settlePillDrag],
  );

  const onGestureActiveChange = useCallback(
    (active: boolean) => {
      gestureActive.current = active && isPillInteractive();
    },
    [isPillInteractive],
  );

  const onActivate = useCallback(() => {
    if (isPillInteractive()) activateFull();
  }, [activateFull, isPillInteractive]);

  // Controller callbacks (stable: they read mirrors only).
  const enqueueInterception = useCallback((work: () => Promise<void>) => {
    interceptionChain.current = interceptionChain.current.then(work).catch(noop);
  }, []);

  const handleAppliedForm = useCallback(
    (form: WindowForm) => {
      const wasPill = lastAppliedForm.current === 'pill';
      lastAppliedForm.current = form;
      if (form === 'pill' && !wasPill) boostPillKeyline();
      if (form === 'full') {
        cancelKeyline();
        setKeylineBoost(false);
      }
      if (form === 'full' && recordingView.current && desiredFormMirror.current === 'full') {
        const noted = owners.current.counter;
        enqueueInterception(async () => {
          const stillWanted =
            isMacOS &&
            recordingView.current &&
            desiredFormMirror.current === 'full' &&
            owners.current.armed === noted &&
            owners.current.counter === noted;
          if (stillWanted) await adapter.setMinimizeInterception(true);
        });
      }
      if (form === 'pill') {
        if (pendingEntry.current) {
          lastEntryEpoch.current = pendingEntry.current.reassertEpoch;
          pendingEntry.current = null;
        }
      } else if (latestRequest.current?.form === 'full') {
        pendingEntry.current = null;
      }
      suppressRestore.current = pendingEntry.current !== null;
      setAppliedForm((current) => (current.form === form ? current : { form, generation: current.generation }));
      applyPillFormClass(form);
    },
    [adapter, boostPillKeyline, cancelKeyline, enqueueInterception, isMacOS],
  );

  const swapFormContent = useCallback((form: WindowForm, generation: number) => {
    contentSwapMarker.current = { form, generation };
    setAppliedForm({ form, generation });
    applyPillFormClass(form);
  }, []);

  const handlePillEntryFailed = useCallback(() => {
    if (
      isMacOS &&
      recordingView.current &&
      desiredFormMirror.current === 'pill' &&
      latestRequest.current?.form === 'pill'
    ) {
      activateFull();
      desiredFormMirror.current = 'full';
    }
  }, [activateFull, isMacOS]);

  // The content the controller waits for is on screen once this state is committed.
  useLayoutEffect(() => {
    const marker = contentSwapMarker.current;
    if (marker && marker.form === appliedForm.form && marker.generation === appliedForm.generation) {
      contentSwapMarker.current = null;
      controllerRef.current?.contentReady(marker.generation);
    }
  }, [appliedForm]);

  // Restore of the stored placement at mount.
  useEffect(() => {
    const count = counters.current;
    count.load += 1;
    const noted = { drag: count.drag, load: count.load, workArea: count.workArea };
    let unmounted = false;
    const changed = () =>
      unmounted || count.drag !== noted.drag || count.load !== noted.load || count.workArea !== noted.workArea;
    void (async () => {
      const stored = await loadPillPlacement();
      if (!stored || changed()) return;
      if (stored.mode === 'docked') {
        setPlacement(stored);
        persistence.setLastStored(stored);
        return;
      }
      let fallback: WorkArea;
      try {
        fallback = await readCurrentWorkArea();
      } catch {
        fallback = workAreaRef.current;
      }
      const areas = await listWorkAreas(fallback);
      if (changed()) return;
      const resolved = resolvePlacement(stored, areas);
      count.workArea += 1;
      setWorkArea(resolved.workArea);
      setPlacement(resolved.placement);
      persistence.setLastStored(stored);
    })();
    return () => {
      unmounted = true;
    };
  }, [persistence, setPlacement, setWorkArea]);

  const resendIfDeferred = useCallback(() => {
    const latest = latestRequest.current;
    if (
      dragSession.current === null &&
      deferred.current &&
      latest !== null &&
      latest.placement === placementRef.current &&
      latest.workArea === workAreaRef.current
    ) {
      resendFormRequest();
    }
  }, [resendFormRequest]);

  // Revalidation of the placement against the monitors (declared before the request
  // effect, so that a pill request sees the revalidating flag of the same change).
  useEffect(() => {
    const count = counters.current;
    count.revalidation += 1;
    const run = count.revalidation;
    if (!isMacOS || !isRecordingView) return;
    let cleanedUp = false;
    const noted = { drag: count.drag, load: count.load, workArea: count.workArea };
    revalidating.current = placementRef.current.mode === 'floating';
    const newest = () => count.revalidation === run;
    const overtaken = () =>
      !newest() || count.drag !== noted.drag || count.load !== noted.load || count.workArea !== noted.workArea;
    const settleOvertaken = () => {
      if (newest() && count.load === noted.load) {
        revalidating.current = false;
        resendIfDeferred();
      }
    };
    void (async () => {
      let current: WorkArea;
      try {
        current = await readCurrentWorkArea();
      } catch {
        if (!cleanedUp) settleOvertaken();
        return;
      }
      const areas = await listWorkAreas(current);
      if (cleanedUp) return;
      if (overtaken()) {
        settleOvertaken();
        return;
      }
      const before = placementRef.current;
      let next = before;
      let area = current;
      if (before.mode === 'floating') {
        const resolved = resolvePlacement(before, areas);
        next = resolved.placement;
        area = resolved.workArea;
        count.workArea += 1;
      }
      setWorkArea(area);
      if (!placementsEqual(next, before)) setPlacement(next);
      revalidating.current = false;
    })();
    return () => {
      cleanedUp = true;
      if (newest()) revalidating.current = false;
    };
  }, [isMacOS, isRecordingView, desiredForm, resendIfDeferred, setPlacement, setWorkArea]);

  // The request for the controller.
  useEffect(() => {
    const form: WindowForm = isMacOS && isRecordingView ? desiredForm : 'full';
    const request: FormRequest = {
      form,
      hovered: form === 'pill' ? hovered : false,
      placement,
      workArea,
      animate: !prefersReducedMotion(),
      fastRestore: form === 'full' && fullTransitionCause === 'focus',
      reassertEpoch,
    };
    latestRequest.current = request;
    const syncSuppress = () => {
      suppressRestore.current = pendingEntry.current !== null;
    };
    if (form !== 'pill') {
      if (dragSession.current) {
        cancelPillDrag().catch(noop);
        endPillDragGesture();
      }
      pendingEntry.current = null;
    }
    if (form === 'pill' && revalidating.current) {
      deferred.current = true;
      syncSuppress();
      return;
    }
    if (form === 'pill' && dragSession.current) {
      syncSuppress();
      return;
    }
    deferred.current = false;
    const controller = controllerRef.current;
    if (!controller || (lastSent.current !== null && requestsIdentical(lastSent.current, request))) {
      syncSuppress();
      return;
    }
    lastSent.current = request;
    if (form === 'pill' && (lastAppliedForm.current !== 'pill' || lastEntryEpoch.current !== reassertEpoch)) {
      pendingEntry.current = { reassertEpoch };
    }
    syncSuppress();
    controller.request(request);
  }, [
    isMacOS,
    isRecordingView,
    desiredForm,
    fullTransitionCause,
    hovered,
    placement,
    workArea,
    reassertEpoch,
    endPillDragGesture,
  ]);

  // The controller lives from mount to unmount.
  useEffect(() => {
    const controller = createWindowFormController(createAdapter(), {
      onAppliedForm: handleAppliedForm,
      onContentSwap: swapFormContent,
      onPillEntryFailed: handlePillEntryFailed,
    });
    controllerRef.current = controller;
    lastSent.current = null;
    const latest = latestRequest.current;
    if (latest) {
      lastSent.current = latest;
      controller.request(latest);
    }
    return () => {
      controller.dispose();
      if (controllerRef.current === controller) controllerRef.current = null;
      pendingEntry.current = null;
      suppressRestore.current = false;
      if (lastSent.current === latestRequest.current) lastSent.current = null;
      contentSwapMarker.current = null;
    };
  }, [createAdapter, handleAppliedForm, handlePillEntryFailed, swapFormContent]);

  const pillEventsActive = isMacOS && isRecordingView;

  // The Dock icon brings the full window back.
  useEffect(() => {
    if (!pillEventsActive) return;
    let cleanedUp = false;
    let unlisten: UnlistenFn | null = null;
    listen('dock-reopen', () => requestFocusRestore()).then(
      (fn) => {
        if (cleanedUp) fn();
        else unlisten = fn;
      },
      noop,
    );
    return () => {
      cleanedUp = true;
      unlisten?.();
      unlisten = null;
    };
  }, [pillEventsActive, requestFocusRestore]);

  // Minimizing during a recording enters the pill instead.
  useEffect(() => {
    if (!pillEventsActive) return;
    const ownership = owners.current;
    const owner = ++ownership.counter;
    ownership.armed = null;
    let cleanedUp = false;
    let armed = false;
    let unlisten: UnlistenFn | null = null;
    const current = () => !cleanedUp && ownership.counter === owner;
    enqueueInterception(async () => {
      if (!current()) return;
      let stop: UnlistenFn;
      try {
        stop = await listen('minimize-intercepted', () => {
          if (current() && isMacOS && recordingView.current && desiredFormMirror.current === 'full') enterPillNow();
        });
      } catch {
        return;
      }
      if (!current()) {
        stop();
        return;
      }
      try {
        await adapter.setMinimizeInterception(true);
      } catch {
        stop();
        return;
      }
      if (!current()) {
        await adapter.setMinimizeInterception(false).catch(noop);
        stop();
        return;
      }
      unlisten = stop;
      armed = true;
      ownership.armed = owner;
    });
    return () => {
      cleanedUp = true;
      if (ownership.armed === owner) ownership.armed = null;
      enqueueInterception(async () => {
        if (armed) {
          armed = false;
          await adapter.setMinimizeInterception(false).catch(noop);
        }
        unlisten?.();
        unlisten = null;
      });
    };
  }, [adapter, enqueueInterception, enterPillNow, isMacOS, pillEventsActive]);

  // The native hover report counts only while the pill is applied.
  const pillApplied = appliedForm.form === 'pill';
  useEffect(() => {
    if (!pillApplied) return;
    let cleanedUp = false;
    let unlisten: UnlistenFn | null = null;
    listen<{ hovered?: unknown }>('ribbon-hover', (event) => setPillHover(event.payload?.hovered === true)).then(
      (fn) => {
        if (cleanedUp) fn();
        else unlisten = fn;
      },
      noop,
    );
    return () => {
      cleanedUp = true;
      unlisten?.();
      unlisten = null;
    };
  }, [pillApplied, setPillHover]);

  // A pill that is not applied, or no longer interactive, is not hovered.
  const interactive = isMacOS && isRecordingView && desiredForm === 'pill';
  const hoverAllowed = pillApplied && interactive;
  if (!hoverAllowed && hovered) setHovered(false);
  useEffect(() => {
    if (!hoverAllowed) cancelHoverLeave();
  }, [hoverAllowed, cancelHoverLeave]);
  useLayoutEffect(() => {
    hoveredRef.current = hovered;
  }, [hovered]);

  // Unmount: an active drag is cancelled, the gesture ended and the timers stopped.
  useEffect(
    () => () => {
      if (dragSession.current) {
        cancelPillDrag().catch(noop);
        endPillDragGesture();
      }
      gestureActive.current = false;
      cancelHoverLeave();
      cancelKeyline();
      applyPillFormClass('full');
    },
    [cancelHoverLeave, cancelKeyline, endPillDragGesture],
  );

  return {
    form: appliedForm.form,
    desiredForm,
    fullTransitionCause,
    placement,
    workArea,
    pillProps: {
      edge: placementEdge(placement, workArea),
      hovered,
      floating: placement.mode === 'floating' || dragging,
      keylineBoost,
      settlementRef,
      onActivate,
      onGestureActiveChange,
      onDragStart: beginPillDrag,
      onHoverChange: setPillHover,
    },
    activateFull,
    requestFocusRestore,
    enterPillNow,
    isPillInteractive,
    setPillHover,
    boostPillKeyline,
    endPillDragGesture,
    resendFormRequest,
    persistPillPlacement,
  };
}
