// The whole front-end flow in Debian's chromium: the built page under the program's
// content security policy, a 400 x 440 window with reduced motion, and a scripted
// native side that answers as the program does. One test per scenario.
import assert from 'node:assert/strict';
import { existsSync } from 'node:fs';
import { after, before, describe, test } from 'node:test';
import { fileURLToPath } from 'node:url';
import { launchBrowser } from './browser.mjs';
import { SERVICE, startFakeService } from './fake-service.mjs';
import { cleanRecord, ScriptedNative, USER } from './scripted-native.mjs';
import { serveDist } from './server.mjs';
import { easedPulse } from '../shared/eased-pulse.mjs';

const LIMIT_NOTICE = 'Recording stopped at the 3-hour limit. Audio through the limit was saved.';
const START_ERROR = 'Recording couldn’t start. Try again.';
const CLEANUP_KEY = 'velmoranth:f1:frontend-cleanup';
const SCENARIOS_AT_ONCE = 4;

const DIST = fileURLToPath(new URL('../../dist', import.meta.url));

let browser;
/** Requests a page tried to send to a host other than loopback, by page (or `null`
 *  when no page is known); each fails its test, and any left over the suite. */
const leaks = [];
const LOOPBACK = new Set(['127.0.0.1', 'localhost', '[::1]']);

before(async () => {
  assert.ok(existsSync(DIST), 'frontend/dist is missing: run `npm run build` first');
  browser = await launchBrowser();
  await refuseLeaving(browser.context);
});

/** Refuses and records every request to a host other than loopback (and `allowed`). */
function refuseLeaving(context, allowed = []) {
  return context.route(
    (url) => url.protocol !== 'data:' && !LOOPBACK.has(url.hostname) && !allowed.includes(url.host),
    (route) => {
      let page = null;
      try {
        page = route.request().frame().page();
      } catch {
        // A worker's request belongs to no page.
      }
      leaks.push({ page, url: route.request().url() });
      return route.abort('blockedbyclient');
    },
  );
}

after(async () => {
  await browser?.close();
  assert.deepEqual(leaks.map((l) => l.url), [], 'no request leaves loopback');
});

/** Takes the leaks recorded for `page`. */
function takeLeaks(page) {
  const mine = leaks.filter((l) => l.page === page);
  for (const l of mine) leaks.splice(leaks.indexOf(l), 1);
  return mine.map((l) => l.url);
}

/** Each open page's scripted native side. */
const natives = new WeakMap();

/** Waits until the page has every answer to its calls and has acted on them. */
const settle = (page) => natives.get(page).settle(page);

/** A fresh page with its own scripted native side, signed in unless told otherwise.
 *  A page clock belongs to its whole browser context, so a scenario that drives the
 *  clock gets a browser of its own: the scenarios that run beside it keep real time. */
async function open({ signedIn = true, setup, clock = false, within, motion = false } = {}) {
  const native = new ScriptedNative();
  if (signedIn) native.user = { ...USER };
  setup?.(native);
  let own = null;
  if (!within && clock) {
    own = await launchBrowser();
    await refuseLeaving(own.context);
  }
  try {
    return await openIn(within ?? own ?? browser, native, { clock, own, motion });
  } catch (error) {
    await own?.close().catch(() => undefined);
    throw error;
  }
}

/** Opens the page in `host`; its close() also closes `own`, the scenario's own browser.
 *  Each page is served from a port of its own: an origin of its own, so the scenarios
 *  that run side by side in one browser never share their local storage. */
async function openIn(host, native, { clock, own, motion }) {
  const server = await serveDist(DIST);
  try {
    return await openOn(server, host, native, { clock, own, motion });
  } catch (error) {
    await server.close();
    throw error;
  }
}

async function openOn(server, host, native, { clock, own, motion }) {
  const page = await host.context.newPage();
  await page.setViewportSize({ width: 400, height: 440 });
  await page.emulateMedia({ reducedMotion: motion ? 'no-preference' : 'reduce' });
  if (clock) await page.clock.install();
  await native.install(page);
  native.attach(page);
  natives.set(page, native);
  const errors = [];
  page.on('pageerror', (err) => errors.push(String(err)));
  page.on('console', (msg) => {
    if (msg.type() === 'error' && !msg.text().includes('fonts.googleapis.com') && !msg.text().startsWith('['))
      errors.push(msg.text());
  });
  await page.goto(server.url);
  return {
    page,
    native,
    errors,
    close: async () => {
      native.stopTimers();
      await page.close();
      await own?.close();
      await server.close();
      assert.deepEqual(takeLeaks(page), [], 'no request leaves loopback');
    },
  };
}

const view = {
  setup: '.setup-view',
  recording: '.session-view--recording',
  confirm: '.confirm-overlay.visible',
};

/** Starts a recording and waits until both captures have started (or were refused). */
async function record(page) {
  await page.locator('.record-button-vinyl').click();
  await page.locator(view.recording).waitFor();
  await settle(page);
}

async function stop(page) {
  await page.getByRole('button', { name: /stop/i }).first().click();
  await page.locator(view.confirm).waitFor();
  await settle(page);
}

/**
 * Counts from now on every frame the page asks for, in `window.__framesAsked`, with its
 * meters' draws: every short timer (under 100 ms, the meters' ticks), or, given
 * `drawnOn`, every style written to the elements it selects instead (where the
 * recording dot keeps the ticks going).
 */
function countFrames(page, drawnOn = null) {
  return page.evaluate((selector) => {
    const request = window.requestAnimationFrame.bind(window);
    window.__framesAsked = 0;
    window.requestAnimationFrame = (callback) => {
      window.__framesAsked += 1;
      return request(callback);
    };
    if (selector) {
      const observer = new MutationObserver((records) => (window.__framesAsked += records.length));
      for (const element of document.querySelectorAll(selector))
        observer.observe(element, { attributes: true, attributeFilter: ['style'] });
      return;
    }
    const timeout = window.setTimeout.bind(window);
    window.setTimeout = (callback, delay, ...rest) => {
      if (delay > 0 && delay < 100) window.__framesAsked += 1;
      return timeout(callback, delay, ...rest);
    };
  }, drawnOn);
}

/**
 * The count of frames and draws asked for once the page has stopped asking: read every
 * 250 ms until it has stayed the same for a second (a starved machine draws the last
 * frames of a settling meter late, and may draw none for a while before them). Fails
 * when the page still asks after 20 s.
 */
async function framesOnceSettled(page) {
  let last = await page.evaluate(() => window.__framesAsked);
  let still = 0;
  for (const end = Date.now() + 20_000; Date.now() < end; ) {
    await page.waitForTimeout(250);
    const now = await page.evaluate(() => window.__framesAsked);
    still = now === last ? still + 1 : 0;
    if (still === 4) return now;
    last = now;
  }
  assert.fail(`the page still asks for frames: ${last} so far`);
}

/**
 * The page's endless animations, each played through one iteration in steps of a
 * millisecond (paused, then left paused): its target's class, how often a second its
 * opacity changes, and how far it strays from the pulse that eases from 1 to 0.4 and
 * back over the iteration.
 */
async function endlessAnimations(page) {
  const played = await page.evaluate(() =>
    document
      .getAnimations()
      .filter((a) => a.effect.getComputedTiming().iterations === Infinity)
      .map((a) => {
        const target = a.effect.target;
        const duration = Number(a.effect.getComputedTiming().duration);
        a.pause();
        const opacities = [];
        for (let t = 0; t < duration; t += 1) {
          a.currentTime = t;
          opacities.push(Number(getComputedStyle(target).opacity));
        }
        return { target: target.classList[0], duration, opacities };
      }),
  );
  return played.map(({ target, duration, opacities }) => {
    let changes = 0;
    let farthest = 0;
    opacities.forEach((opacity, t) => {
      if (t > 0 && opacity !== opacities[t - 1]) changes += 1;
      farthest = Math.max(farthest, Math.abs(opacity - easedPulse(t / duration)));
    });
    return { target, changesPerSecond: (changes * 1000) / duration, farthest };
  });
}

async function pickLanguage(page, name) {
  // The window grows with the form while it opens; a resize closes an open menu, so
  // open it again until the choice lands.
  for (let attempt = 0; ; attempt++) {
    try {
      if ((await page.locator('.confirm-overlay .lang-picker-pill').getAttribute('aria-expanded')) !== 'true') {
        await page.locator('.confirm-overlay .lang-picker-pill').click();
      }
      await page.getByRole('option', { name: new RegExp(name) }).click({ timeout: 5_000 });
      return;
    } catch (error) {
      if (attempt >= 4) throw error;
    }
  }
}

// --- Helpers for the scenarios below -------------------------------------------------


async function saveForm(page, { language = 'Spanish' } = {}) {
  if (language) await pickLanguage(page, language);
  await page.locator('.confirm-overlay .btn-primary').click();
}

async function finishDone(page) {
  await page.locator('.post-flow-done-content.visible').waitFor();
  await page.getByRole('button', { name: 'Done' }).click();
  await page.locator(view.setup).waitFor();
  await settle(page);
}

async function notices(page) {
  return page.locator('.confirm-overlay .metadata-form .completion-notice').allInnerTexts();
}

/** Advances the page clock in steps until `done()` holds. Page time moves on only once
 *  the page has the answers to all its calls and has acted on them, however long the
 *  native side takes to answer. */
async function advanceUntil(page, done, { step = 500, limit = 60_000 } = {}) {
  for (let spent = 0; spent <= limit; spent += step) {
    await settle(page);
    if (await done()) return;
    await page.clock.fastForward(step);
  }
  assert.fail(`condition not reached within ${limit} ms of page time`);
}

/** Waits, frame by frame, until the scripted native side has seen what `done()` checks. */
async function untilNative(page, done, frames = 600) {
  for (let i = 0; i < frames; i++) {
    if (done()) return;
    await page.evaluate(() => new Promise((r) => requestAnimationFrame(() => r())));
  }
  assert.fail('the native side never saw the expected calls');
}

/** Holds page time still from now on, until `page.clock.resume()`. A starved machine
 *  can let page time pass the moment asked for before the call reaches the clock, which
 *  then refuses it: ask again from the page's new time. */
async function holdPageTime(page) {
  for (;;) {
    try {
      return await page.clock.pauseAt((await page.evaluate(() => Date.now())) + 500);
    } catch (e) {
      if (!String(e).includes('Cannot fast-forward to the past')) throw e;
    }
  }
}

const signInButton = (page) => page.getByRole('button', { name: 'Sign in to Velmoranth' });

// The scenarios are independent (a page and a native side each) and mostly wait on the
// page, so a few run at once.
describe('the App in chromium', { concurrency: SCENARIOS_AT_ONCE }, () => {
  test('both tracks recorded, stopped, saved with a language, uploaded and registered; Done returns to setup', async () => {
    const { page, native, errors, close } = await open();
    try {
      await page.locator(view.setup).waitFor();
      await record(page);
      await stop(page);
      assert.equal(await page.locator('.confirm-overlay').getByText('Session recorded').count() > 0, true);
      await pickLanguage(page, 'Spanish');
      await page.locator('#tutor-name').fill('Ana');
      await page.locator('#session-title').fill('Verbs');
      await page.locator('.confirm-overlay .btn-primary').click();
      await page.locator('.post-flow-done-content.visible').waitFor();
      const [upload] = native.uploads;
      assert.ok(upload.tabPath && upload.micPath, 'both tracks uploaded');
      const [created] = native.sessions;
      assert.deepEqual(Object.keys(created), [
        'sessionId',
        'startedAt',
        'tabR2Key',
        'micR2Key',
        'targetLanguage',
        'tutorName',
        'sessionTitle',
        'participatingStreams',
        'tabDurationSecs',
        'tabBytes',
        'micDurationSecs',
        'micBytes',
        'systemAudio',
      ]);
      assert.equal(created.targetLanguage, 'es');
      assert.equal(created.tutorName, 'Ana');
      assert.equal(created.sessionTitle, 'Verbs');
      assert.deepEqual(created.participatingStreams, ['tab', 'mic']);
      assert.deepEqual(native.deleted, [created.sessionId], 'local files deleted before Done');
      await page.getByRole('button', { name: 'Done' }).click();
      await page.locator(view.setup).waitFor();
      await settle(page);
      assert.equal(native.callsOf('retire_terminal').length, 1);
      assert.equal(native.storeFile.get('lastLanguage'), 'es');
      assert.deepEqual(errors, []);
    } finally {
      await close();
    }
  });

  test('with motion on, the recording meters draw nothing while the levels hold still and follow a new level at once', async () => {
    const { page, native, errors, close } = await open({ motion: true });
    try {
      await page.locator(view.setup).waitFor();
      native.systemLevel = 0;
      native.micLevel = 0;
      await record(page);
      await page.locator('.timer-ripple-outer').waitFor();
      await page.locator('.mic-ripple-outer').waitFor();
      // Every display frame the page asks for, and every write to the ripples, from here
      // on is counted (the recording dot's ticks are not: it pulses on as long as the
      // recording runs).
      await countFrames(page, '.timer-ripple, .mic-ripple');
      // Silence, then no message at all: the meters have settled and stay still.
      native.levelsPaused = true;
      const asked = await framesOnceSettled(page);
      await page.waitForTimeout(1_000);
      assert.equal(await page.evaluate(() => window.__framesAsked), asked, 'nothing drawn while nothing changes');

      // A new level starts them again, and they draw it.
      native.systemLevel = 0.3;
      native.micLevel = 0.2;
      native.levelsPaused = false;
      await page.waitForFunction(
        () => {
          const scale = (e) => Number(/scale\(([^)]+)\)/.exec(e.style.transform)?.[1] ?? NaN);
          const circle = document.querySelector('.timer-ripple-outer');
          const mic = document.querySelector('.mic-ripple-outer');
          // Within a visible step of what the levels lead to: opacity 1 and scale
          // 1 + 0.3 x 0.12 for the circle, opacity at its cap 0.05 and scale 1 for the
          // microphone's outer ring.
          return (
            circle.style.opacity === '1' &&
            Math.abs(scale(circle) - 1.036) < 0.0025 &&
            Math.abs(Number(mic.style.opacity) - 0.05) < 1 / 255 &&
            Math.abs(scale(mic) - 1) < 0.0065
          );
        },
        null,
        { timeout: 15_000 },
      );
      assert.ok((await page.evaluate(() => window.__framesAsked)) > asked);

      // Under speech the level changes with every message: the circle draws at most ten
      // times a second.
      await page.evaluate(() => {
        window.__draws = 0;
        new MutationObserver(() => (window.__draws += 1)).observe(document.querySelector('.timer-ripple-outer'), {
          attributes: true,
          attributeFilter: ['style'],
        });
      });
      let loud = false;
      const speech = setInterval(() => {
        loud = !loud;
        native.systemLevel = loud ? 0.08 : 0.01;
      }, 60);
      const began = Date.now();
      await page.waitForTimeout(2_000);
      clearInterval(speech);
      const draws = await page.evaluate(() => window.__draws);
      const spent = Date.now() - began;
      assert.ok(draws > 0, 'the circle follows the speech');
      assert.ok(draws <= Math.ceil(spent / 100) + 1, `${draws} draws in ${spent} ms`);
      assert.deepEqual(errors, []);
    } finally {
      await close();
    }
  });

  test('with motion on, the setup halo asks for no frame while the monitor\'s level holds still and shows a new level', async () => {
    const { page, native, errors, close } = await open({ motion: true });
    try {
      await page.locator(view.setup).waitFor();
      await page.locator('.mic-pill-ring-1').waitFor();
      await countFrames(page);
      native.levelsPaused = true;
      const asked = await framesOnceSettled(page);
      await page.waitForTimeout(1_000);
      assert.equal(await page.evaluate(() => window.__framesAsked), asked, 'no frame asked for while nothing changes');
      // The monitor's next message, at a new level, wakes the halo: at 0.05 the inner
      // ring's opacity is 0.05 x 6 x 0.8 = 0.24 (below its cap 0.38, where 0.1 put it).
      native.monitorLevel = 0.05;
      native.levelsPaused = false;
      await page.waitForFunction(
        () => Math.abs(Number(document.querySelector('.mic-pill-ring-1').style.opacity) - 0.24) < 1 / 255,
        null,
        { timeout: 15_000 },
      );
      assert.ok((await page.evaluate(() => window.__framesAsked)) > asked);
      assert.deepEqual(errors, []);
    } finally {
      await close();
    }
  });

  test('with motion on, the recording dot pulses on the meters\' draws at most ten times a second, and the stopping pulse keeps the eased course', async () => {
    const { page, native, errors, close } = await open({ motion: true });
    try {
      await page.locator(view.setup).waitFor();
      await record(page);
      await page.locator('.recording-dot').waitFor();
      // The dot is no animation of the page's own (which would paint on a clock of its
      // own): it steps from script, on the meters' ticks.
      const recording = await endlessAnimations(page);
      assert.ok(!recording.some((a) => a.target === 'recording-dot'), JSON.stringify(recording));
      const steps = await page.evaluate(async () => {
        const dot = document.querySelector('.recording-dot');
        const seen = [];
        const observer = new MutationObserver(() => seen.push(Number(dot.style.opacity)));
        observer.observe(dot, { attributes: true, attributeFilter: ['style'] });
        await new Promise((resolve) => setTimeout(resolve, 4_000));
        observer.disconnect();
        return seen;
      });
      // Ten steps a second at most, and it pulses between full opacity and 0.4.
      assert.ok(steps.length <= 41, `${steps.length} steps in 4 s`);
      assert.ok(steps.length >= 10, `${steps.length} steps in 4 s`);
      assert.ok(
        steps.every((o) => o >= 0.4 && o <= 1),
        JSON.stringify(steps),
      );
      assert.ok(Math.min(...steps) <= 0.45 && Math.max(...steps) >= 0.95, JSON.stringify(steps));
      native.hold('stop_capture');
      await page.getByRole('button', { name: 'Stop recording' }).click();
      await page.locator('.stop-button-stopping').waitFor();
      const stopping = await endlessAnimations(page);
      assert.ok(stopping.some((a) => a.target === 'stop-button-stopping'), JSON.stringify(stopping));
      for (const a of stopping) {
        // Ten changes a second at most, and never further from the continuous eased
        // pulse (full opacity to 0.4 and back, each half ease-in-out) than one step.
        assert.ok(a.changesPerSecond <= 10.5, `${a.target} changes ${a.changesPerSecond} times a second`);
        assert.ok(a.farthest <= 0.11, `${a.target} strays ${a.farthest} from the eased pulse`);
      }
      native.release('stop_capture');
      assert.deepEqual(errors, []);
    } finally {
      await close();
    }
  });

  test('sign-in round trip: an auth error re-enables the button, auth-success opens the main screen, a failing check never sticks', async () => {
    const { page, native, errors, close } = await open({ signedIn: false });
    try {
      await signInButton(page).click();
      await page.getByRole('button', { name: 'Waiting for browser...' }).waitFor();
      await settle(page);
      assert.equal(native.callsOf('start_auth').length, 1);
      await native.emit('auth-error', 'access denied');
      await signInButton(page).waitFor();
      assert.equal(await signInButton(page).isEnabled(), true);

      await signInButton(page).click();
      native.user = { ...USER };
      await native.emit('auth-success', USER);
      await page.locator(view.setup).waitFor();
      await page.getByRole('button', { name: 'User menu' }).click();
      await page.locator('.user-menu-name').getByText(USER.name).waitFor();
      assert.deepEqual(errors, []);
    } finally {
      await close();
    }

    // A status check that fails ends on the sign-in screen, not on "Loading...".
    const failing = await open({ signedIn: false, setup: (n) => n.fail('check_auth_status', 'keyring unavailable') });
    try {
      await signInButton(failing.page).waitFor();
      assert.equal(await failing.page.getByText('Loading...').count(), 0);
    } finally {
      await failing.close();
    }

    // A browser that cannot be opened: the sign-in screen says so, until the next attempt.
    const noBrowser = await open({ signedIn: false, setup: (n) => n.fail('start_auth', 'Failed to open browser: xdg-open exited with status 3') });
    try {
      await signInButton(noBrowser.page).click();
      const alert = noBrowser.page.locator('.auth-card [role="alert"]');
      await alert.getByText('Failed to open browser: xdg-open exited with status 3').waitFor();
      assert.equal(await signInButton(noBrowser.page).isEnabled(), true);
      noBrowser.native.restore('start_auth');
      await signInButton(noBrowser.page).click();
      await noBrowser.page.getByRole('button', { name: 'Waiting for browser...' }).waitFor();
      assert.equal(await alert.count(), 0);
      assert.deepEqual(noBrowser.errors, []);
    } finally {
      await noBrowser.close();
    }
  });

  test('microphone muted at start, system audio ends by itself: confirm without Stop, only the tutor uploaded; unmuting mid-recording starts the microphone', async () => {
    const { page, native, errors, close } = await open();
    try {
      await page.locator(view.setup).waitFor();
      await page.getByRole('button', { name: 'Mute microphone' }).click();
      await page.getByRole('button', { name: 'Unmute microphone' }).waitFor();
      await record(page);
      assert.equal(native.callsOf('start_mic_capture').length, 0, 'a muted start leaves the microphone off');
      await native.endSystemCapture('endpointChanged');
      await page.locator(view.confirm).waitFor();
      await settle(page);
      assert.equal(native.callsOf('stop_capture').length, 0, 'the form opened without a stop');
      assert.ok(
        (await notices(page)).some((t) => t.includes("couldn't reconnect to your tutor's audio")),
        'the interrupted tutor track says so',
      );
      await saveForm(page);
      await page.locator('.post-flow-done-content.visible').waitFor();
      const [upload] = native.uploads;
      assert.ok(upload.tabPath, 'the tutor track is uploaded');
      assert.equal(upload.micPath, null, 'no microphone track');
      assert.deepEqual(native.sessions[0].participatingStreams, ['tab']);
      await finishDone(page);

      // The next recording starts muted again, and unmuting starts the microphone.
      await page.getByRole('button', { name: 'Mute microphone' }).click();
      await record(page);
      const sessionId = native.limit.sessionId;
      await page.locator(view.recording).getByRole('button', { name: 'Unmute microphone' }).click();
      await page.locator(view.recording).getByRole('button', { name: 'Mute microphone' }).waitFor();
      await settle(page);
      assert.equal(native.callsOf('start_mic_capture').length, 1);
      assert.equal(native.callsOf('start_mic_capture')[0].args.sessionId, sessionId);
      assert.equal(native.mic.live, true);
      await stop(page);
      await saveForm(page, { language: null });
      await page.locator('.post-flow-done-content.visible').waitFor();
      assert.ok(native.uploads[1].tabPath && native.uploads[1].micPath, 'both tracks of the unmuted recording');
      assert.deepEqual(errors, []);
    } finally {
      await close();
    }
  });

  test('unmuting while the session limit is still being armed: one microphone start, no false warning, and Stop ends the microphone and saves it', async () => {
    const { page, native, errors, close } = await open();
    try {
      await page.locator(view.setup).waitFor();
      await page.getByRole('button', { name: 'Mute microphone' }).click();
      await page.getByRole('button', { name: 'Unmute microphone' }).waitFor();
      native.hold('arm_session_limit');
      await page.locator('.record-button-vinyl').click();
      await page.locator(view.recording).waitFor();
      await untilNative(page, () => native.heldCalls() === 1);
      await page.locator(view.recording).getByRole('button', { name: 'Unmute microphone' }).click();
      await page.locator(view.recording).getByRole('button', { name: 'Mute microphone' }).waitFor();
      await settle(page);
      native.release('arm_session_limit');
      await settle(page);
      assert.equal(native.mic?.live, true, 'the microphone records');
      assert.deepEqual(await page.locator('.recording-warning-chip-text').allInnerTexts(), [], 'no warning while it records');
      assert.equal(native.callsOf('start_mic_capture').length, 1, 'one microphone start');
      await stop(page);
      assert.equal(native.mic.live, false, 'Stop ends the microphone recording');
      await saveForm(page);
      await page.locator('.post-flow-done-content.visible').waitFor();
      assert.ok(native.uploads[0].tabPath && native.uploads[0].micPath, 'both tracks');
      assert.deepEqual(errors, []);
    } finally {
      await close();
    }
  });

  test('Stop pressed while the session limit is still being armed: no capture starts and the view leaves "stopping"', async () => {
    const { page, native, errors, close } = await open();
    try {
      await page.locator(view.setup).waitFor();
      native.hold('arm_session_limit');
      await page.locator('.record-button-vinyl').click();
      await page.locator(view.recording).waitFor();
      await untilNative(page, () => native.heldCalls() === 1);
      await page.getByRole('button', { name: /stop/i }).first().click();
      await settle(page);
      native.release('arm_session_limit');
      await settle(page);
      assert.equal(native.limit, null, 'the limit is disarmed');
      assert.equal(native.callsOf('start_capture').length + native.callsOf('start_mic_capture').length, 0, 'no capture starts');
      // Either the form (nothing to save) or the setup view: never a stop that waits on
      // captures that were never started.
      await page.getByRole('button', { name: 'Stopping recording...' }).waitFor({ state: 'detached' });
      await page.locator(view.recording).waitFor({ state: 'detached' });
      // And the next recording starts as usual.
      await record(page);
      assert.equal(native.callsOf('start_capture').length, 1);
      assert.equal(native.mic?.live, true);
      assert.deepEqual(errors, []);
    } finally {
      await close();
    }
  });

  test('an invalid tutor record uploads only the microphone; a degraded one uploads both with its warning', async () => {
    const cases = [
      {
        name: 'invalid',
        tabRecord: (capture, secs) => ({ ...cleanRecord(capture, secs), schemaVersion: 99 }),
        tabUploaded: false,
        notice: "This recording only has your voice. Your tutor's audio isn't included.",
        streams: ['mic'],
      },
      {
        name: 'degraded',
        tabRecord: (capture, secs) => cleanRecord(capture, secs, { disposition: 'degraded', lossReason: 'dataDiscontinuity' }),
        tabUploaded: true,
        notice: 'Some of your tutor’s audio is missing. Your session insights may miss those parts.',
        streams: ['tab', 'mic'],
      },
    ];
    for (const c of cases) {
      const { page, native, close } = await open({ setup: (n) => (n.tabRecord = c.tabRecord) });
      try {
        await page.locator(view.setup).waitFor();
        await record(page);
        await stop(page);
        assert.ok((await notices(page)).includes(c.notice), `${c.name}: ${await notices(page)}`);
        await saveForm(page);
        await page.locator('.post-flow-done-content.visible').waitFor();
        const [upload] = native.uploads;
        assert.equal(upload.tabPath !== null, c.tabUploaded, c.name);
        assert.ok(upload.micPath, c.name);
        assert.deepEqual(native.sessions[0].participatingStreams, c.streams, c.name);
        await finishDone(page);
      } finally {
        await close();
      }
    }
  });

  test('nothing to save: Save disabled with the one danger notice; a failing discard offers a retry that returns to setup', async () => {
    const silent = (capture, secs) =>
      cleanRecord(capture, secs, { retainedSignal: { samples: 48_000, nonzeroSamples: 0, peak: 0 } });
    const { page, native, errors, close } = await open({ setup: (n) => (n.tabRecord = silent) });
    try {
      await page.locator(view.setup).waitFor();
      await page.getByRole('button', { name: 'Mute microphone' }).click();
      await record(page);
      await stop(page);
      const shown = await page.locator('.confirm-overlay .metadata-form .completion-notice--danger').allInnerTexts();
      assert.equal(shown.length, 1);
      assert.deepEqual(await notices(page), shown, 'the danger notice is the only one');
      assert.equal(await page.locator('.confirm-overlay .btn-primary').isDisabled(), true);

      const sessionId = native.limit?.sessionId ?? native.callsOf('start_capture')[0].args.sessionId;
      native.fail('delete_session_files', 'permission denied');
      await page.locator('.confirm-overlay .btn-discard').click();
      await page.getByRole('dialog', { name: 'Discard recording' }).getByRole('button', { name: 'Discard' }).click();
      await page.locator('.discard-error').waitFor();
      await page.getByRole('button', { name: 'Try again' }).waitFor();
      await settle(page);
      assert.equal(native.callsOf('retire_terminal').length, 0, 'nothing was reset');
      assert.equal(await page.locator(view.confirm).count(), 1);

      native.restore('delete_session_files');
      await page.getByRole('button', { name: 'Try again' }).click();
      await page.locator(view.setup).waitFor();
      await settle(page);
      assert.deepEqual(native.deleted, [sessionId]);
      assert.equal(native.callsOf('retire_terminal').length, 1);
      assert.equal(native.uploads.length, 0);
      assert.deepEqual(errors, []);
    } finally {
      await close();
    }
  });

  test('the discard dialog is modal: it dims the whole window, keeps the focus, lets nothing save, and Escape keeps the recording', async () => {
    const { page, native, errors, close } = await open();
    const dialog = page.getByRole('dialog', { name: 'Discard recording' });
    const focusInDialog = () => page.evaluate(() => document.activeElement?.closest('.discard-overlay') != null);
    try {
      await page.locator(view.setup).waitFor();
      await record(page);
      await stop(page);
      await pickLanguage(page, 'Spanish');
      await page.locator('#tutor-name').fill('Ana');
      await page.locator('.confirm-overlay .btn-discard').click();
      await dialog.waitFor();
      const cover = await page.evaluate(() => {
        const r = document.querySelector('.discard-overlay').getBoundingClientRect();
        return { rect: [r.left, r.top, r.right, r.bottom], window: [0, 0, innerWidth, innerHeight] };
      });
      assert.deepEqual(cover.rect, cover.window, 'the backdrop covers the whole window');
      for (const [x, y] of [[200, 2], [4, 4], [396, 436]]) {
        assert.equal(await page.evaluate(([px, py]) => document.elementFromPoint(px, py)?.className, [x, y]), 'discard-overlay');
      }

      await settle(page);
      const before = native.calls.length;
      for (const key of ['Tab', 'Tab', 'Tab', 'Shift+Tab', 'Shift+Tab', 'Shift+Tab']) {
        await page.keyboard.press(key);
        assert.equal(await focusInDialog(), true, `${key} keeps the focus in the dialog`);
      }
      // Neither focus nor a submission reaches the form behind it.
      const behind = await page.evaluate(() => {
        const field = document.getElementById('tutor-name');
        field.focus();
        const focused = document.activeElement === field;
        field.form.requestSubmit();
        return focused;
      });
      assert.equal(behind, false, 'the form behind the dialog takes no focus');
      await settle(page);
      assert.deepEqual(native.calls.slice(before).map((c) => c.cmd).filter((c) => c !== 'plugin:store|set' && c !== 'plugin:store|save' && c !== 'plugin:store|load'), []);
      assert.equal(native.uploads.length, 0);

      await page.keyboard.press('Escape');
      await dialog.waitFor({ state: 'detached' });
      assert.equal(await page.locator('#tutor-name').inputValue(), 'Ana');
      assert.equal(await page.locator('.confirm-overlay .btn-primary').isDisabled(), false);

      // While a discard runs Escape does nothing; then the discard goes on to setup.
      native.hold('delete_session_files');
      await page.locator('.confirm-overlay .btn-discard').click();
      await dialog.getByRole('button', { name: 'Discard' }).click();
      await dialog.getByRole('button', { name: 'Discarding…' }).waitFor();
      await page.keyboard.press('Escape');
      assert.equal(await dialog.count(), 1);
      native.release('delete_session_files');
      await page.locator(view.setup).waitFor();
      await settle(page);
      assert.equal(native.uploads.length, 0);
      assert.equal(await page.evaluate(() => [...document.body.children].filter((el) => el.inert).length), 0, 'the page does not stay inert');
      assert.deepEqual(errors, []);
    } finally {
      await close();
    }
  });

  test('a second press on Stop that lands on Save as the form appears saves nothing; Save takes a press once the form has been in sight a moment', async () => {
    // The language of an earlier session is remembered, so Save is usable at once. The
    // lower part of the stop button lies under the save button of the form that
    // follows: a second press on Stop (a double click, or a press again because the
    // stop seemed slow) meets Save as the form appears.
    const { page, native, errors, close } = await open({ clock: true, setup: (n) => n.storeFile.set('lastLanguage', 'es') });
    const save = page.locator('.confirm-overlay .btn-primary');
    try {
      await page.locator(view.setup).waitFor();
      await record(page);
      await page.waitForFunction(() => document.getAnimations().every((a) => a.playState !== 'running'));
      const stopAt = await page.locator('.stop-button').boundingBox();
      await holdPageTime(page);
      await page.mouse.click(stopAt.x + stopAt.width / 2, stopAt.y + stopAt.height / 2 + 14);
      // The form fades in over two frames of page time.
      for (let i = 0; i < 100 && (await page.locator(view.confirm).count()) === 0; i++) {
        await settle(page);
        await page.clock.runFor(16);
      }
      await page.locator(view.confirm).waitFor();
      await settle(page);
      assert.equal(await save.isEnabled(), true, 'Save is usable');
      // The form's slide into place is a style transition, which runs in the browser's
      // own time: Save is measured where it comes to rest.
      await page.waitForFunction(() => document.getAnimations().every((a) => a.playState !== 'running'));
      const saveAt = await save.boundingBox();
      const press = [saveAt.x + saveAt.width / 2, saveAt.y + saveAt.height / 2];
      await page.clock.runFor(100);
      await page.mouse.click(...press);
      await settle(page);
      assert.equal(native.callsOf('start_upload').length, 0, 'the press meant for Stop saved nothing');
      assert.equal(await page.locator(view.confirm).count(), 1, 'the form stays');

      await page.clock.runFor(500);
      await settle(page);
      const atPress = await page.evaluate(([x, y]) => document.elementFromPoint(x, y)?.closest('.btn-primary') != null, press);
      assert.ok(atPress, 'both presses were made on Save');
      await page.mouse.click(...press);
      await settle(page);
      assert.equal(native.callsOf('start_upload').length, 1, 'a press once the form has been in sight saves');
      await page.clock.resume();
      await page.locator('.post-flow-done-content.visible').waitFor();
      assert.equal(native.sessions[0].targetLanguage, 'es');
      assert.deepEqual(errors, []);
    } finally {
      await close();
    }
  });

  test('a double click on a language in the open list chooses it and does not press Save beneath it', async () => {
    // The list opens over the form's buttons; a language chosen by a double click
    // closes it with the first click, and the second meets whatever lies under it.
    const { page, native, errors, close } = await open({ setup: (n) => n.storeFile.set('lastLanguage', 'es') });
    const save = page.locator('.confirm-overlay .btn-primary');
    try {
      await page.locator(view.setup).waitFor();
      await record(page);
      await stop(page);
      await save.waitFor();
      const saveAt = await save.boundingBox();
      const centre = [saveAt.x + saveAt.width / 2, saveAt.y + saveAt.height / 2];
      await page.locator('.confirm-overlay .lang-picker-pill').click();
      await page.locator('.lang-picker-dropdown').waitFor();
      const covering = await page.evaluate(([x, y]) => document.elementFromPoint(x, y)?.closest('[role="option"]')?.textContent ?? null, centre);
      assert.ok(covering, 'a language of the open list lies over Save');
      await page.mouse.dblclick(...centre);
      await settle(page);
      assert.equal(native.callsOf('start_upload').length, 0, 'the second click saved nothing');
      assert.match(await page.locator('.confirm-overlay .lang-picker-value').innerText(), new RegExp(covering.replace(/^\W+/u, '')));
      assert.equal(await page.locator(view.confirm).count(), 1);
      assert.deepEqual(errors, []);
    } finally {
      await close();
    }
  });

  test('the save form kept behind the upload view takes no press and no focus: its language stays as saved', async () => {
    const { page, native, errors, close } = await open({ setup: (n) => n.storeFile.set('lastLanguage', 'es') });
    const inForm = () => page.evaluate(() => document.activeElement?.closest('.confirm-overlay') != null);
    try {
      await page.locator(view.setup).waitFor();
      await record(page);
      await stop(page);
      native.hold('create_session');
      await page.locator('.confirm-overlay .btn-primary').click();
      await page.locator('.session-circle-step').waitFor();
      await settle(page);
      assert.equal(await page.locator('.confirm-overlay:not(.visible)').count(), 1, 'the form waits, hidden, behind the upload view');
      const pill = await page.locator('.confirm-overlay .lang-picker-pill').boundingBox();
      // Presses on the upload view where the form's language pill and its list lie.
      await page.mouse.click(pill.x + pill.width / 2, pill.y + pill.height / 2);
      await page.mouse.click(pill.x + pill.width / 2, pill.y + pill.height + 80);
      await settle(page);
      assert.equal(await page.locator('.lang-picker-dropdown').count(), 0, 'no hidden language list opens');
      assert.equal(native.storeFile.get('lastLanguage'), 'es', 'no hidden language is chosen');
      for (const key of ['Tab', 'Tab', 'Tab', 'Shift+Tab']) {
        await page.keyboard.press(key);
        assert.equal(await inForm(), false, `${key} reaches nothing of the hidden form`);
      }
      native.release('create_session');
      await page.locator('.post-flow-done-content.visible').waitFor();
      assert.equal(native.sessions[0].targetLanguage, 'es');
      assert.deepEqual(errors, []);
    } finally {
      await close();
    }
  });

  test('while a save runs, its language and names take no edit: the service registers what the form shows', async () => {
    const { page, native, errors, close } = await open();
    const pill = page.locator('.confirm-overlay .lang-picker-pill');
    try {
      await page.locator(view.setup).waitFor();
      await record(page);
      await stop(page);
      await pickLanguage(page, 'Spanish');
      await page.locator('#tutor-name').fill('Ana');
      native.hold('start_upload');
      await page.locator('.confirm-overlay .btn-primary').click();
      await untilNative(page, () => native.heldCalls() === 1);
      await settle(page);
      // The user tries to correct the language and the tutor while the tracks upload,
      // as far as the form lets them.
      if (await pill.isEnabled()) {
        await pill.click();
        await page.getByRole('option', { name: /French/ }).click();
      }
      if (await page.locator('#tutor-name').isEditable()) await page.locator('#tutor-name').fill('Bea');
      await settle(page);
      const shown = {
        language: await page.locator('.confirm-overlay .lang-picker-value').innerText(),
        tutor: await page.locator('#tutor-name').inputValue(),
      };
      native.release('start_upload');
      await page.locator('.post-flow-done-content.visible').waitFor();
      const [created] = native.sessions;
      assert.deepEqual({ language: created.targetLanguage, tutor: created.tutorName }, { language: 'es', tutor: 'Ana' });
      assert.match(shown.language, /Spanish/, 'the form shows the language being saved');
      assert.equal(shown.tutor, 'Ana', 'the form shows the tutor being saved');
      assert.equal(native.storeFile.get('lastLanguage'), 'es', 'the remembered language is the one saved');
      assert.deepEqual(errors, []);
    } finally {
      await close();
    }
  });

  test('an upload failure, then a session failure, each with Save again; "Not authenticated" cleared by signing in again', async () => {
    const { page, native, errors, close } = await open();
    const form = page.locator('.confirm-overlay .metadata-form');
    try {
      await page.locator(view.setup).waitFor();
      await record(page);
      await stop(page);
      native.fail('start_upload', 'upload to storage failed: 503');
      await saveForm(page);
      await form.locator('.upload-error-banner').getByText('upload to storage failed: 503').waitFor();
      assert.equal(await form.locator('.btn-primary').innerText(), 'Save again');

      native.restore('start_upload');
      native.fail('create_session', 'session request failed: 500');
      await form.locator('.btn-primary').click();
      await form.locator('.upload-error-banner').getByText('session request failed: 500').waitFor();
      assert.equal(await form.locator('.btn-primary').innerText(), 'Save again');
      assert.equal(native.callsOf('start_upload').length, 2, 'the upload ran again');
      assert.equal(native.uploads.length, 1);

      native.restore('create_session');
      const before = native.calls.length;
      await form.locator('.btn-primary').click();
      await page.locator('.post-flow-done-content.visible').waitFor();
      const retried = native.calls.slice(before).map((c) => c.cmd).filter((c) => c === 'start_upload' || c === 'create_session' || c === 'check_auth_status');
      assert.deepEqual(retried, ['create_session'], 'only the session request is repeated');
      const [failed, again] = native.callsOf('create_session');
      assert.deepEqual(again.args, failed.args, 'with the same arguments');
      await finishDone(page);

      // The sign-in lapsed on the native side: the save says so, and signing in clears it.
      await record(page);
      await stop(page);
      native.user = null;
      await saveForm(page, { language: null });
      await signInButton(page).click();
      await settle(page);
      assert.equal(native.callsOf('start_upload').length, 2, 'a lapsed sign-in sends no upload');
      native.user = { ...USER };
      await native.emit('auth-success', USER);
      await page.locator(view.confirm).waitFor();
      assert.equal(await form.locator('.upload-error-banner').count(), 0, 'the error is cleared');
      assert.equal(await form.locator('.btn-primary').innerText(), 'Save Session');
      await form.locator('.btn-primary').click();
      await page.locator('.post-flow-done-content.visible').waitFor();
      assert.equal(native.sessions.length, 2);
      assert.deepEqual(errors, []);
    } finally {
      await close();
    }
  });

  test('Save again after a session error registers the corrected fields and shows no old error while it runs', async () => {
    const { page, native, errors, close } = await open();
    const form = page.locator('.confirm-overlay .metadata-form');
    try {
      await page.locator(view.setup).waitFor();
      await record(page);
      await stop(page);
      native.fail('create_session', 'Session creation failed (HTTP 500): boom');
      await page.locator('#tutor-name').fill('Ana');
      await page.locator('#session-title').fill('Verbs typo');
      await saveForm(page, { language: 'Spanish' });
      await form.locator('.upload-error-banner').getByText('Session creation failed (HTTP 500): boom').waitFor();

      await page.locator('#tutor-name').fill('Anna');
      await page.locator('#session-title').fill('Verbs');
      await pickLanguage(page, 'French');
      native.restore('create_session');
      native.hold('create_session');
      await form.locator('.btn-primary').click();
      await untilNative(page, () => native.heldCalls() === 1);
      await settle(page);
      assert.equal(await form.locator('.upload-error-banner').count(), 0, 'the old error is gone while the retry runs');
      native.release('create_session');
      await page.locator('.post-flow-done-content.visible').waitFor();
      assert.equal(native.callsOf('start_upload').length, 1, 'the upload is not repeated');
      const [failed, again] = native.callsOf('create_session').map((c) => c.args);
      assert.deepEqual(again, { ...failed, targetLanguage: 'fr', tutorName: 'Anna', sessionTitle: 'Verbs' });
      await finishDone(page);
      assert.equal(native.storeFile.get('lastLanguage'), 'fr');
      assert.deepEqual(errors, []);
    } finally {
      await close();
    }
  });

  test('a save refused as "Not authenticated" keeps the typed fields through signing in again', async () => {
    const { page, native, errors, close } = await open();
    try {
      await page.locator(view.setup).waitFor();
      await record(page);
      await stop(page);
      await page.locator('#tutor-name').fill('Ana');
      await page.locator('#session-title').fill('Verb conjugation, week 3');
      native.user = null;
      await saveForm(page, { language: 'Spanish' });
      await signInButton(page).waitFor();
      await settle(page);
      native.user = { ...USER };
      await native.emit('auth-success', USER);
      await page.locator(view.confirm).waitFor();
      await settle(page);
      assert.equal(await page.locator('#session-title').inputValue(), 'Verb conjugation, week 3');
      assert.equal(await page.locator('#tutor-name').inputValue(), 'Ana');
      await page.locator('.confirm-overlay .btn-primary').click();
      await page.locator('.post-flow-done-content.visible').waitFor();
      assert.equal(native.sessions[0].sessionTitle, 'Verb conjugation, week 3');
      await finishDone(page);
      // The next session starts with an empty title.
      await record(page);
      await stop(page);
      assert.equal(await page.locator('#session-title').inputValue(), '');
      assert.deepEqual(errors, []);
    } finally {
      await close();
    }
  });

  test('a save the service refuses for a stale sign-in (HTTP 401) asks for a sign-in again, and the recording is then saved', async () => {
    const { page, native, errors, close } = await open();
    const form = page.locator('.confirm-overlay .metadata-form');
    try {
      await page.locator(view.setup).waitFor();
      await record(page);
      await stop(page);
      // The tracks go up; the service then refuses the token (expired or revoked) as
      // the native side reports it. Save again would only be refused the same way, and
      // the confirm view has no sign-out: the user must be taken to the sign-in.
      native.fail('create_session', 'Session creation failed (HTTP 401 Unauthorized): {"error":"token expired"}');
      await saveForm(page);
      await signInButton(page).waitFor({ timeout: 10_000 });
      assert.equal(native.sessions.length, 0);
      assert.deepEqual(native.deleted, [], 'the recording is still on this computer');
      native.restore('create_session');
      native.user = { ...USER };
      await native.emit('auth-success', USER);
      await page.locator(view.confirm).waitFor();
      assert.equal(await form.locator('.upload-error-banner').count(), 0, 'the refusal is cleared');
      await form.locator('.btn-primary').click();
      await page.locator('.post-flow-done-content.visible').waitFor();
      assert.equal(native.sessions.length, 1, 'the recording is registered after signing in again');
      await finishDone(page);

      // The token refused already at the upload, as the native side names it.
      await record(page);
      await stop(page);
      native.fail('start_upload', 'Both uploads failed: Presign failed (HTTP 401 Unauthorized): expired');
      await saveForm(page, { language: null });
      await signInButton(page).waitFor({ timeout: 10_000 });
      native.restore('start_upload');
      native.user = { ...USER };
      await native.emit('auth-success', USER);
      await page.locator(view.confirm).waitFor();
      await form.locator('.btn-primary').click();
      await page.locator('.post-flow-done-content.visible').waitFor();
      assert.equal(native.sessions.length, 2);
      assert.equal(native.deleted.length, 2, 'each recording is deleted only once it is registered');
      assert.deepEqual(errors, []);
    } finally {
      await close();
    }
  });

  test('a registration answered without a session id is not taken for a save: the recording stays, and Save again registers it', async () => {
    const { page, native, errors, close } = await open();
    const form = page.locator('.confirm-overlay .metadata-form');
    try {
      await page.locator(view.setup).waitFor();
      await record(page);
      await stop(page);
      native.reply('create_session', '');
      await saveForm(page);
      await form.locator('.upload-error-banner').getByText('the answer had no session id').waitFor();
      assert.equal(await form.locator('.btn-primary').innerText(), 'Save again');
      assert.deepEqual(native.deleted, [], 'the recording is still on this computer');
      native.restore('create_session');
      await form.locator('.btn-primary').click();
      await page.locator('.post-flow-done-content.visible').waitFor();
      assert.equal(native.callsOf('start_upload').length, 1, 'the upload is not repeated');
      await finishDone(page);
      // The next recording starts.
      await record(page);
      await stop(page);
      assert.deepEqual(errors, []);
    } finally {
      await close();
    }
  });

  test('the session limit: warning chip, automatic stop with its notice; an arm failure at start', async () => {
    const { page, native, errors, close } = await open();
    try {
      await page.locator(view.setup).waitFor();
      await record(page);
      const armed = { ...native.limit };
      await native.emit('session-limit-warning', { ...armed, phase: 'warned' });
      await page.locator('.recording-warning-chip-text').getByText('Stops automatically at 3:00:00').waitFor();
      await native.emit('session-limit-reached', { ...armed, phase: 'limitReached' });
      await page.locator(view.confirm).waitFor();
      await settle(page);
      assert.equal(native.callsOf('stop_capture').length, 1, 'the limit stopped the capture');
      assert.equal(native.callsOf('stop_mic_capture').length >= 1, true, 'and the microphone');
      const shown = await notices(page);
      assert.ok(shown.includes(LIMIT_NOTICE), JSON.stringify(shown));
      await saveForm(page);
      await finishDone(page);

      native.fail('arm_session_limit', 'session limit store unavailable');
      const startsBefore = native.callsOf('start_capture').length;
      await page.locator('.record-button-vinyl').click();
      await page.getByRole('alert', { name: START_ERROR }).waitFor();
      await settle(page);
      assert.equal(native.callsOf('start_capture').length, startsBefore, 'no capture starts');
      assert.equal(await page.locator(view.setup).count(), 1);
      native.restore('arm_session_limit');
      await record(page);
      assert.equal(await page.getByRole('alert', { name: START_ERROR }).count(), 0);
      assert.deepEqual(errors, []);
    } finally {
      await close();
    }
  });

  test('a microphone that disconnects mid-recording is recovered automatically when it returns', async () => {
    const { page, native, errors, close } = await open({ clock: true });
    const chip = page.locator('.recording-warning-chip-text').getByText('Microphone disconnected — recording continues without mic audio');
    try {
      await page.locator(view.setup).waitFor();
      await record(page);
      const devices = native.devices;
      native.setDevices(devices.filter((d) => d.id !== 'mic-usb'));
      await advanceUntil(page, async () => (await chip.count()) > 0);
      assert.equal(native.callsOf('start_mic_capture').length, 1);

      native.setDevices(devices);
      await advanceUntil(page, async () => native.callsOf('start_mic_capture').length === 2 && (await chip.count()) === 0);
      const [first, second] = native.callsOf('start_mic_capture');
      assert.equal(second.args.sessionId, first.args.sessionId, 'the recovery joins the same session');
      assert.equal(await page.locator(view.recording).count(), 1);
      await stop(page);
      await saveForm(page);
      await page.locator('.post-flow-done-content.visible').waitFor();
      assert.ok(native.uploads[0].micPath, 'a microphone track is uploaded');
      assert.deepEqual(errors, []);
    } finally {
      await close();
    }
  });

  test('a slow microphone resolution: the preparing notice, Save enabled once it arrives', async () => {
    // The resolution stays provisional until the test lets it arrive, however long the
    // steps before take.
    const { page, native, errors, close } = await open({ clock: true, setup: (n) => (n.micProvisionalReads = Infinity) });
    const save = page.locator('.confirm-overlay .btn-primary');
    const preparing = ["Microphone audio is still being prepared. Save will be available when it's ready."];
    const reads = () => native.callsOf('get_mic_capture_resolution').length;
    try {
      await page.locator(view.setup).waitFor();
      await record(page);
      await stop(page);
      await pickLanguage(page, 'Spanish');
      assert.equal(await page.locator('.metadata-form-title').innerText(), 'Session recorded');
      assert.deepEqual(await notices(page), preparing);
      assert.equal(await save.isDisabled(), true);
      // The stop's own polls run out, and the App goes on asking.
      await advanceUntil(page, () => reads() >= 22, { step: 300 });
      assert.deepEqual(await notices(page), preparing);
      assert.equal(await save.isDisabled(), true);
      native.finishMicResolutions();
      await advanceUntil(page, () => save.isEnabled(), { step: 300 });
      assert.ok(!(await notices(page)).some((t) => t.includes('still being prepared')));
      await save.click();
      await page.locator('.post-flow-done-content.visible').waitFor();
      assert.ok(native.uploads[0].micPath && native.uploads[0].tabPath);
      assert.deepEqual(errors, []);
    } finally {
      await close();
    }
  });

  test('a restart-required stop is stored, and after a reload reconciled and cleared', async () => {
    const { page, native, errors, close } = await open();
    const stored = () => page.evaluate((key) => localStorage.getItem(key), CLEANUP_KEY);
    try {
      await page.locator(view.setup).waitFor();
      await record(page);
      native.reply('stop_capture', ({ args }) => ({ kind: 'stale', captureRequestId: args.captureRequestId, epoch: args.epoch, reason: 'restartRequired' }));
      await stop(page);
      const record0 = JSON.parse(await stored());
      const [start] = native.callsOf('start_capture');
      assert.equal(record0.captureRequestId, start.args.captureRequestId);
      assert.equal(record0.state, 'restartRequired');
      assert.equal(record0.nativeEpoch, 1);

      native.restore('stop_capture');
      await page.reload();
      await page.locator(view.setup).waitFor();
      await page.waitForFunction((key) => localStorage.getItem(key) === null, CLEANUP_KEY);
      const [reconcile] = native.callsOf('reconcile_successor_cleanup');
      assert.deepEqual(reconcile.args, { args: { captureRequestId: record0.captureRequestId, sessionId: record0.sessionId, epoch: 1 } });

      // The cleanup no longer blocks a recording.
      await record(page);
      await stop(page);
      await saveForm(page);
      await page.locator('.post-flow-done-content.visible').waitFor();
      assert.ok(native.uploads[0].tabPath);
      assert.deepEqual(errors, []);
    } finally {
      await close();
    }
  });

  test('signing out during a recording keeps the capture; signing in returns to the recording with the clock running', async () => {
    const { page, native, errors, close } = await open({ clock: true });
    const time = page.locator('.timer-ring-time');
    try {
      await page.locator(view.setup).waitFor();
      await record(page);
      await page.getByRole('button', { name: 'User menu' }).click();
      await page.getByRole('button', { name: 'Sign out' }).or(page.getByRole('menuitem', { name: 'Sign out' })).click();
      await signInButton(page).waitFor();
      await settle(page);
      assert.equal(native.callsOf('sign_out').length, 1);
      assert.deepEqual(
        native.commands().filter((c) => c === 'stop_capture' || c === 'stop_mic_capture' || c === 'cancel_mic_capture'),
        [],
        'nothing stops',
      );
      assert.equal(native.mic.live, true);
      await page.clock.fastForward(65_000);

      await signInButton(page).click();
      native.user = { ...USER };
      await native.emit('auth-success', USER);
      await page.locator(view.recording).waitFor();
      const seconds = async () => (await time.innerText()).split(':').reduce((acc, part) => acc * 60 + Number(part), 0);
      await advanceUntil(page, async () => (await seconds()) >= 65, { step: 1_000 });
      const shown = await seconds();
      await page.clock.fastForward(5_000);
      await advanceUntil(page, async () => (await seconds()) >= shown + 5, { step: 1_000 });
      await stop(page);
      assert.equal(native.callsOf('stop_capture').length, 1);
      assert.deepEqual(errors, []);
    } finally {
      await close();
    }
  });

  test('the confirm view asks for max(440, ceil(scrollHeight)) and then the barrier; other views for 440', async () => {
    const { page, native, errors, close } = await open();
    const sizes = () =>
      native.calls
        .map((c, i) => ({ ...c, i }))
        .filter((c) => c.cmd === 'plugin:window|set_size');
    try {
      await page.locator(view.setup).waitFor();
      await record(page);
      // A save that fails twice shows its error and notices: the tallest form there is.
      native.tabRecord = (capture, secs) => cleanRecord(capture, secs, { disposition: 'degraded', lossReason: 'dataDiscontinuity' });
      native.fail('start_upload', 'upload to storage failed: the storage service answered 503 Service Unavailable after three attempts');
      await stop(page);
      await saveForm(page);
      await page.locator('.upload-error-banner').waitFor();
      // The window settles at the form's height: the last resize asks for it, then the barrier.
      let expected = 0;
      let settled = false;
      for (let frame = 0; frame < 600 && !settled; frame++) {
        const overlayHeight = await page.locator(view.confirm).evaluate((el) => el.scrollHeight);
        expected = Math.max(440, Math.ceil(overlayHeight));
        const last = sizes().at(-1);
        settled = last?.args.value.Logical.height === expected && native.calls[last.i + 1]?.cmd === 'main_thread_barrier';
        if (!settled) await page.evaluate(() => new Promise((r) => requestAnimationFrame(() => r())));
      }
      assert.ok(expected > 440, `the form outgrows the base window (${expected})`);
      const last = sizes().at(-1);
      assert.deepEqual(last.args, { label: 'main', value: { Logical: { width: 400, height: expected } } });
      assert.equal(native.calls[last.i + 1]?.cmd, 'main_thread_barrier', 'the barrier follows the resize');
      assert.ok(sizes().every((c) => c.args.value.Logical.width === 400), 'the width never changes');

      native.restore('start_upload');
      await page.locator('.confirm-overlay .btn-discard').click();
      await page.getByRole('dialog', { name: 'Discard recording' }).getByRole('button', { name: 'Discard' }).click();
      await page.locator(view.setup).waitFor();
      await untilNative(page, () => sizes().at(-1).args.value.Logical.height === 440);
      assert.deepEqual(sizes().at(-1).args.value.Logical, { width: 400, height: 440 });
      assert.deepEqual(errors, []);
    } finally {
      await close();
    }
  });

  test('Discard and Done fade out the view being left as it was, not a reset "00:00" circle', async () => {
    const { page, native, errors, close } = await open({ clock: true });
    const exit = page.locator('.crossfade-panel-exit');
    /** Holds page time still, so the fade stays on screen until `resume()`. A starved
     *  machine can let page time pass the moment asked for before the call reaches the
     *  clock, which then refuses it: ask again from the page's new time. */
    const pause = async () => {
      for (;;) {
        try {
          return await page.clock.pauseAt((await page.evaluate(() => Date.now())) + 500);
        } catch (e) {
          if (!String(e).includes('Cannot fast-forward to the past')) throw e;
        }
      }
    };
    try {
      await page.locator(view.setup).waitFor();
      await record(page);
      await stop(page);
      await page.locator('.confirm-overlay .btn-discard').click();
      await pause();
      await page.getByRole('dialog', { name: 'Discard recording' }).getByRole('button', { name: 'Discard' }).click();
      await page.locator('.crossfade-panel-enter .setup-view').waitFor();
      assert.equal(await exit.locator('.confirm-overlay.visible .metadata-form').count(), 1, 'the form fades out with its view');
      assert.equal(await exit.locator('.session-circle-face.faded').count(), 1);
      assert.equal(await exit.locator('.timer-ring-time').count(), 0, 'no reset clock');
      assert.deepEqual(await exit.evaluate((el) => [el.inert, el.getAttribute('aria-hidden')]), [true, 'true'], 'the view being left is out of reach');
      await page.clock.resume();
      await exit.waitFor({ state: 'detached' });
      await settle(page);

      await record(page);
      await stop(page);
      await saveForm(page);
      await page.locator('.post-flow-done-content.visible').waitFor();
      await settle(page);
      // While the reset waits on the native side, the done view stays as it is.
      native.hold('retire_terminal');
      await page.getByRole('button', { name: 'Done' }).click();
      await untilNative(page, () => native.heldCalls() === 1);
      await settle(page);
      assert.equal(await page.locator('.session-circle-step').count(), 0, 'no upload view while resetting');
      assert.equal(await page.locator('.post-flow-done-content.visible').count(), 1);
      await pause();
      native.release('retire_terminal');
      await page.locator('.crossfade-panel-enter .setup-view').waitFor();
      assert.equal(await exit.locator('.post-flow-done-content.visible .done-heading').innerText(), 'Recording uploaded');
      assert.equal(await exit.locator('.session-circle-container.phase-done').count(), 1);
      assert.equal(await exit.locator('.timer-ring-time').count(), 0, 'no reset clock');
      await page.clock.resume();
      await exit.waitFor({ state: 'detached' });
      await settle(page);
      assert.equal(native.callsOf('retire_terminal').length, 2);
      assert.deepEqual(errors, []);
    } finally {
      await close();
    }
  });

  test('a shrink that failed on leaving the confirm view is asked again at the next view', async () => {
    const { page, native, errors, close } = await open();
    const sizes = () => native.callsOf('plugin:window|set_size').map((c) => c.args.value.Logical.height);
    try {
      await page.locator(view.setup).waitFor();
      await record(page);
      native.tabRecord = (capture, secs) => cleanRecord(capture, secs, { disposition: 'degraded', lossReason: 'dataDiscontinuity' });
      native.fail('start_upload', 'upload to storage failed: the storage service answered 503 Service Unavailable after three attempts');
      await stop(page);
      await saveForm(page);
      await page.locator('.upload-error-banner').waitFor();
      await untilNative(page, () => (sizes().at(-1) ?? 0) > 440);
      await settle(page);

      native.fail('plugin:window|set_size', 'the window manager refused the size');
      const failedFrom = sizes().length;
      await page.locator('.confirm-overlay .btn-discard').click();
      await page.getByRole('dialog', { name: 'Discard recording' }).getByRole('button', { name: 'Discard' }).click();
      await page.locator(view.setup).waitFor();
      await untilNative(page, () => sizes().slice(failedFrom).includes(440));
      await settle(page);
      assert.ok(page.viewportSize().height > 440, 'the refused shrink left the window tall');

      native.restore('plugin:window|set_size');
      const retriedFrom = sizes().length;
      await record(page);
      await untilNative(page, () => sizes().slice(retriedFrom).includes(440));
      await settle(page);
      assert.equal(page.viewportSize().height, 440);
      assert.deepEqual(errors, []);
    } finally {
      await close();
    }
  });

  test('the update pill never offers a restart while a recording is live, unsaved or uploading, and a press is not acted on once one began', async () => {
    const { page, native, errors, close } = await open({ setup: (n) => (n.update = { rid: 5, currentVersion: '2.4.10', version: '2.5.0' }) });
    const pill = page.locator('.update-pill');
    const noPill = async (where) => {
      await settle(page);
      assert.equal(await pill.count(), 0, `no update pill ${where}`);
    };
    try {
      await page.locator(view.setup).waitFor();
      await pill.getByRole('button', { name: 'Restart now' }).waitFor();
      await record(page);
      await noPill('while recording');
      // Signed out mid-recording, the capture goes on: the sign-in screen offers no restart.
      await page.getByRole('button', { name: 'User menu' }).click();
      await page.getByRole('button', { name: 'Sign out' }).or(page.getByRole('menuitem', { name: 'Sign out' })).click();
      await signInButton(page).waitFor();
      await noPill('on the sign-in screen while a capture runs');
      await signInButton(page).click();
      native.user = { ...USER };
      await native.emit('auth-success', USER);
      await page.locator(view.recording).waitFor();
      await stop(page);
      await noPill('while the session is unsaved');
      native.hold('create_session');
      await saveForm(page);
      await untilNative(page, () => native.heldCalls() === 1);
      await noPill('while the session uploads');
      native.release('create_session');
      await page.locator('.post-flow-done-content.visible').waitFor();
      await noPill('in the done view');
      await finishDone(page);
      await pill.getByRole('button', { name: 'Restart now' }).waitFor();

      // A recording started while the install runs is not ended by the restart.
      native.hold('plugin:updater|install');
      await pill.getByRole('button', { name: 'Restart now' }).click();
      await untilNative(page, () => native.heldCalls() === 1);
      await record(page);
      native.release('plugin:updater|install');
      await settle(page);
      assert.equal(native.installed, '2.5.0');
      assert.equal(native.restarts ?? 0, 0, 'no restart over the recording');
      await page.locator(view.recording).waitFor();
      await stop(page);
      assert.deepEqual(errors, []);
    } finally {
      await close();
    }
  });

  test('the update pill sits above the bottom bar: both menus stay in reach, also with an install that keeps failing', async () => {
    const { page, native, errors, close } = await open({
      setup: (n) => {
        n.update = { rid: 5, currentVersion: '2.4.10', version: '2.5.0' };
        n.fail('plugin:updater|install', 'the install folder could not be replaced');
      },
    });
    const rect = (selector) =>
      page.evaluate((s) => {
        const r = document.querySelector(s).getBoundingClientRect();
        return { left: r.left, top: r.top, right: r.right, bottom: r.bottom };
      }, selector);
    const checkReach = async (label) => {
      const pill = await rect('.update-pill');
      const bar = await rect('.bottom-bar');
      assert.ok(pill.bottom <= bar.top + 0.5, `${label}: the pill ends where the bar begins (${pill.bottom} / ${bar.top})`);
      for (const trigger of ['.theme-menu-trigger', '.user-menu-trigger', '.record-button-vinyl']) {
        const t = await rect(trigger);
        const hit = await page.evaluate(
          ([s, x, y]) => document.querySelector(s).contains(document.elementFromPoint(x, y)),
          [trigger, (t.left + t.right) / 2, (t.top + t.bottom) / 2],
        );
        assert.equal(hit, true, `${label}: ${trigger} is not covered`);
      }
    };
    try {
      await page.locator(view.setup).waitFor();
      await page.getByRole('button', { name: 'Restart now' }).waitFor();
      await checkReach('ready');
      await page.getByRole('button', { name: 'Try again' }).waitFor({ state: 'detached' });
      await page.locator('.update-pill').getByRole('button', { name: 'Restart now' }).click();
      await page.getByRole('button', { name: 'Try again' }).waitFor();
      await checkReach('failed');
      await page.getByRole('button', { name: 'User menu' }).click();
      await page.locator('.user-menu-name').getByText(USER.name).waitFor();
      await page.keyboard.press('Escape');
      await page.getByRole('button', { name: 'Theme settings' }).click();
      await page.getByRole('option', { name: /Dark/ }).click();
      await settle(page);
      assert.equal(native.callsOf('plugin:updater|install').length, 1, 'no click on a menu reached the pill');
      assert.deepEqual(errors, []);
    } finally {
      await close();
    }
  });

  test('an update is found, downloaded, installed and restarted, its telemetry reaching the fake service', async () => {
    const token = 'vlmr_app-update-token';
    const service = await startFakeService(token);
    const routed = await launchBrowser(service.launchOptions);
    await refuseLeaving(routed.context, [SERVICE.host]);
    const { page, native, errors, close } = await open({
      within: routed,
      setup: (n) => {
        n.deviceToken = token;
        n.update = { rid: 5, currentVersion: '2.4.10', version: '2.5.0' };
      },
    });
    const posted = async () =>
      (await service.log())
        .filter((r) => r.target === '/api/desktop/telemetry' && r.method === 'POST')
        .map((r) => ({ status: r.status, authorization: r.headers.authorization, body: JSON.parse(r.body) }));
    try {
      await page.locator(view.setup).waitFor();
      await page.locator('.update-pill-stem').getByText('Update downloaded. Restart to apply.').waitFor();
      assert.deepEqual(native.callsOf('plugin:updater|download').map((c) => c.args.rid), [5]);
      await page.getByRole('button', { name: 'Restart now' }).click();
      await untilNative(page, () => native.restarts === 1);
      assert.deepEqual(native.callsOf('plugin:updater|install').map((c) => c.args), [{ updateRid: 5, bytesRid: 105 }]);
      assert.equal(native.installed, '2.5.0');

      const events = ['update_check_started', 'update_download_started', 'update_download_completed', 'update_install_completed'];
      let posts = [];
      for (let frame = 0; frame < 600 && posts.length < events.length; frame++) {
        posts = await posted();
        await page.evaluate(() => new Promise((r) => requestAnimationFrame(() => r())));
      }
      assert.deepEqual(posts.map((p) => p.body.event_type).sort(), [...events].sort());
      for (const p of posts) {
        assert.equal(p.status, 204);
        assert.equal(p.authorization, `Bearer ${token}`);
        assert.equal(p.body.app_version, '2.4.10');
        if (p.body.event_type !== 'update_check_started') assert.equal(p.body.to_version, '2.5.0');
      }
      assert.deepEqual(errors, []);
    } finally {
      await close();
      await routed.close();
      await service.stop();
    }
  });
});
