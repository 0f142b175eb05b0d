// Debian's chromium, driven by playwright-core, with a fresh profile per launch.
import { mkdtempSync, rmSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { join } from 'node:path';
import { chromium } from 'playwright-core';

export const CHROMIUM = process.env.VL_CHROMIUM ?? '/usr/bin/chromium';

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

/** The resolver rule: the given host mappings ("host[:port]" to "address:port"),
 *  and every other host name except loopback resolves to nothing. */
export function hostResolverRules(mappings = {}) {
  const rules = Object.entries(mappings).map(([from, to]) => `MAP ${from} ${to}`);
  rules.push('MAP * ~NOTFOUND', 'EXCLUDE localhost', 'EXCLUDE 127.0.0.1');
  return rules.join(', ');
}

/** Launches a browser context on a fresh profile; `close()` also removes the profile.
 *  `hostMappings` route extra host names to loopback servers; `trustedSpki` lists
 *  base64 SHA-256 digests of test certificates' public keys that the browser accepts. */
export async function launchBrowser({ hostMappings = {}, trustedSpki = [] } = {}) {
  const profile = mkdtempSync(join(tmpdir(), 'vl-chromium-'));
  const args = [...FLAGS, `--host-resolver-rules=${hostResolverRules(hostMappings)}`];
  if (trustedSpki.length > 0) args.push(`--ignore-certificate-errors-spki-list=${trustedSpki.join(',')}`);
  const context = await chromium.launchPersistentContext(profile, {
    executablePath: CHROMIUM,
    headless: true,
    args,
  });
  return {
    context,
    close: async () => {
      await context.close();
      rmSync(profile, { recursive: true, force: true });
    },
  };
}
