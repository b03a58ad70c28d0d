// Translation tables, one chunk per locale, fetched when the page starts.
import { withTimeout } from './timeout.js';

const tables = import.meta.glob('./i18n/*.json', { import: 'default' });

// A chunk that has not arrived after this long counts as failed.
export const CHUNK_TIMEOUT_MS = 120000;

// The table of a locale with its empty texts left out, so that the built-in
// English text shows for them.
export async function loadMessages(locale) {
  const load = tables[`./i18n/${locale}.json`];
  if (!load) throw new Error(`no translation table for ${locale}`);
  const table = await withTimeout(load(), CHUNK_TIMEOUT_MS, `loading ${locale} timed out`);
  const messages = {};
  for (const [key, text] of Object.entries(table)) {
    if (typeof text === 'string' && text !== '') messages[key] = text;
  }
  return messages;
}
