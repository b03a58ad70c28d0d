// The page's requests to the client service.
import { nav as defaultNav } from './nav.js';

export const DEFAULT_TIMEOUT_MS = 30000;
const NO_ANSWER = Symbol('no answer');

// Sends one JSON request; resolves with the answer's JSON (an empty body reads
// as {}), rejects otherwise. No answer in time sends the page to /error, a 401
// to /login, a 503 or 504 to /error.
export async function apiRequest(path, method, body, options = {}) {
  const timeoutMs = options.timeoutMs ?? DEFAULT_TIMEOUT_MS;
  const nav = options.nav ?? defaultNav;
  const doFetch = options.fetch ?? fetch;

  let timer;
  const expired = new Promise((resolve) => {
    timer = setTimeout(() => resolve(NO_ANSWER), timeoutMs);
  });
  const sent = doFetch(path, {
    method,
    headers: { 'Content-Type': 'application/json' },
    body: body === undefined ? undefined : JSON.stringify(body),
  }).catch((err) => {
    console.error('Request failed:', err && err.message ? err.message : err);
    return NO_ANSWER;
  });
  const answer = await Promise.race([sent, expired]).finally(() => clearTimeout(timer));

  if (answer === NO_ANSWER || !answer || !answer.status) {
    nav('/error');
    throw new Error('no answer from the client service');
  }
  if (answer.status >= 200 && answer.status <= 299) {
    const text = await answer.text();
    return text === '' ? {} : JSON.parse(text);
  }
  if (answer.status === 401) {
    nav('/login');
  } else if (answer.status === 503 || answer.status === 504) {
    nav('/error');
  }
  throw new Error(`request failed with status ${answer.status}`);
}

// Hands the credentials to every job that waits for them; no job ID is sent.
export function login(username, password, options) {
  return apiRequest('/authenticateJob', 'POST', { username, password }, options);
}
