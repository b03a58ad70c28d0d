// Moves the page within its base path without loading anything and without a
// new history entry; the router follows through the popstate event.
export const BASE_PATH = '/app';

export function nav(path) {
  if (typeof window === 'undefined') return;
  window.history.replaceState(null, '', BASE_PATH + path);
  window.dispatchEvent(new PopStateEvent('popstate', { state: null }));
}
