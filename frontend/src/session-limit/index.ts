export { parseSessionLimitState } from './parse';
export { INVALID_AUTHORITY_RESPONSE, SESSION_WARNING_SECONDS, useSessionLimit } from './useSessionLimit';
export type { SessionLimitAuthority, SessionLimitProps, UseSessionLimit } from './useSessionLimit';
