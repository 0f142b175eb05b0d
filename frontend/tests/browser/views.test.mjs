// What the views show and do where they are laid out: the built page in Debian's
// chromium under the program's content security policy, in the program's 400 x 440
// window (which grows as the page asks), with the scripted native side. Each test
// drives the App to a state and checks that what the user needs there is in sight
// and answers when pressed.
import assert from 'node:assert/strict';
import { existsSync } from 'node:fs';
import { after, before, describe, test } from 'node:test';
import { fileURLToPath } from 'node:url';
import { launchBrowser } from './browser.mjs';
import { cleanRecord, ScriptedNative, USER } from './scripted-native.mjs';
import { serveDist } from './server.mjs';

const DIST = fileURLToPath(new URL('../../dist', import.meta.url));
const LOOPBACK = new Set(['127.0.0.1', 'localhost', '[::1]']);

let browser;
const leaks = [];

/** Refuses and records every request to a host other than loopback. */
function refuseLeaving(context) {
  return context.route(
    (url) => url.protocol !== 'data:' && !LOOPBACK.has(url.hostname),
    (route) => {
      leaks.push(route.request().url());
      return route.abort('blockedbyclient');
    },
  );
}

before(async () => {
  assert.ok(existsSync(DIST), 'frontend/dist is missing: run `npm run build` first');
  browser = await launchBrowser();
  await refuseLeaving(browser.context);
});

after(async () => {
  await browser?.close();
  assert.deepEqual(leaks, [], 'no request leaves loopback');
});

/** A signed-in page on a port (an origin, so a local storage) of its own. `clock`: the
 *  page's timers are under the test's control, in a browser of its own (a page clock
 *  belongs to its whole context). */
async function open({ setup, clock = false, reducedMotion = true } = {}) {
  const native = new ScriptedNative();
  native.user = { ...USER };
  setup?.(native);
  const server = await serveDist(DIST);
  // The service's pages are asked of the page's own loopback server.
  native.apiBase = new URL(server.url).origin;
  const own = clock ? await launchBrowser() : null;
  if (own) await refuseLeaving(own.context);
  const page = await (own ?? browser).context.newPage();
  const errors = [];
  page.on('pageerror', (err) => errors.push(String(err)));
  page.on('console', (msg) => {
    if (msg.type() === 'error' && !msg.text().includes('fonts.googleapis.com') && !msg.text().startsWith('['))
      errors.push(msg.text());
  });
  await page.setViewportSize({ width: 400, height: 440 });
  if (reducedMotion) await page.emulateMedia({ reducedMotion: 'reduce' });
  if (clock) await page.clock.install();
  await native.install(page);
  native.attach(page);
  await page.goto(server.url);
  await page.locator('.setup-view').waitFor();
  return {
    page,
    native,
    errors,
    settle: () => native.settle(page),
    close: async () => {
      native.stopTimers();
      await page.close();
      await own?.close();
      await server.close();
    },
  };
}

async function record({ page, settle }) {
  await page.locator('.record-button-vinyl').click();
  await page.locator('.session-view--recording').waitFor();
  await settle();
}

async function stop({ page, settle }) {
  await page.getByRole('button', { name: 'Stop recording' }).click();
  await page.locator('.confirm-overlay.visible').waitFor();
  await settle();
}

/** Picks a language; the form may still be growing the window, and a resize can close
 *  the list, so it opens it again until the choice lands. */
async function pickLanguage(page, name) {
  const pill = page.locator('.confirm-overlay .lang-picker-pill');
  for (let attempt = 0; ; attempt++) {
    try {
      if ((await pill.getAttribute('aria-expanded')) !== 'true') await pill.click();
      await page.getByRole('option', { name: new RegExp(name) }).click({ timeout: 5_000 });
      return;
    } catch (error) {
      if (attempt >= 4) throw error;
    }
  }
}

/** Waits until every animation that ends has ended (the views' entry animations start
 *  late by design, and a loaded machine delays them further). */
const animationsDone = (page) =>
  page.evaluate(() =>
    Promise.all(
      document
        .getAnimations()
        .filter((a) => Number.isFinite(a.effect?.getComputedTiming().endTime ?? Infinity))
        .map((a) => a.finished.catch(() => undefined)),
    ),
  );

const box = (locator) => locator.evaluate((el) => el.getBoundingClientRect().toJSON());
const viewport = (page) => page.evaluate(() => ({ width: innerWidth, height: innerHeight }));
const overlaps = (a, b) => a.left < b.right && b.left < a.right && a.top < b.bottom && b.top < a.bottom;

/** Whether the text `needle` inside `locator` is painted in full: its glyphs lie inside
 *  the window and inside every ancestor that clips what overflows it. */
function textInSight(locator, needle) {
  return locator.evaluate((root, needle) => {
    const walker = document.createTreeWalker(root, NodeFilter.SHOW_TEXT);
    for (let node = walker.nextNode(); node; node = walker.nextNode()) {
      const at = node.data.indexOf(needle);
      if (at < 0) continue;
      const range = document.createRange();
      range.setStart(node, at);
      range.setEnd(node, at + needle.length);
      const r = range.getBoundingClientRect();
      if (r.width === 0) return false;
      const inside = (c) => r.left >= c.left - 0.5 && r.right <= c.right + 0.5 && r.top >= c.top - 0.5 && r.bottom <= c.bottom + 0.5;
      if (!inside({ left: 0, top: 0, right: innerWidth, bottom: innerHeight })) return false;
      for (let el = node.parentElement; el; el = el.parentElement) {
        const style = getComputedStyle(el);
        if (style.overflowX !== 'visible' || style.overflowY !== 'visible') {
          if (!inside(el.getBoundingClientRect())) return false;
        }
        if (style.textOverflow === 'ellipsis' && el.scrollWidth > el.clientWidth) return false;
      }
      return true;
    }
    return false;
  }, needle);
}

describe('the window in chromium', { concurrency: 3 }, () => {
  test('the running clock and the control bar stay in sight under any warnings', async () => {
    const cases = [
      { name: 'a lost tutor track', chips: 1, warn: ({ native }) => native.endSystemCapture('endpointChanged') },
      {
        name: 'a lost tutor track and the limit warning',
        chips: 2,
        warn: async ({ native }) => {
          await native.endSystemCapture('endpointChanged');
          await native.emit('session-limit-warning', { ...native.limit, phase: 'warned' });
        },
      },
      {
        name: 'the slow-start notice',
        chips: 1,
        setup: (n) => (n.tutorFirstPacket = false),
        warn: ({ native }) => native.endSystemCapture('endpointChanged'),
        notice: true,
      },
    ];
    for (const c of cases) {
      const app = await open({ setup: c.setup });
      const { page } = app;
      try {
        await record(app);
        await c.warn(app);
        const stack = page.locator('.recording-warning-stack');
        await stack.waitFor();
        await app.settle();
        await animationsDone(page);
        assert.equal(await stack.locator(':scope > *').count(), c.chips, c.name);
        if (c.notice) assert.equal(await page.locator('.slow-start-notice').count(), 1, c.name);

        const clock = await box(page.locator('.timer-ring-time'));
        const hit = await page.evaluate(
          ({ x, y }) => document.elementFromPoint(x, y)?.closest('.timer-ring-time') !== null,
          { x: clock.left + clock.width / 2, y: clock.top + clock.height / 2 },
        );
        assert.ok(hit, `${c.name}: the clock is the topmost element at its centre`);
        const shown = await box(stack);
        assert.ok(!overlaps(shown, clock), `${c.name}: the warnings leave the clock free`);
        const bar = await box(page.locator('.control-bar'));
        assert.ok(shown.bottom <= bar.top, `${c.name}: the warnings end above the control bar (${shown.bottom} > ${bar.top})`);
        assert.ok(bar.bottom <= (await viewport(page)).height, `${c.name}: the control bar is inside the window`);
        assert.deepEqual(app.errors, [], c.name);
      } finally {
        await app.close();
      }
    }
  });

  test('with a warning under the circle, the control bar\'s tooltips are drawn over it', async () => {
    const app = await open();
    const { page, native } = app;
    try {
      await record(app);
      await native.endSystemCapture('endpointChanged');
      await page.locator('.recording-warning-stack').waitFor();
      await app.settle();
      await animationsDone(page);
      for (const name of ['Stop recording', 'Mute microphone']) {
        const button = page.getByRole('button', { name });
        await button.hover();
        const bubble = page.locator('.tooltip-wrap', { has: button }).locator('.tooltip-bubble');
        await page.waitForFunction((el) => getComputedStyle(el).opacity === '1', await bubble.elementHandle());
        // Hit-testing passes through a tooltip; let it be hit to see what lies on top.
        const top = await bubble.evaluate((el) => {
          el.style.pointerEvents = 'auto';
          const r = el.getBoundingClientRect();
          const hit = document.elementFromPoint(r.left + r.width / 2, r.top + 3);
          el.style.pointerEvents = '';
          return hit === el || el.contains(hit) ? 'tooltip' : (hit?.className ?? 'nothing');
        });
        assert.equal(top, 'tooltip', `${name}: the tooltip's top lies under ${top}`);
        await page.mouse.move(0, 0);
      }
      assert.deepEqual(app.errors, []);
    } finally {
      await app.close();
    }
  });

  test('a long microphone list stays inside the window and scrolls, and every name keeps its default mark', async () => {
    const long = 'Microphone Array (Realtek High Definition Audio with Intel Smart Sound Technology)';
    const devices = Array.from({ length: 14 }, (_, i) => ({ id: `mic-${i}`, name: `Input ${i}`, is_default: false }));
    devices[0] = { id: 'mic-0', name: long, is_default: true };
    const cases = [
      { name: 'setup', list: '.mic-pill-dropdown', toggle: '.setup-view-mic .mic-pill-device' },
      { name: 'recording', list: '.mic-pill-rec-dropdown', toggle: '.mic-pill-rec-toggle', recording: true },
    ];
    for (const c of cases) {
      const app = await open({ setup: (n) => (n.devices = structuredClone(devices)) });
      const { page, native } = app;
      try {
        if (c.recording) {
          // A muted start leaves the microphone off, so its list can be opened.
          await page.getByRole('button', { name: 'Mute microphone' }).click();
          await record(app);
        }
        await page.locator(c.toggle).click();
        const list = page.locator(c.list);
        await list.waitFor();
        const shown = await box(list);
        const anchor = await box(page.locator(c.toggle));
        assert.ok(shown.top >= 0, `${c.name}: the list starts inside the window (top ${shown.top})`);
        assert.ok(shown.bottom <= anchor.top, `${c.name}: the list opens above its button`);
        const scrolls = await list.evaluate((el) => el.scrollHeight > el.clientHeight);
        assert.ok(scrolls, `${c.name}: the list scrolls`);
        const first = list.getByRole('option').first();
        assert.ok(await textInSight(first, '(Default)'), `${c.name}: the default mark of a long name is in sight`);

        // The first device can be chosen: it is scrolled into sight and takes the press.
        await list.getByRole('option').last().scrollIntoViewIfNeeded();
        await first.click();
        await app.settle();
        assert.equal(native.callsOf('select_mic_device').at(-1)?.args.deviceId, 'mic-0', c.name);
        assert.deepEqual(app.errors, [], c.name);
      } finally {
        await app.close();
      }
    }
  });

  test('the language list fits below its pill in the tallest form, and its last language can be chosen', async () => {
    const app = await open({
      setup: (n) => (n.tabRecord = (capture, secs) => cleanRecord(capture, secs, { disposition: 'degraded', lossReason: 'dataDiscontinuity' })),
    });
    const { page, native } = app;
    try {
      await record(app);
      native.fail('start_upload', 'upload to storage failed: the storage service answered 503 Service Unavailable after three attempts');
      await stop(app);
      await pickLanguage(page, 'Spanish');
      await page.locator('.confirm-overlay .btn-primary').click();
      await page.locator('.upload-error-banner').waitFor();
      await app.settle();
      assert.ok(await page.locator('.confirm-overlay .completion-notice').count() > 0, 'a notice shows');

      // The window has grown to the form; open the list there.
      const pill = page.locator('.confirm-overlay .lang-picker-pill');
      const list = page.locator('.lang-picker-dropdown');
      for (let attempt = 0; attempt < 5 && (await list.count()) === 0; attempt++) {
        await pill.click();
        await app.settle();
      }
      // The window may still be changing size: the page fits the list again on the
      // resize event, which a busy browser delivers a frame or more later.
      let shown = await box(list);
      let { height } = await viewport(page);
      for (let i = 0; i < 50 && shown.bottom > height; i++) {
        await page.waitForTimeout(100);
        shown = await box(list);
        ({ height } = await viewport(page));
      }
      assert.ok(shown.bottom <= height, `the list ends inside the window (${shown.bottom} > ${height})`);
      assert.ok(shown.height <= 240, 'at most 240 px high');
      const dutch = list.getByRole('option', { name: /Dutch/ });
      await dutch.scrollIntoViewIfNeeded();
      const last = await box(dutch);
      assert.ok(last.bottom <= height && last.bottom <= shown.bottom + 0.5, 'the last language scrolls into sight');
      await dutch.click();
      await page.locator('.lang-picker-value').getByText('Dutch').waitFor();
      assert.deepEqual(app.errors, []);
    } finally {
      await app.close();
    }
  });

  test('the upload step reads on two lines: "Uploading" over the track, then "Starting" over "processing"', async () => {
    const app = await open({ clock: true, reducedMotion: false });
    const { page, native } = app;
    try {
      await record(app);
      await stop(app);
      await pickLanguage(page, 'Spanish');
      native.hold('create_session');
      // Each step shows for at least 400 ms: time stands still while the steps are read.
      await page.clock.pauseAt(Date.now() + 60_000);
      await page.locator('.confirm-overlay .btn-primary').click();
      const step = page.locator('.session-circle-step');
      const lines = () =>
        step.evaluate((el) => {
          // The words of the label, grouped by the line each is drawn on.
          const text = el.firstChild;
          const rows = new Map();
          for (const m of text.data.matchAll(/\S+/g)) {
            const range = document.createRange();
            range.setStart(text, m.index);
            range.setEnd(text, m.index + m[0].length);
            const top = Math.round(range.getBoundingClientRect().top);
            rows.set(top, [...(rows.get(top) ?? []), m[0]]);
          }
          return [...rows.entries()].sort((a, b) => a[0] - b[0]).map(([, words]) => words.join(' '));
        });
      const seen = [];
      for (let i = 0; i < 20 && seen.length < 3; i++) {
        await app.settle();
        if ((await step.count()) > 0) {
          const shown = await lines();
          if (!seen.some((lines) => JSON.stringify(lines) === JSON.stringify(shown))) seen.push(shown);
        }
        await page.clock.runFor(200);
      }
      const labels = [
        ['Uploading', 'system audio'],
        ['Uploading', 'microphone audio'],
        ['Starting', 'processing'],
      ];
      const key = (lines) => JSON.stringify(lines);
      assert.deepEqual([...new Set(seen.map(key))].sort(), labels.map(key).sort(), 'each step, each on its two lines');
      native.release('create_session');
      await page.clock.resume();
      await page.locator('.post-flow-done-content.visible').waitFor();
      assert.deepEqual(app.errors, []);
    } finally {
      await app.close();
    }
  });

  test('the upload progress never moves back, from the first frame of the upload view to the done view', async () => {
    for (const reducedMotion of [false, true]) {
      const name = reducedMotion ? 'reduced motion' : 'full motion';
      const app = await open({ clock: true, reducedMotion });
      const { page, native } = app;
      try {
        await record(app);
        await stop(app);
        await pickLanguage(page, 'Spanish');
        native.hold('create_session');
        // Every state of the circle's label and ring that a frame could paint: the page
        // is recorded after each change, before it can paint.
        await page.evaluate(() => {
          const states = (window.__circleStates = []);
          const sample = () => {
            const label = document.querySelector('.session-circle-step')?.textContent ?? null;
            const arc = document.querySelector('.progress-ring-arc');
            if (label === null && !arc) return;
            const progress = arc ? 1 - Number(arc.style.strokeDashoffset) / Number(arc.getAttribute('stroke-dasharray')) : null;
            const last = states.at(-1);
            if (last && last.label === label && last.progress === progress) return;
            states.push({ at: performance.now(), label, progress });
          };
          new MutationObserver(sample).observe(document.body, { subtree: true, childList: true, characterData: true, attributes: true });
        });
        // Page time stands still from the press on, so a wrong step would stay in sight.
        await page.clock.pauseAt(Date.now() + 60_000);
        await page.locator('.confirm-overlay .btn-primary').click();
        await page.locator('.session-circle-step').waitFor();
        for (let i = 0; i < 20 && (await page.locator('.session-circle-step').textContent()) !== 'Starting\nprocessing'; i++) {
          await app.settle();
          await page.clock.runFor(100);
        }
        native.release('create_session');
        await page.clock.resume();
        await page.locator('.post-flow-done-content.visible').waitFor();

        const states = await page.evaluate(() => window.__circleStates);
        const labels = states.map((s) => s.label).filter((l, i, all) => l !== null && l !== all[i - 1]);
        assert.deepEqual(labels, ['Uploading\nsystem audio', 'Uploading\nmicrophone audio', 'Starting\nprocessing'], `${name}: the steps in order`);
        const ring = states.map((s) => s.progress).filter((p) => p !== null);
        for (let i = 1; i < ring.length; i++) {
          assert.ok(ring[i] >= ring[i - 1] - 1e-9, `${name}: the ring moves back from ${ring[i - 1]} to ${ring[i]} (${JSON.stringify(states)})`);
        }
        assert.equal(ring.at(-1), 1, `${name}: the ring ends full`);
        assert.deepEqual(app.errors, [], name);
      } finally {
        await app.close();
      }
    }
  });

  test('the done circle settles on its anchor above the text and leaves "View in Velmoranth" free, however busy the page', async () => {
    // `busy`: the collapse timer and the two frames after it run in one stretch of page
    // time, with nothing painted between them, as on a machine too busy to keep up.
    // Under reduced motion every style change is a (very short) transition, which then
    // has had no frame to end in.
    for (const { name, busy, reducedMotion } of [
      { name: 'frames in time', busy: false, reducedMotion: false },
      { name: 'a busy page, reduced motion', busy: true, reducedMotion: true },
    ]) {
      const app = await open({ clock: true, reducedMotion });
      const { page } = app;
      try {
        await record(app);
        await stop(app);
        await pickLanguage(page, 'Spanish');
        await page.clock.pauseAt(Date.now() + 60_000);
        await page.locator('.confirm-overlay .btn-primary').click();
        // Up to the done layout, time moves in small steps with the page rendering
        // between them.
        for (let i = 0; i < 100 && (await page.locator('.post-flow-done-layout').count()) === 0; i++) {
          await app.settle();
          await page.clock.runFor(16);
        }
        await page.locator('.post-flow-done-layout').waitFor();
        await app.settle();
        if (busy) await page.clock.runFor(100);
        await page.clock.resume();
        await page.locator('.post-flow-done-content.visible').waitFor();
        await animationsDone(page);

        const circle = await box(page.locator('.session-circle-slot'));
        const anchor = await box(page.locator('.done-circle-anchor'));
        const centre = (r) => [r.left + r.width / 2, r.top + r.height / 2].map(Math.round);
        assert.deepEqual(centre(circle), centre(anchor), `${name}: the circle is centred on its anchor`);
        const link = page.getByRole('button', { name: 'View in Velmoranth' });
        const shown = await box(link);
        assert.ok(!overlaps(circle, shown), `${name}: the circle leaves the link free`);
        const hit = await page.evaluate(
          ({ x, y }) => document.elementFromPoint(x, y)?.closest('.done-link') !== null,
          { x: shown.left + shown.width / 2, y: shown.top + shown.height / 2 },
        );
        assert.ok(hit, `${name}: the link takes a press at its centre`);
        assert.deepEqual(app.errors, [], name);
      } finally {
        await app.close();
      }
    }
  });

  test('"View in Velmoranth" opens the session page in the browser, in a new page when the opener fails, and does nothing without the base address', async () => {
    const cases = [
      { name: 'the opener', opener: true },
      { name: 'the fallback', setup: (n) => n.fail('plugin:opener|open_url', 'no handler for http'), popup: true, opener: true },
      { name: 'no base address', setup: (n) => n.fail('get_api_base', 'service address unavailable') },
    ];
    for (const c of cases) {
      const app = await open({ setup: c.setup });
      const { page, native } = app;
      const popups = [];
      page.on('popup', (popup) => popups.push(popup));
      try {
        await record(app);
        await stop(app);
        await pickLanguage(page, 'Spanish');
        await page.locator('.confirm-overlay .btn-primary').click();
        await page.locator('.post-flow-done-content.visible').waitFor();
        await app.settle();
        const url = `${native.apiBase}/sessions/srv-1`;
        const opening = c.popup ? page.waitForEvent('popup') : null;
        await page.getByRole('button', { name: 'View in Velmoranth' }).click();
        await app.settle();
        assert.equal(native.callsOf('get_api_base').length, 1, c.name);
        assert.deepEqual(
          native.callsOf('plugin:opener|open_url').map((call) => call.args),
          c.opener ? [{ url }] : [],
          c.name,
        );
        if (c.popup) {
          const popup = await opening;
          await popup.waitForURL(url);
        }
        assert.equal(popups.length, c.popup ? 1 : 0, c.name);
        assert.equal(await page.locator('.post-flow-done-content.visible').count(), 1, `${c.name}: the done view stays`);
        assert.deepEqual(app.errors, [], c.name);
      } finally {
        for (const popup of popups) await popup.close().catch(() => undefined);
        await app.close();
      }
    }
  });

  test('every language flag is drawn in colour, not as the missing-glyph box', async () => {
    const app = await open();
    const { page } = app;
    try {
      await record(app);
      await stop(app);
      await pickLanguage(page, 'Swedish');
      const list = page.locator('.lang-picker-dropdown');
      for (let attempt = 0; attempt < 5 && (await list.count()) === 0; attempt++) {
        await page.locator('.confirm-overlay .lang-picker-pill').click();
        await app.settle();
      }
      const flags = [page.locator('.lang-picker-value .lang-picker-flag'), ...(await list.locator('.language-pill-flag').all())];
      assert.equal(flags.length, 14);
      const colourless = [];
      for (const flag of flags) {
        await flag.scrollIntoViewIfNeeded();
        const name = await flag.evaluate((el) => el.closest('button')?.textContent ?? '');
        if ((await colouredPixels(page, await flag.screenshot())) < 12) colourless.push(name);
      }
      assert.deepEqual(colourless, [], 'flags drawn without colour');
    } finally {
      await app.close();
    }
  });

  test('the painted shadows of the microphone pill and the stop button look as the blurred ones, light and dark', async () => {
    const app = await open();
    const { page } = app;
    try {
      await record(app);
      const bar = page.locator('.session-view--recording .control-bar');
      assert.ok(await page.evaluate(() => document.documentElement.classList.contains('shadows-painted')), 'the shadows are painted');
      assert.equal(await page.locator('.stop-button').evaluate((el) => getComputedStyle(el).boxShadow), 'none');
      const box = await bar.boundingBox();
      // The bar and 40 px around it: all of both shadows.
      const clip = { x: box.x - 40, y: box.y - 40, width: box.width + 80, height: box.height + 80 };
      const worst = {};
      const compare = async (name) => {
        const painted = await page.screenshot({ clip });
        await page.evaluate(() => document.documentElement.classList.remove('shadows-painted'));
        await page.waitForTimeout(100);
        const blurred = await page.screenshot({ clip });
        await page.evaluate(() => document.documentElement.classList.add('shadows-painted'));
        worst[name] = await pixelDifference(page, painted, blurred);
      };
      for (const theme of ['light', 'dark']) {
        await page.evaluate((t) => {
          document.documentElement.classList.remove('light', 'dark');
          document.documentElement.classList.add(t);
        }, theme);
        // The theme's colours ease in over a quarter of a second.
        await page.waitForTimeout(600);
        await compare(theme);
      }
      // The stopping button, dimmed with its shadow.
      app.native.hold('stop_capture');
      await page.getByRole('button', { name: 'Stop recording' }).click();
      await page.locator('.stop-button:disabled').waitFor();
      await page.waitForTimeout(300);
      // Its icon pulses: held still, so that both pictures show the same step.
      await page.evaluate(() => document.getAnimations().forEach((a) => a.pause()));
      await compare('dark, stopping');
      app.native.release('stop_capture');
      for (const [theme, diff] of Object.entries(worst)) {
        // A pixel differs by a few levels of 255 at most (on a smoothed edge), and on
        // average by hardly anything. The stopping button is dimmed apart from its
        // shadow, not as one with it: its smoothed rim differs a little more.
        assert.ok(diff.max <= (theme.endsWith('stopping') ? 14 : 6), `${theme}: a pixel differs by ${diff.max}`);
        assert.ok(diff.mean < 0.1, `${theme}: pixels differ by ${diff.mean} on average`);
      }
      assert.deepEqual(app.errors, []);
    } finally {
      await app.close();
    }
  });
});

/** The RGBA bytes of a PNG image, as the page's own image decoder reads them. */
async function pixelsOf(page, png) {
  return Uint8Array.from(
    await page.evaluate(async (base64) => {
      const bytes = Uint8Array.from(atob(base64), (c) => c.charCodeAt(0));
      const image = await createImageBitmap(new Blob([bytes], { type: 'image/png' }));
      const canvas = new OffscreenCanvas(image.width, image.height);
      const context = canvas.getContext('2d');
      context.drawImage(image, 0, 0);
      return Array.from(context.getImageData(0, 0, image.width, image.height).data);
    }, png.toString('base64')),
  );
}

/** How many pixels of a PNG image are clearly coloured (neither grey, black nor white).
 *  Text in the missing-glyph box is drawn in the text colour, a grey. */
async function colouredPixels(page, png) {
  const data = await pixelsOf(page, png);
  let coloured = 0;
  for (let i = 0; i < data.length; i += 4) {
    const [r, g, b] = [data[i], data[i + 1], data[i + 2]];
    if (Math.max(r, g, b) - Math.min(r, g, b) > 80) coloured += 1;
  }
  return coloured;
}

/** The largest and the mean difference of any colour channel between two PNG images of
 *  the same size. */
async function pixelDifference(page, a, b) {
  const [x, y] = [await pixelsOf(page, a), await pixelsOf(page, b)];
  let max = 0;
  let sum = 0;
  for (let i = 0; i < x.length; i++) {
    if (i % 4 === 3) continue;
    const d = Math.abs(x[i] - y[i]);
    max = Math.max(max, d);
    sum += d;
  }
  return { max, mean: sum / ((x.length / 4) * 3) };
}
