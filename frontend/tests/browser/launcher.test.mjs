// The shared test browser stays on loopback: other hosts resolve to nothing, requests
// to them are caught, and a host may be routed onto a loopback port on request.
import assert from 'node:assert/strict';
import { existsSync } from 'node:fs';
import { createServer } from 'node:http';
import { createServer as createTcpServer } from 'node:net';
import { test } from 'node:test';
import { fileURLToPath } from 'node:url';
import { hostResolverRules, launchBrowser } from './browser.mjs';
import { serveDist } from './server.mjs';

const DIST = fileURLToPath(new URL('../../dist', import.meta.url));

function listen(server) {
  return new Promise((resolve) => server.listen(0, '127.0.0.1', () => resolve(server.address().port)));
}

test('a request to another host resolves to nothing and is reported', async () => {
  const browser = await launchBrowser();
  try {
    const page = await browser.context.newPage();
    const failures = [];
    page.on('requestfailed', (request) => failures.push([request.url(), request.failure()?.errorText]));
    const outcome = await page.evaluate(() =>
      fetch('http://outside.example.test/data', { mode: 'no-cors' }).then(
        () => 'loaded',
        () => 'refused',
      ),
    );
    assert.equal(outcome, 'refused');
    assert.deepEqual(failures, [['http://outside.example.test/data', 'net::ERR_NAME_NOT_RESOLVED']]);
    assert.deepEqual(browser.takeOutsideRequests(), ['http://outside.example.test/data']);
  } finally {
    await browser.close();
  }
});

test('close() fails the suite when a page tried to leave', async () => {
  const browser = await launchBrowser();
  const page = await browser.context.newPage();
  await page.evaluate(() => fetch('https://another.example.test/', { mode: 'no-cors' }).catch(() => undefined));
  await assert.rejects(browser.close(), /tried to reach another host: https:\/\/another\.example\.test\//);
});

test('a mapped host reaches its loopback port and counts as home', async () => {
  const server = createServer((_req, res) => res.writeHead(200, { 'Content-Type': 'text/plain' }).end('service'));
  const port = await listen(server);
  const browser = await launchBrowser({ hostMappings: { 'service.example.test': `127.0.0.1:${port}` } });
  try {
    const page = await browser.context.newPage();
    const response = await page.goto('http://service.example.test/health');
    assert.equal(await response.text(), 'service');
    assert.deepEqual(browser.takeOutsideRequests(), []);
  } finally {
    await browser.close();
    await new Promise((done) => server.close(done));
  }
});

test('mappings go only onto loopback and come before the catch-all', () => {
  assert.equal(
    hostResolverRules({ 'service.example.test': '127.0.0.1:4000' }),
    'MAP service.example.test 127.0.0.1:4000, MAP * ~NOTFOUND, EXCLUDE localhost, EXCLUDE 127.0.0.1',
  );
  assert.equal(
    hostResolverRules({ 'service.example.test:443': '127.0.0.1:4000' }),
    'MAP service.example.test:443 127.0.0.1:4000, MAP * ~NOTFOUND, EXCLUDE localhost, EXCLUDE 127.0.0.1',
  );
  for (const [host, target] of [
    ['service.example.test', '10.0.0.1:80'],
    ['service.example.test', 'example.com'],
    ['*', '127.0.0.1:80'],
    ['a, MAP b', '127.0.0.1:80'],
  ]) {
    assert.throws(() => hostResolverRules({ [host]: target }), Error, `${host} -> ${target}`);
  }
});

test("the page's preconnect hints dial the web-font hosts whenever their names resolve", { timeout: 60_000 }, async () => {
  assert.ok(existsSync(DIST), 'frontend/dist is missing: run `npm run build` first');
  const site = await serveDist(DIST);
  // A stand-in on loopback for both hosts: what the page would dial out to.
  let dialled;
  const firstDial = new Promise((resolve) => {
    dialled = resolve;
  });
  const standIn = createTcpServer((socket) => {
    dialled();
    socket.destroy();
  });
  const port = await listen(standIn);
  const browser = await launchBrowser({
    hostMappings: { 'fonts.googleapis.com': `127.0.0.1:${port}`, 'fonts.gstatic.com': `127.0.0.1:${port}` },
  });
  try {
    const page = await browser.context.newPage();
    await page.goto(site.url);
    await firstDial;
  } finally {
    await browser.close();
    await new Promise((done) => standIn.close(done));
    await site.close();
  }
});
