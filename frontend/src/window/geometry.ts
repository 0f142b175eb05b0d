// The ribbon pill's geometry: its fixed sizes, the frame it takes for a placement,
// how a drop position becomes a placement and how a placement is held inside a
// monitor's work area. Everything is in logical pixels and pure.

export type PillEdge = 'left' | 'right';

export type PillPlacement =
  | { mode: 'docked'; edge: PillEdge; y: number }
  | { mode: 'floating'; x: number; y: number };

export type FloatingPlacement = Extract<PillPlacement, { mode: 'floating' }>;

/** The usable part of one monitor. */
export interface WorkArea {
  x: number;
  y: number;
  width: number;
  height: number;
}

export interface Frame {
  x: number;
  y: number;
  width: number;
  height: number;
}

export const PILL_WIDTH = 36;
export const PILL_HOVERED_WIDTH = 50;
export const PILL_HEIGHT = 76;
/** How far a hovered pill grows on each side. */
export const PILL_HOVER_GROWTH = (PILL_HOVERED_WIDTH - PILL_WIDTH) / 2;
/** A pill this close to a side edge, or closer, docks there. */
export const DOCK_DISTANCE = 24;

export const DEFAULT_PLACEMENT: PillPlacement = { mode: 'docked', edge: 'right', y: 300 };
export const DEFAULT_WORK_AREA: WorkArea = { x: 0, y: 0, width: 1440, height: 900 };

/** The top of a box of height `height` held inside the area. */
function clampTop(y: number, area: WorkArea, height: number): number {
  return Math.min(Math.max(y, area.y), area.y + area.height - height);
}

/** Limits `value` to the range of two bounds, whichever of them is the smaller. */
function limit(value: number, a: number, b: number): number {
  return Math.min(Math.max(value, Math.min(a, b)), Math.max(a, b));
}

/** The collapsed pill's left edge for a placement: a docked pill sits on its edge. */
function collapsedX(placement: PillPlacement, area: WorkArea): number {
  if (placement.mode === 'floating') return placement.x;
  return placement.edge === 'right' ? area.x + area.width - PILL_WIDTH : area.x;
}

export function clampFloatingPlacement(placement: PillPlacement, area: WorkArea): FloatingPlacement {
  return {
    mode: 'floating',
    x: Math.min(Math.max(collapsedX(placement, area), area.x), area.x + area.width - PILL_WIDTH),
    y: clampTop(placement.y, area, PILL_HEIGHT),
  };
}

export function pillFrame(placement: PillPlacement, hovered: boolean, area: WorkArea): Frame {
  const width = hovered ? PILL_HOVERED_WIDTH : PILL_WIDTH;
  if (placement.mode === 'floating') {
    const clamped = clampFloatingPlacement(placement, area);
    return {
      x: hovered ? clamped.x - PILL_HOVER_GROWTH : clamped.x,
      y: clamped.y,
      width,
      height: PILL_HEIGHT,
    };
  }
  return {
    x: placement.edge === 'right' ? area.x + area.width - width : area.x,
    y: clampTop(placement.y, area, PILL_HEIGHT),
    width,
    height: PILL_HEIGHT,
  };
}

export function placementEdge(placement: PillPlacement, area: WorkArea): PillEdge {
  if (placement.mode === 'docked') return placement.edge;
  return placement.x + PILL_WIDTH / 2 >= area.x + area.width / 2 ? 'right' : 'left';
}

function containsCollapsed(area: WorkArea, x: number, y: number): boolean {
  return (
    x >= area.x && y >= area.y && x + PILL_WIDTH <= area.x + area.width && y + PILL_HEIGHT <= area.y + area.height
  );
}

/** The area that holds the collapsed pill, else the one it is nearest to (the first on a tie). */
export function chooseWorkArea(placement: PillPlacement, areas: readonly WorkArea[]): WorkArea {
  if (areas.length === 0) throw new Error('at least one visible work area is required');
  const inside = areas.find((area) => containsCollapsed(area, collapsedX(placement, area), placement.y));
  if (inside) return inside;
  let best = areas[0];
  let bestDistance = Infinity;
  for (const area of areas) {
    const x = collapsedX(placement, area);
    const clamped = clampFloatingPlacement(placement, area);
    const distance = (clamped.x - x) ** 2 + (clamped.y - placement.y) ** 2;
    if (distance < bestDistance) {
      best = area;
      bestDistance = distance;
    }
  }
  return best;
}

/** Holds a placement inside the area; one that ends near a side edge docks there. */
export function normalizePlacement(placement: PillPlacement, area: WorkArea): PillPlacement {
  const { x, y } = clampFloatingPlacement(placement, area);
  const left = x - area.x;
  const right = area.x + area.width - (x + PILL_WIDTH);
  if (left <= DOCK_DISTANCE && left <= right) return { mode: 'docked', edge: 'left', y };
  if (right <= DOCK_DISTANCE) return { mode: 'docked', edge: 'right', y };
  const awayFromEdges = limit(x, area.x + DOCK_DISTANCE, area.x + area.width - DOCK_DISTANCE - PILL_WIDTH);
  const roomToHover = limit(
    awayFromEdges,
    area.x + PILL_HOVER_GROWTH,
    area.x + area.width - PILL_HOVER_GROWTH - PILL_WIDTH,
  );
  return { mode: 'floating', x: roomToHover, y };
}

export function resolvePlacement(
  placement: PillPlacement,
  areas: readonly WorkArea[],
): { placement: PillPlacement; workArea: WorkArea } {
  const workArea = chooseWorkArea(placement, areas);
  return { placement: normalizePlacement(placement, workArea), workArea };
}

/** The placement for a window dropped with its outer frame at (outerX, outerY). */
export function placementFromDrop(
  outerX: number,
  outerY: number,
  pillWidth: number,
  pillHeight: number,
  area: WorkArea,
): PillPlacement {
  const left = outerX - area.x;
  const right = area.x + area.width - (outerX + pillWidth);
  const y = clampTop(outerY, area, pillHeight);
  if (left <= DOCK_DISTANCE && left <= right) return { mode: 'docked', edge: 'left', y };
  if (right <= DOCK_DISTANCE) return { mode: 'docked', edge: 'right', y };
  // The collapsed pill inside a frame that may have been dragged while hovered.
  const x = outerX + (pillWidth - PILL_WIDTH) / 2;
  return { mode: 'floating', x: Math.min(Math.max(x, area.x), area.x + area.width - PILL_WIDTH), y };
}

export function placementsEqual(a: PillPlacement | null | undefined, b: PillPlacement | null | undefined): boolean {
  if (!a || !b || a.mode !== b.mode) return false;
  if (a.mode === 'docked' && b.mode === 'docked') return a.edge === b.edge && a.y === b.y;
  if (a.mode === 'floating' && b.mode === 'floating') return a.x === b.x && a.y === b.y;
  return false;
}

export function placementKey(placement: PillPlacement): string {
  return placement.mode === 'docked'
    ? `docked:${placement.edge}:${placement.y}`
    : `floating:${placement.x}:${placement.y}`;
}

export function workAreasEqual(a: WorkArea, b: WorkArea): boolean {
  return a.x === b.x && a.y === b.y && a.width === b.width && a.height === b.height;
}
