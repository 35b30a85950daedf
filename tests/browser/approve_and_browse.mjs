// A developer's first tunnel, in a real browser: the local development
// gateway wants approval for tunnels without a token, so the client shows
// an approval link; headless Chromium opens it, the operator signs in with
// one of the gateway's authtokens (after one wrong try, which the page
// refuses) and clicks Approve, the client goes online, and Chromium opens
// the public URL and sees the local page. The client must print exactly
// what a developer would see.
//
//   node approve_and_browse.mjs PLAYWRIGHT_DIR GATEWAY CLIENT CHROMIUM
//
// Exits 0 when all went as expected, 1 otherwise; stops whatever it
// started, also on failure, and gives up after a fixed time.
import { spawn } from 'node:child_process';
import { mkdtempSync, rmSync } from 'node:fs';
import { createServer } from 'node:http';
import { createRequire } from 'node:module';
import { tmpdir } from 'node:os';
import { join } from 'node:path';

const [playwrightDir, gatewayPath, clientPath, chromiumPath] = process.argv.slice(2);
const { chromium } = createRequire(join(playwrightDir, 'node_modules', 'x.js'))('playwright-core');

const overallLimitMs = 45_000;
const stepLimitMs = 15_000;
const subdomain = 'browser-app';
const token = 'tvt_browser_test';
const pageText = 'Hello through the tunnel';

// What the client prints, in local mode (the gateway address has 127.0.0.1).
const esc = '\x1b';
const connecting = (controlPort) =>
  `${esc}[36mConnecting to Tarvelune Tunnel Gateway at 127.0.0.1:${controlPort}...${esc}[0m\n`;
const authorization = (session) =>
  `\n${esc}[33mTo authorize this tunnel, please visit the following URL in your browser:${esc}[0m\n` +
  `${esc}[36;4mhttp://localhost:3000/developer-tunnels/auth?session=${session}${esc}[0m\n\n` +
  'Waiting for authorization from website...\n';
const dashboard = (localPort) => {
  const edge = '─'.repeat(56);
  return (
    `${esc}[H${esc}[2J` +
    `${esc}[35m┌${edge}┐${esc}[0m\n` +
    `${esc}[35m│              TARVELUNE DEVELOPER TUNNEL                │${esc}[0m\n` +
    `${esc}[35m└${edge}┘${esc}[0m\n` +
    `${esc}[36mStatus${esc}[0m:       ${esc}[32mOnline${esc}[0m\n` +
    `${esc}[36mForwarding${esc}[0m:   ${esc}[33mhttp://${subdomain}.localhost:8080${esc}[0m -> ` +
    `${esc}[32mhttp://localhost:${localPort}${esc}[0m\n` +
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
function run(path, args, env = {}) {
  const child = spawn(path, args, { stdio: ['ignore', 'pipe', 'pipe'], env: { ...process.env, ...env } });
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

// Resolves once `text` is in the program's standard output (or error).
function waitForText(proc, text, { fromErr = false, limitMs = stepLimitMs } = {}) {
  return waitUntil(proc, () => (fromErr ? proc.err : proc.out).includes(text), JSON.stringify(text), limitMs);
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

function loggedPort(log, pattern) {
  const match = log.match(new RegExp(`${pattern}(\\d+)`));
  if (!match) fail(`no port in the gateway's log:\n${log}`);
  return Number(match[1]);
}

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

  // The token comes from the environment, out of the process list.
  const gateway = run(gatewayPath, ['-control', '0', '-web', '0', '-public', '0'],
    { TARVELUNE_GATEWAY_TOKENS: token });
  await waitForText(gateway, 'Registrations need', { fromErr: true });
  const controlPort = loggedPort(gateway.err, 'Control port: 127\\.0\\.0\\.1:');
  const webPort = loggedPort(gateway.err, 'Approval page: http://localhost:');
  const publicPort = loggedPort(gateway.err, 'Public URLs: http://NAME\\.localhost:');

  // No token: the client waits for approval and shows where to give it.
  const client = run(clientPath, ['-gateway', `127.0.0.1:${controlPort}`, '-subdomain', subdomain, String(site.port)]);
  await waitForText(client, 'Waiting for authorization from website...\n');
  const shown = client.out.match(/\x1b\[36;4m(http:\/\/[^\x1b]*)\x1b\[0m/);
  if (!shown) fail(`no approval URL in the client's output: ${JSON.stringify(client.out)}`);
  const printedUrl = new URL(shown[1]);
  const session = printedUrl.searchParams.get('session') ?? '';
  expectEqual(client.out, connecting(controlPort) + authorization(session), "the client's output while it waits");
  // The client names the usual approval port; this gateway's is its own.
  const approvalUrl = `http://localhost:${webPort}${printedUrl.pathname}${printedUrl.search}`;

  const profile = mkdtempSync(join(tmpdir(), 'tunnel-browser-'));
  cleanups.push(() => rmSync(profile, { recursive: true, force: true }));
  const browser = await chromium.launchPersistentContext(profile, {
    executablePath: chromiumPath,
    headless: true,
    timeout: stepLimitMs,
    args: ['--headless', '--no-sandbox', '--disable-gpu', '--disable-background-networking', '--disable-component-update',
      '--disable-sync', '--no-first-run', '--disable-quic', '--no-proxy-server'],
  });
  cleanups.unshift(() => browser.close());
  browser.setDefaultTimeout(stepLimitMs);
  const page = browser.pages()[0] ?? (await browser.newPage());

  const approval = await page.goto(approvalUrl);
  expectEqual(approval?.status(), 200, 'status of the approval page');
  expectEqual(await page.locator('h1').textContent(), 'Authorize tunnel', 'heading of the approval page');
  expectEqual(await page.locator('td code').first().textContent(), subdomain, 'the name asked for, on the page');

  // Without the token the page decides nothing: a wrong one is refused
  // and the form comes back.
  await page.getByLabel('Authtoken').fill('tvt_wrong');
  await Promise.all([page.waitForNavigation(), page.getByRole('button', { name: 'Approve' }).click()]);
  expectEqual(await page.locator('h1').textContent(), 'Sign-in failed', 'heading after a wrong token');
  expectEqual(client.out, connecting(controlPort) + authorization(session), "the client's output after a wrong token");

  await page.getByLabel('Authtoken').fill(token);
  await Promise.all([page.waitForNavigation(), page.getByRole('button', { name: 'Approve' }).click()]);
  expectEqual(page.url(), `http://localhost:${webPort}/developer-tunnels/auth`, 'address after approving');
  expectEqual(await page.locator('h1').textContent(), 'Tunnel approved', 'heading after approving');
  const linked = await page.getByRole('link').getAttribute('href');

  // Online: the dashboard follows the waiting text.
  await waitForText(client, dashboard(site.port));
  expectEqual(client.out, connecting(controlPort) + authorization(session) + dashboard(site.port),
    "the client's output once approved");
  const publicUrl = `http://${subdomain}.localhost:${publicPort}`;
  expectEqual(linked, publicUrl, 'the link on the approval page');

  const response = await page.goto(`${publicUrl}/`);
  expectEqual(response?.status(), 200, 'status of the public page');
  expectEqual(await page.title(), 'Local page', 'title of the public page');
  expectEqual(await page.locator('#greeting').textContent(), pageText, 'text of the public page');
  expectEqual(JSON.stringify(site.requests[0]),
    JSON.stringify({ method: 'GET', url: '/', host: `${subdomain}.localhost:${publicPort}` }),
    'first request at the local site');

  await waitForText(client, pageRow);
  await browser.close();
  cleanups.shift();
  // Each request the site answered gets its row once the answer's first
  // line has passed the client; the browser asks for nothing more now.
  const before = (connecting(controlPort) + authorization(session) + dashboard(site.port)).length;
  const printedRows = () => client.out.slice(before).match(/[^\n]*\n/g) ?? [];
  await waitUntil(client, () => printedRows().length >= site.requests.length, 'a row for every request');
  const rows = client.out.slice(before);
  const lines = printedRows();
  expectEqual(lines.filter((l) => l === pageRow).length, 1, 'rows for the page');
  for (const line of lines) {
    if (line !== pageRow && line !== iconRow) fail(`unexpected row ${JSON.stringify(line)} in ${JSON.stringify(rows)}`);
  }
  expectEqual(lines.length, site.requests.length, 'rows, one per request at the local site');
  expectEqual(client.err, '', "the client's diagnostic log");
  if (gateway.err.includes('tvt_')) fail(`a token reached the gateway's log: ${JSON.stringify(gateway.err)}`);
  console.log(`approved session ${session}, browsed ${publicUrl}/, client printed ${lines.length} row(s)`);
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
