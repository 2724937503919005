// vorl_launcher's page as a player meets it, in headless Chromium (Debian's
// chromium, driven by playwright-core) against a copy of the sample port built
// with this machine's CMake and Ninja. Run by ctest; see the README.
//   VORL_LAUNCHER  the vorl_launcher program
//   VORL_ROOT      the repository (the sample port and its scripts)
//   VORL_BROWSER_WORK  a scratch folder, made anew; screenshots stay in it
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { spawn, execFileSync } from 'node:child_process';
import fs from 'node:fs';
import path from 'node:path';
import { chromium } from 'playwright-core';

const launcherProgram = process.env.VORL_LAUNCHER;
const root = process.env.VORL_ROOT;
const work = process.env.VORL_BROWSER_WORK;
const port = path.join(work, 'game', 'src');
const ryn = 'Ryn and the Lantern Road';
// A build of the small game takes about a minute here, more on a busy machine.
const buildTime = 15 * 60 * 1000;

let launcher;
let address;
let context;
let page;

function startLauncher(args, env) {
  const child = spawn(launcherProgram, args, { env: { ...process.env, ...env }, stdio: ['ignore', 'pipe', 'pipe'] });
  let out = '';
  child.stdout.on('data', (data) => { out += data; });
  child.stderr.on('data', (data) => { out += data; });
  return { child, output: () => out };
}

async function waitFor(what, check, timeout = buildTime) {
  const end = Date.now() + timeout;
  for (;;) {
    const value = await check();
    if (value) return value;
    if (Date.now() > end) throw new Error('gave up waiting for ' + what);
    await new Promise((resolve) => setTimeout(resolve, 200));
  }
}

const heading = () => page.locator('#job-heading').textContent();
const gamePanel = (p, title) => p.getByRole('region', { name: title, exact: true });

// Every process whose command line names the port's folder, but the launcher itself.
function toolsOfThePort() {
  const lines = execFileSync('ps', ['-eo', 'pid=,args='], { encoding: 'utf8' }).split('\n');
  return lines.filter((line) => line.includes(port) && !line.includes(launcherProgram));
}

before(async () => {
  fs.rmSync(work, { recursive: true, force: true });
  fs.mkdirSync(path.join(work, 'game'), { recursive: true });
  fs.cpSync(path.join(root, 'examples', 'sample-port'), port, { recursive: true });
  for (const made of ['build', 'vorlRuntime/include/vorl_game.h'])
    fs.rmSync(path.join(port, made), { recursive: true, force: true });
  const runnerDir = path.join(port, 'vorlRuntime/src/runner');
  for (const name of fs.readdirSync(runnerDir))
    if (/^vorl_game_.*\.cpp$/.test(name)) fs.rmSync(path.join(runnerDir, name));
  execFileSync('bash', [path.join(root, 'scripts/link-system-toolchain.sh'), path.join(work, 'game/toolchains')]);
  execFileSync('bash', [path.join(root, 'examples/sample-port/make-discs.sh'), path.join(work, 'game/discs'), 'ryn', 'kop', 'vel'],
    { stdio: ['ignore', 'ignore', 'inherit'] });

  // The pad script that leads play past what the learn passes saw, so that
  // Optimize after Play has programs to compile.
  // The player's home is the test's folder: the folder browser starts there.
  // A mirror and a proxy with passwords in their addresses: the support file must not carry them.
  // The applications menu is the test's own.
  launcher = startLauncher(['--no-browser', '--source', port], {
    VORL_PAD_SCRIPT: '25-55:down,95-115:up', HOME: work, XDG_DATA_HOME: path.join(work, 'share'),
    VORL_TOOLCHAIN_MIRROR: 'https://mirror-user:mirror-secret-7@mirror.invalid/tools',
    https_proxy: 'http://player:proxy-secret-9@proxy.invalid:3128',
  });
  address = await waitFor('the launcher\'s address', () => {
    const match = launcher.output().match(/^(http:\/\/127\.0\.0\.1:\d+\/\?token=[0-9a-f]{64})$/m);
    return match && match[1];
  }, 30000);

  const profile = fs.mkdtempSync(path.join(work, 'profile-'));
  context = await chromium.launchPersistentContext(profile, {
    executablePath: '/usr/bin/chromium',
    headless: true,
    viewport: { width: 1280, height: 800 },
    args: ['--headless', '--no-sandbox', '--disable-gpu', '--disable-background-networking',
      '--disable-component-update', '--disable-sync', '--no-first-run'],
  });
  // A gamepad the test holds: the page reads it through the Gamepad API.
  await context.addInitScript(() => {
    window.testPad = { buttons: new Array(17).fill(false), axes: [0, 0, 0, 0], reads: 0 };
    Object.defineProperty(navigator, 'getGamepads', {
      configurable: true,
      value: () => (++window.testPad.reads, [{ id: 'test pad', index: 0, connected: true, mapping: 'standard', timestamp: Date.now(),
        axes: window.testPad.axes.slice(), buttons: window.testPad.buttons.map((pressed) => ({ pressed, touched: pressed, value: pressed ? 1 : 0 })) }]),
    });
  });
  page = context.pages()[0] || await context.newPage();
  await page.goto(address);
});

after(async () => {
  if (context) await context.close();
  if (launcher && launcher.child.exitCode === null) launcher.child.kill('SIGTERM');
});

test('the address loses its key and the page lists the three games by title', async () => {
  assert.equal(new URL(page.url()).search, '', 'the key stays in the address bar');
  for (const title of [ryn, "Kop's Kiln", 'Vel and the Long Archive']) {
    const panel = gamePanel(page, title);
    await panel.waitFor();
    assert.match(await panel.textContent(), /not built/);
  }
  const discs = await page.locator('#disc option').allTextContents();
  assert.ok(discs.includes('ryn.iso'), discs.join(', '));
});

test('Stop during the tools compile says stopped and leaves no tool running', async () => {
  await page.locator('#disc').selectOption({ label: 'ryn.iso' });
  await gamePanel(page, ryn).getByRole('button', { name: 'Build', exact: true }).click();
  await waitFor('the tools compile', async () =>
    (await page.locator('#stages li.running').allTextContents().then((t) => t.join(' ')) || '').includes('Tools') &&
    toolsOfThePort().some((line) => /cc1plus|c\+\+|g\+\+|ninja|cmake/.test(line)), 120000);
  await page.getByRole('button', { name: 'Stop', exact: true }).click();
  await waitFor('stopped', async () => /stopped/.test(await heading()), 60000);
  assert.match(await page.locator('#reason').textContent(), /Stop in the launcher/);
  assert.deepEqual(toolsOfThePort(), []);
  // Stop again with nothing running changes nothing.
  const again = await page.evaluate(async () => (await fetch('/api/stop', {
    method: 'POST', headers: { 'Content-Type': 'application/json' }, body: '{}' })).status);
  assert.equal(again, 409);
});

test('a build goes through every stage to Ready, the same job in a reload and a second tab', async () => {
  await gamePanel(page, ryn).getByRole('button', { name: 'Build', exact: true }).click();
  await waitFor('the build', async () => /^Building/.test(await heading()), 30000);

  const second = await context.newPage();
  await second.goto(new URL('/', address).href);
  await waitFor('the second tab', async () => /^Building/.test(await second.locator('#job-heading').textContent()), 30000);
  // Another job asked for from the second tab is refused, with the reason, and changes nothing.
  const refused = await second.evaluate(async (image) => {
    const response = await fetch('/api/prepare', { method: 'POST', headers: { 'Content-Type': 'application/json' },
      body: JSON.stringify({ game: 'kop', image }) });
    return { status: response.status, body: await response.json() };
  }, path.join(work, 'game/discs/kop.iso'));
  assert.equal(refused.status, 409);
  assert.match(refused.body.error, /running/);
  await second.close();
  await page.reload();
  await waitFor('the reloaded page', async () => /^Building/.test(await heading()), 30000);
  await waitFor('the job\'s disc in the list', async () => (await page.locator('#disc').inputValue()).endsWith('/ryn.iso'), 10000);

  let countSeen = '';
  let screenshot = false;
  await waitFor('Ready', async () => {
    const count = page.locator('#count');
    if (await count.isVisible()) {
      const text = await page.locator('#count-text').textContent();
      const stage = await page.locator('#stages li.running').allTextContents().then((t) => t.join(' '));
      if (/^\d+ of \d+ compiled/.test(text) && /Compile the port/.test(stage)) {
        countSeen = text;
        if (!screenshot) await page.screenshot({ path: path.join(work, 'launcher-build.png') });
        screenshot = true;
      }
    }
    const text = await heading();
    if (/did not finish|stopped/.test(text)) throw new Error(text + ': ' + await page.locator('#result').textContent());
    return /Ready/.test(text);
  });
  assert.ok(countSeen, 'the port compile\'s count was never shown');
  assert.ok(screenshot, 'no screenshot of the port compile');
  const states = await page.locator('#stages li').evaluateAll((items) => items.map((item) => item.className));
  assert.ok(states.length >= 8 && states.every((state) => state === 'done'), states.join(' '));
  await waitFor('ryn ready', async () => /ready/.test(await gamePanel(page, ryn).locator('.state').textContent()), 10000);
  await page.screenshot({ path: path.join(work, 'launcher-ready.png') });
});

const discsFolder = () => path.join(work, 'game', 'discs');
const discRow = (name) => page.locator('#disc-list li').filter({ has: page.locator('.name', { hasText: new RegExp('^' + name.replace('.', '\\.') + '$') }) });

// What a player sees at this size: nothing wider than the window, no text under 16 px.
async function fitsTheScreen() {
  return page.evaluate(() => {
    const wide = document.documentElement.scrollWidth > document.documentElement.clientWidth;
    const small = [...document.querySelectorAll('body *')].filter((node) => node.getClientRects().length > 0 &&
      [...node.childNodes].some((child) => child.nodeType === 3 && child.textContent.trim()) &&
      parseFloat(getComputedStyle(node).fontSize) < 16).map((node) => node.tagName + ' ' + node.textContent.slice(0, 40));
    return { wide, small };
  });
}

test('every disc beside the port is identified, with a count, and Build is withheld for one that will not do', async () => {
  const image = fs.readFileSync(path.join(discsFolder(), 'ryn.iso'));
  const boot = fs.readFileSync(path.join(port, 'build', 'disc', 'SLUS_900.11'));
  const at = image.indexOf(boot);
  assert.ok(at > 0, 'the boot program is not stored in one piece');
  const edited = Buffer.from(image);
  edited[at + 100] ^= 0x20;
  const editedBoot = Buffer.from(boot);
  editedBoot[100] ^= 0x20;
  fs.writeFileSync(path.join(work, 'SLUS_900.11'), editedBoot);
  const found = execFileSync('xxhsum', ['-H2', path.join(work, 'SLUS_900.11')], { encoding: 'utf8' }).slice(0, 32);
  fs.writeFileSync(path.join(discsFolder(), 'edited.iso'), edited);
  fs.writeFileSync(path.join(discsFolder(), 'short.iso'), image.subarray(0, Math.floor(image.length / 2)));
  const noise = Buffer.alloc(256 * 1024);
  for (let i = 0, state = 12345; i < noise.length; ++i) {
    state = (Math.imul(state, 1103515245) + 12345) >>> 0;
    noise[i] = state >>> 24;
  }
  fs.writeFileSync(path.join(discsFolder(), 'x.iso'), noise);

  // A build that compiled clean took the disc tool with it: it is made again first.
  let count = '';
  await waitFor('every verdict', async () => /^Checked 6 of 6 discs/.test(count = await page.locator('#disc-count').textContent()), 300000)
    .catch((error) => { throw new Error(error.message + ': ' + count); });
  const verdicts = [
    ['ryn.iso', 'Ryn and the Lantern Road \u2014 the pressing this port was made for'],
    ['kop.iso', "Kop's Kiln \u2014 the pressing this port was made for"],
    ['vel.iso', 'Vel and the Long Archive \u2014 the pressing this port was made for'],
    ['edited.iso', 'a disc of Ryn and the Lantern Road, but another pressing: its boot file\'s digest is ' + found +
      ', this port expects 18bb89b7344a54faf129c68da34538e7. This port needs that exact pressing: make an image of a disc of that region and revision.'],
    ['x.iso', "not a disc of this port's games"],
    ['short.iso', 'cannot be read: ' + path.join(discsFolder(), 'short.iso') + ' is cut short: the disc is ' + image.length +
      ' bytes, the image only ' + Math.floor(image.length / 2) + '. Make the image again from the disc.'],
  ];
  for (const [name, says] of verdicts) {
    assert.equal(await discRow(name).locator('.verdict').textContent(), says, name);
    const builds = await discRow(name).getByRole('button', { name: /^Build / }).count();
    assert.equal(builds, says.includes('the pressing this port was made for') ? 1 : 0, name);
  }
  assert.equal(await discRow('kop.iso').getByRole('button', { name: /^Build / }).textContent(), "Build Kop's Kiln");

  await discRow('x.iso').getByRole('button', { name: 'Choose x.iso' }).click();
  assert.ok(await gamePanel(page, ryn).getByRole('button', { name: 'Rebuild', exact: true }).isDisabled());
  await discRow('ryn.iso').getByRole('button', { name: 'Choose ryn.iso' }).click();
  assert.ok(await gamePanel(page, ryn).getByRole('button', { name: 'Rebuild', exact: true }).isEnabled());

  for (const [width, height] of [[1280, 800], [800, 600]]) {
    await page.setViewportSize({ width, height });
    await page.locator('#disc-heading').evaluate((heading) => heading.scrollIntoView({ block: 'start' }));
    assert.deepEqual(await fitsTheScreen(), { wide: false, small: [] }, width + 'x' + height);
    await page.screenshot({ path: path.join(work, 'launcher-discs-' + width + 'x' + height + '.png') });
  }
  await page.setViewportSize({ width: 1280, height: 800 });
});

// Tab until the focused element is the one `matches` (run in the page with
// `arg`) picks, at most 200 times.
async function tabTo(what, matches, arg) {
  for (let i = 0; i < 200; ++i) {
    await page.keyboard.press('Tab');
    if (await page.evaluate(matches, arg)) return;
  }
  throw new Error('Tab never reached ' + what);
}

test('the folder browser reaches the discs\' folder from the player\'s home by keyboard alone', async () => {
  await page.evaluate(() => document.activeElement && document.activeElement.blur());
  await tabTo('Browse folders', () => document.activeElement.id === 'browse-open');
  await page.keyboard.press('Enter');
  await waitFor('the home folder', async () => (await page.locator('#browse-path').textContent()) === work, 10000)
    .catch(async (error) => { throw new Error(error.message + ': ' + await page.locator('#browse-path').textContent() + ' ' + await page.locator('#notice').textContent()); });
  for (const folder of ['game', 'discs']) {
    await tabTo(folder + '/', (name) => document.activeElement.textContent === name + '/' &&
      document.activeElement.closest('#browse-list') !== null, folder);
    await page.keyboard.press('Enter');
    await waitFor(folder, async () => (await page.locator('#browse-path').textContent()).endsWith(path.sep + folder), 10000);
  }
  const names = await page.locator('#browse-list button').allTextContents();
  for (const name of ['ryn.iso', 'kop.iso', 'vel.iso', 'x.iso']) assert.ok(names.includes(name), names.join(', '));
  assert.ok(!names.some((name) => name.endsWith('.png')));
  await tabTo('ryn.iso', () => document.activeElement.textContent === 'ryn.iso');
  await page.keyboard.press('Enter');
  assert.equal(await page.locator('#disc').inputValue(), path.join(discsFolder(), 'ryn.iso'));
  // Escape goes back up, then out of the folders.
  await page.keyboard.press('Escape');
  await waitFor('back up', async () => (await page.locator('#browse-path').textContent()).endsWith(path.sep + 'game'), 10000);
});

test('Play shows the game\'s closing line; Optimize then compiles what it recorded', async () => {
  await gamePanel(page, ryn).getByRole('button', { name: 'Play', exact: true }).click();
  await waitFor('the game\'s end', async () => /^Play: /.test(await heading()), 120000);
  assert.equal(await heading(), 'Play: Ready');
  assert.equal(await page.locator('#reason').textContent(), 'The game ended.');
  assert.match(await page.locator('#lines').textContent(), /ps2EntryRunner: ended after frame \d+/);
  await waitFor('optimize pending', async () => /optimize pending/.test(await gamePanel(page, ryn).locator('.state').textContent()), 10000);

  await gamePanel(page, ryn).getByRole('button', { name: 'Optimize', exact: true }).click();
  await waitFor('the optimize', async () => /^Optimize: /.test(await heading()), 300000);
  assert.equal(await heading(), 'Optimize: Ready');
  assert.match(await page.locator('#lines').textContent(), /compiled/i);
});

test('Package says where, and the folder is there', async () => {
  const out = path.join(work, 'packaged ryn');
  await page.getByLabel('Package into (optional, full path)').fill(out);
  await gamePanel(page, ryn).getByRole('button', { name: 'Package', exact: true }).click();
  await waitFor('the package', async () => /^Package: /.test(await heading()), 300000);
  assert.equal(await heading(), 'Package: Ready');
  assert.equal(await page.locator('#reason').textContent(), 'Packaged into ' + out);
  assert.ok(fs.statSync(out).isDirectory());
});

// A zip's entries as Python's own zipfile reads them.
function zipEntries(file) {
  const script = 'import json, sys, zipfile\n' +
    'z = zipfile.ZipFile(sys.argv[1])\n' +
    'assert z.testzip() is None\n' +
    'print(json.dumps({n: z.read(n).decode("utf-8", "replace") for n in z.namelist()}))\n';
  return JSON.parse(execFileSync('python3', ['-c', script, file], { encoding: 'utf8', maxBuffer: 64 << 20 }));
}

test('the support file holds the logs and the facts, nothing of the game and no password', async () => {
  await page.getByRole('button', { name: 'Make a support file', exact: true }).click();
  const said = await waitFor('the support file', async () => {
    const text = await page.locator('#report-result').textContent();
    return /^The support file is /.test(text) && text;
  }, 60000);
  const zip = path.join(port, 'vorl_build-report.zip');
  assert.ok(said.startsWith('The support file is ' + zip + ' ('), said);
  const bytes = fs.readFileSync(zip);
  assert.ok(bytes.length < 8 << 20, 'a few MB at most: ' + bytes.length);
  for (const secret of ['mirror-secret-7', 'proxy-secret-9']) assert.equal(bytes.includes(secret), false, secret);

  const entries = zipEntries(zip);
  const names = Object.keys(entries);
  for (const name of ['about.txt', 'vorl_build.log', 'build-record.txt', 'commands.txt', 'games/ryn/game.toml', 'compiler-cache.txt'])
    assert.ok(names.includes(name), name + ' in ' + names.join(', '));
  // Nothing of the disc, the extracted files, the generated code, the game's program or recordings.
  for (const name of names) assert.doesNotMatch(name, /\.(iso|elf|cpp|h|bin|o|exe)$|^disc\/|ps2EntryRunner|vu_played|generated/, name);
  const boot = fs.readFileSync(path.join(port, 'build/disc', fs.readdirSync(path.join(port, 'build/disc')).find((n) => /^S[A-Z]{3}_/.test(n))));
  assert.equal(bytes.includes(boot.subarray(0, 256)), false, 'the boot program\'s bytes are not in it');
  const about = entries['about.txt'];
  for (const fact of ['system: ', 'processors: ', 'memory: ', 'free on the port\'s disk: ', 'WSL: ', 'last failure: ',
    'https_proxy=http://***@proxy.invalid:3128', 'VORL_TOOLCHAIN_MIRROR=https://***@mirror.invalid/tools'])
    assert.ok(about.includes(fact), fact + ' in\n' + about);
  assert.match(entries['vorl_build.log'], /Ready/);
  // The build's own tools, not only the disc tool's that the page made after it.
  assert.match(entries['commands.txt'], /^Compile the port \| in /m);
});

test('a built game goes into the applications menu, with a valid desktop entry, and out again', async () => {
  const panel = gamePanel(page, ryn);
  await panel.getByRole('button', { name: 'Add to the applications menu', exact: true }).click();
  await panel.getByRole('button', { name: 'Remove from the applications menu', exact: true }).waitFor({ timeout: 10000 });
  const menu = path.join(work, 'share', 'applications');
  const entries = fs.readdirSync(menu).filter((name) => /^vorl_build-ryn-[0-9a-f]{8}\.desktop$/.test(name));
  assert.equal(entries.length, 1, fs.readdirSync(menu).join(', '));
  const file = path.join(menu, entries[0]);
  execFileSync('desktop-file-validate', [file]);  // throws with its complaints
  const entry = fs.readFileSync(file, 'utf8');
  assert.match(entry, new RegExp('^Name=' + ryn + '$', 'm'));
  const vorlBuild = path.join(path.dirname(launcherProgram), 'vorl_build');
  assert.ok(entry.includes('\nExec=' + vorlBuild + ' --play --source '), entry);

  await panel.getByRole('button', { name: 'Remove from the applications menu', exact: true }).click();
  await panel.getByRole('button', { name: 'Add to the applications menu', exact: true }).waitFor({ timeout: 10000 });
  assert.equal(fs.existsSync(file), false);
});

test('a build from the wrong disc says why in one line, with the log a click away', async () => {
  await page.locator('#disc').selectOption({ label: 'kop.iso' });
  await gamePanel(page, ryn).getByRole('button', { name: 'Rebuild', exact: true }).click();
  await waitFor('the refusal of the disc', async () => /did not finish/.test(await heading()), 120000);
  assert.match(await page.locator('#hint').textContent(), /not a disc of this game/);
  const log = await page.getByRole('link', { name: 'Open the log' }).getAttribute('href');
  const text = await page.evaluate(async (href) => (await fetch(href)).text(), log);
  assert.match(text, /not a disc of this game/);
});

// Held until the page has read the pad twice, then let go until it has read it twice again.
async function padPress(button) {
  for (const pressed of [true, false]) {
    const reads = await page.evaluate(([b, p]) => { window.testPad.buttons[b] = p; return window.testPad.reads; }, [button, pressed]);
    await waitFor('the page to read the pad', async () => (await page.evaluate(() => window.testPad.reads)) >= reads + 2, 10000);
  }
}

const lastJob = () => page.evaluate(async () => (await (await fetch('/api/state')).json()).job);

// An unchanged build of ryn can start and end between two looks at the heading:
// the job that followed `before` is what says it ran, then the heading its end.
async function buildAfter(what, before) {
  const job = await waitFor(what, async () => {
    const last = await lastJob();
    return last && last.kind === 'build' && !last.background && last.game === 'ryn' &&
      (!before || last.id !== before.id) && last;
  }, 30000);
  const ended = await waitFor('its end', async () => {
    const last = await lastJob();
    return last && last.id === job.id && !last.running && last;
  });
  assert.equal(ended.result, 'done', ended.reason);
  await waitFor('the page to show it', async () => /^Build of Ryn.*: (Ready|did not finish|stopped)/.test(await heading()), 10000);
  assert.equal(await heading(), 'Build of ' + ryn + ': Ready');
}

const rynRowBuild = () => document.activeElement.textContent === 'Build Ryn and the Lantern Road' &&
  document.activeElement.closest('li').dataset.path.endsWith('/ryn.iso');

test('a gamepad moves the focus and activates Build; then Build to Play by keyboard alone', async () => {
  await page.evaluate(() => document.activeElement && document.activeElement.blur());
  let reached = false;
  for (let i = 0; i < 200 && !reached; ++i) {
    await padPress(13);  // D-pad down
    reached = await page.evaluate(rynRowBuild);
  }
  assert.ok(reached, 'the D-pad never reached Build in ryn.iso\'s row');
  const outline = await page.evaluate(() => getComputedStyle(document.activeElement).outlineStyle);
  assert.notEqual(outline, 'none', 'the focus is not shown');
  const beforePad = await lastJob();
  await padPress(0);  // A
  await buildAfter('the build from the gamepad', beforePad);

  await page.evaluate(() => document.activeElement && document.activeElement.blur());
  await tabTo('Build in ryn.iso\'s row', rynRowBuild);
  const beforeKeys = await lastJob();
  await page.keyboard.press('Enter');
  await buildAfter('the build from the keyboard', beforeKeys);
  await tabTo('Play', () => document.activeElement.textContent === 'Play' &&
    document.activeElement.closest('section.game').dataset.game === 'ryn');
  await page.keyboard.press('Enter');
  await waitFor('the game\'s end', async () => /^Play: /.test(await heading()), 120000);
  assert.equal(await heading(), 'Play: Ready');
});

// The sample port as its download holds it, packed with tar.
function packPort(name, edit) {
  const staging = path.join(work, 'update-' + name);
  fs.rmSync(staging, { recursive: true, force: true });
  const tree = path.join(staging, 'sample-port');
  fs.cpSync(path.join(root, 'examples', 'sample-port'), tree, { recursive: true });
  for (const made of ['build', 'vorlRuntime/include/vorl_game.h'])
    fs.rmSync(path.join(tree, made), { recursive: true, force: true });
  const runnerDir = path.join(tree, 'vorlRuntime/src/runner');
  for (const entry of fs.readdirSync(runnerDir))
    if (/^vorl_game_.*\.cpp$/.test(entry)) fs.rmSync(path.join(runnerDir, entry));
  if (edit) edit(tree);
  const archive = path.join(work, name + '.tar.gz');
  execFileSync('tar', ['-czf', archive, '-C', staging, 'sample-port']);
  return archive;
}


async function updateFrom(archive) {
  const before = await lastJob();
  await page.getByLabel(/^Update from/).fill(archive);
  await page.getByRole('button', { name: 'Update the port', exact: true }).click();
  // Its own end, not the heading of the update before it.
  const job = await waitFor('the update', async () => {
    const last = await lastJob();
    return last && last.kind === 'update' && last.id !== before.id && !last.running && last;
  }, 120000);
  const counts = job.counts || {};
  const says = 'The port is updated: ' + counts.copied + ' copied, ' + counts.unchanged + ' unchanged, ' + counts.removed + ' removed.';
  await waitFor('the page to show it', async () => (await page.locator('#reason').textContent()) === says ||
    /did not finish/.test(await heading()), 10000);
  assert.equal(await heading(), 'Update of the port: Ready', await page.locator('#result').textContent());
}

test('an update from a .tar.gz: the counts, out of date, refused while a build runs, and Play shows the change', async () => {
  const same = packPort('same');
  const changed = packPort('changed', (tree) => {
    const runner = path.join(tree, 'vorlRuntime/src/runner/runner.cpp');
    const text = fs.readFileSync(runner, 'utf8');
    assert.ok(text.includes('say("ps2EntryRunner: ended after frame '));
    fs.writeFileSync(runner, text.replace('say("ps2EntryRunner: ended after frame ', 'say("ps2EntryRunner: ended, updated, after frame '));
  });
  // The first update takes the port's files as the download's; the second copies the one changed file.
  await updateFrom(same);
  await updateFrom(changed);
  assert.match(await page.locator('#reason').textContent(), /^The port is updated: 1 copied, [1-9]\d* unchanged, 0 removed\.$/);
  await waitFor('out of date', async () => /out of date/.test(await gamePanel(page, ryn).locator('.state').textContent()), 10000);
  assert.match(await page.locator('#hint').textContent(), /^Rebuild Ryn and the Lantern Road to play the new version/);

  await gamePanel(page, ryn).getByRole('button', { name: 'Rebuild', exact: true }).click();
  await waitFor('the rebuild', async () => /^Building Ryn/.test(await heading()), 30000);
  await page.getByRole('button', { name: 'Update the port', exact: true }).click();
  await waitFor('the refusal', async () => /a build is running/.test(await page.locator('#notice').textContent()), 10000);
  await waitFor('Ready', async () => /^Build of Ryn.*: (Ready|did not finish|stopped)/.test(await heading()));
  assert.equal(await heading(), 'Build of ' + ryn + ': Ready');
  await gamePanel(page, ryn).getByRole('button', { name: 'Play', exact: true }).click();
  await waitFor('the game\'s end', async () => /^Play: /.test(await heading()), 120000);
  assert.equal(await heading(), 'Play: Ready');
  assert.match(await page.locator('#lines').textContent(), /ps2EntryRunner: ended, updated, after frame \d+/);
});

test('a second start opens the running launcher, with no key on the browser\'s command line or in the log', async () => {
  const key = new URL(address).searchParams.get('token');
  const fakeBin = path.join(work, 'fake-browser');
  fs.mkdirSync(fakeBin, { recursive: true });
  const record = path.join(work, 'browser-args.txt');
  // Written whole, then renamed: the test reads it as soon as it is there.
  fs.writeFileSync(path.join(fakeBin, 'chromium'),
    '#!/bin/sh\nprintf "%s\\n" "$@" > "' + record + '.part" && mv "' + record + '.part" "' + record + '"\n', { mode: 0o755 });
  const second = startLauncher(['--source', port], { PATH: fakeBin + ':' + process.env.PATH });
  const status = await new Promise((resolve) => second.child.on('exit', resolve));
  assert.equal(status, 0, second.output());
  assert.match(second.output(), /already serves/);
  await waitFor('the browser start', () => fs.existsSync(record), 10000);
  const args = fs.readFileSync(record, 'utf8');
  assert.match(args, /^--app=file:\/\/.*vorl_launcher\.html$/m);
  assert.ok(!args.includes(key));
  const page = path.join(port, 'build', 'vorl_launcher.html');
  assert.equal(fs.statSync(page).mode & 0o077, 0, 'the page with the key is readable by others');
  assert.ok(!fs.readFileSync(path.join(port, 'build', 'vorl_build.log'), 'utf8').includes(key));
});

test('Quit ends the launcher', async () => {
  await page.getByRole('button', { name: 'Quit', exact: true }).click();
  const status = await new Promise((resolve) => {
    if (launcher.child.exitCode !== null) resolve(launcher.child.exitCode);
    launcher.child.on('exit', resolve);
  });
  assert.equal(status, 0);
});
