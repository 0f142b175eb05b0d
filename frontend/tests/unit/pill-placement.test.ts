import { describe, expect, it } from 'vitest';
import type { PillPlacement, WorkArea } from '../../src/window/geometry';
import {
  createPlacementPersistence,
  listWorkAreas,
  loadPillPlacement,
  readCurrentWorkArea,
  savePillPlacement,
} from '../../src/window/placementStore';
import { deferred, fakeNative, installFakeStore, type Deferred } from '../fakes/native';

const settle = async () => {
  for (let i = 0; i < 50; i++) await Promise.resolve();
};

describe('loadPillPlacement', () => {
  it.each<[string, Record<string, unknown>, PillPlacement | null]>([
    ['nothing stored', {}, null],
    ['docked', { ribbonMode: 'docked', ribbonEdge: 'left', ribbonY: 120 }, { mode: 'docked', edge: 'left', y: 120 }],
    ['docked with edge "top"', { ribbonMode: 'docked', ribbonEdge: 'top', ribbonY: 120 }, null],
    ['docked with a text y', { ribbonMode: 'docked', ribbonEdge: 'right', ribbonY: '120' }, null],
    ['docked without y', { ribbonMode: 'docked', ribbonEdge: 'right' }, null],
    ['floating', { ribbonMode: 'floating', ribbonX: 600.5, ribbonY: 80, ribbonEdge: 'left' }, { mode: 'floating', x: 600.5, y: 80 }],
    ['floating without x', { ribbonMode: 'floating', ribbonY: 80 }, null],
    ['an unknown mode', { ribbonMode: 'corner', ribbonEdge: 'left', ribbonY: 80 }, null],
    ['a null mode', { ribbonMode: null, ribbonEdge: 'left', ribbonY: 80 }, null],
    ['the older form: edge and y only', { ribbonEdge: 'right', ribbonY: 42 }, { mode: 'docked', edge: 'right', y: 42 }],
    ['the older form with a bad edge', { ribbonEdge: 'middle', ribbonY: 42 }, null],
  ])('%s', async (_name, file, expected) => {
    installFakeStore(fakeNative(), file);
    await expect(loadPillPlacement()).resolves.toEqual(expected);
  });

  it('a failing store gives no placement', async () => {
    fakeNative().fail('plugin:store|load', 'store unavailable');
    await expect(loadPillPlacement()).resolves.toBeNull();
  });

  it('opens the settings file with no defaults and automatic saving', async () => {
    const fake = fakeNative();
    installFakeStore(fake);
    await loadPillPlacement();
    expect(fake.lastCall('plugin:store|load').args).toEqual({
      path: 'session-defaults.json',
      options: { defaults: {}, autoSave: true },
    });
  });
});

describe('savePillPlacement', () => {
  it('writes the mode and that mode\u2019s keys, leaving the other mode\u2019s keys alone', async () => {
    const fake = fakeNative();
    const file = installFakeStore(fake, { ribbonX: 5 });
    await savePillPlacement({ mode: 'docked', edge: 'left', y: 10 });
    expect(fake.callsOf('plugin:store|set').map((c) => c.args.key)).toEqual(['ribbonMode', 'ribbonEdge', 'ribbonY']);
    expect(Object.fromEntries(file)).toEqual({ ribbonMode: 'docked', ribbonEdge: 'left', ribbonY: 10, ribbonX: 5 });
    await savePillPlacement({ mode: 'floating', x: 300, y: 20 });
    expect(Object.fromEntries(file)).toEqual({ ribbonMode: 'floating', ribbonEdge: 'left', ribbonY: 20, ribbonX: 300 });
  });

  it('runs writes one after another, each after the previous one ended, even when it failed', async () => {
    const fake = fakeNative();
    installFakeStore(fake);
    const sets: Deferred[] = [];
    const values: unknown[] = [];
    fake.reply('plugin:store|set', (args: Record<string, unknown>) => {
      values.push(args.value);
      const d = deferred();
      sets.push(d);
      return d.promise;
    });
    const first = savePillPlacement({ mode: 'docked', edge: 'left', y: 1 });
    const second = savePillPlacement({ mode: 'docked', edge: 'right', y: 2 });
    await settle();
    expect(values).toEqual(['docked']);
    sets[0].reject('disk full');
    await expect(first).rejects.toBe('disk full');
    await settle();
    expect(values).toEqual(['docked', 'docked']);
    for (let i = 1; i < 4; i++) {
      sets[i].resolve(null);
      await settle();
    }
    await expect(second).resolves.toBeUndefined();
    expect(values).toEqual(['docked', 'docked', 'right', 2]);
  });
});

const monitor = (x: number, y: number, width: number, height: number, scaleFactor: unknown) => ({
  name: null,
  size: { width, height },
  position: { x, y },
  workArea: { position: { x, y: y + 50 }, size: { width, height: height - 50 } },
  scaleFactor,
});

describe('work areas', () => {
  const fallback: WorkArea = { x: 1, y: 2, width: 3, height: 4 };

  it('divides each monitor by its own scale factor, or the window\u2019s when it has none', async () => {
    fakeNative()
      .reply('plugin:window|available_monitors', [monitor(0, 0, 2880, 1800, 2), monitor(2880, 0, 1920, 1080, null)])
      .reply('plugin:window|scale_factor', 1.5);
    await expect(listWorkAreas(fallback)).resolves.toEqual([
      { x: 0, y: 25, width: 1440, height: 875 },
      { x: 1920, y: 100 / 3, width: 1280, height: 1030 / 1.5 },
    ]);
  });

  it.each([
    ['no monitors', (f: ReturnType<typeof fakeNative>) => f.reply('plugin:window|available_monitors', [])],
    ['a failing shell', (f: ReturnType<typeof fakeNative>) => f.fail('plugin:window|available_monitors', 'gone')],
  ])('%s gives the fallback', async (_name, script) => {
    script(fakeNative().reply('plugin:window|scale_factor', 1));
    await expect(listWorkAreas(fallback)).resolves.toEqual([fallback]);
  });

  it('the current work area, or a failure when the shell reports no monitor', async () => {
    const fake = fakeNative()
      .reply('plugin:window|current_monitor', monitor(0, 0, 2880, 1800, 2))
      .reply('plugin:window|scale_factor', 2);
    await expect(readCurrentWorkArea()).resolves.toEqual({ x: 0, y: 25, width: 1440, height: 875 });
    fake.reply('plugin:window|current_monitor', null);
    await expect(readCurrentWorkArea()).rejects.toThrow('current monitor is unavailable');
  });
});

describe('placement persistence', () => {
  const a: PillPlacement = { mode: 'docked', edge: 'left', y: 10 };
  const b: PillPlacement = { mode: 'floating', x: 500, y: 10 };

  function scripted() {
    const writes: { placement: PillPlacement; d: Deferred<void> }[] = [];
    const persistence = createPlacementPersistence((placement) => {
      const d = deferred<void>();
      writes.push({ placement, d });
      return d.promise;
    });
    return { persistence, writes };
  }

  it('a placement already being written is not written twice; the newest follows the last attempt', async () => {
    const { persistence, writes } = scripted();
    persistence.newest = a;
    persistence.persist(a);
    persistence.persist(a);
    persistence.newest = b;
    expect(writes.map((w) => w.placement)).toEqual([a]);
    writes[0].d.resolve();
    await settle();
    expect(writes.map((w) => w.placement)).toEqual([a, b]);
    expect(persistence.lastStored).toBeNull(); // a was no longer the newest
    writes[1].d.resolve();
    await settle();
    expect(persistence.lastStored).toEqual(b);
    expect(persistence.inFlight.size).toBe(0);
  });

  it('a failed write marks its key, so the next drop there writes it again', async () => {
    const { persistence, writes } = scripted();
    persistence.newest = a;
    persistence.persist(a);
    writes[0].d.reject(new Error('disk full') as never);
    await settle();
    expect(persistence.failed.has('docked:left:10')).toBe(true);
    expect(persistence.shouldPersistDrop(a, a)).toBe(true);
    persistence.persist(a);
    writes[1].d.resolve();
    await settle();
    expect(persistence.failed.size).toBe(0);
    expect(persistence.lastStored).toEqual(a);
    expect(persistence.shouldPersistDrop(a, a)).toBe(false);
  });

  it.each<[string, () => ReturnType<typeof scripted>['persistence'], boolean]>([
    ['a new place is written', () => createPlacementPersistence(), true],
    ['the place last attempted is not', () => Object.assign(createPlacementPersistence(), { lastAttempted: b }), false],
    ['the place last stored, unchanged, is not', () => Object.assign(createPlacementPersistence(), { lastStored: b }), false],
  ])('%s', (_name, make, expected) => {
    expect(make().shouldPersistDrop(b, a)).toBe(expected);
  });
});
