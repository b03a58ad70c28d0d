// Starts Debian's Chromium headless through playwright-core for the tests that
// need a real browser. NIMBRA_CHROMIUM overrides the binary.
import { chromium } from "playwright-core";

export const chromiumPath = process.env.NIMBRA_CHROMIUM || "/usr/bin/chromium";

export const chromiumArgs = [
  "--headless",
  "--no-sandbox",
  "--disable-gpu",
  "--disable-background-networking",
  "--disable-component-update",
  "--disable-sync",
  "--no-first-run",
];

// launch({ args: [...extra] }) -> Browser
export async function launch(options = {}) {
  const { args = [], ...rest } = options;
  return chromium.launch({
    executablePath: chromiumPath,
    args: [...chromiumArgs, ...args],
    ...rest,
  });
}
