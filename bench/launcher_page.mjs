// Opens vorl_launcher's page in headless Chromium and builds one game through
// it, as a player would, leaving the page open until the build is Ready.
// usage: node bench/launcher_page.mjs ADDRESS GAME_TITLE IMAGE_NAME PROFILE
// (playwright-core from tests/browser: run `npm ci` there first)
import { createRequire } from 'node:module';
import path from 'node:path';
import { fileURLToPath } from 'node:url';

const here = path.dirname(fileURLToPath(import.meta.url));
const require = createRequire(path.join(here, '..', 'tests', 'browser', 'package.json'));
const { chromium } = require('playwright-core');
const [address, title, image, profile] = process.argv.slice(2);

const context = await chromium.launchPersistentContext(profile, {
  executablePath: '/usr/bin/chromium',
  headless: true,
  viewport: { width: 1280, height: 800 },
  args: ['--headless', '--no-sandbox', '--disable-gpu', '--disable-background-networking',
    '--disable-component-update', '--disable-sync', '--no-first-run'],
});
try {
  const page = context.pages()[0] || await context.newPage();
  await page.goto(address);
  await page.locator('#disc').selectOption({ label: image });
  await page.getByRole('region', { name: title, exact: true }).getByRole('button', { name: 'Build', exact: true }).click();
  await page.waitForFunction(() => /^Building/.test(document.getElementById('job-heading').textContent));
  console.log('started');
  await page.waitForFunction(() => /: (Ready|stopped|did not finish)$/.test(document.getElementById('job-heading').textContent),
    null, { timeout: 0, polling: 1000 });
  const heading = await page.locator('#job-heading').textContent();
  console.log('ended ' + heading);
  if (!/Ready$/.test(heading)) process.exitCode = 1;
} finally {
  await context.close();
}
