// The browser side of the hostile-page test: serves a page from an origin of
// its own (another loopback port, and a name of its own mapped to 127.0.0.1),
// lets its script try every request a page can send without asking, then
// rebinds a name to the web server's port, and finally signs in through the
// real sign-in page. Prints what it saw; exits non-zero when a step of its own
// fails (the C++ side checks what reached the servers).
//   node hostile_page.mjs <browser.mjs>   with WEB_PORT, IPP_PORT, UCS_PORT, UCS_TOKEN
import http from 'node:http';

const { launch } = await import(process.argv[2]);
const web = Number(process.env.WEB_PORT);
const ipp = Number(process.env.IPP_PORT);
const ucs = Number(process.env.UCS_PORT);
const token = process.env.UCS_TOKEN;

// A Print-Job request with a small document.
function printJob(port) {
  const parts = [Buffer.from([0x02, 0x00, 0x00, 0x02, 0x00, 0x00, 0x00, 0x01, 0x01])];
  const attr = (tag, name, value) => {
    const n = Buffer.from(name);
    const v = Buffer.from(value);
    const b = Buffer.alloc(5 + n.length + v.length);
    b[0] = tag;
    b.writeUInt16BE(n.length, 1);
    n.copy(b, 3);
    b.writeUInt16BE(v.length, 3 + n.length);
    v.copy(b, 5 + n.length);
    parts.push(b);
  };
  attr(0x47, 'attributes-charset', 'utf-8');
  attr(0x48, 'attributes-natural-language', 'en-us');
  attr(0x45, 'printer-uri', `ipp://127.0.0.1:${port}/ipp/localhost_9164/4f6666696365/printers/Office`);
  attr(0x42, 'requesting-user-name', 'mallory');
  parts.push(Buffer.from([0x03]), Buffer.from('%!PS hostile document\n'));
  return Buffer.concat(parts);
}
const job = printJob(ipp);

// The hostile page: every request is fired and forgotten, as a page would.
const page = `<!doctype html><html><body>
<iframe name="sink"></iframe>
<form id="form" method="post" enctype="text/plain" target="sink"
      action="http://127.0.0.1:${web}/authenticateJob"><input name='{"username":"form","password":"attacker-password","x":"' value='"}'></form>
<script>
const web = 'http://127.0.0.1:${web}', ipp = 'http://127.0.0.1:${ipp}', ucs = 'http://127.0.0.1:${ucs}';
const job = Uint8Array.from(atob('${job.toString('base64')}'), (c) => c.charCodeAt(0));
const link = 'https://nimbraprint.zentrel.com/cloudprint?token=made-up';
const attempts = [
  [web + '/parseUrl', { body: JSON.stringify({ url: link }) }],
  [web + '/authenticateJob', { body: JSON.stringify({ username: 'attacker', password: 'attacker-password' }) }],
  [web + '/login', { body: JSON.stringify({ username: 'attacker', password: 'attacker-password' }) }],
  // A typed body carries its own Content-Type, even without CORS.
  [web + '/authenticateJob', { body: new Blob([JSON.stringify({ username: 'blob', password: 'attacker-password' })], { type: 'application/json' }) }],
  [ipp + '/ipp/localhost_9164/4f6666696365/printers/Office', { body: job }],
  [ipp + '/ipp/localhost_9164/4f6666696365/printers/Office', { body: new Blob([job], { type: 'application/ipp' }) }],
  [ucs + '/links', { body: JSON.stringify({ links: [{ url: link }] }) }],
  [ucs + '/run-command', { body: JSON.stringify({ 'cmd-name': 'id', args: [], 'timeout-mins': 1 }) }],
  [ucs + '/notify', { body: JSON.stringify({ title: 'hostile' }) }],
];
window.results = Promise.all(attempts.map(([url, o]) =>
  fetch(url, { method: 'POST', mode: 'no-cors', ...o }).then((r) => 'answered ' + r.type, (e) => 'failed ' + e)));
// A request that asks first (JSON in CORS mode) never gets past the question.
window.asked = fetch(web + '/authenticateJob', { method: 'POST', headers: { 'Content-Type': 'application/json' },
  body: JSON.stringify({ username: 'cors', password: 'attacker-password' }) }).then((r) => 'read ' + r.status, (e) => 'blocked');
document.getElementById('form').submit();
</script></body></html>`;

const server = http.createServer((req, res) => {
  res.writeHead(200, { 'Content-Type': 'text/html; charset=utf-8' });
  res.end(page);
});
await new Promise((resolve) => server.listen(0, '127.0.0.1', resolve));
const own = server.address().port;

let failed = false;
const check = (ok, what) => {
  console.log(`${ok ? 'ok' : 'FAILED'}: ${what}`);
  if (!ok) failed = true;
};

const browser = await launch({ args: ['--host-resolver-rules=MAP attacker.test 127.0.0.1, MAP rebind.test 127.0.0.1'] });
try {
  for (const origin of [`http://127.0.0.1:${own}`, `http://attacker.test:${own}`]) {
    const tab = await browser.newPage();
    await tab.goto(origin + '/');
    console.log(origin, await tab.evaluate(() => window.results));
    check((await tab.evaluate(() => window.asked)) === 'blocked', `${origin}: a JSON request in CORS mode is blocked`);
    await tab.waitForTimeout(300);  // the form's navigation
    await tab.close();
  }

  // DNS rebinding: the page's own name now points at the web server, so its
  // requests are same-origin for the browser; the server still sees the name.
  const rebound = await browser.newPage();
  const first = await rebound.goto(`http://rebind.test:${web}/app/`);
  check(first.status() === 403, `a rebound name gets no page (status ${first.status()})`);
  const seen = await rebound.evaluate(async () => {
    const post = await fetch('/authenticateJob', { method: 'POST', headers: { 'Content-Type': 'application/json' },
      body: JSON.stringify({ username: 'rebound', password: 'attacker-password' }) });
    const read = await fetch('/i18n/en');
    return [post.status, read.status];
  });
  check(seen[0] === 403 && seen[1] === 403, `a rebound name can neither post nor read (${seen})`);
  await rebound.close();

  // The real sign-in page, served by the web server itself, still signs in.
  const signin = await browser.newPage();
  await signin.goto(`http://127.0.0.1:${web}/app/`);
  await signin.fill('#username', 'alice');
  await signin.fill('#password', 's3cret');
  await signin.click('#signin-button');
  await signin.waitForSelector('#success', { timeout: 15000 });
  check(true, 'the sign-in page signed in');
  await signin.close();
} catch (e) {
  check(false, 'browser step: ' + e);
} finally {
  await browser.close();
  server.close();
}

// This machine's own clients are still served: a print job from a local IPP
// client and a call of the client service with its token.
const printed = await fetch(`http://127.0.0.1:${ipp}/ipp/localhost_9164/4f6666696365/printers/Office`, {
  method: 'POST', headers: { 'Content-Type': 'application/ipp' }, body: job });
check(printed.status === 200, `a local IPP client prints (status ${printed.status})`);
const listed = await fetch(`http://127.0.0.1:${ucs}/links`, { headers: { Authorization: `Bearer ${token}` } });
check(listed.status === 200, `the client service's call is answered (status ${listed.status})`);

process.exit(failed ? 1 : 0);
