// The page's locale: the browser's language mapped onto the locales it supports.

export const SUPPORTED_LOCALES = [
  'ca', 'de', 'en', 'es', 'es-ES', 'fr', 'hu', 'it', 'ja', 'pt-PT', 'pt-BR', 'ru', 'zh-CN', 'zh-HK',
];
export const DEFAULT_LOCALE = 'en';

// The language the browser prefers: its first preferred language, else its language setting.
export function detectLanguage(nav) {
  if (nav && Array.isArray(nav.languages) && nav.languages.length > 0 && nav.languages[0]) return nav.languages[0];
  if (nav && nav.language) return nav.language;
  return DEFAULT_LOCALE;
}

// The web view may report a locale in lower case (zh-cn), or one we only know
// by its language (de-AT).
export function chooseLocale(language) {
  if (SUPPORTED_LOCALES.includes(language)) return language;
  const folded = SUPPORTED_LOCALES.find((l) => l.toLowerCase() === String(language).toLowerCase());
  if (folded) return folded;
  if (language.length > 2 && SUPPORTED_LOCALES.includes(language.slice(0, 2))) return language.slice(0, 2);
  return DEFAULT_LOCALE;
}
