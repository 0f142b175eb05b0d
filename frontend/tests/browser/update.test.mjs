// The update machine's telemetry in Debian's chromium, sent to the fake service.
//
// The page posts to the service's built-in https origin, as the shipped program does.
// The browser's resolver rule routes that origin's host and port to the fake service
// on 127.0.0.1, which speaks TLS with a certificate made for this run; the browser
// accepts that certificate by its public key. Every other host resolves to nothing.
import assert from 'node:assert/strict';
import { mkdtempSync, rmSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { join } from 'node:path';
import { after, afterEach, before, test } from 'node:test';
import { fileURLToPath } from 'node:url';
import { build } from 'vite';
import { launchBrowser } from './browser.mjs';
import { FakeNativeSide } from './fake-native.mjs';
import { startFakeService } from './fake-service.mjs';
import { serveDist } from './server.mjs';

const FRONTEND = fileURLToPath(new URL('../..', import.meta.url));
const TOKEN = 'vlmr_telemetry-test-token';
const HANDLE = { rid: 5, currentVersion: '2.4.10', version: '2.5.0' };

let work;
let service;
let server;
let browser;

before(async () => {
  work = mkdtempSync(join(tmpdir(), 'vl-update-'));
  const outDir = join(work, 'page');
  await build({
    configFile: join(FRONTEND, 'vite.config.ts'),
    root: join(FRONTEND, 'tests/browser/update-page'),
    logLevel: 'warn',
    build: { outDir, emptyOutDir: true },
  });
  service = await startFakeService(TOKEN);
  server = await serveDist(outDir);
  browser = await launchBrowser(service.launchOptions);
});

afterEach(() => {
  assert.deepEqual(browser.takeOutsideRequests(), [], 'the page tried to reach another host');
});

after(async () => {
  try {
    await browser?.close();
  } finally {
    await server?.close();
    await service?.stop();
    if (work) rmSync(work, { recursive: true, force: true });
  }
});

async function openPage(native) {
  const page = await browser.context.newPage();
  await native.install(page);
  await page.goto(server.url);
  return page;
}

const stateOf = (page) => page.locator('#state').textContent();

async function telemetryRequests(count) {
  for (;;) {
    const log = (await service.log()).filter((r) => r.target === '/api/desktop/telemetry');
    if (log.filter((r) => r.method === 'POST' && r.status !== 0).length >= count) return log;
    await new Promise((resolve) => setTimeout(resolve, 20));
  }
}

test('a found update posts its events, each after the preflight the service allows', async () => {
  const native = new FakeNativeSide();
  native.handlers.get_device_token = () => TOKEN;
  native.handlers['plugin:updater|check'] = () => HANDLE;
  native.handlers['plugin:updater|download'] = () => 11;
  const page = await openPage(native);
  await page.waitForFunction(() => document.querySelector('#state')?.textContent === 'ready_to_install');
  assert.equal(await page.locator('.update-pill-stem').textContent(), 'Update downloaded. Restart to apply.');

  const log = await telemetryRequests(3);
  const origin = new URL(server.url).origin;
  const preflights = log.filter((r) => r.method === 'OPTIONS');
  assert.ok(preflights.length >= 1, 'the browser asked first');
  for (const p of preflights) {
    assert.equal(p.headers.origin, origin);
    assert.equal(p.headers['access-control-request-method'], 'POST');
    assert.deepEqual(p.headers['access-control-request-headers'].split(',').sort(), ['authorization', 'content-type']);
  }
  const posts = log.filter((r) => r.method === 'POST');
  for (const p of posts) {
    assert.equal(p.status, 204);
    assert.equal(p.headers.authorization, `Bearer ${TOKEN}`);
    assert.equal(p.headers['content-type'], 'application/json');
    assert.equal(p.headers.origin, origin);
  }
  // Key order as sent; the versions only once the handle exists.
  const keys = posts.map((p) => [JSON.parse(p.body).event_type, Object.keys(JSON.parse(p.body)).join(',')]);
  const base = 'event_type,app_version,platform,arch,occurred_at';
  assert.deepEqual(keys.sort(), [
    ['update_check_started', base],
    ['update_download_completed', `${base},from_version,to_version`],
    ['update_download_started', `${base},from_version,to_version`],
  ]);
  for (const p of posts) {
    const body = JSON.parse(p.body);
    assert.equal(body.app_version, '2.4.10');
    assert.match(body.occurred_at, /^\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d\.\d{3}Z$/);
    if (body.event_type !== 'update_check_started') {
      assert.equal(body.from_version, '2.4.10');
      assert.equal(body.to_version, '2.5.0');
    }
  }
  // The page saw the service's answers: the CORS checks passed. The service has logged
  // the third request; the page reads its answer a moment later.
  await page.waitForFunction(() => (window.__fetchOutcomes?.length ?? 0) >= 3);
  assert.deepEqual(await page.evaluate(() => window.__fetchOutcomes), ['status 204', 'status 204', 'status 204']);
  const download = native.calls.find((c) => c.cmd === 'plugin:updater|download');
  assert.equal(download.args.rid, 5);
  assert.equal(typeof download.args.onEvent.__channel, 'number');
  await page.close();
});

test('signed out: the state machine runs and nothing reaches the service', async () => {
  const before = (await service.log()).length;
  const native = new FakeNativeSide();
  native.handlers.get_device_token = () => {
    throw 'not signed in';
  };
  native.handlers['plugin:updater|check'] = () => null;
  const page = await openPage(native);
  await page.waitForFunction(() => document.querySelector('#state')?.textContent === 'no_update');
  assert.equal(await stateOf(page), 'no_update');
  assert.equal((await service.log()).length, before);
  assert.deepEqual(await page.evaluate(() => window.__fetchOutcomes), []);
  await page.close();
});
