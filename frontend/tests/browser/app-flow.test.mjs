// The whole front-end flow in Debian's chromium: the built page under the program's
// content security policy, a 400 x 440 window with reduced motion, and a scripted
// native side that answers as the program does. One test per scenario.
import assert from 'node:assert/strict';
import { existsSync } from 'node:fs';
import { after, before, test } from 'node:test';
import { fileURLToPath } from 'node:url';
import { launchBrowser } from './browser.mjs';
import { ScriptedNative, USER } from './scripted-native.mjs';
import { serveDist } from './server.mjs';

const DIST = fileURLToPath(new URL('../../dist', import.meta.url));

let server;
let browser;
/** Requests the page tried to send to a host other than loopback; each fails its test. */
const leaks = [];
const LOOPBACK = new Set(['127.0.0.1', 'localhost', '[::1]']);

before(async () => {
  assert.ok(existsSync(DIST), 'frontend/dist is missing: run `npm run build` first');
  server = await serveDist(DIST);
  browser = await launchBrowser();
  await browser.context.route(
    (url) => url.protocol !== 'data:' && !LOOPBACK.has(url.hostname),
    (route) => {
      leaks.push(route.request().url());
      return route.abort('blockedbyclient');
    },
  );
});

after(async () => {
  await browser?.close();
  await server?.close();
});

/** A fresh page with its own scripted native side, signed in unless told otherwise. */
async function open({ signedIn = true, setup, clock = false } = {}) {
  const native = new ScriptedNative();
  if (signedIn) native.user = { ...USER };
  setup?.(native);
  const page = await browser.context.newPage();
  await page.setViewportSize({ width: 400, height: 440 });
  await page.emulateMedia({ reducedMotion: 'reduce' });
  if (clock) await page.clock.install();
  await native.install(page);
  native.attach(page);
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
      assert.deepEqual(leaks.splice(0), [], 'no request leaves loopback');
    },
  };
}

const view = {
  setup: '.setup-view',
  recording: '.session-view--recording',
  confirm: '.confirm-overlay.visible',
};

async function record(page) {
  await page.locator('.record-button-vinyl').click();
  await page.locator(view.recording).waitFor();
}

async function stop(page) {
  await page.getByRole('button', { name: /stop/i }).first().click();
  await page.locator(view.confirm).waitFor();
}

async function pickLanguage(page, name) {
  await page.locator('.confirm-overlay .lang-picker-pill').click();
  await page.getByRole('option', { name: new RegExp(name) }).click();
}

test('both tracks recorded, stopped, saved with a language, uploaded and registered; Done returns to setup', async () => {
  const { page, native, errors, close } = await open();
  try {
    await page.locator(view.setup).waitFor();
    await record(page);
    await page.waitForTimeout(300);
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
    assert.equal(native.callsOf('retire_terminal').length, 1);
    assert.equal(native.storeFile.get('lastLanguage'), 'es');
    assert.deepEqual(errors, []);
  } finally {
    await close();
  }
});

// --- Helpers for the scenarios below -------------------------------------------------

const MAIN = '.crossfade-wrapper';

async function saveForm(page, { language = 'Spanish' } = {}) {
  if (language) await pickLanguage(page, language);
  await page.locator('.confirm-overlay .btn-primary').click();
}

async function finishDone(page) {
  await page.locator('.post-flow-done-content.visible').waitFor();
  await page.getByRole('button', { name: 'Done' }).click();
  await page.locator(view.setup).waitFor();
}

async function notices(page) {
  return page.locator('.confirm-overlay .metadata-form .completion-notice').allInnerTexts();
}

/** Advances the page clock in steps until `done()` holds (each step lets native replies land). */
async function advanceUntil(page, done, { step = 500, limit = 60_000 } = {}) {
  for (let spent = 0; spent <= limit; spent += step) {
    if (await done()) return;
    await page.clock.fastForward(step);
    await page.evaluate(() => new Promise((r) => setTimeout(r, 0)));
  }
  assert.fail(`condition not reached within ${limit} ms of page time`);
}

const signInButton = (page) => page.getByRole('button', { name: 'Sign in to Velmoranth' });

test('sign-in round trip: an auth error re-enables the button, auth-success opens the main screen, a failing check never sticks', async () => {
  const { page, native, errors, close } = await open({ signedIn: false });
  try {
    await signInButton(page).click();
    await page.getByRole('button', { name: 'Waiting for browser...' }).waitFor();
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
});
