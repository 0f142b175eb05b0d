// Debian's chromium, driven by playwright-core, with a fresh profile per launch. No
// test leaves the machine: every host name but loopback resolves to nothing (the
// page's preconnect hints and any stray request fail at once), and every request to
// another host is recorded: the suites check after each test, and close() fails too.
import { mkdtempSync, rmSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { join } from 'node:path';
import { chromium } from 'playwright-core';

export const CHROMIUM = process.env.VL_CHROMIUM ?? '/usr/bin/chromium';

const LOOPBACK_HOSTS = ['localhost', '127.0.0.1', '[::1]'];

const FLAGS = [
  '--headless',
  '--no-sandbox',
  '--disable-gpu',
  '--disable-quic',
  '--no-first-run',
  '--disable-background-networking',
  '--disable-component-update',
  '--disable-sync',
];

// What chromium reports for a request that its content security policy refused.
const REFUSED_IN_PAGE = new Set(['csp', 'net::ERR_BLOCKED_BY_CSP']);

const HOST_NAME = /^[a-z0-9.-]+(:\d{1,5})?$/i;
const LOOPBACK_TARGET = /^(127\.0\.0\.1|localhost|\[::1\])(:\d{1,5})?$/;

/** The resolver rules: each mapping ("host" or "host:port", only onto loopback) first,
 *  then nothing for every other host name but loopback. */
export function hostResolverRules(hostMappings = {}) {
  const rules = [];
  for (const [host, target] of Object.entries(hostMappings)) {
    if (!HOST_NAME.test(host)) throw new Error(`not a host name: ${host}`);
    if (!LOOPBACK_TARGET.test(target)) throw new Error(`${host} may only be mapped onto loopback, not ${target}`);
    rules.push(`MAP ${host} ${target}`);
  }
  rules.push('MAP * ~NOTFOUND', 'EXCLUDE localhost', 'EXCLUDE 127.0.0.1');
  return rules.join(', ');
}

/** The host of a URL when it is one a test may not reach, else null. */
function foreignHost(url, mapped) {
  let parsed;
  try {
    parsed = new URL(url);
  } catch {
    return null;
  }
  if (parsed.protocol !== 'http:' && parsed.protocol !== 'https:' && parsed.protocol !== 'ws:' && parsed.protocol !== 'wss:') {
    return null; // data:, blob:, about: and the like stay in the page
  }
  const host = parsed.hostname.toLowerCase();
  return LOOPBACK_HOSTS.includes(host) || mapped.has(host) ? null : host;
}

/**
 * Launches a browser context on a fresh profile; `close()` also removes the profile,
 * and fails when a page tried to reach another host.
 * `hostMappings`: { 'host.name[:port]': '127.0.0.1:PORT' } routes a host onto loopback.
 * `trustedSpki`: base64 SHA-256 digests of test certificates' public keys to accept.
 */
export async function launchBrowser({ hostMappings = {}, trustedSpki = [] } = {}) {
  const rules = hostResolverRules(hostMappings);
  const args = [...FLAGS, `--host-resolver-rules=${rules}`];
  if (trustedSpki.length > 0) args.push(`--ignore-certificate-errors-spki-list=${trustedSpki.join(',')}`);
  const mapped = new Set(Object.keys(hostMappings).map((h) => h.replace(/:\d+$/, '').toLowerCase()));
  const profile = mkdtempSync(join(tmpdir(), 'vl-chromium-'));
  let context;
  try {
    context = await chromium.launchPersistentContext(profile, {
      executablePath: CHROMIUM,
      headless: true,
      args,
    });
  } catch (error) {
    rmSync(profile, { recursive: true, force: true });
    throw error;
  }
  const attempts = [];
  const record = (url) => {
    const host = foreignHost(url, mapped);
    if (host) attempts.push(url);
  };
  // A request that the page's own policy refused never left it; any other one did try.
  context.on('requestfinished', (request) => record(request.url()));
  context.on('requestfailed', (request) => {
    if (!REFUSED_IN_PAGE.has(request.failure()?.errorText ?? '')) record(request.url());
  });
  const watchSockets = (page) => page.on('websocket', (socket) => record(socket.url()));
  context.pages().forEach(watchSockets);
  context.on('page', watchSockets);
  return {
    context,
    /** The requests to other hosts so far; taking them clears the list. */
    takeOutsideRequests: () => attempts.splice(0),
    close: async () => {
      await context.close();
      rmSync(profile, { recursive: true, force: true });
      if (attempts.length > 0) {
        throw new Error(`a browser test tried to reach another host: ${attempts.join(', ')}`);
      }
    },
  };
}
