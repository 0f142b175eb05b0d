// The component page (dev/components.html), built apart from the program's assets and
// loaded in Debian's chromium under the program's content security policy: every
// view component in each state, light and dark side by side. Writes a screenshot to
// test-output/components.png (kept out of git).
import assert from 'node:assert/strict';
import { existsSync, mkdirSync, mkdtempSync, readdirSync, readFileSync, rmSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { join } from 'node:path';
import { after, afterEach, before, test } from 'node:test';
import { fileURLToPath } from 'node:url';
import { build } from 'vite';
import { launchBrowser } from './browser.mjs';
import { CONTENT_SECURITY_POLICY } from './csp.mjs';
import { serveDist } from './server.mjs';

const FRONTEND = fileURLToPath(new URL('../..', import.meta.url));
const DIST = join(FRONTEND, 'dist');
const SCREENSHOT = join(FRONTEND, 'test-output', 'components.png');
const FONT_HOST = 'fonts.googleapis.com';
const BACKGROUNDS = { light: 'rgb(255, 255, 255)', dark: 'rgb(28, 25, 22)' };

let outDir;
let server;
let browser;

before(async () => {
  outDir = mkdtempSync(join(tmpdir(), 'vl-components-'));
  await build({
    root: FRONTEND,
    configFile: join(FRONTEND, 'vite.config.ts'),
    logLevel: 'warn',
    build: {
      outDir,
      emptyOutDir: true,
      rolldownOptions: { input: join(FRONTEND, 'dev', 'components.html') },
    },
  });
  server = await serveDist(outDir);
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
    if (outDir) rmSync(outDir, { recursive: true, force: true });
  }
});

test('every component renders in both themes with no console error but the refused web fonts', async () => {
  const page = await browser.context.newPage();
  await page.setViewportSize({ width: 1720, height: 900 });
  const errors = [];
  const fontErrors = [];
  page.on('console', (msg) => {
    if (msg.type() !== 'error') return;
    (msg.text().includes(FONT_HOST) ? fontErrors : errors).push(msg.text());
  });
  page.on('pageerror', (err) => errors.push(String(err)));

  const response = await page.goto(`${server.url}dev/components.html`);
  assert.equal(response.headers()['content-security-policy'], CONTENT_SECURITY_POLICY);
  await page.waitForFunction(() => document.documentElement.dataset.galleryReady === 'true', null, { timeout: 20000 });

  const frames = {};
  for (const theme of ['light', 'dark']) {
    const frame = page.frames().find((f) => f.url().endsWith(`?theme=${theme}`));
    assert.ok(frame, `the ${theme} frame is missing`);
    frames[theme] = frame;
    assert.equal(
      await frame.evaluate(() => getComputedStyle(document.documentElement).backgroundColor),
      BACKGROUNDS[theme],
    );
  }

  const inventory = (frame) =>
    frame.evaluate(() => ({
      specimens: document.querySelectorAll('[data-specimen]').length,
      missing: [
        '.loading',
        '.setup-view .record-button-vinyl',
        '.mic-banner',
        '.permission-card:not(.expired)',
        '.permission-card.expired',
        '.mic-pill-circle.muted',
        '.session-circle-face.faded',
        '.session-circle-step',
        '.session-circle-container.phase-done .session-circle-face.complete',
        '.progress-ring-complete',
        '[data-testid="microphone-failure-icon"]',
        '[data-testid="speaker-failure-icon"]',
        '.mic-pill-rec-icon.failed',
        '.stop-button-stopping',
        '.slow-start-notice',
        '.recording-warning-dismiss',
        '.upload-error-banner',
        '.completion-notice--info',
        '#save-language-hint',
        '.discard-error',
        '.primer-footnote-link',
        '.primer--exit',
        '.primer--confirm',
      ].filter((selector) => !document.querySelector(selector)),
      empty: [...document.querySelectorAll('[data-specimen] .gallery-box')]
        .filter((box) => box.getBoundingClientRect().height < 40 || box.childElementCount === 0)
        .map((box) => box.parentElement.dataset.specimen),
      chips: [...document.querySelectorAll('.recording-warning-chip')].map((c) => c.dataset.warningType),
      openLists: document.querySelectorAll('[role="listbox"]').length,
      doneCheck: document.querySelectorAll('.post-flow-check').length,
      dialogs: document.querySelectorAll('.discard-overlay').length,
      rippling: [...document.querySelectorAll('.timer-ripple, .mic-pill-ring, .mic-ripple')].filter(
        (el) => Number(getComputedStyle(el).opacity) > 0,
      ).length,
    }));
  const light = await inventory(frames.light);
  const dark = await inventory(frames.dark);
  assert.deepEqual(dark, light, 'both themes show the same components');
  assert.deepEqual(light.missing, []);
  assert.deepEqual(light.empty, []);
  assert.equal(new Set(light.chips).size, 10, 'all ten warning types');
  assert.equal(light.openLists, 3, 'the setup list, the recording list and the language list are open');
  assert.equal(light.doneCheck, 1);
  assert.equal(light.dialogs, 3);
  assert.ok(light.rippling > 0, 'the level halos and ripples follow their steady levels');

  // A dark face really is dark: the palette reaches the components.
  const faceColour = (frame) =>
    frame.evaluate(() => getComputedStyle(document.querySelector('.session-circle-face')).backgroundColor);
  assert.notEqual(await faceColour(frames.light), await faceColour(frames.dark));

  mkdirSync(join(FRONTEND, 'test-output'), { recursive: true });
  await page.screenshot({ path: SCREENSHOT, fullPage: true });

  assert.deepEqual(errors, []);
  // The page and both frames ask for the web fonts, and the policy refuses them.
  assert.ok(fontErrors.length >= 3, `expected the refused web-font stylesheet, saw ${fontErrors.length}`);
  await page.close();
});

test('the component page is not part of the program\'s assets', { skip: !existsSync(DIST) && 'no production build' }, () => {
  const files = readdirSync(DIST, { recursive: true }).map(String);
  assert.ok(!files.some((name) => name.includes('components')), files.join(', '));
  const script = files
    .filter((name) => name.endsWith('.js'))
    .map((name) => readFileSync(join(DIST, name), 'utf8'))
    .join('\n');
  assert.ok(!script.includes('data-specimen') && !script.includes('galleryReady'));
});
