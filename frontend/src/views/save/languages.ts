import { readSetting } from '../../settings';

export interface SessionLanguage {
  code: string;
  name: string;
  flag: string;
}

/** The session languages, in the order the picker lists them. */
export const SESSION_LANGUAGES: readonly SessionLanguage[] = [
  { code: 'sv', name: 'Swedish', flag: '🇸🇪' },
  { code: 'es', name: 'Spanish', flag: '🇪🇸' },
  { code: 'fr', name: 'French', flag: '🇫🇷' },
  { code: 'de', name: 'German', flag: '🇩🇪' },
  { code: 'ja', name: 'Japanese', flag: '🇯🇵' },
  { code: 'ko', name: 'Korean', flag: '🇰🇷' },
  { code: 'zh', name: 'Mandarin', flag: '🇨🇳' },
  { code: 'pt', name: 'Portuguese', flag: '🇧🇷' },
  { code: 'it', name: 'Italian', flag: '🇮🇹' },
  { code: 'ru', name: 'Russian', flag: '🇷🇺' },
  { code: 'ar', name: 'Arabic', flag: '🇸🇦' },
  { code: 'en', name: 'English', flag: '🇬🇧' },
  { code: 'nl', name: 'Dutch', flag: '🇳🇱' },
];

export function findSessionLanguage(code: unknown): SessionLanguage | undefined {
  return typeof code === 'string' ? SESSION_LANGUAGES.find((l) => l.code === code) : undefined;
}

/** The code when it is one of the session languages, else "" (no language). */
export function sessionLanguageOrNone(value: unknown): string {
  return findSessionLanguage(value)?.code ?? '';
}

/**
 * The stored last session language (`lastLanguage` in the settings store), or "" when
 * none is stored, the store cannot be read, or the stored code is not one of the
 * session languages. An unknown code counts as no language, so the form never offers
 * Save for a language the picker cannot show, and never sends it on. Read by the
 * language picker when it mounts empty and by the App when it mounts.
 */
export async function readLastLanguage(): Promise<string> {
  return sessionLanguageOrNone(await readSetting('lastLanguage'));
}
