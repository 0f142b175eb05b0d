import { describe, expect, it } from 'vitest';
import {
  chooseWorkArea,
  clampFloatingPlacement,
  normalizePlacement,
  pillFrame,
  placementEdge,
  placementFromDrop,
  placementKey,
  placementsEqual,
  resolvePlacement,
  type PillPlacement,
  type WorkArea,
} from '../../src/window/geometry';

const area: WorkArea = { x: 0, y: 25, width: 1440, height: 875 };
const second: WorkArea = { x: 1440, y: 0, width: 1920, height: 1080 };
const docked = (edge: 'left' | 'right', y: number): PillPlacement => ({ mode: 'docked', edge, y });
const floating = (x: number, y: number): PillPlacement => ({ mode: 'floating', x, y });

describe('pillFrame', () => {
  it.each([
    ['docked right, collapsed', docked('right', 300), false, { x: 1404, y: 300, width: 36, height: 76 }],
    ['docked right, hovered grows inward', docked('right', 300), true, { x: 1390, y: 300, width: 50, height: 76 }],
    ['docked left, hovered stays on the edge', docked('left', 300), true, { x: 0, y: 300, width: 50, height: 76 }],
    ['docked y above the area is held at its top', docked('left', -50), false, { x: 0, y: 25, width: 36, height: 76 }],
    ['docked y below the area is held at its bottom', docked('right', 5000), false, { x: 1404, y: 824, width: 36, height: 76 }],
    ['floating, collapsed', floating(600, 400), false, { x: 600, y: 400, width: 36, height: 76 }],
    ['floating, hovered grows 7 on each side', floating(600, 400), true, { x: 593, y: 400, width: 50, height: 76 }],
    ['floating outside is clamped first', floating(2000, -10), true, { x: 1397, y: 25, width: 50, height: 76 }],
  ])('%s', (_name, placement, hovered, frame) => {
    expect(pillFrame(placement, hovered, area)).toEqual(frame);
  });

  it('keeps a docked y beyond the area in the placement itself', () => {
    const placement = docked('right', 5000);
    pillFrame(placement, false, area);
    expect(placement.y).toBe(5000);
  });
});

describe('placementEdge', () => {
  it.each([
    [docked('left', 10), 'left'],
    [docked('right', 10), 'right'],
    // The middle of the collapsed pill decides: 702 + 18 = 720 is the middle of 1440.
    [floating(702, 100), 'right'],
    [floating(701, 100), 'left'],
  ])('%j is on the %s', (placement, edge) => {
    expect(placementEdge(placement, area)).toBe(edge);
  });
});

describe('clampFloatingPlacement', () => {
  it.each([
    [floating(100, 100), floating(100, 100)],
    [floating(-5, 0), floating(0, 25)],
    [floating(1430, 890), floating(1404, 824)],
    [docked('right', 300), floating(1404, 300)],
  ])('%j becomes %j', (placement, expected) => {
    expect(clampFloatingPlacement(placement, area)).toEqual(expected);
  });
});

describe('chooseWorkArea', () => {
  it('takes the first area that holds the collapsed pill', () => {
    expect(chooseWorkArea(floating(1500, 100), [area, second])).toBe(second);
    expect(chooseWorkArea(floating(100, 100), [second, area])).toBe(area);
  });

  it('moves a pill whose monitor is gone onto the nearest area', () => {
    const left: WorkArea = { x: 0, y: 0, width: 1000, height: 800 };
    const right: WorkArea = { x: 3000, y: 0, width: 1000, height: 800 };
    expect(chooseWorkArea(floating(2700, 100), [left, right])).toBe(right);
    expect(chooseWorkArea(floating(1100, 100), [left, right])).toBe(left);
  });

  it('gives the first listed area on a tie', () => {
    const left: WorkArea = { x: 0, y: 0, width: 1000, height: 800 };
    const right: WorkArea = { x: 2036, y: 0, width: 1000, height: 800 };
    // The pill at 1500 is 536 from the left area's last x (964) and 536 from 2036.
    expect(chooseWorkArea(floating(1500, 100), [left, right])).toBe(left);
    expect(chooseWorkArea(floating(1500, 100), [right, left])).toBe(right);
  });

  it('refuses an empty list', () => {
    expect(() => chooseWorkArea(floating(0, 0), [])).toThrow('at least one visible work area is required');
  });
});

describe('normalizePlacement', () => {
  const narrow: WorkArea = { x: 0, y: 0, width: 80, height: 400 };
  it.each([
    ['far from both edges stays floating', floating(600, 300), area, floating(600, 300)],
    ['24 from the left docks left', floating(24, 300), area, docked('left', 300)],
    ['25 from the left stays floating', floating(25, 300), area, floating(25, 300)],
    ['24 from the right docks right', floating(1440 - 36 - 24, 300), area, docked('right', 300)],
    ['docks keeping the clamped y', floating(1430, 2000), area, docked('right', 824)],
    ['equal distances within 24 dock left', floating(22, 100), narrow, docked('left', 100)],
    ['a docked placement keeps its edge', docked('left', 100), area, docked('left', 100)],
  ])('%s', (_name, placement, workArea, expected) => {
    expect(normalizePlacement(placement, workArea)).toEqual(expected);
  });

  it('resolvePlacement normalizes inside the chosen area', () => {
    expect(resolvePlacement(floating(3350, -40), [area, second])).toEqual({
      placement: docked('right', 0),
      workArea: second,
    });
  });
});

describe('placementFromDrop', () => {
  it.each([
    ['a collapsed frame far from the edges floats', 600, 300, 36, floating(600, 300)],
    ['a hovered frame gives the collapsed x, 7 to the right', 600, 300, 50, floating(607, 300)],
    ['24 from the left docks left', 24, 300, 36, docked('left', 300)],
    ['a hovered frame 24 from the right docks right', 1440 - 50 - 24, 300, 50, docked('right', 300)],
    ['y is held inside the area', 600, 9999, 36, floating(600, 824)],
    ['25 from the left stays floating', 25, 300, 36, floating(25, 300)],
  ])('%s', (_name, outerX, outerY, width, expected) => {
    expect(placementFromDrop(outerX, outerY, width, 76, area)).toEqual(expected);
  });

  it('docks left when both distances are within 24 and equal', () => {
    const narrow: WorkArea = { x: 100, y: 0, width: 76, height: 400 };
    expect(placementFromDrop(120, 50, 36, 76, narrow)).toEqual(docked('left', 50));
  });
});

describe('placementsEqual and placementKey', () => {
  it.each([
    [docked('left', 10), docked('left', 10), true],
    [docked('left', 10), docked('right', 10), false],
    [docked('left', 10), docked('left', 11), false],
    [floating(1, 2), floating(1, 2), true],
    [floating(1, 2), floating(2, 2), false],
    [docked('left', 2), floating(0, 2), false],
    [null, docked('left', 2), false],
    [docked('left', 2), null, false],
  ])('%j = %j is %s', (a, b, equal) => {
    expect(placementsEqual(a, b)).toBe(equal);
  });

  it.each([
    [docked('right', 300), 'docked:right:300'],
    [floating(12.5, 40), 'floating:12.5:40'],
  ])('%j has the key %s', (placement, key) => {
    expect(placementKey(placement)).toBe(key);
  });
});
