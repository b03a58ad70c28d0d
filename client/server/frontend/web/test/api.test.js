// The request helper against a real HTTP server.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import http from 'node:http';
import { apiRequest, login, REFUSED, UNREACHABLE } from '../src/api.js';

let server;
let base;
const seen = [];

before(async () => {
  server = http.createServer((req, res) => {
    let body = '';
    req.on('data', (c) => (body += c));
    req.on('end', () => {
      seen.push({ url: req.url, method: req.method, type: req.headers['content-type'], body });
      const status = Number(new URL(req.url, 'http://x').searchParams.get('status') || 200);
      const reply = new URL(req.url, 'http://x').searchParams.get('body') || '';
      if (req.url.startsWith('/hang')) return; // never answers
      res.writeHead(status);
      res.end(reply);
    });
  });
  await new Promise((resolve) => server.listen(0, '127.0.0.1', resolve));
  base = `http://127.0.0.1:${server.address().port}`;
});

after(() => {
  server.closeAllConnections();
  server.close();
});

function recorder() {
  const moves = [];
  return { moves, nav: (p) => moves.push(p) };
}

test('login posts the credentials as JSON without a job ID', async () => {
  const r = recorder();
  const got = await login('alice', 's3cret', { nav: r.nav, fetch: (p, o) => fetch(base + p, o) });
  assert.deepEqual(got, {});
  const last = seen.at(-1);
  assert.equal(last.url, '/authenticateJob');
  assert.equal(last.method, 'POST');
  assert.equal(last.type, 'application/json');
  assert.deepEqual(JSON.parse(last.body), { username: 'alice', password: 's3cret' });
  assert.deepEqual(r.moves, []);
});

test('answers decide success, failure and where the page moves', async () => {
  const cases = [
    { name: '200 with JSON', query: 'status=200&body=%7B%22a%22%3A1%7D', ok: { a: 1 }, moves: [] },
    { name: '204 empty', query: 'status=204', ok: {}, moves: [] },
    { name: '200 not JSON', query: 'status=200&body=nope', kind: REFUSED, moves: [] },
    { name: '400', query: 'status=400', kind: REFUSED, moves: [] },
    { name: '401', query: 'status=401', kind: REFUSED, moves: ['/login'] },
    { name: '500', query: 'status=500', kind: REFUSED, moves: [] },
    { name: '502', query: 'status=502', kind: REFUSED, moves: [] },
    { name: '503', query: 'status=503', kind: UNREACHABLE, moves: ['/error'] },
    { name: '504', query: 'status=504', kind: UNREACHABLE, moves: ['/error'] },
  ];
  for (const c of cases) {
    const r = recorder();
    const call = apiRequest(`${base}/x?${c.query}`, 'POST', {}, { nav: r.nav });
    if (c.ok) {
      assert.deepEqual(await call, c.ok, c.name);
    } else {
      await assert.rejects(call, (err) => err.kind === c.kind, c.name);
    }
    assert.deepEqual(r.moves, c.moves, c.name);
  }
});

test('no answer in time or no connection moves the page to /error', async () => {
  let r = recorder();
  await assert.rejects(apiRequest(`${base}/hang`, 'POST', {}, { nav: r.nav, timeoutMs: 50 }), { kind: UNREACHABLE });
  assert.deepEqual(r.moves, ['/error']);

  r = recorder();
  const closed = http.createServer();
  await new Promise((resolve) => closed.listen(0, '127.0.0.1', resolve));
  const port = closed.address().port;
  await new Promise((resolve) => closed.close(resolve));
  const errors = console.error;
  console.error = () => {};
  try {
    await assert.rejects(apiRequest(`http://127.0.0.1:${port}/x`, 'POST', {}, { nav: r.nav }), { kind: UNREACHABLE });
  } finally {
    console.error = errors;
  }
  assert.deepEqual(r.moves, ['/error']);
});
