import { beforeEach, describe, expect, it, vi } from 'vitest';
import { fakeNative } from '../fakes/native';

type Module = typeof import('../../src/system-audio/cleanupRecord');
let m: Module;

/** A fresh page: module-level state starts over, localStorage stays. */
async function loadPage(): Promise<Module> {
  vi.resetModules();
  m = await import('../../src/system-audio/cleanupRecord');
  return m;
}

beforeEach(async () => {
  fakeNative().reply('log_system_audio_diagnostic', null);
  await loadPage();
});

const record = (over: Record<string, unknown> = {}) => ({
  captureRequestId: 'req-1',
  sessionId: 'session-1',
  nativeEpoch: 7,
  invalidStopDeadline: 1_700_000_000_000,
  lastInvalidStop: 'stop became stale: noMatch',
  state: 'restartRequired',
  ...over,
});

const loadedStatuses = () =>
  fakeNative()
    .callsOf('log_system_audio_diagnostic')
    .map((c) => (c.args.event as { status?: string }).status);

describe('loadCleanupRecord', () => {
  const cases: [string, string | null, string, string | null][] = [
    ['nothing stored', null, 'none', null],
    ['an empty string', '', 'none', null],
    ['a record with an epoch', JSON.stringify(record()), 'valid_epoch', null],
    ['a record without an epoch', JSON.stringify(record({ nativeEpoch: null })), 'valid_null_epoch', null],
    ['an empty last stop and a negative deadline', JSON.stringify(record({ lastInvalidStop: '', invalidStopDeadline: -5 })), 'valid_epoch', null],
    ['text that is not JSON', '{', 'unreadable', 'stored cleanup record is unreadable'],
    ['epoch 0', JSON.stringify(record({ nativeEpoch: 0 })), 'malformed', 'stored cleanup record is malformed'],
    ['a fractional epoch', JSON.stringify(record({ nativeEpoch: 1.5 })), 'malformed', 'stored cleanup record is malformed'],
    ['epoch 2^53', JSON.stringify(record({ nativeEpoch: 2 ** 53 })), 'malformed', 'stored cleanup record is malformed'],
    ['state "restart_required"', JSON.stringify(record({ state: 'restart_required' })), 'malformed', 'stored cleanup record is malformed'],
    ['a blank session id', JSON.stringify(record({ sessionId: ' ' })), 'malformed', 'stored cleanup record is malformed'],
    ['an array', '[]', 'malformed', 'stored cleanup record is malformed'],
    ['null', 'null', 'malformed', 'stored cleanup record is malformed'],
  ];
  it.each(cases)('%s', (_name, stored, status, blockedDetail) => {
    if (stored !== null) localStorage.setItem(m.CLEANUP_RECORD_KEY, stored);
    const load = m.loadCleanupRecord();
    expect(loadedStatuses()).toEqual([status]);
    if (blockedDetail) {
      expect(load).toEqual({ kind: 'blocked', detail: blockedDetail, raw: status === 'malformed' ? stored : null });
    } else if (status === 'none') {
      expect(load).toEqual({ kind: 'none' });
      expect(m.currentPersistenceMode()).toBe('none');
    } else {
      expect(load).toEqual({ kind: 'record', record: JSON.parse(stored as string) });
      expect(m.currentPersistenceMode()).toBe('persisted');
    }
  });

  it('keeps keys beyond the six', () => {
    localStorage.setItem(m.CLEANUP_RECORD_KEY, JSON.stringify(record({ note: 'x' })));
    expect(m.loadCleanupRecord()).toEqual({ kind: 'record', record: record({ note: 'x' }) });
  });

  it('is blocked when the page has no localStorage', () => {
    vi.stubGlobal('localStorage', undefined);
    try {
      expect(m.loadCleanupRecord()).toEqual({ kind: 'blocked', detail: 'cleanup persistence is unavailable', raw: null });
      expect(loadedStatuses()).toEqual(['unreadable']);
    } finally {
      vi.unstubAllGlobals();
    }
  });

  it('is unreadable when reading throws', () => {
    vi.spyOn(Storage.prototype, 'getItem').mockImplementation(() => {
      throw new Error('denied');
    });
    expect(m.loadCleanupRecord()).toEqual({ kind: 'blocked', detail: 'stored cleanup record is unreadable', raw: null });
  });
});

describe('storeCleanupRecord and clearCleanupRecord', () => {
  it('stores, loads after a restart and clears', async () => {
    expect(m.storeCleanupRecord(record() as never)).toBe(true);
    expect(m.currentPersistenceMode()).toBe('persisted');
    await loadPage();
    expect(m.loadCleanupRecord()).toEqual({ kind: 'record', record: record() });
    expect(m.clearCleanupRecord()).toBe(true);
    expect(localStorage.getItem(m.CLEANUP_RECORD_KEY)).toBeNull();
    expect(m.loadCleanupRecord()).toEqual({ kind: 'none' });
  });

  it('with writes that throw: false, the record held in memory for this page, and a clear that succeeds', () => {
    vi.spyOn(Storage.prototype, 'setItem').mockImplementation(() => {
      throw new Error('quota');
    });
    expect(m.storeCleanupRecord(record({ nativeEpoch: null }) as never)).toBe(false);
    expect(m.currentPersistenceMode()).toBe('memoryOnly');
    expect(m.loadCleanupRecord()).toEqual({ kind: 'record', record: record({ nativeEpoch: null }) });
    expect(loadedStatuses()).toEqual(['valid_null_epoch']);
    expect(m.clearCleanupRecord()).toBe(true);
    expect(m.currentPersistenceMode()).toBe('none');
  });

  it('a memory-only clear leaves an earlier stored record for the next launch', async () => {
    m.storeCleanupRecord(record() as never);
    vi.spyOn(Storage.prototype, 'setItem').mockImplementation(() => {
      throw new Error('quota');
    });
    m.storeCleanupRecord(record({ captureRequestId: 'req-2' }) as never);
    expect(m.clearCleanupRecord()).toBe(true);
    vi.restoreAllMocks();
    await loadPage();
    expect(m.loadCleanupRecord()).toEqual({ kind: 'record', record: record() });
  });

  it('a clear whose removal does not take keeps the record', () => {
    m.storeCleanupRecord(record() as never);
    vi.spyOn(Storage.prototype, 'removeItem').mockImplementation(() => undefined);
    expect(m.clearCleanupRecord()).toBe(false);
    expect(m.currentPersistenceMode()).toBe('persisted');
    vi.spyOn(Storage.prototype, 'removeItem').mockImplementation(() => {
      throw new Error('denied');
    });
    expect(m.clearCleanupRecord()).toBe(false);
  });
});

describe('sendSystemAudioDiagnostic', () => {
  it('sends the event under `event` and never fails, now or later', async () => {
    const fake = fakeNative().fail('log_system_audio_diagnostic', 'event could not be read');
    m.sendSystemAudioDiagnostic({ event: 'start_invoke_error', captureRequestId: 'req-1' });
    await Promise.resolve();
    expect(fake.lastCall('log_system_audio_diagnostic').args).toEqual({
      event: { event: 'start_invoke_error', captureRequestId: 'req-1' },
    });
  });

  it('counts reconciliation sequences from 1 within a page', async () => {
    expect([m.nextReconcileSequence(), m.nextReconcileSequence()]).toEqual([1, 2]);
    await loadPage();
    expect(m.nextReconcileSequence()).toBe(1);
  });
});
