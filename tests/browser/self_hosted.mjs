// A gateway of one's own, in a real browser: a client built for the
// example.test deployment (TUNNEL_DEFAULT_GATEWAY=gw.example.test:8081,
// TUNNEL_PUBLIC_DOMAIN=example.test) starts as its users start it, without
// -gateway and without a token, and shows the approval link on example.test.
// Headless Chromium opens that very link, served on the gateway's public
// port 80; the operator signs in with the team's token (from the gateway's
// tokens file) and approves; the client goes online at
// http://demo.example.test, and Chromium opens it and sees the local page.
// The client must print exactly what a developer would see.
//
// Runs where ports 80 and 8081 are free and the example.test names are the
// loopback: in the private network of tests/self_hosted_test.cpp.
//
//   node self_hosted.mjs PLAYWRIGHT_DIR GATEWAY CLIENT CHROMIUM
//
// Exits 0 when all went as expected, 1 otherwise; stops whatever it
// started, also on failure, and gives up after a fixed time.
import { spawn } from 'node:child_process';
import { mkdtempSync, rmSync, writeFileSync } from 'node:fs';
import { createServer } from 'node:http';
import { createRequire } from 'node:module';
import { tmpdir } from 'node:os';
import { join } from 'node:path';

const [playwrightDir, gatewayPath, clientPath, chromiumPath] = process.argv.slice(2);
const { chromium } = createRequire(join(playwrightDir, 'node_modules', 'x.js'))('playwright-core');

const overallLimitMs = 45_000;
const stepLimitMs = 15_000;
const domain = 'example.test';
const subdomain = 'demo';
const publicUrl = `http://${subdomain}.${domain}`;
const token = 'egt_course_2024';
const pageText = 'Hello from our own gateway';

// What the client prints in non-local mode, with its built-in gateway.
const esc = '\x1b';
const connecting = `${esc}[36mConnecting to Tarvelune Tunnel Gateway at gw.${domain}:8081...${esc}[0m\n`;
const authorization = (session) =>
  `\n${esc}[33mTo authorize this tunnel, please visit the following URL in your browser:${esc}[0m\n` +
  `${esc}[36;4mhttp://${domain}/developer-tunnels/auth?session=${session}${esc}[0m\n\n` +
  'Waiting for authorization from website...\n';
const dashboard = (localPort) => {
  const edge = '─'.repeat(56);
  return (
    `${esc}[H${esc}[2J` +
    `${esc}[35m┌${edge}┐${esc}[0m\n` +
    `${esc}[35m│              TARVELUNE DEVELOPER TUNNEL                │${esc}[0m\n` +
    `${esc}[35m└${edge}┘${esc}[0m\n` +
    `${esc}[36mStatus${esc}[0m:       ${esc}[32mOnline${esc}[0m\n` +
    `${esc}[36mForwarding${esc}[0m:   ${esc}[33m${publicUrl}${esc}[0m -> ${esc}[32mhttp://localhost:${localPort}${esc}[0m\n` +
    `${esc}[36mWeb Inspect${esc}[0m:  http://127.0.0.1:4040 (not implemented)\n` +
    `${esc}[90m${'-'.repeat(58)}${esc}[0m\n` +
    `${esc}[97mHTTP Requests:${esc}[0m\n` +
    `${esc}[90m${'Method'.padEnd(7)} ${'Path'.padEnd(40)} Status${esc}[0m\n`
  );
};
const row = (method, path, colour, status) =>
  `${esc}[32m${method.padEnd(7)}${esc}[0m ${path.padEnd(40)} ${colour}${status}${esc}[0m\n`;
const pageRow = row('GET', '/', `${esc}[32m`, '200 OK');
// Chromium may ask for the icon on a connection of its own.
const iconRow = row('GET', '/favicon.ico', `${esc}[31m`, '404 Not Found');

const started = [];
const cleanups = [];

function fail(message) {
  throw new Error(message);
}

function expectEqual(actual, expected, what) {
  if (actual !== expected) fail(`${what}:\n  expected ${JSON.stringify(expected)}\n  got      ${JSON.stringify(actual)}`);
}

// A program with its output collected as it comes.
function run(path, args) {
  const child = spawn(path, args, { stdio: ['ignore', 'pipe', 'pipe'] });
  const proc = { child, out: '', err: '', exited: false, status: null, waiters: new Set() };
  const wake = () => proc.waiters.forEach((w) => w());
  child.stdout.setEncoding('utf8');
  child.stderr.setEncoding('utf8');
  child.stdout.on('data', (d) => { proc.out += d; wake(); });
  child.stderr.on('data', (d) => { proc.err += d; wake(); });
  child.on('exit', (code) => { proc.exited = true; proc.status = code; wake(); });
  child.on('error', (e) => { proc.err += `could not start: ${e.message}\n`; proc.exited = true; wake(); });
  started.push(proc);
  return proc;
}

// Resolves once `holds()` is true, checked whenever the program prints.
function waitUntil(proc, holds, what, limitMs = stepLimitMs) {
  return new Promise((resolve, reject) => {
    const check = () => {
      if (holds()) return done(resolve);
      if (proc.exited) return done(reject, new Error(`program exited (status ${proc.status}) before ${what}`));
      return undefined;
    };
    const timer = setTimeout(() => done(reject, new Error(`no ${what} within ${limitMs} ms`)), limitMs);
    const done = (settle, value) => {
      clearTimeout(timer);
      proc.waiters.delete(check);
      settle(value);
    };
    proc.waiters.add(check);
    check();
  });
}

const waitForOut = (proc, text) => waitUntil(proc, () => proc.out.includes(text), JSON.stringify(text));
const waitForErr = (proc, text) => waitUntil(proc, () => proc.err.includes(text), JSON.stringify(text));

// The developer's site: one page; anything else is not found. Every
// answer closes its connection, so each request gets a bridge and a row.
async function startLocalSite() {
  const requests = [];
  const server = createServer((req, res) => {
    requests.push({ method: req.method, url: req.url, host: req.headers.host });
    res.setHeader('Connection', 'close');
    if (req.url === '/') {
      res.writeHead(200, { 'Content-Type': 'text/html; charset=utf-8' });
      res.end(`<!doctype html><title>Local page</title><h1 id="greeting">${pageText}</h1>\n`);
    } else {
      res.writeHead(404, { 'Content-Type': 'text/plain' });
      res.end('not here\n');
    }
  });
  await new Promise((resolve, reject) => {
    server.once('error', reject);
    server.listen(0, '127.0.0.1', resolve);
  });
  cleanups.push(() => new Promise((resolve) => { server.closeAllConnections(); server.close(() => resolve()); }));
  return { port: server.address().port, requests };
}

async function scenario() {
  const site = await startLocalSite();
  const work = mkdtempSync(join(tmpdir(), 'tunnel-self-hosted-'));
  cleanups.push(() => rmSync(work, { recursive: true, force: true }));

  // The gateway as the README's unit file runs it: public port 80,
  // control port 8081, the team's tokens in a file.
  const tokensFile = join(work, 'tokens');
  writeFileSync(tokensFile, `# the course's tokens\n${token}\n`);
  const gateway = run(gatewayPath,
    ['-public', '80', '-control', '8081', '-web', '0', '-domain', domain, '-tokens-file', tokensFile]);
  await waitForErr(gateway, 'Registrations need');

  // No -gateway: the client dials the gateway it was built for.
  const client = run(clientPath, ['-subdomain', subdomain, String(site.port)]);
  await waitForOut(client, 'Waiting for authorization from website...\n');
  const shown = client.out.match(/\x1b\[36;4m(http:\/\/[^\x1b]*)\x1b\[0m/);
  if (!shown) fail(`no approval URL in the client's output: ${JSON.stringify(client.out)}`);
  const session = new URL(shown[1]).searchParams.get('session') ?? '';
  expectEqual(client.out, connecting + authorization(session), "the client's output while it waits");

  const browser = await chromium.launchPersistentContext(join(work, 'profile'), {
    executablePath: chromiumPath,
    headless: true,
    timeout: stepLimitMs,
    args: ['--headless', '--no-sandbox', '--disable-gpu', '--disable-background-networking', '--disable-component-update',
      '--disable-sync', '--no-first-run', '--disable-quic', '--no-proxy-server'],
  });
  cleanups.unshift(() => browser.close());
  browser.setDefaultTimeout(stepLimitMs);
  const page = browser.pages()[0] ?? (await browser.newPage());

  // The link exactly as printed: example.test, port 80.
  const approval = await page.goto(shown[1]);
  expectEqual(approval?.status(), 200, 'status of the approval page');
  expectEqual(await page.locator('h1').textContent(), 'Authorize tunnel', 'heading of the approval page');
  expectEqual(await page.locator('td code').first().textContent(), subdomain, 'the name asked for, on the page');
  expectEqual(await page.locator('p code').first().textContent(), publicUrl, 'the public URL, on the page');

  await page.getByLabel('Authtoken').fill(token);
  await Promise.all([page.waitForNavigation(), page.getByRole('button', { name: 'Approve' }).click()]);
  expectEqual(page.url(), `http://${domain}/developer-tunnels/auth`, 'address after approving');
  expectEqual(await page.locator('h1').textContent(), 'Tunnel approved', 'heading after approving');
  expectEqual(await page.getByRole('link').getAttribute('href'), publicUrl, 'the link on the approval page');

  await waitForOut(client, dashboard(site.port));
  const before = connecting + authorization(session) + dashboard(site.port);
  expectEqual(client.out, before, "the client's output once approved");

  const response = await page.goto(`${publicUrl}/`);
  expectEqual(response?.status(), 200, 'status of the public page');
  expectEqual(await page.title(), 'Local page', 'title of the public page');
  expectEqual(await page.locator('#greeting').textContent(), pageText, 'text of the public page');
  expectEqual(JSON.stringify(site.requests[0]), JSON.stringify({ method: 'GET', url: '/', host: `${subdomain}.${domain}` }),
    'first request at the local site');

  await waitForOut(client, pageRow);
  await browser.close();
  cleanups.shift();
  // Each request the site answered gets its row once the answer's first
  // line has passed the client; the browser asks for nothing more now.
  const printedRows = () => client.out.slice(before.length).match(/[^\n]*\n/g) ?? [];
  await waitUntil(client, () => printedRows().length >= site.requests.length, 'a row for every request');
  const lines = printedRows();
  expectEqual(lines.filter((l) => l === pageRow).length, 1, 'rows for the page');
  for (const line of lines) {
    if (line !== pageRow && line !== iconRow) fail(`unexpected row ${JSON.stringify(line)} in ${JSON.stringify(lines)}`);
  }
  expectEqual(lines.length, site.requests.length, 'rows, one per request at the local site');
  expectEqual(client.err, '', "the client's diagnostic log");
  if (gateway.err.includes(token)) fail(`the token reached the gateway's log: ${JSON.stringify(gateway.err)}`);
  console.log(`approved session ${session} on http://${domain}/, browsed ${publicUrl}/, client printed ${lines.length} row(s)`);
}

async function stopAll() {
  for (const cleanup of cleanups.splice(0)) {
    try {
      await cleanup();
    } catch {
      // Clean-up goes on with the rest.
    }
  }
  for (const proc of started) if (!proc.exited) proc.child.kill('SIGKILL');
}

const watchdog = setTimeout(async () => {
  console.error(`FAILED: the scenario took longer than ${overallLimitMs} ms`);
  for (const proc of started) if (!proc.exited) proc.child.kill('SIGKILL');
  process.exit(1);
}, overallLimitMs);

let status = 0;
try {
  await scenario();
  console.log('PASSED');
} catch (error) {
  status = 1;
  console.error(`FAILED: ${error.message}`);
  for (const proc of started) {
    console.error(`--- ${proc.child.spawnfile} stdout: ${JSON.stringify(proc.out)}`);
    console.error(`--- ${proc.child.spawnfile} stderr: ${JSON.stringify(proc.err)}`);
  }
}
await stopAll();
clearTimeout(watchdog);
process.exit(status);
