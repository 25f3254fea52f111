// Logs in with quillgate's URL in headless Chromium, driven by playwright-core as a person
// would: opens the URL, types a login name and a password into the provider's sign-in form,
// presses its buttons, and must end at the redirect URI with the printed state. Nothing leaves
// the machine: names resolve only to 127.0.0.1 and every other request is aborted.

import { existsSync } from 'node:fs';

import { check, checkArrival, loginUrl, printedState, runTest, skip } from './harness.mjs';

const chromiumPath = process.env.QUILLGATE_CHROMIUM;
if (!chromiumPath || chromiumPath.endsWith('NOTFOUND') || !existsSync(chromiumPath)) {
  skip('no Chromium found (apt-get install chromium, or configure with '
    + '-DQUILLGATE_CHROMIUM=PATH)');
}
let chromium;
try {
  ({ chromium } = await import('playwright-core'));
} catch (error) {
  skip(`the npm packages of this test are not installed (npm ci): ${error.message}`);
}

await runTest('browser login', async (peer) => {
  const url = loginUrl(peer);
  const browser = await chromium.launch({
    executablePath: chromiumPath,
    args: ['--host-resolver-rules=MAP * ~NOTFOUND, EXCLUDE 127.0.0.1',
      '--disable-background-networking', '--disable-component-update', '--disable-sync',
      '--disable-quic', '--no-first-run'],
  });
  try {
    // The certificate is the test's own throwaway one.
    const context = await browser.newContext({ ignoreHTTPSErrors: true });
    const blocked = new Set();
    await context.route('**/*', (route) => {
      const target = new URL(route.request().url());
      if (target.hostname === '127.0.0.1') return route.continue();
      blocked.add(target.origin);
      return route.abort('blockedbyclient');
    });
    const page = await context.newPage();

    await page.goto(url);
    await page.getByPlaceholder('Enter any login').pressSequentially('alice');
    await page.getByPlaceholder('and password').pressSequentially('anything');
    await page.getByRole('button', { name: 'Sign-in' }).click();
    await page.getByRole('button', { name: 'Continue' }).click();
    await page.waitForURL((at) => at.href.startsWith(peer.redirectUri), { timeout: 20000 });

    check(peer.arrivals.length === 1, `${peer.arrivals.length} requests reached the redirect URI`);
    checkArrival(peer.arrivals[0], url, peer.issuer);
    check(printedState(page.url()) === printedState(url), `the browser ended at ${page.url()}`);
    if (blocked.size) console.log(`blocked requests to ${[...blocked].join(', ')}`);
  } finally {
    await browser.close();
  }
});
