// The window's focus changes, as the web view reports them to the page.

import type { FocusHandler, Unsubscribe } from './useWindowForm';

/** Calls `handler(true)` when the window gains the focus and `handler(false)` when it loses it. */
export function subscribeWindowFocus(handler: FocusHandler): Promise<Unsubscribe> {
  const onFocus = () => handler(true);
  const onBlur = () => handler(false);
  window.addEventListener('focus', onFocus);
  window.addEventListener('blur', onBlur);
  return Promise.resolve(() => {
    window.removeEventListener('focus', onFocus);
    window.removeEventListener('blur', onBlur);
  });
}
