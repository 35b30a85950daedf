// Cookies stay with the tunnel that set them, in a real browser: every
// tunnel is a name under the gateway's one domain, and tunnel alice's page
// sets a cookie for that whole domain. Headless Chromium opens alice's
// page, then tunnel bob's: bob's local server must not get alice's cookie,
// while alice's own cookie still reaches alice.
//
//   node cookies_stay.mjs PLAYWRIGHT_DIR GATEWAY CLIENT CHROMIUM
import { createServer } from 'node:http';

import { cleanups, expectEqual, fail, openBrowserPage, run, runScenario, waitForErr, waitForOut } from './harness.mjs';

const [playwrightDir, gatewayPath, clientPath, chromiumPath] = process.argv.slice(2);
const domain = 'example.test';

function loggedPort(log, pattern) {
  const match = log.match(new RegExp(`${pattern}(\\d+)`));
  if (!match) fail(`no port in the gateway's log:\n${log}`);
  return Number(match[1]);
}

// A tunnel's local server: its page sets `setCookie` (when given), and
// every request's Cookie header is kept.
async function startSite(setCookie) {
  const cookies = [];
  const server = createServer((req, res) => {
    cookies.push(req.headers.cookie ?? '');
    res.setHeader('Connection', 'close');
    if (setCookie) res.setHeader('Set-Cookie', setCookie);
    res.writeHead(req.url === '/' ? 200 : 404, { 'Content-Type': 'text/html; charset=utf-8' });
    res.end('<!doctype html><title>site</title><h1>site</h1>\n');
  });
  await new Promise((resolve, reject) => {
    server.once('error', reject);
    server.listen(0, '127.0.0.1', resolve);
  });
  cleanups.push(() => new Promise((resolve) => { server.closeAllConnections(); server.close(() => resolve()); }));
  return { port: server.address().port, cookies };
}

async function scenario() {
  const alice = await startSite(`wide=alice-secret; Domain=${domain}; Path=/`);
  const bob = await startSite('');
  const gateway = run(gatewayPath, ['-control', '0', '-web', '0', '-public', '0', '-domain', domain]);
  await waitForErr(gateway, 'Registrations need no token');
  const controlPort = loggedPort(gateway.err, 'Control port: 127\\.0\\.0\\.1:');
  const publicPort = loggedPort(gateway.err, 'on this host itself also http://NAME\\.localhost:');
  for (const [name, site] of [['alice', alice], ['bob', bob]]) {
    const client = run(clientPath, ['-gateway', `127.0.0.1:${controlPort}`, '-subdomain', name, String(site.port)]);
    await waitForOut(client, 'Forwarding');
  }

  const page = await openBrowserPage(playwrightDir, chromiumPath, [`--host-resolver-rules=MAP *.${domain} 127.0.0.1`]);
  const aliceUrl = `http://alice.${domain}:${publicPort}/`;
  const bobUrl = `http://bob.${domain}:${publicPort}/`;
  expectEqual((await page.goto(aliceUrl))?.status(), 200, "status of alice's page");
  expectEqual((await page.goto(bobUrl))?.status(), 200, "status of bob's page");
  expectEqual((await page.goto(aliceUrl))?.status(), 200, "status of alice's page again");
  expectEqual(bob.cookies.some((c) => c.includes('alice-secret')), false, `alice's cookie at bob (${bob.cookies})`);
  expectEqual(alice.cookies.at(-1).includes('wide=alice-secret'), true, `alice's cookie at alice (${alice.cookies})`);
}

runScenario(scenario);
