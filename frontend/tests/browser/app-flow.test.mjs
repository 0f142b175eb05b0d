// The whole front-end flow in Debian's chromium: the built page under the program's
// content security policy, a 400 x 440 window with reduced motion, and a scripted
// native side that answers as the program does. One test per scenario.
import assert from 'node:assert/strict';
import { existsSync } from 'node:fs';
import { after, afterEach, before, test } from 'node:test';
import { fileURLToPath } from 'node:url';
import { launchBrowser } from './browser.mjs';
import { ScriptedNative, USER } from './scripted-native.mjs';
import { serveDist } from './server.mjs';

const DIST = fileURLToPath(new URL('../../dist', import.meta.url));

let server;
let browser;

before(async () => {
  assert.ok(existsSync(DIST), 'frontend/dist is missing: run `npm run build` first');
  server = await serveDist(DIST);
  browser = await launchBrowser();
});

afterEach(() => {
  assert.deepEqual(browser.takeOutsideRequests(), [], 'the page tried to reach another host');
});

after(async () => {
  try {
    await browser?.close();
  } finally {
    await server?.close();
  }
});

/** A fresh page with its own scripted native side, signed in unless told otherwise. */
async function open({ signedIn = true, setup } = {}) {
  const native = new ScriptedNative();
  if (signedIn) native.user = { ...USER };
  // The page's update telemetry goes to the service's built-in origin, which this suite
  // does not stand in for (update.test.mjs does): without a device token it sends none,
  // so the flow stays on loopback.
  native.overrides.set('get_device_token', () => {
    throw 'no device token';
  });
  setup?.(native);
  const page = await browser.context.newPage();
  await page.setViewportSize({ width: 400, height: 440 });
  await page.emulateMedia({ reducedMotion: 'reduce' });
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
