// What the browser scenarios share: the client's output as a developer
// sees it, running programs with their output collected, the local site,
// and a runner that stops whatever a scenario started, also on failure,
// and gives up after a fixed time.
import { spawn } from 'node:child_process';
import { mkdtempSync, rmSync } from 'node:fs';
import { createServer } from 'node:http';
import { createRequire } from 'node:module';
import { tmpdir } from 'node:os';
import { join } from 'node:path';

export const overallLimitMs = 45_000;
export const stepLimitMs = 15_000;

export const esc = '\x1b';
export const connecting = (gateway) => `${esc}[36mConnecting to Tarvelune Tunnel Gateway at ${gateway}...${esc}[0m\n`;
export const authorization = (host, session) =>
  `\n${esc}[33mTo authorize this tunnel, please visit the following URL in your browser:${esc}[0m\n` +
  `${esc}[36;4mhttp://${host}/developer-tunnels/auth?session=${session}${esc}[0m\n\n` +
  'Waiting for authorization from website...\n';
export const dashboard = (publicUrl, localPort) => {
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

export const row = (method, path, colour, status) =>
  `${esc}[32m${method.padEnd(7)}${esc}[0m ${path.padEnd(40)} ${colour}${status}${esc}[0m\n`;
export const pageRow = row('GET', '/', `${esc}[32m`, '200 OK');
// Chromium may ask for the icon on a connection of its own.
export const iconRow = row('GET', '/favicon.ico', `${esc}[31m`, '404 Not Found');

const started = [];
export const cleanups = [];

export function fail(message) {
  throw new Error(message);
}

export function expectEqual(actual, expected, what) {
  if (actual !== expected) fail(`${what}:\n  expected ${JSON.stringify(expected)}\n  got      ${JSON.stringify(actual)}`);
}

// A program with its output collected as it comes.
export function run(path, args, env = {}) {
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

// Resolves once `holds()` is true, checked whenever the program prints.
export function waitUntil(proc, holds, what, limitMs = stepLimitMs) {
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

// The developer's site: one page; anything else is not found. Every
// answer closes its connection, so each request gets a bridge and a row.
export async function startLocalSite(pageText) {
  const requests = [];
  const server = createServer((req, res) => {
    const proto = req.headers['x-forwarded-proto'];
    requests.push({ method: req.method, url: req.url, host: req.headers.host, proto });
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

export const waitForOut = (proc, text) => waitUntil(proc, () => proc.out.includes(text), JSON.stringify(text));
export const waitForErr = (proc, text) => waitUntil(proc, () => proc.err.includes(text), JSON.stringify(text));

// The approval link as the client printed it (cyan, underlined).
export function printedApprovalUrl(out) {
  const shown = out.match(/\x1b\[36;4m(http:\/\/[^\x1b]*)\x1b\[0m/);
  if (!shown) fail(`no approval URL in the client's output: ${JSON.stringify(out)}`);
  return new URL(shown[1]);
}

// A page in headless Chromium with a fresh profile of its own, closed and
// removed when the scenario ends. Playwright refuses --user-data-dir among
// the arguments, so the profile goes in as the persistent context's.
// `extraArgs` go to Chromium as well.
export async function openBrowserPage(playwrightDir, chromiumPath, extraArgs = []) {
  const { chromium } = createRequire(join(playwrightDir, 'node_modules', 'x.js'))('playwright-core');
  const profile = mkdtempSync(join(tmpdir(), 'tunnel-browser-'));
  cleanups.push(() => rmSync(profile, { recursive: true, force: true }));
  const browser = await chromium.launchPersistentContext(profile, {
    executablePath: chromiumPath,
    headless: true,
    timeout: stepLimitMs,
    args: ['--headless', '--no-sandbox', '--disable-gpu', '--disable-background-networking', '--disable-component-update',
      '--disable-sync', '--no-first-run', '--disable-quic', '--no-proxy-server', ...extraArgs],
  });
  cleanups.unshift(() => browser.close());
  browser.setDefaultTimeout(stepLimitMs);
  return browser.pages()[0] ?? (await browser.newPage());
}

// Closes the browser once the page's row is out; from then on nothing asks
// for more. Every request the site answered gets its row once the answer's
// first line has passed the client: the page's exactly once, and besides
// it only the icon's. Returns the rows printed after `printedBefore`.
export async function expectOneRowPerRequest(page, client, printedBefore, site) {
  await waitForOut(client, pageRow);
  await page.context().close();  // again at the end, harmlessly
  const printedRows = () => client.out.slice(printedBefore.length).match(/[^\n]*\n/g) ?? [];
  await waitUntil(client, () => printedRows().length >= site.requests.length, 'a row for every request');
  const lines = printedRows();
  expectEqual(lines.filter((l) => l === pageRow).length, 1, 'rows for the page');
  for (const line of lines) {
    if (line !== pageRow && line !== iconRow) fail(`unexpected row ${JSON.stringify(line)} in ${JSON.stringify(lines)}`);
  }
  expectEqual(lines.length, site.requests.length, 'rows, one per request at the local site');
  return lines;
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

// Runs `scenario`, reports PASSED or FAILED with every program's output,
// stops everything and exits.
export async function runScenario(scenario) {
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
}
