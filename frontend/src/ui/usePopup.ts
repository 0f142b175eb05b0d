import { useCallback, useEffect, useRef, useState } from 'react';

export interface PopupOptions {
  /** Whether Escape closes the drop-down; default true. */
  closeOnEscape?: boolean;
}

/** Open state of a drop-down that closes on a mouse press outside its element or on
 *  Escape; the listeners exist only while it is open. */
export function usePopup<E extends HTMLElement>({ closeOnEscape = true }: PopupOptions = {}) {
  const [open, setOpen] = useState(false);
  const ref = useRef<E>(null);

  useEffect(() => {
    if (!open) return;
    const onPress = (event: MouseEvent) => {
      if (ref.current && event.target instanceof Node && ref.current.contains(event.target)) return;
      setOpen(false);
    };
    const onKey = (event: KeyboardEvent) => {
      if (event.key === 'Escape') setOpen(false);
    };
    document.addEventListener('mousedown', onPress);
    if (closeOnEscape) document.addEventListener('keydown', onKey);
    return () => {
      document.removeEventListener('mousedown', onPress);
      if (closeOnEscape) document.removeEventListener('keydown', onKey);
    };
  }, [open, closeOnEscape]);

  const toggle = useCallback(() => setOpen((o) => !o), []);
  const close = useCallback(() => setOpen(false), []);
  return { open, ref, toggle, close };
}
