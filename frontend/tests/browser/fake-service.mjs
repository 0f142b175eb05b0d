// The project's fake service as a child process, speaking TLS under the service's
// built-in host name with a certificate made for this run. The browser reaches it
// through a resolver mapping and accepts the certificate by its public key.
import { execFileSync, spawn } from 'node:child_process';
import { createHash, X509Certificate } from 'node:crypto';
import { existsSync, mkdtempSync, readFileSync, rmSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { join } from 'node:path';
import { createInterface } from 'node:readline';
import { fileURLToPath } from 'node:url';
import { SETTINGS } from './csp.mjs';

const FRONTEND = fileURLToPath(new URL('../..', import.meta.url));
export const FAKE_SERVICE = process.env.VL_FAKE_SERVICE ?? join(FRONTEND, '../build/tests/fake-service');
export const SERVICE = new URL(SETTINGS.serviceOrigin);

/**
 * Starts the fake service, accepting `token`. Resolves with its `port`, `log()` (the
 * requests so far), the `launchOptions` that route the service's host to it, and `stop()`.
 */
export async function startFakeService(token) {
  if (!existsSync(FAKE_SERVICE)) throw new Error(`${FAKE_SERVICE} is missing: build the native side first`);
  const work = mkdtempSync(join(tmpdir(), 'vl-service-'));
  const cert = join(work, 'cert.pem');
  const key = join(work, 'key.pem');
  execFileSync('openssl', [
    'req', '-x509', '-newkey', 'ec', '-pkeyopt', 'ec_paramgen_curve:prime256v1', '-nodes', '-days', '1',
    '-subj', `/CN=${SERVICE.hostname}`, '-addext', `subjectAltName=DNS:${SERVICE.hostname}`,
    '-keyout', key, '-out', cert,
  ], { stdio: 'ignore' });
  const spki = new X509Certificate(readFileSync(cert)).publicKey.export({ type: 'spki', format: 'der' });
  const child = spawn(FAKE_SERVICE, ['--tls-cert', cert, '--tls-key', key, '--accept-token', token], {
    stdio: ['pipe', 'pipe', 'inherit'],
  });
  const lines = createInterface({ input: child.stdout });
  const waiting = [];
  lines.on('line', (line) => waiting.shift()?.(JSON.parse(line)));
  const next = () => new Promise((resolve) => waiting.push(resolve));
  const { port } = await next();
  return {
    port,
    launchOptions: {
      hostMappings: { [`${SERVICE.hostname}:${SERVICE.port || 443}`]: `127.0.0.1:${port}` },
      trustedSpki: [createHash('sha256').update(spki).digest('base64')],
    },
    log: () => {
      const reply = next();
      child.stdin.write('log\n');
      return reply;
    },
    stop: () =>
      new Promise((resolve) => {
        const done = () => {
          rmSync(work, { recursive: true, force: true });
          resolve();
        };
        // A service that has already ended sends no further exit event.
        if (child.exitCode !== null || child.signalCode !== null) {
          done();
          return;
        }
        child.on('exit', done);
        child.stdin.end();
      }),
  };
}
