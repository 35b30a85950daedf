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
// With a certificate and its key (for example.test and *.example.test,
// from a CA made at test time), the gateway serves https on port 443 as
// well, and Chromium trusts that certificate alone, by its public key's
// hash: the printed http link is redirected to https, the operator signs
// in and approves there, and Chromium opens https://demo.example.test.
//
// Runs where ports 80, 443 and 8081 are free and the example.test names are
// the loopback: in the private network of tests/self_hosted_test.cpp.
//
//   node self_hosted.mjs PLAYWRIGHT_DIR GATEWAY CLIENT CHROMIUM [CERT KEY]
//
// Exits 0 when all went as expected, 1 otherwise; stops whatever it
// started, also on failure, and gives up after a fixed time.
import { createHash, X509Certificate } from 'node:crypto';
import { mkdtempSync, readFileSync, rmSync, writeFileSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { join } from 'node:path';

import {
  authorization as authorizationAt, cleanups, connecting as connectingTo, dashboard as dashboardFor, expectEqual,
  expectOneRowPerRequest, fail, openBrowserPage, printedApprovalUrl, run, runScenario, startLocalSite, waitForErr,
  waitForOut,
} from './harness.mjs';

const [playwrightDir, gatewayPath, clientPath, chromiumPath, certificate, key] = process.argv.slice(2);

const domain = 'example.test';
const subdomain = 'demo';
const publicUrl = `http://${subdomain}.${domain}`;
// Where the browser goes: https when the gateway has a certificate.
const scheme = certificate ? 'https' : 'http';
const pageUrl = `${scheme}://${domain}/developer-tunnels/auth`;
const browsedUrl = `${scheme}://${subdomain}.${domain}`;
const token = 'egt_course_2024';
const pageText = 'Hello from our own gateway';

// What the client prints in non-local mode, with its built-in gateway.
const connecting = connectingTo(`gw.${domain}:8081`);
const authorization = (session) => authorizationAt(domain, session);
const dashboard = (localPort) => dashboardFor(publicUrl, localPort);

// The gateway's options for https, and Chromium's for trusting the
// certificate in CERT (its first, the server's own) and no other.
function httpsOptions() {
  if (!certificate) return { gateway: [], browser: [] };
  const served = new X509Certificate(readFileSync(certificate));
  const spki = served.publicKey.export({ type: 'spki', format: 'der' });
  const hash = createHash('sha256').update(spki).digest('base64');
  return {
    gateway: ['-https', '443', '-tls-cert', certificate, '-tls-key', key],
    browser: [`--ignore-certificate-errors-spki-list=${hash}`],
  };
}

async function scenario() {
  const https = httpsOptions();
  const site = await startLocalSite(pageText);
  const work = mkdtempSync(join(tmpdir(), 'tunnel-self-hosted-'));
  cleanups.push(() => rmSync(work, { recursive: true, force: true }));

  // The gateway as the README's unit file runs it: public port 80,
  // control port 8081, the team's tokens in a file.
  const tokensFile = join(work, 'tokens');
  writeFileSync(tokensFile, `# the course's tokens\n${token}\n`);
  const gateway = run(gatewayPath,
    ['-public', '80', '-control', '8081', '-web', '0', '-domain', domain, '-tokens-file', tokensFile,
      ...https.gateway]);
  await waitForErr(gateway, 'Registrations need');
  if (certificate) await waitForErr(gateway, 'HTTPS: ');

  // No -gateway: the client dials the gateway it was built for.
  const client = run(clientPath, ['-subdomain', subdomain, String(site.port)]);
  await waitForOut(client, 'Waiting for authorization from website...\n');
  const printedUrl = printedApprovalUrl(client.out);
  const session = printedUrl.searchParams.get('session') ?? '';
  expectEqual(client.out, connecting + authorization(session), "the client's output while it waits");

  const page = await openBrowserPage(playwrightDir, chromiumPath, https.browser);

  // The link exactly as printed: example.test, port 80; with https, the
  // gateway sends the browser there before the token is typed.
  const approval = await page.goto(printedUrl.href);
  expectEqual(approval?.status(), 200, 'status of the approval page');
  expectEqual(page.url(), `${pageUrl}?session=${session}`, 'address of the approval page');
  if (certificate) {
    const redirect = await approval.request().redirectedFrom()?.response();
    expectEqual(redirect?.status(), 308, 'status of the printed link');
    expectEqual(redirect?.headers().location, `${pageUrl}?session=${session}`, 'where the printed link leads');
  }
  expectEqual(await page.locator('h1').textContent(), 'Authorize tunnel', 'heading of the approval page');
  expectEqual(await page.locator('td code').first().textContent(), subdomain, 'the name asked for, on the page');
  expectEqual(await page.locator('p code').first().textContent(), publicUrl, 'the public URL, on the page');

  await page.getByLabel('Authtoken').fill(token);
  await Promise.all([page.waitForNavigation(), page.getByRole('button', { name: 'Approve' }).click()]);
  expectEqual(page.url(), pageUrl, 'address after approving');
  expectEqual(await page.locator('h1').textContent(), 'Tunnel approved', 'heading after approving');
  expectEqual(await page.getByRole('link').getAttribute('href'), publicUrl, 'the link on the approval page');

  await waitForOut(client, dashboard(site.port));
  const before = connecting + authorization(session) + dashboard(site.port);
  expectEqual(client.out, before, "the client's output once approved");

  const response = await page.goto(`${browsedUrl}/`);
  expectEqual(response?.status(), 200, 'status of the public page');
  expectEqual(await page.title(), 'Local page', 'title of the public page');
  expectEqual(await page.locator('#greeting').textContent(), pageText, 'text of the public page');
  expectEqual(JSON.stringify(site.requests[0]),
    JSON.stringify({ method: 'GET', url: '/', host: `${subdomain}.${domain}`, proto: scheme }),
    'first request at the local site');

  const lines = await expectOneRowPerRequest(page, client, before, site);
  expectEqual(client.err, '', "the client's diagnostic log");
  if (gateway.err.includes(token)) fail(`the token reached the gateway's log: ${JSON.stringify(gateway.err)}`);
  console.log(`approved session ${session} at ${pageUrl}, browsed ${browsedUrl}/, ` +
    `client printed ${lines.length} row(s)`);
}

await runScenario(scenario);
