// Pure rules of the microphone device list.
import type { MicDevice } from '../native';

/** Same length and, position by position, the same id, name and default flag. */
export function equalDeviceLists(a: readonly MicDevice[], b: readonly MicDevice[]): boolean {
  if (a.length !== b.length) return false;
  for (let i = 0; i < a.length; i++) {
    if (a[i].id !== b[i].id || a[i].name !== b[i].name || a[i].is_default !== b[i].is_default) return false;
  }
  return true;
}

/** The first default device, else the first device, else null. */
export function defaultPick(list: readonly MicDevice[]): string | null {
  return (list.find((d) => d.is_default) ?? list[0])?.id ?? null;
}
