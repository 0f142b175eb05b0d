import { act, renderHook } from '@testing-library/react';
import { describe, expect, it } from 'vitest';
import {
  currentProgressStep,
  pickView,
  progressFraction,
  progressLabel,
  progressSteps,
  saveNotices,
  sessionPageUrl,
  type NoticeInputs,
  type View,
  type ViewInputs,
} from '../../src/app/flow';
import { useWindowHeight } from '../../src/app/useWindowHeight';
import { WindowHeightRequester } from '../../src/app/windowHeight';

describe('pickView', () => {
  const base: ViewInputs = { uploadPhase: 'idle', serverSessionId: null, sessionPhase: 'idle', uploadFlow: false };
  it.each<[string, Partial<ViewInputs>, string]>([
    ['nothing happening', {}, 'setup'],
    ['recording', { sessionPhase: 'recording' }, 'recording'],
    ['metadata, no upload yet', { sessionPhase: 'metadata' }, 'confirm'],
    ['upload running but flow flag clear stays on the form', { sessionPhase: 'metadata', uploadPhase: 'uploading' }, 'confirm'],
    ['upload complete but flow flag clear stays on the form', { sessionPhase: 'metadata', uploadPhase: 'upload_complete' }, 'confirm'],
    ['flow flag set while creating', { sessionPhase: 'metadata', uploadPhase: 'creating_session', uploadFlow: true }, 'uploading'],
    ['flow flag set and error shows the form', { sessionPhase: 'metadata', uploadPhase: 'error', uploadFlow: true }, 'confirm'],
    ['done with a server id', { sessionPhase: 'metadata', uploadPhase: 'done', serverSessionId: 's1', uploadFlow: true }, 'done'],
    ['done without a server id is not done', { sessionPhase: 'metadata', uploadPhase: 'done', uploadFlow: true }, 'setup'],
    ['done wins over an idle session', { uploadPhase: 'done', serverSessionId: 's1' }, 'done'],
  ])('%s', (_name, inputs, view) => {
    expect(pickView({ ...base, ...inputs })).toBe(view);
  });
});

describe('upload progress', () => {
  it.each<[boolean, boolean, boolean, string[]]>([
    [true, true, false, ['uploading_tab', 'uploading_mic', 'creating_session', 'done']],
    [true, true, true, ['uploading_mic', 'uploading_tab', 'creating_session', 'done']],
    [true, false, false, ['uploading_tab', 'creating_session', 'done']],
    [false, true, false, ['uploading_mic', 'creating_session', 'done']],
    [false, false, false, ['creating_session', 'done']],
  ])('steps for tab=%s mic=%s silentTab=%s', (tab, mic, silent, steps) => {
    expect(progressSteps(tab, mic, silent)).toEqual(steps);
  });

  const streams = ['uploading_tab', 'uploading_mic'] as const;
  it.each([
    ['error hides the step', { uploadPhase: 'error', uploadFlow: true, hookStep: 'uploading_tab' }, null],
    ['no flow flag hides the step', { uploadPhase: 'uploading', uploadFlow: false, hookStep: 'uploading_tab' }, null],
    ['done', { uploadPhase: 'done', uploadFlow: true, hookStep: null }, 'done'],
    ['upload complete means creating', { uploadPhase: 'upload_complete', uploadFlow: true, hookStep: 'uploading_mic' }, 'creating_session'],
    ['reported stream step', { uploadPhase: 'uploading', uploadFlow: true, hookStep: 'uploading_mic' }, 'uploading_mic'],
    ['no report yet starts at the first stream', { uploadPhase: 'uploading', uploadFlow: true, hookStep: null }, 'uploading_tab'],
  ] as const)('%s', (_name, inputs, step) => {
    expect(currentProgressStep({ ...inputs, streamSteps: [...streams] })).toBe(step);
  });

  it('places each step in its slot and never goes backwards along the list', () => {
    const s = [...streams];
    const fractions = (['uploading_tab', 'uploading_mic', 'creating_session', 'done'] as const).map((x) =>
      progressFraction(x, s),
    );
    [1 / 6, 0.5, 5 / 6, 1].forEach((f, i) => expect(fractions[i]).toBeCloseTo(f, 12));
    expect(progressFraction(null, s)).toBe(0);
    expect(progressFraction('creating_session', [])).toBe(0.5);
  });

  it('labels the steps in two lines', () => {
    expect(progressLabel('uploading_tab')).toEqual(['Uploading', 'system audio']);
    expect(progressLabel('uploading_mic')).toEqual(['Uploading', 'microphone audio']);
    expect(progressLabel('creating_session')).toEqual(['Starting', 'processing']);
    expect(progressLabel(null)).toEqual(['Starting', 'processing']);
  });
});

describe('saveNotices', () => {
  const base: NoticeInputs = {
    nothingToSave: false,
    nothingToSaveReason: null,
    stoppedAtLimit: false,
    anyUploadable: true,
    micPreparing: false,
    micNotice: { notice: null },
    tabNotice: { notice: null },
  };
  it('shows only the danger notice when nothing can be saved', () => {
    const list = saveNotices({ ...base, nothingToSave: true, nothingToSaveReason: 'tabMicMuted', micNotice: { notice: 'x', tone: 'warning' } });
    expect(list).toEqual([
      {
        message: 'Your tutor’s audio was silent and your microphone was turned off, so there’s nothing to save. Start a new recording.',
        tone: 'danger',
      },
    ]);
    expect(saveNotices({ ...base, nothingToSave: true })[0]?.message).toBe(
      "No audio was recorded, so there's nothing to save. Start a new recording.",
    );
  });
  it('sorts the limit notice after warnings, keeping order within a tone', () => {
    const list = saveNotices({
      ...base,
      stoppedAtLimit: true,
      micNotice: { notice: 'mic warn', tone: 'warning' },
      tabNotice: { notice: 'tab warn', tone: 'warning' },
    });
    expect(list.map((n) => n.message)).toEqual([
      'mic warn',
      'tab warn',
      'Recording stopped at the 3-hour limit. Audio through the limit was saved.',
    ]);
  });
  it('shows the preparing notice instead of both completion notices while the microphone prepares', () => {
    const list = saveNotices({ ...base, micPreparing: true, micNotice: { notice: 'mic', tone: 'warning' }, tabNotice: { notice: 'tab', tone: 'warning' } });
    expect(list).toEqual([
      { message: "Microphone audio is still being prepared. Save will be available when it's ready.", tone: 'info' },
    ]);
  });
  it('leaves out the limit notice when nothing is uploadable', () => {
    expect(saveNotices({ ...base, stoppedAtLimit: true, anyUploadable: false })).toEqual([]);
  });
});

describe('sessionPageUrl', () => {
  it.each([
    ['abc-123', 'https://svc/sessions/abc-123'],
    ['a/b?c#d', 'https://svc/sessions/a%2Fb%3Fc%23d'],
    ['../admin', 'https://svc/sessions/..%2Fadmin'],
  ])('%s', (id, url) => {
    expect(sessionPageUrl('https://svc', id)).toBe(url);
  });
});

describe('WindowHeightRequester', () => {
  function scripted() {
    const calls: number[] = [];
    const pending: { resolve: () => void; reject: (e: unknown) => void }[] = [];
    const resize = (h: number) =>
      new Promise<void>((resolve, reject) => {
        calls.push(h);
        pending.push({ resolve, reject });
      });
    return { calls, pending, resize };
  }
  const flush = () => new Promise((r) => setTimeout(r, 0));

  it('coalesces requests made while a resize is in flight into one more, to the last size', async () => {
    const s = scripted();
    const r = new WindowHeightRequester(s.resize);
    r.request(520.3);
    r.request(600);
    r.request(610);
    r.request(700);
    expect(s.calls).toEqual([521]);
    s.pending.shift()!.resolve();
    await flush();
    expect(s.calls).toEqual([521, 700]);
    s.pending.shift()!.resolve();
    await flush();
    expect(s.calls).toEqual([521, 700]);
  });

  it('never asks below the base content height and skips a height already applied', async () => {
    const s = scripted();
    const r = new WindowHeightRequester(s.resize);
    r.request(300);
    expect(s.calls).toEqual([408]);
    s.pending.shift()!.resolve();
    await flush();
    r.request(100);
    await flush();
    expect(s.calls).toEqual([408]);
  });

  it('does not retry a failure by itself, but the next request for the same height tries again', async () => {
    const s = scripted();
    const r = new WindowHeightRequester(s.resize);
    r.request(500);
    s.pending.shift()!.reject(new Error('no'));
    await flush();
    expect(s.calls).toEqual([500]);
    r.request(500);
    expect(s.calls).toEqual([500, 500]);
  });

  it('goes on with a newer target when the failed one was replaced meanwhile', async () => {
    const s = scripted();
    const r = new WindowHeightRequester(s.resize);
    r.request(500);
    r.request(550);
    s.pending.shift()!.reject(new Error('no'));
    await flush();
    expect(s.calls).toEqual([500, 550]);
  });
});

describe('useWindowHeight', () => {
  it('asks for the base window again after each view change, so a failed shrink is tried again', async () => {
    const asked: number[] = [];
    let fail = true;
    const requester = new WindowHeightRequester(async (h) => {
      asked.push(h);
      if (fail) throw new Error('the window manager refused');
    });
    const overlayRef = { current: null };
    const { rerender } = renderHook((view: View) => useWindowHeight({ view, overlayMounted: false, overlayRef, requester }), {
      initialProps: 'setup',
    });
    await act(async () => {});
    const failedAt = asked.length;
    expect(failedAt).toBeGreaterThan(0);
    fail = false;
    rerender('recording');
    await act(async () => {});
    expect(asked.slice(failedAt)).toEqual([408]);
    // Once applied, a further view change sends nothing.
    rerender('setup');
    await act(async () => {});
    expect(asked.slice(failedAt)).toEqual([408]);
  });
});
