export { isAuthStatus, UNEXPECTED_AUTH_STATUS, useAuth } from './useAuth';
export type { AuthState, UseAuth } from './useAuth';
