export { useAuth } from './useAuth';
export type { AuthState, UseAuth } from './useAuth';
