// The built page in Debian's chromium, under the real content security policy, with
// a fake native side.
import assert from 'node:assert/strict';
import { existsSync, readdirSync, readFileSync } from 'node:fs';
import { after, before, test } from 'node:test';
import { join } from 'node:path';
import { fileURLToPath } from 'node:url';
import { launchBrowser } from './browser.mjs';
import { CONTENT_SECURITY_POLICY } from './csp.mjs';
import { FakeNativeSide } from './fake-native.mjs';
import { serveDist } from './server.mjs';

const DIST = fileURLToPath(new URL('../../dist', import.meta.url));
const USER = { id: 'user-1', name: 'Grace Hopper', email: 'grace@example.com', image: null };
const DARK_BG = 'rgb(28, 25, 22)';
const LIGHT_BG = 'rgb(255, 255, 255)';

let server;
let browser;

before(async () => {
  assert.ok(existsSync(DIST), 'frontend/dist is missing: run `npm run build` first');
  server = await serveDist(DIST);
  browser = await launchBrowser();
});

after(async () => {
  await browser?.close();
  await server?.close();
});

/** Every console error and page error; the web-font stylesheet refusal is expected. */
function watchErrors(page) {
  const errors = [];
  page.on('console', (msg) => {
    if (msg.type() === 'error') errors.push(msg.text());
  });
  page.on('pageerror', (err) => errors.push(String(err)));
  return () => errors.filter((text) => !text.includes('fonts.googleapis.com'));
}

const rootBackground = (page) => page.evaluate(() => getComputedStyle(document.documentElement).backgroundColor);

test('sign in, switch to dark, reload, sign out', async () => {
  const native = new FakeNativeSide();
  const page = await browser.context.newPage();
  await native.install(page);
  const unexpectedErrors = watchErrors(page);
  const fontErrors = [];
  page.on('console', (msg) => {
    if (msg.type() === 'error' && msg.text().includes('fonts.googleapis.com')) fontErrors.push(msg.text());
  });

  const response = await page.goto(server.url);
  assert.equal(response.headers()['content-security-policy'], CONTENT_SECURITY_POLICY);

  const signIn = page.locator('button.sign-in-btn');
  await signIn.waitFor();
  assert.equal(await signIn.textContent(), 'Sign in to Velmoranth');
  assert.equal(await page.title(), 'Velmoranth Recorder');
  assert.equal(await rootBackground(page), LIGHT_BG);

  await signIn.click();
  await page.locator('.auth-hint').waitFor();
  assert.equal(await signIn.textContent(), 'Waiting for browser...');
  assert.equal(await signIn.isDisabled(), true);
  assert.equal(
    await page.locator('.auth-hint').textContent(),
    'Complete the sign-in in your browser, then return here.',
  );

  native.user = USER; // the native side stored the credentials
  await native.emit(page, 'auth-success', USER);
  await page.locator('.crossfade-wrapper .crossfade-panel').waitFor({ state: 'attached' });
  assert.equal(await page.locator('.user-menu-avatar').textContent(), 'GH');

  await page.getByRole('button', { name: 'Theme settings' }).click();
  await page.getByRole('option', { name: 'Dark' }).click();
  await page.waitForFunction(() => document.documentElement.classList.contains('dark'));
  await page.waitForFunction(
    (bg) => getComputedStyle(document.documentElement).backgroundColor === bg,
    DARK_BG,
  );
  assert.equal(native.storeFile.get('themeMode'), 'dark');

  await page.reload();
  await page.locator('.crossfade-wrapper .crossfade-panel').waitFor({ state: 'attached' });
  await page.waitForFunction(() => document.documentElement.classList.contains('dark'));

  await page.getByRole('button', { name: 'User menu' }).click();
  await page.getByRole('button', { name: 'Sign out' }).click();
  await signIn.waitFor();
  assert.equal(await signIn.textContent(), 'Sign in to Velmoranth');

  assert.deepEqual(unexpectedErrors(), []);
  assert.ok(fontErrors.length > 0, 'the web-font stylesheet should be refused by the policy');
  const commands = native.commands();
  for (const cmd of ['check_auth_status', 'start_auth', 'plugin:store|load', 'plugin:store|get', 'plugin:store|set', 'sign_out']) {
    assert.ok(commands.includes(cmd), `${cmd} was not called: ${commands.join(', ')}`);
  }
  assert.equal(commands.filter((c) => c === 'check_auth_status').length, 2, 'one status check per page load');
  assert.deepEqual(
    native.calls.filter((c) => c.cmd === 'plugin:store|set').map((c) => c.args),
    [{ rid: 1, key: 'themeMode', value: 'dark' }],
  );
  await page.close();
});

test('the policy refuses requests to other origins and admits data images', async () => {
  const native = new FakeNativeSide();
  const page = await browser.context.newPage();
  await native.install(page);
  await page.goto(server.url);
  await page.locator('button.sign-in-btn').waitFor();
  const outcome = await page.evaluate(async () => {
    const violations = [];
    document.addEventListener('securitypolicyviolation', (e) => violations.push(e.violatedDirective));
    const attempt = async (url) => {
      try {
        await fetch(url);
        return 'loaded';
      } catch {
        return 'refused';
      }
    };
    const foreign = await attempt('https://example.invalid/x');
    const image = await new Promise((resolve) => {
      const img = new Image();
      img.onload = () => resolve('loaded');
      img.onerror = () => resolve('refused');
      img.src = 'data:image/gif;base64,R0lGODlhAQABAAAAACwAAAAAAQABAAA=';
    });
    await new Promise((r) => setTimeout(r, 0));
    return { foreign, image, violations };
  });
  assert.deepEqual(outcome, { foreign: 'refused', image: 'loaded', violations: ['connect-src'] });
  await page.close();
});

test('the production bundle carries no test code', () => {
  const assets = join(DIST, 'assets');
  const script = readdirSync(assets)
    .filter((name) => name.endsWith('.js'))
    .map((name) => readFileSync(join(assets, name), 'utf8'))
    .join('\n');
  // String literals of the fixture builders and the fakes survive minification.
  for (const marker of ['ada@example.com', 'loopback device could not be opened', '__vlFakeNative', 'no call of ']) {
    assert.ok(!script.includes(marker), `the bundle contains test code: ${marker}`);
  }
});
