// Figures of the production build: bundle sizes (raw and Brotli) and the page's time
// to first render in headless chromium, over the real CSP and a fake native side.
// Usage: npm run build && npm run bench
import { readdirSync, readFileSync } from 'node:fs';
import { join } from 'node:path';
import { fileURLToPath } from 'node:url';
import { brotliCompressSync, constants } from 'node:zlib';
import { launchBrowser } from './browser.mjs';
import { FakeNativeSide } from './fake-native.mjs';
import { serveDist } from './server.mjs';

const DIST = fileURLToPath(new URL('../../dist', import.meta.url));
const LOADS = Number(process.env.VL_BENCH_LOADS ?? 15);

function bundleSizes() {
  const assets = join(DIST, 'assets');
  const rows = [];
  for (const name of readdirSync(assets)) {
    const kind = name.endsWith('.js') ? 'script' : name.endsWith('.css') ? 'style' : null;
    if (!kind) continue;
    const bytes = readFileSync(join(assets, name));
    const brotli = brotliCompressSync(bytes, { params: { [constants.BROTLI_PARAM_QUALITY]: 11 } }).length;
    rows.push({ kind, name, raw: bytes.length, brotli });
  }
  return rows;
}

// Marks the moment the app first puts something into #root.
const MARK_RENDER = `(() => {
  const observer = new MutationObserver(() => {
    const root = document.getElementById('root');
    if (root && root.firstChild && window.__vlFirstRender === undefined) {
      window.__vlFirstRender = performance.now();
      observer.disconnect();
    }
  });
  observer.observe(document, { childList: true, subtree: true });
})();`;

const median = (values) => {
  const sorted = [...values].sort((a, b) => a - b);
  return sorted[Math.floor(sorted.length / 2)];
};

async function firstRender() {
  const server = await serveDist(DIST);
  const browser = await launchBrowser();
  const render = [];
  const paint = [];
  try {
    for (let i = 0; i < LOADS; i++) {
      const page = await browser.context.newPage();
      await new FakeNativeSide().install(page);
      await page.addInitScript(MARK_RENDER);
      await page.goto(server.url);
      await page.locator('button.sign-in-btn').waitFor();
      const t = await page.evaluate(() => ({
        render: window.__vlFirstRender,
        fcp: performance.getEntriesByName('first-contentful-paint')[0]?.startTime ?? NaN,
      }));
      render.push(t.render);
      paint.push(t.fcp);
      await page.close();
    }
  } finally {
    await browser.close();
    await server.close();
  }
  return { render: median(render), paint: median(paint) };
}

const sizes = bundleSizes();
for (const row of sizes) {
  console.log(`${row.kind.padEnd(6)} ${row.name.padEnd(28)} raw ${(row.raw / 1024).toFixed(1).padStart(7)} KiB   brotli ${(row.brotli / 1024).toFixed(1).padStart(6)} KiB`);
}
const t = await firstRender();
console.log(`first render (App mounted into #root), median of ${LOADS} loads: ${t.render.toFixed(1)} ms after navigation start`);
console.log(`first contentful paint, median of ${LOADS} loads: ${t.paint.toFixed(1)} ms`);
