import { test } from 'node:test';
import assert from 'node:assert/strict';
import { readdirSync, readFileSync } from 'node:fs';
import { chooseLocale, detectLanguage, SUPPORTED_LOCALES } from '../src/locale.js';

test('the browser language maps onto a supported locale', () => {
  const cases = [
    ['de', 'de'], ['de-DE', 'de'], ['de-AT', 'de'], ['pt-br', 'pt-BR'], ['zh-cn', 'zh-CN'], ['es-ES', 'es-ES'],
    ['es-MX', 'es'], ['nl', 'en'], ['fi', 'en'], ['zh-TW', 'en'], ['x', 'en'], ['', 'en'],
  ];
  for (const [language, want] of cases) assert.equal(chooseLocale(language), want, language);
});

test('the first preferred language wins over the language setting', () => {
  assert.equal(detectLanguage({ languages: ['fr-CA', 'de'], language: 'ja' }), 'fr-CA');
  assert.equal(detectLanguage({ languages: [], language: 'ja' }), 'ja');
  assert.equal(detectLanguage({}), 'en');
  assert.equal(detectLanguage(undefined), 'en');
});

test('every table carries the same keys and every supported locale has one', () => {
  const dir = new URL('../src/i18n/', import.meta.url);
  const names = readdirSync(dir).filter((f) => f.endsWith('.json'));
  assert.equal(names.length, 25);
  const keys = ['Instructions', 'Password', 'PrintJobMessage', 'ServiceUnreachable', 'SignInBtn',
    'SignInInvalidDetails', 'SignInTitle', 'Username'];
  for (const name of names) {
    const table = JSON.parse(readFileSync(new URL(name, dir)));
    assert.deepEqual(Object.keys(table).sort(), keys, name);
    // A table that tells the user a wrong password tells them an unreachable service too.
    assert.equal(table.ServiceUnreachable === null, table.SignInInvalidDetails === null, name);
  }
  for (const locale of SUPPORTED_LOCALES) assert.ok(names.includes(`${locale}.json`), locale);
});
