// The ribbon pill: the whole window while it is in its compact form. It shows the
// monogram, three level bars (or a warning icon) and, on hover, the elapsed time. A
// click, Enter or Space opens the full window again; dragging it past 4 px hands the
// drag to the native side.

import { MicrophoneSlashIcon } from '@phosphor-icons/react/dist/csr/MicrophoneSlash';
import { SpeakerSlashIcon } from '@phosphor-icons/react/dist/csr/SpeakerSlash';
import {
  useCallback,
  useEffect,
  useLayoutEffect,
  useRef,
  type KeyboardEvent,
  type PointerEvent,
  type RefObject,
} from 'react';
import type { PillEdge } from '../../window/geometry';
import type { PillGrab } from '../../window/adapter';
import { formatPillElapsed } from './format';
import type { PillWarning } from './warning';

export const DRAG_THRESHOLD_PX = 4;
const BAR_REST_PX = 6;
const BAR_RANGE_PX = 12;
const PRODUCT_INITIAL = 'V';

/** How the App ends the pill's gesture once a native drag has settled. */
export interface PillSettlementHandle {
  settleDrag(token: number): void;
}

export interface RibbonPillProps {
  edge: PillEdge;
  elapsedSeconds: number;
  warning: PillWarning | null;
  stale: boolean;
  hovered: boolean;
  floating: boolean;
  keylineBoost: boolean;
  systemLevelRef: RefObject<number>;
  micLevelRef: RefObject<number>;
  settlementRef: RefObject<PillSettlementHandle | null>;
  onActivate: () => void;
  onGestureActiveChange: (active: boolean) => void;
  onDragStart: (token: number, grab: PillGrab) => unknown;
  onHoverChange: (hovered: boolean) => void;
}

const LABELS: Record<PillWarning | 'none', string> = {
  system: 'System audio stopped — open recorder',
  sessionLimit: '3-hour recording limit approaching — open recorder',
  mic: 'Microphone disconnected — open recorder',
  micSilent: 'Can’t hear your microphone — open recorder',
  micMuteFailed: 'Microphone couldn’t be muted — open recorder',
  stalled: 'Audio capture stalled — open recorder',
  none: 'Recording — open recorder',
};

export function ribbonPillLabel(warning: PillWarning | null): string {
  return LABELS[warning ?? 'none'];
}

interface Gesture {
  element: HTMLElement;
  pointerId: number;
  originX: number;
  originY: number;
  grab: PillGrab;
  dragToken: number;
  dragStarted: boolean;
}

/** A bar's height in px for a level; anything that is not a number counts as silence. */
export function levelBarHeight(level: number): number {
  const value = Number.isFinite(level) ? Math.min(Math.max(level, 0), 1) : 0;
  return BAR_REST_PX + BAR_RANGE_PX * value;
}

const isMicWarning = (warning: PillWarning | null) =>
  warning === 'mic' || warning === 'micSilent' || warning === 'micMuteFailed';

export function RibbonPill(props: RibbonPillProps) {
  const { edge, elapsedSeconds, warning, stale, hovered, floating, keylineBoost, systemLevelRef, micLevelRef } = props;
  const latest = useRef(props);
  useLayoutEffect(() => {
    latest.current = props;
  });
  const gesture = useRef<Gesture | null>(null);
  const nextToken = useRef(0);
  const spaceDown = useRef(false);
  const bars = useRef<(HTMLSpanElement | null)[]>([null, null, null]);
  const showsBars = !isMicWarning(warning) && warning !== 'system';

  const endGesture = useCallback((token?: number) => {
    const current = gesture.current;
    if (!current || (token !== undefined && current.dragToken !== token)) return;
    gesture.current = null;
    try {
      current.element.releasePointerCapture(current.pointerId);
    } catch {
      // The capture is already gone.
    }
    latest.current.onGestureActiveChange(false);
  }, []);

  const activate = () => latest.current.onActivate();

  useEffect(() => {
    const settlementRef = latest.current.settlementRef;
    const handle: PillSettlementHandle = {
      settleDrag(token) {
        const current = gesture.current;
        if (current && current.dragStarted && current.dragToken === token) endGesture(token);
      },
    };
    settlementRef.current = handle;
    return () => {
      if (settlementRef.current === handle) settlementRef.current = null;
      endGesture();
    };
  }, [endGesture]);

  useEffect(() => {
    if (!showsBars) return;
    let frame = 0;
    const draw = () => {
      const system = stale ? 0 : (systemLevelRef.current ?? 0);
      const mic = stale ? 0 : (micLevelRef.current ?? 0);
      const values = [system, Math.max(system, mic), mic];
      values.forEach((value, index) => {
        const bar = bars.current[index];
        if (bar) bar.style.height = `${levelBarHeight(value)}px`;
      });
      frame = requestAnimationFrame(draw);
    };
    frame = requestAnimationFrame(draw);
    return () => cancelAnimationFrame(frame);
  }, [showsBars, warning, stale, systemLevelRef, micLevelRef]);

  const distance = (current: Gesture, event: PointerEvent) =>
    Math.hypot(event.clientX - current.originX, event.clientY - current.originY);

  const onPointerDown = (event: PointerEvent<HTMLDivElement>) => {
    if (!event.isPrimary || event.button !== 0 || gesture.current) return;
    spaceDown.current = false;
    nextToken.current += 1;
    const element = event.currentTarget;
    gesture.current = {
      element,
      pointerId: event.pointerId,
      originX: event.clientX,
      originY: event.clientY,
      grab: { screenX: event.screenX, screenY: event.screenY },
      dragToken: nextToken.current,
      dragStarted: false,
    };
    try {
      element.setPointerCapture(event.pointerId);
    } catch {
      // Capture is a convenience; the gesture works without it.
    }
    latest.current.onGestureActiveChange(true);
  };

  const onPointerMove = (event: PointerEvent<HTMLDivElement>) => {
    const current = gesture.current;
    if (!current || current.pointerId !== event.pointerId || current.dragStarted) return;
    if (distance(current, event) <= DRAG_THRESHOLD_PX) return;
    current.dragStarted = true;
    const token = current.dragToken;
    try {
      const started = latest.current.onDragStart(token, current.grab);
      if (started && typeof (started as Promise<unknown>).then === 'function') {
        (started as Promise<unknown>).then(undefined, () => endGesture(token));
      }
    } catch {
      endGesture(token);
    }
  };

  const onPointerUp = (event: PointerEvent<HTMLDivElement>) => {
    const current = gesture.current;
    if (!current || current.pointerId !== event.pointerId || current.dragStarted) return;
    const moved = distance(current, event) > DRAG_THRESHOLD_PX;
    endGesture(current.dragToken);
    if (!moved) activate();
  };

  const onPointerCancel = (event: PointerEvent<HTMLDivElement>) => {
    const current = gesture.current;
    if (current && current.pointerId === event.pointerId) endGesture(current.dragToken);
  };

  const onLostPointerCapture = (event: PointerEvent<HTMLDivElement>) => {
    const current = gesture.current;
    if (current && current.pointerId === event.pointerId && !current.dragStarted) endGesture(current.dragToken);
  };

  const onKeyDown = (event: KeyboardEvent<HTMLDivElement>) => {
    if (event.key === ' ') {
      event.preventDefault();
      if (!gesture.current && !event.repeat) spaceDown.current = true;
    } else if (event.key === 'Enter') {
      if (!event.repeat && !gesture.current) activate();
    }
  };

  const onKeyUp = (event: KeyboardEvent<HTMLDivElement>) => {
    if (event.key !== ' ') return;
    const armed = spaceDown.current;
    spaceDown.current = false;
    if (armed && !gesture.current) activate();
  };

  const classes = ['ribbon-pill', `ribbon-pill--${edge}`];
  if (floating) classes.push('ribbon-pill--floating');
  if (keylineBoost) classes.push('ribbon-pill--keyline-boost');
  if (hovered) classes.push('ribbon-pill--hovered');
  if (warning) classes.push('ribbon-pill--warning', `ribbon-pill--warning-${edge}`);
  if (warning === 'system') classes.push('ribbon-pill--system-warning');

  return (
    <div
      className={classes.join(' ')}
      role="button"
      tabIndex={0}
      aria-label={ribbonPillLabel(warning)}
      onPointerDown={onPointerDown}
      onPointerMove={onPointerMove}
      onPointerUp={onPointerUp}
      onPointerCancel={onPointerCancel}
      onLostPointerCapture={onLostPointerCapture}
      onPointerEnter={() => latest.current.onHoverChange(true)}
      onPointerLeave={() => latest.current.onHoverChange(false)}
      onKeyDown={onKeyDown}
      onKeyUp={onKeyUp}
    >
      <span className="ribbon-pill-glyph" aria-hidden="true">
        <span className="ribbon-pill-glyph-letter">{PRODUCT_INITIAL}</span>
        <span className="ribbon-pill-glyph-macron" />
      </span>
      <span className="ribbon-pill-bottom-slot" aria-hidden="true">
        {isMicWarning(warning) ? (
          <MicrophoneSlashIcon size={12} weight="regular" className="ribbon-pill-mic-warning" />
        ) : warning === 'system' ? (
          <SpeakerSlashIcon size={12} weight="regular" className="ribbon-pill-system-warning" />
        ) : (
          <span className="ribbon-pill-levels">
            {['system', 'peak', 'mic'].map((name, index) => (
              <span
                key={name}
                className="ribbon-pill-level"
                ref={(element) => {
                  bars.current[index] = element;
                }}
              />
            ))}
          </span>
        )}
        <span className="ribbon-pill-timer">{formatPillElapsed(elapsedSeconds)}</span>
      </span>
    </div>
  );
}
