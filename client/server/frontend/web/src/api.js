// The page's requests to the client service.
import { nav as defaultNav } from './nav.js';

export const DEFAULT_TIMEOUT_MS = 30000;
const NO_ANSWER = Symbol('no answer');

// Why a request failed, as the user is told: the service turned it down, or
// it could not be reached at all (down, overloaded or silent).
export const REFUSED = 'refused';
export const UNREACHABLE = 'unreachable';

export class RequestError extends Error {
  constructor(message, kind) {
    super(message);
    this.kind = kind;
  }
}

// Sends one JSON request; resolves with the answer's JSON (an empty body reads
// as {}), rejects with a RequestError otherwise. No answer in time sends the
// page to /error, a 401 to /login, a 503 or 504 to /error.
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
    throw new RequestError('no answer from the client service', UNREACHABLE);
  }
  if (answer.status >= 200 && answer.status <= 299) {
    const text = await answer.text();
    try {
      return text === '' ? {} : JSON.parse(text);
    } catch (err) {
      throw new RequestError(`the answer is not JSON: ${err.message}`, REFUSED);
    }
  }
  if (answer.status === 503 || answer.status === 504) {
    nav('/error');
    throw new RequestError(`request failed with status ${answer.status}`, UNREACHABLE);
  }
  if (answer.status === 401) nav('/login');
  throw new RequestError(`request failed with status ${answer.status}`, REFUSED);
}

// Hands the credentials to every job that waits for them; no job ID is sent.
export function login(username, password, options) {
  return apiRequest('/authenticateJob', 'POST', { username, password }, options);
}
