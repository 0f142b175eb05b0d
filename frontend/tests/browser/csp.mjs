// The page's content security policy, as the shell sends it, from the same build
// setting (the service's built-in origin).
import { readFileSync } from 'node:fs';
import { fileURLToPath } from 'node:url';

const settingsPath = fileURLToPath(new URL('../../../config/build-settings.json', import.meta.url));

export const SETTINGS = JSON.parse(readFileSync(settingsPath, 'utf8'));

export const CONTENT_SECURITY_POLICY = [
  "default-src 'self'",
  "script-src 'self' 'unsafe-inline' 'unsafe-eval'",
  `connect-src 'self' ${SETTINGS.serviceOrigin} http://localhost:* https://localhost:* app:`,
  "style-src 'self' 'unsafe-inline'",
  "img-src 'self' data:",
].join('; ');
