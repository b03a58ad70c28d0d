// The sign-in page in Chromium, served by the client service's web server
// with the embedded page (testing/pageserver), as the user meets it: the
// views, the button rule, the keyboard, what is posted, each answer of the
// service, the locales, reloads and the brand. Screenshots of each view go to
// NIMBRA_SCREENSHOT_DIR.
import { after, before, test } from 'node:test';
import assert from 'node:assert/strict';
import { spawn } from 'node:child_process';
import { mkdirSync, mkdtempSync, readFileSync, readdirSync, rmSync } from 'node:fs';
import os from 'node:os';
import path from 'node:path';

const { launch } = await import(path.join(process.env.NIMBRA_BROWSER_DIR, 'browser.mjs'));
const tablesDir = process.env.NIMBRA_PAGE_TABLES;
const shotsDir = process.env.NIMBRA_SCREENSHOT_DIR;

const tables = Object.fromEntries(
  readdirSync(tablesDir)
    .filter((f) => f.endsWith('.json'))
    .map((f) => [f.slice(0, -5), JSON.parse(readFileSync(path.join(tablesDir, f)))]),
);
const english = tables.en;
const SUPPORTED = ['ca', 'de', 'en', 'es', 'es-ES', 'fr', 'hu', 'it', 'ja', 'pt-PT', 'pt-BR', 'ru', 'zh-CN', 'zh-HK'];
const BRAND_GREEN = 'rgb(37, 170, 39)';
const DIALOG = { width: 480, height: 520 };
const WIDE = { width: 1280, height: 800 };

let driver;
let work;
let base;
let control;
let browser;
// One page for every case: a renderer process is slow to start, a page load is not.
let page;
let reports = [];
let cdp;
let userAgent;

async function waitForPortFile(file, child) {
  for (let i = 0; i < 400; i++) {
    if (child.exitCode !== null) throw new Error(`the page server ended with ${child.exitCode}`);
    try {
      const ports = Object.fromEntries(
        readFileSync(file, 'utf8')
          .trim()
          .split('\n')
          .map((l) => l.split('=')),
      );
      if (ports.page && ports.control) return ports;
    } catch {
      // not written yet
    }
    await new Promise((r) => setTimeout(r, 50));
  }
  throw new Error('the page server wrote no port file');
}

async function ctl(method, what) {
  const answer = await fetch(control + what, { method });
  assert.equal(answer.status, 200, `${method} ${what}`);
  return answer.json();
}

before(async () => {
  work = mkdtempSync(path.join(os.tmpdir(), 'signin-browser-'));
  mkdirSync(shotsDir, { recursive: true });
  const portFile = path.join(work, 'ports');
  driver = spawn(process.env.NIMBRA_PAGESERVER, [portFile], { stdio: ['ignore', 'inherit', 'inherit'] });
  const ports = await waitForPortFile(portFile, driver);
  base = `http://127.0.0.1:${ports.page}`;
  control = `http://127.0.0.1:${ports.control}`;
  browser = await launch();
  const context = await browser.newContext({ viewport: DIALOG });
  // Time runs as usual until a case stops it.
  await context.clock.install({ time: new Date('2026-12-16T09:00:00Z') });
  page = await context.newPage();
  page.on('console', (m) => {
    if (m.type() === 'error' || m.type() === 'warning') reports.push(`${m.type()}: ${m.text()}`);
  });
  page.on('pageerror', (e) => reports.push(`pageerror: ${e.message}`));
  cdp = await context.newCDPSession(page);
  userAgent = await page.evaluate(() => navigator.userAgent);
  await setLanguage('en-US');
});

after(async () => {
  if (browser) await browser.close();
  if (driver && driver.exitCode === null) {
    const ended = new Promise((r) => driver.once('exit', r));
    driver.kill('SIGTERM');
    await ended;
  }
  if (work) rmSync(work, { recursive: true, force: true });
});

// The browser's language as a user sets it: what the page reads as its
// preferred languages and locale.
async function setLanguage(language) {
  await cdp.send('Emulation.setLocaleOverride', {});
  await cdp.send('Emulation.setLocaleOverride', { locale: language });
  await cdp.send('Emulation.setUserAgentOverride', { userAgent, acceptLanguage: language });
}

// Loads the page at address afresh; reports start empty.
async function load(address) {
  reports = [];
  const response = await page.goto(base + address);
  await page.waitForSelector('#signin, #success');
  return response;
}

// Every report is one of the expected kinds, and each expected kind came.
function assertReports(reports, expected, name) {
  for (const r of reports) assert.ok(expected.some((e) => e.test(r)), `${name}: unexpected report ${r}`);
  for (const e of expected) assert.ok(reports.some((r) => e.test(r)), `${name}: no report like ${e}`);
}

async function shot(name) {
  await page.evaluate(() => document.fonts.ready);
  await page.screenshot({ path: path.join(shotsDir, `${name}.png`) });
}

const pathOf = () => new URL(page.url()).pathname;

async function messages() {
  return {
    invalid: (await page.locator('#invalid').count()) > 0,
    unreachable: (await page.locator('#unreachable').count()) > 0,
  };
}

test('signing in: the button rule, Enter and Tab, and what the service takes in', async () => {
  await ctl('POST', '/clear');
  await load('/app');
  await shot('signin-dialog');
  assert.equal(await page.textContent('h1'), english.SignInTitle);
  assert.equal(await page.evaluate(() => document.activeElement.id), 'username');
  const button = page.locator('#signin-button');
  assert.equal(await button.isDisabled(), true);
  assert.deepEqual(await messages(), { invalid: false, unreachable: false });

  // With a field empty the button stays off, and Enter sends nothing.
  await page.keyboard.type('alice');
  assert.equal(await button.isDisabled(), true);
  await page.keyboard.press('Enter');
  await page.keyboard.press('Tab');
  assert.equal(await page.evaluate(() => document.activeElement.id), 'password');
  const password = 'p@ss "wörd" <&>';
  await page.keyboard.type(password);
  assert.equal(await button.isDisabled(), false);
  await page.fill('#username', '');
  assert.equal(await button.isDisabled(), true);
  await page.fill('#username', 'alice');
  assert.equal(await button.isDisabled(), false);
  assert.equal((await ctl('GET', '/state')).requests.length, 0);

  // Tab reaches the button once it is on; Enter in the form signs in.
  await page.focus('#password');
  await page.keyboard.press('Tab');
  assert.equal(await page.evaluate(() => document.activeElement.id), 'signin-button');
  await page.keyboard.press('Shift+Tab');
  const posted = page.waitForRequest((r) => r.url().endsWith('/authenticateJob'));
  await page.keyboard.press('Enter');
  const request = await posted;
  assert.equal(request.method(), 'POST');
  assert.equal(request.postData(), JSON.stringify({ username: 'alice', password }));
  assert.equal(request.headers()['content-type'], 'application/json');

  await page.waitForSelector('#success');
  assert.equal((await page.textContent('#success')).trim(), english.PrintJobMessage);
  assert.equal(pathOf(), '/app');
  await shot('success-dialog');

  const state = await ctl('GET', '/state');
  assert.deepEqual(state.requests, [
    { method: 'POST', contentType: 'application/json', origin: base, host: new URL(base).host },
  ]);
  assert.deepEqual(state.credentials, [{ jobID: '', username: 'alice', password }]);
  assertReports(reports, [], 'sign-in');
});

test('each answer of the service: where the page goes and what it says', async () => {
  const failedLogin = /^error: Failed to complete login request, err=/;
  const status = (n) => new RegExp(`^error: Failed to load resource: the server responded with a status of ${n}`);
  const cases = [
    { name: '400', answer: '?status=400', path: '/app', message: 'invalid', reports: [failedLogin, status(400)] },
    { name: '401', answer: '?status=401', path: '/app/login', message: 'invalid', reports: [failedLogin, status(401)] },
    { name: '500', answer: '?status=500', path: '/app', message: 'invalid', reports: [failedLogin, status(500)] },
    { name: '503', answer: '?status=503', path: '/app/error', message: 'unreachable', reports: [failedLogin, status(503)] },
    { name: '504', answer: '?status=504', path: '/app/error', message: 'unreachable', reports: [failedLogin, status(504)] },
    {
      name: 'connection refused',
      stop: true,
      path: '/app/error',
      message: 'unreachable',
      reports: [failedLogin, /^error: Failed to load resource: net::ERR_CONNECTION_REFUSED/, /^error: Request failed:/],
    },
    { name: 'no answer within 30 seconds', answer: '?hang=1', path: '/app/error', message: 'unreachable', reports: [failedLogin] },
  ];
  for (const c of cases) {
    await ctl('POST', '/clear');
    const hang = c.answer === '?hang=1';
    await load('/app');
    await page.fill('#username', 'bob');
    await page.fill('#password', 'secret');
    if (c.answer) await ctl('POST', `/answer${c.answer}`);
    if (c.stop) await ctl('POST', '/page/stop');
    if (hang) await page.clock.pauseAt((await page.evaluate(() => Date.now())) + 1000);
    await page.click('#signin-button');

    if (hang) {
      for (let i = 0; i < 500 && (await ctl('GET', '/state')).requests.length === 0; i++) {
        await new Promise((r) => setTimeout(r, 10));
      }
      // A second short of the limit the page still waits, its button off.
      await page.clock.runFor(29000);
      assert.deepEqual(await messages(), { invalid: false, unreachable: false }, c.name);
      assert.equal(await page.locator('#signin-button').isDisabled(), true, c.name);
      await page.clock.runFor(1000);
    }
    await page.waitForSelector(c.message === 'invalid' ? '#invalid' : '#unreachable');
    assert.deepEqual(
      await messages(),
      { invalid: c.message === 'invalid', unreachable: c.message === 'unreachable' },
      c.name,
    );
    const text = await page.textContent(c.message === 'invalid' ? '#invalid' : '#unreachable');
    assert.equal(text, c.message === 'invalid' ? english.SignInInvalidDetails : english.ServiceUnreachable, c.name);
    assert.equal(pathOf(), c.path, c.name);
    // What the user typed stays, and they can try again.
    assert.equal(await page.inputValue('#username'), 'bob', c.name);
    assert.equal(await page.inputValue('#password'), 'secret', c.name);
    assert.equal(await page.locator('#signin-button').isDisabled(), false, c.name);
    if (c.name === '401') await shot('refused-dialog');
    if (c.name === '503') await shot('error-dialog');
    assertReports(reports, c.reports, c.name);

    // The service is back: the next try goes through.
    await ctl('POST', '/answer');
    if (c.stop) await ctl('POST', '/page/start');
    if (hang) await page.clock.resume();
    await page.click('#signin-button');
    await page.waitForSelector('#success');
    const state = await ctl('GET', '/state');
    assert.deepEqual(state.credentials.at(-1), { jobID: '', username: 'bob', password: 'secret' }, c.name);
  }
});

test('the texts follow the browser language, falling back to English', async () => {
  const text = (locale, key) => tables[locale][key] ?? english[key];
  const cases = [
    { language: 'de-DE', locale: 'de' },
    { language: 'pt-BR', locale: 'pt-BR' },
    { language: 'es-MX', locale: 'es' },
    { language: 'ja', locale: 'ja' },
    { language: 'fi', locale: 'en' }, // carried, not chosen
    { language: 'nl-NL', locale: 'en' },
  ];
  try {
    for (const c of cases) {
      // The error view shows the most texts at once: the heading, the labels,
      // the unreachable-service message and the button.
      await setLanguage(c.language);
      await load('/app/error');
      const name = `${c.language} -> ${c.locale}`;
      assert.equal(await page.textContent('h1'), text(c.locale, 'SignInTitle'), name);
      assert.equal(await page.textContent('label[for=username]'), text(c.locale, 'Username'), name);
      assert.equal(await page.textContent('#unreachable'), text(c.locale, 'ServiceUnreachable'), name);
      assert.equal(await page.textContent('#signin-button'), text(c.locale, 'SignInBtn'), name);
      if (c.language === 'de-DE') await shot('error-de');
      assertReports(reports, [], name);
    }

    // A locale whose chunk does not arrive: English, and a console line saying so.
    await setLanguage('de-DE');
    const chunk = /\/static\/js\/de\.[^/]*\.js$/;
    await page.route(chunk, (route) => route.abort());
    await load('/app');
    await page.unroute(chunk);
    assert.equal(await page.textContent('h1'), english.SignInTitle);
    assertReports(reports, [/^error: Failed to load locale de, using en/, /^error: Failed to load resource/], 'no chunk');
  } finally {
    await setLanguage('en-US');
  }
});

test('a reload on every address of the page shows the same view', async () => {
  const cases = [
    { address: '/app', message: null },
    { address: '/app/', message: null },
    { address: '/app?error=invalid-credentials', message: 'invalid' },
    { address: '/app?error', message: 'invalid' },
    { address: '/app/login', message: 'invalid' },
    { address: '/app/login/', message: 'invalid' },
    { address: '/app/error', message: 'unreachable' },
  ];
  for (const c of cases) {
    const response = await load(c.address);
    assert.equal(response.status(), 200, c.address);
    for (const round of ['loaded', 'reloaded']) {
      const name = `${c.address} ${round}`;
      assert.deepEqual(
        await messages(),
        { invalid: c.message === 'invalid', unreachable: c.message === 'unreachable' },
        name,
      );
      assert.equal(await page.locator('#signin-button').isVisible(), true, name);
      if (round === 'loaded') {
        const again = await page.reload();
        assert.equal(again.status(), 200, name);
        await page.waitForSelector('#signin');
      }
    }
    assertReports(reports, [], c.address);
  }

  // F5 after the page moved itself: a refused sign-in took it to /app/login.
  await load('/app');
  await ctl('POST', '/answer?status=401');
  await page.fill('#username', 'carol');
  await page.fill('#password', 'wrong');
  await page.click('#signin-button');
  await page.waitForSelector('#invalid');
  assert.equal(pathOf(), '/app/login');
  await ctl('POST', '/answer');
  const again = await page.reload();
  assert.equal(again.status(), 200);
  await page.waitForSelector('#invalid');
  assert.equal(await page.inputValue('#username'), '');

  // Only the page's own routes: anything else under /app is still missing.
  const missing = await fetch(`${base}/app/nothing`);
  assert.equal(missing.status, 404);
});

test('one brand: a centred form, the logo in the page font, one green everywhere', async () => {
  try {
    for (const [size, viewport] of Object.entries({ dialog: DIALOG, wide: WIDE })) {
      await page.setViewportSize(viewport);
      await load('/app');
      await page.evaluate(() => document.fonts.ready);
      const form = await page.locator('#signin').boundingBox();
      const left = form.x;
      const right = viewport.width - (form.x + form.width);
      assert.ok(Math.abs(left - right) <= 1, `${size}: form at ${left} from the left, ${right} from the right`);
      const logo = await page.locator('.top-bar .logo img').boundingBox();
      assert.ok(Math.abs(logo.x - form.x) <= 1, `${size}: the logo lines up with the form`);

      // The logo's name is text of the page, set in the page's typeface.
      const name = page.locator('.logo-text');
      assert.equal(await name.textContent(), 'Nimbra Print');
      const font = await name.evaluate((el) => {
        const style = getComputedStyle(el);
        return { family: style.fontFamily, weight: style.fontWeight };
      });
      assert.match(font.family, /^"?Barlow"?,/);
      const loaded = await page.evaluate(
        (weight) =>
          [...document.fonts].some(
            (face) => face.family.replace(/"/g, '') === 'Barlow' && face.weight === weight && face.status === 'loaded',
          ),
        font.weight,
      );
      assert.equal(loaded, true, `${size}: Barlow ${font.weight} is not loaded`);

      await page.fill('#username', 'dave');
      await page.fill('#password', 'x');
      const colours = await page.evaluate(() => ({
        bar: getComputedStyle(document.querySelector('.top-bar')).borderBottomColor,
        button: getComputedStyle(document.querySelector('#signin-button')).backgroundColor,
      }));
      assert.deepEqual(colours, { bar: BRAND_GREEN, button: BRAND_GREEN }, size);
      await page.fill('#password', '');
      if (size === 'wide') {
        await shot('signin-wide');
        await load('/app/error');
        await shot('error-wide');
      }
      assertReports(reports, [], size);
    }
  } finally {
    await page.setViewportSize(DIALOG);
  }

  // The mark beside the name and the tray and balloon icon share the tile's green.
  await load('/app');
  const sample = (src, x, y, size) =>
    page.evaluate(
      async ([src, x, y, size]) => {
        const img = new Image();
        img.src = src;
        await img.decode();
        const canvas = document.createElement('canvas');
        canvas.width = canvas.height = size;
        const g = canvas.getContext('2d');
        g.drawImage(img, 0, 0, size, size);
        const [r, gr, b] = g.getImageData(x, y, 1, 1).data;
        return `rgb(${r}, ${gr}, ${b})`;
      },
      [src, x, y, size],
    );
  const mark = await page.locator('.logo img').getAttribute('src');
  assert.equal(await sample(mark, 6, 50, 100), BRAND_GREEN, 'the logo mark');
  const png = pngOfIcon(readFileSync(process.env.NIMBRA_TRAY_ICON), 256);
  assert.equal(await sample(`data:image/png;base64,${png.toString('base64')}`, 16, 128, 256), BRAND_GREEN, 'tray icon');
});

// The PNG image of the given size in a Windows icon file.
function pngOfIcon(ico, size) {
  const count = ico.readUInt16LE(4);
  for (let i = 0; i < count; i++) {
    const entry = 6 + 16 * i;
    const width = ico[entry] || 256;
    const length = ico.readUInt32LE(entry + 8);
    const offset = ico.readUInt32LE(entry + 12);
    const image = ico.subarray(offset, offset + length);
    if (width === size && image.subarray(1, 4).toString() === 'PNG') return image;
  }
  throw new Error(`no ${size}-pixel PNG in the icon`);
}
