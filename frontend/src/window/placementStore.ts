// The pill placement between runs (the settings store) and the monitors' work areas
// as the shell reports them.

import { appWindow, type Monitor } from '../native';
import { openSettingsStore } from '../settings';
import { placementKey, placementsEqual, type PillPlacement, type WorkArea } from './geometry';

const isFiniteNumber = (value: unknown): value is number => typeof value === 'number' && Number.isFinite(value);
const isEdge = (value: unknown): value is 'left' | 'right' => value === 'left' || value === 'right';

/** The stored placement, or null when there is none, it is malformed or the store fails. */
export async function loadPillPlacement(): Promise<PillPlacement | null> {
  try {
    const store = await openSettingsStore();
    const mode = await store.get('ribbonMode');
    if (mode !== undefined) {
      const y = await store.get('ribbonY');
      if (mode === 'docked') {
        const edge = await store.get('ribbonEdge');
        return isEdge(edge) && isFiniteNumber(y) ? { mode: 'docked', edge, y } : null;
      }
      if (mode === 'floating') {
        const x = await store.get('ribbonX');
        return isFiniteNumber(x) && isFiniteNumber(y) ? { mode: 'floating', x, y } : null;
      }
      return null;
    }
    // The older form kept only a docked edge and its y.
    const edge = await store.get('ribbonEdge');
    const y = await store.get('ribbonY');
    return isEdge(edge) && isFiniteNumber(y) ? { mode: 'docked', edge, y } : null;
  } catch {
    return null;
  }
}

let writes: Promise<unknown> = Promise.resolve();

/** Stores a placement; writes run one after another, each after the previous one ends. */
export function savePillPlacement(placement: PillPlacement): Promise<void> {
  const write = writes.then(
    () => writePlacement(placement),
    () => writePlacement(placement),
  );
  writes = write.catch(() => undefined);
  return write;
}

async function writePlacement(placement: PillPlacement): Promise<void> {
  const store = await openSettingsStore();
  await store.set('ribbonMode', placement.mode);
  if (placement.mode === 'docked') {
    await store.set('ribbonEdge', placement.edge);
  } else {
    await store.set('ribbonX', placement.x);
  }
  await store.set('ribbonY', placement.y);
}

function logicalWorkArea(monitor: Monitor, scale: number): WorkArea {
  const { position, size } = monitor.workArea;
  return { x: position.x / scale, y: position.y / scale, width: size.width / scale, height: size.height / scale };
}

export const NO_CURRENT_MONITOR = 'current monitor is unavailable';

/** The work area of the monitor that holds the window, in logical pixels. */
export async function readCurrentWorkArea(): Promise<WorkArea> {
  const [monitor, scale] = await Promise.all([appWindow.currentMonitor(), appWindow.scaleFactor()]);
  if (!monitor) throw new Error(NO_CURRENT_MONITOR);
  return logicalWorkArea(monitor, scale);
}

/** Every monitor's work area, in logical pixels; [fallback] when there is none or the shell fails. */
export async function listWorkAreas(fallback: WorkArea): Promise<WorkArea[]> {
  try {
    const [monitors, windowScale] = await Promise.all([appWindow.availableMonitors(), appWindow.scaleFactor()]);
    if (!Array.isArray(monitors) || monitors.length === 0) return [fallback];
    return monitors.map((monitor) =>
      logicalWorkArea(monitor, typeof monitor.scaleFactor === 'number' ? monitor.scaleFactor : windowScale),
    );
  } catch {
    return [fallback];
  }
}

/** What the App remembers about storing placements, and its persist operation. */
export interface PlacementPersistence {
  /** The newest placement that should end up in the store. */
  newest: PillPlacement | null;
  lastAttempted: PillPlacement | null;
  lastStored: PillPlacement | null;
  readonly inFlight: Set<string>;
  readonly failed: Set<string>;
  persist(placement: PillPlacement): void;
  /** Notes the placement that should end up in the store. */
  setNewest(placement: PillPlacement): void;
  /** Notes a placement known to be in the store (read from it). */
  setLastStored(placement: PillPlacement): void;
  /** Whether a drop that produced `placement` after `previous` should be stored. */
  shouldPersistDrop(placement: PillPlacement, previous: PillPlacement): boolean;
}

export function createPlacementPersistence(
  save: (placement: PillPlacement) => Promise<void> = savePillPlacement,
): PlacementPersistence {
  const state: PlacementPersistence = {
    newest: null,
    lastAttempted: null,
    lastStored: null,
    inFlight: new Set(),
    failed: new Set(),

    persist(placement) {
      const key = placementKey(placement);
      if (state.inFlight.has(key)) return;
      state.inFlight.add(key);
      state.lastAttempted = placement;
      save(placement).then(
        () => {
          state.inFlight.delete(key);
          state.failed.delete(key);
          if (placementsEqual(state.newest, placement) && placementsEqual(state.lastAttempted, placement)) {
            state.lastStored = placement;
          }
          followNewest();
        },
        () => {
          state.inFlight.delete(key);
          state.failed.add(key);
          followNewest();
        },
      );
    },

    setNewest(placement) {
      state.newest = placement;
    },

    setLastStored(placement) {
      state.lastStored = placement;
    },

    shouldPersistDrop(placement, previous) {
      if (state.failed.has(placementKey(placement))) return true;
      const writing = state.inFlight.size > 0;
      return (
        !placementsEqual(state.lastAttempted, placement) &&
        (!placementsEqual(state.lastStored, placement) || writing) &&
        (!placementsEqual(previous, placement) || writing)
      );
    },
  };

  const followNewest = () => {
    const newest = state.newest;
    if (newest && !placementsEqual(newest, state.lastAttempted)) state.persist(newest);
  };

  return state;
}
