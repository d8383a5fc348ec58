// A person signing in through the browser: opens the authorization URL in a
// headless Debian chromium, fills the provider's login and consent pages and
// follows the redirect to the program's loopback callback. Usage:
//   node browser_login.mjs URL [LOGIN]
// Exits 0 when the callback page says the sign-in worked.
import { chromium } from 'playwright-core';
import fs from 'node:fs';
import os from 'node:os';
import path from 'node:path';

const [url, login = 'ada'] = process.argv.slice(2);
const profile = fs.mkdtempSync(path.join(os.tmpdir(), 'reelbox-chromium-'));
// A fresh profile every time: no saved session, cookies or consent.
const browser = await chromium.launchPersistentContext(profile, {
  executablePath: process.env.CHROMIUM_BIN || '/usr/bin/chromium',
  headless: true,
  // The provider may run under a throwaway certificate authority that only the
  // program under test is told about; the browser is not what is being tested.
  ignoreHTTPSErrors: true,
  args: [
    '--no-sandbox', '--disable-gpu', '--disable-background-networking', '--disable-component-update',
    '--disable-sync', '--no-first-run', '--disable-dev-shm-usage',
  ],
});
let ok = false;
try {
  const page = await browser.newPage();
  page.setDefaultTimeout(30000);
  await page.goto(url);
  await page.fill('input[name=login]', login);
  await page.fill('input[name=password]', 'any-password');
  await page.click('button[type=submit]');
  await page.waitForSelector('button:has-text("Continue")');
  await page.click('button[type=submit]');
  await page.waitForURL(/^http:\/\/127\.0\.0\.1:\d+\/callback\//);
  const text = await page.textContent('body');
  console.log(`callback page: ${text.trim()}`);
  ok = text.includes('Logged in. You can close this tab.');
} catch (err) {
  console.error(`browser: ${err.message}`);
} finally {
  await browser.close();
  fs.rmSync(profile, { recursive: true, force: true });
}
process.exit(ok ? 0 : 1);
