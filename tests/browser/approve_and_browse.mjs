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
import {
  authorization as authorizationAt, connecting as connectingTo, dashboard as dashboardFor, expectEqual,
  expectOneRowPerRequest, fail, openBrowserPage, printedApprovalUrl, run, runScenario, startLocalSite, waitForErr,
  waitForOut,
} from './harness.mjs';

const [playwrightDir, gatewayPath, clientPath, chromiumPath] = process.argv.slice(2);

const subdomain = 'browser-app';
const token = 'tvt_browser_test';
const pageText = 'Hello through the tunnel';

// What the client prints, in local mode (the gateway address has 127.0.0.1).
const connecting = (controlPort) => connectingTo(`127.0.0.1:${controlPort}`);
const authorization = (session) => authorizationAt('localhost:3000', session);
const dashboard = (localPort) => dashboardFor(`http://${subdomain}.localhost:8080`, localPort);

function loggedPort(log, pattern) {
  const match = log.match(new RegExp(`${pattern}(\\d+)`));
  if (!match) fail(`no port in the gateway's log:\n${log}`);
  return Number(match[1]);
}

async function scenario() {
  const site = await startLocalSite(pageText);

  // The token comes from the environment, out of the process list.
  const gateway = run(gatewayPath, ['-control', '0', '-web', '0', '-public', '0'],
    { TARVELUNE_GATEWAY_TOKENS: token });
  await waitForErr(gateway, 'Registrations need');
  const controlPort = loggedPort(gateway.err, 'Control port: 127\\.0\\.0\\.1:');
  const webPort = loggedPort(gateway.err, 'Approval page: http://localhost:');
  const publicPort = loggedPort(gateway.err, 'Public URLs: http://NAME\\.localhost:');

  // No token: the client waits for approval and shows where to give it.
  const client = run(clientPath, ['-gateway', `127.0.0.1:${controlPort}`, '-subdomain', subdomain, String(site.port)]);
  await waitForOut(client, 'Waiting for authorization from website...\n');
  const printedUrl = printedApprovalUrl(client.out);
  const session = printedUrl.searchParams.get('session') ?? '';
  expectEqual(client.out, connecting(controlPort) + authorization(session), "the client's output while it waits");
  // The client names the usual approval port; this gateway's is its own.
  const approvalUrl = `http://localhost:${webPort}${printedUrl.pathname}${printedUrl.search}`;

  const page = await openBrowserPage(playwrightDir, chromiumPath);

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
  await waitForOut(client, dashboard(site.port));
  expectEqual(client.out, connecting(controlPort) + authorization(session) + dashboard(site.port),
    "the client's output once approved");
  const publicUrl = `http://${subdomain}.localhost:${publicPort}`;
  expectEqual(linked, publicUrl, 'the link on the approval page');

  const response = await page.goto(`${publicUrl}/`);
  expectEqual(response?.status(), 200, 'status of the public page');
  expectEqual(await page.title(), 'Local page', 'title of the public page');
  expectEqual(await page.locator('#greeting').textContent(), pageText, 'text of the public page');
  expectEqual(JSON.stringify(site.requests[0]),
    JSON.stringify({ method: 'GET', url: '/', host: `${subdomain}.localhost:${publicPort}`, proto: 'http' }),
    'first request at the local site');

  const before = connecting(controlPort) + authorization(session) + dashboard(site.port);
  const lines = await expectOneRowPerRequest(page, client, before, site);
  expectEqual(client.err, '', "the client's diagnostic log");
  if (gateway.err.includes('tvt_')) fail(`a token reached the gateway's log: ${JSON.stringify(gateway.err)}`);
  console.log(`approved session ${session}, browsed ${publicUrl}/, client printed ${lines.length} row(s)`);
}

await runScenario(scenario);
