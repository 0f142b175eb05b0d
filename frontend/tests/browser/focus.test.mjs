// Focus in a real browser: jsdom ignores `inert`, chromium does not.
import assert from 'node:assert/strict';
import { mkdtempSync, rmSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { join } from 'node:path';
import { after, afterEach, before, test } from 'node:test';
import { fileURLToPath } from 'node:url';
import { build } from 'vite';
import { launchBrowser } from './browser.mjs';
import { serveDist } from './server.mjs';

const FRONTEND = fileURLToPath(new URL('../..', import.meta.url));
const PAGE = fileURLToPath(new URL('./pages/bottom-bar', import.meta.url));

let outDir;
let server;
let browser;

before(async () => {
  outDir = mkdtempSync(join(tmpdir(), 'vl-bottom-bar-'));
  await build({
    configFile: join(FRONTEND, 'vite.config.ts'),
    root: PAGE,
    logLevel: 'error',
    build: { outDir, emptyOutDir: true },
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

/** The accessible names that Tab visits, from the top of the page, once round. */
async function tabOrder(page) {
  const names = [];
  for (let i = 0; i < 8; i++) {
    await page.keyboard.press('Tab');
    names.push(
      await page.evaluate(() => {
        const el = document.activeElement;
        if (!el || el === document.body) return null;
        return el.getAttribute('aria-label') ?? el.textContent;
      }),
    );
  }
  return names;
}

for (const [name, query, expected] of [
  ['a hidden bar is skipped by Tab', '', ['Before', 'After']],
  ['a shown bar is reached by Tab', '?shown', ['Before', 'Theme settings', 'User menu', 'After']],
]) {
  test(name, async () => {
    const page = await browser.context.newPage();
    await page.goto(server.url + query);
    await page.getByRole('button', { name: 'After' }).waitFor();
    const visited = (await tabOrder(page)).filter((n) => n !== null);
    assert.deepEqual(visited.slice(0, expected.length), expected);
    await page.close();
  });
}

test('the triggers of a hidden bar cannot be focused, also not by script or click', async () => {
  const page = await browser.context.newPage();
  await page.goto(server.url);
  await page.getByRole('button', { name: 'After' }).waitFor();
  const focused = await page.evaluate(() => {
    const triggers = [...document.querySelectorAll('.bottom-bar button')];
    return triggers.map((button) => {
      button.focus();
      return document.activeElement === button;
    });
  });
  assert.ok(focused.length >= 2, 'the bar has no triggers');
  assert.deepEqual(focused, focused.map(() => false));
  await page.locator('.bottom-bar button').first().click({ force: true });
  assert.equal(await page.evaluate(() => document.activeElement?.closest('.bottom-bar') ?? null), null);
  await page.close();
});
