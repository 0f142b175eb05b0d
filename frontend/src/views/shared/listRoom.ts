/** Space kept between a drop-down list and the window's edge. */
export const LIST_EDGE_MARGIN = 8;

type Side = 'above' | 'below';

/** The room a list has towards the window's edge on its open side, from where it is
 *  anchored: its bottom edge for a list that opens upwards, its top edge otherwise. */
export function listRoom(rect: Pick<DOMRect, 'top' | 'bottom'>, windowHeight: number, side: Side): number {
  const room = side === 'above' ? rect.bottom : windowHeight - rect.top;
  return Math.max(0, Math.floor(room - LIST_EDGE_MARGIN));
}

/** A ref callback for a drop-down list: it writes the room the list has in the window
 *  into the list's `--vl-list-room` (the style sheet caps the height with it, and the
 *  list scrolls), again whenever the window changes size, until the list goes away. */
function fitToRoom(side: Side) {
  return (element: HTMLElement | null): (() => void) | undefined => {
    if (!element) return undefined;
    const measure = () => {
      const room = listRoom(element.getBoundingClientRect(), window.innerHeight, side);
      element.style.setProperty('--vl-list-room', `${room}px`);
    };
    measure();
    window.addEventListener('resize', measure);
    return () => window.removeEventListener('resize', measure);
  };
}

/** For a list that opens upwards over its button. */
export const fitListAbove = fitToRoom('above');
/** For a list that opens downwards under its button. */
export const fitListBelow = fitToRoom('below');
