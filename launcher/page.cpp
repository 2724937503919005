/*
 * Holds the launcher's browser page as three texts, markup, style and script, and hands each out
 * as a string built on first use. The markup is a fixed frame of mostly empty elements that the
 * script finds by id and fills. Job state arrives as server-sent events and goes through render(),
 * while the disc list is polled by loadDiscs(); the script keeps the latest of both, and together
 * they decide which buttons are enabled. The player's actions leave as JSON requests, and the job
 * changes they cause come back through the events.
 */
#include "launcher/page.h"

namespace launcher {

namespace {

// Every action is a <button> named by its text; each game is a <section>
// named by its title; #announce is the live region for state changes.
const char* const html = R"html(<!doctype html>
<html lang="en">
<head>
<meta charset="utf-8">
<meta name="viewport" content="width=device-width, initial-scale=1">
<title>vorl launcher</title>
<link rel="stylesheet" href="/app.css">
<script src="/app.js" defer></script>
</head>
<body>
<header>
  <h1>Your games</h1>
  <p id="port"></p>
  <button type="button" id="quit">Quit</button>
</header>
<div id="announce" role="status" aria-live="polite" class="visually-hidden"></div>
<p id="busy" class="warning" hidden></p>
<p id="notice" class="warning" role="alert"></p>
<main>
  <div class="columns">
    <div>
      <div id="games"></div>
      <section aria-labelledby="disc-heading" class="panel" id="disc-panel">
        <h2 id="disc-heading">Disc image</h2>
        <p id="disc-count"></p>
        <button type="button" id="disc-retry" hidden>Check the discs</button>
        <ul id="disc-list" aria-label="Your discs"></ul>
        <label for="disc">Found discs</label>
        <select id="disc"></select>
        <button type="button" id="browse-open" aria-expanded="false">Browse folders</button>
        <div id="browser" hidden>
          <h3 id="browse-path" tabindex="-1"></h3>
          <div id="places" role="group" aria-label="Places"></div>
          <ul id="browse-list" aria-label="Folders and disc images"></ul>
        </div>
        <label for="other-image">Or another image (full path)</label>
        <input id="other-image" type="text" spellcheck="false" autocomplete="off">
        <label for="play-args">Arguments for the game (optional)</label>
        <input id="play-args" type="text" spellcheck="false" autocomplete="off">
        <label for="package-out">Package into (optional, full path)</label>
        <input id="package-out" type="text" spellcheck="false" autocomplete="off">
      </section>
      <section aria-labelledby="port-heading" class="panel" id="port-panel">
        <h2 id="port-heading">The port</h2>
        <label for="update-from">Update from (the downloaded .zip or .tar.gz, or its unpacked folder; full path)</label>
        <input id="update-from" type="text" spellcheck="false" autocomplete="off">
        <button type="button" id="update">Update the port</button>
        <h3>Something went wrong?</h3>
        <button type="button" id="report">Make a support file</button>
        <p id="report-result" role="status"></p>
      </section>
    </div>
    <section aria-labelledby="job-heading" class="panel" id="job">
      <h2 id="job-heading">Nothing running</h2>
      <p id="job-summary"></p>
      <ol id="stages"></ol>
      <div id="count" hidden>
        <label for="count-bar" id="count-label">Compiling</label>
        <progress id="count-bar" max="1" value="0"></progress>
        <span id="count-text"></span>
      </div>
      <p id="status"></p>
      <button type="button" id="stop" hidden>Stop</button>
      <div id="result" hidden>
        <p id="reason"></p>
        <p id="hint"></p>
        <a id="log-link" href="/api/log" target="_blank" rel="noopener">Open the log</a>
      </div>
      <h3>Latest output</h3>
      <pre id="lines" tabindex="0" aria-label="Latest output"></pre>
    </section>
  </div>
</main>
</body>
</html>
)html";

// The script builds some of these class names from state words by turning spaces into hyphens: a
// game that is "out of date" gets the class out-of-date, and a disc verdict "other pressing" gets
// other-pressing. A new or renamed state therefore needs its hyphenated rule here, or it shows
// without a colour. The result box is edged in the failure colour by default and turns to the
// success colour only with the class done, which the script withholds from a game that crashed
// even though its job ended as done.
const char* const css =
    R"css(:root { color-scheme: light dark; --accent: #2a6fdb; --ok: #1f8a4c; --bad: #c0392b; }
* { box-sizing: border-box; }
body { font: 16px/1.45 system-ui, sans-serif; margin: 0; padding: 16px 24px; }
header { display: flex; align-items: baseline; gap: 16px; flex-wrap: wrap; }
header h1 { margin: 0; font-size: 22px; }
header #port { flex: 1; margin: 0; opacity: .7; font-size: 16px; overflow-wrap: anywhere; min-width: 0; }
.columns { display: grid; grid-template-columns: minmax(0, 5fr) minmax(0, 7fr); gap: 20px; margin-top: 12px; }
.panel, .game { border: 1px solid #8884; border-radius: 8px; padding: 10px 14px; margin-bottom: 12px; min-width: 0; }
.game h2 { margin: 0 0 4px; font-size: 18px; }
.game .state { margin: 0 0 8px; font-weight: 600; }
.state.ready { color: var(--ok); } .state.building { color: var(--accent); }
.state.out-of-date, .state.optimize-pending { color: #b7791f; }
button { font: inherit; padding: 6px 12px; margin: 2px 4px 2px 0; border-radius: 6px; border: 1px solid #8886; cursor: pointer; max-width: 100%; overflow-wrap: anywhere; }
button.primary { background: var(--accent); color: #fff; border-color: var(--accent); }
#stop { color: var(--bad); border-color: var(--bad); font-weight: 600; }
button:disabled { opacity: .45; cursor: default; }
/* Focus always shows: a gamepad or the keyboard moves it, and the player must see where it is. */
button:focus, input:focus, select:focus, a:focus, pre:focus, h3:focus { outline: 3px solid var(--accent); outline-offset: 2px; }
label { display: block; margin-top: 8px; font-size: 16px; }
input, select { width: 100%; font: inherit; padding: 4px 6px; }
h2 { font-size: 18px; margin: 0 0 6px; }
h3 { font-size: 16px; margin: 12px 0 4px; overflow-wrap: anywhere; }
#stages { list-style: none; padding: 0; margin: 6px 0; }
#stages li { display: grid; grid-template-columns: 22px minmax(0, 1fr) auto; gap: 0 8px; padding: 3px 0; border-bottom: 1px solid #8882; }
#stages li .note { grid-column: 2 / 4; font-size: 16px; opacity: .75; }
#stages li .time { font-variant-numeric: tabular-nums; opacity: .8; }
#stages li.running .name { font-weight: 700; color: var(--accent); }
#stages li.failed .name, #stages li.stopped .name { color: var(--bad); }
progress { width: 100%; height: 14px; }
#count-text { font-variant-numeric: tabular-nums; }
#result { border-left: 4px solid var(--bad); padding-left: 10px; overflow-wrap: anywhere; }
#result.done { border-color: var(--ok); }
#reason { font-weight: 600; margin: 4px 0; }
pre#lines { max-height: 260px; overflow: auto; font-size: 16px; background: #8881; padding: 6px; white-space: pre-wrap; overflow-wrap: anywhere; margin: 0; }
#disc-list, #browse-list { list-style: none; padding: 0; margin: 6px 0; }
#disc-list li { padding: 4px 0; border-bottom: 1px solid #8882; overflow-wrap: anywhere; }
#disc-list .name { font-weight: 600; margin-right: 6px; }
#disc-list .verdict { display: block; }
#disc-list .verdict.usable { color: var(--ok); }
#disc-list .verdict.other-pressing, #disc-list .verdict.unreadable { color: var(--bad); }
#disc-list .verdict.checking { opacity: .75; }
#browse-list li { overflow-wrap: anywhere; }
.warning { color: var(--bad); font-weight: 600; overflow-wrap: anywhere; }
#notice:empty { display: none; }
.visually-hidden { position: absolute; width: 1px; height: 1px; overflow: hidden; clip: rect(0 0 0 0); white-space: nowrap; }
@media (max-width: 900px) { .columns { grid-template-columns: minmax(0, 1fr); } body { padding: 12px; } }
)css";

// The order inside render() matters. It stores the state in last first, because renderDiscList()
// reads the running job from there, and calls showJobImage() before renderGames(), because the
// Build buttons depend on the image selected at that moment. In the same way loadDiscs() replaces
// verdicts before it redraws the games. Either source may answer first, so whatever needs the
// other checks last or lastDiscs for null.
const char* const script = R"js('use strict';
// Text only ever goes in as textContent: titles, paths and tool output are not markup.
const $ = (id) => document.getElementById(id);
let last = null;
let discsShown = '';
let announced = '';
// The output keeps its newest line in view until the player scrolls up to read.
let followOutput = true;
// The disc list shows the image of the job as it stands until the player picks one.
let discPicked = false;
// What the launcher said of each disc: path -> verdict (null while it is checked).
let verdicts = new Map();
let lastDiscs = null;

function el(tag, props, ...children) {
  const node = document.createElement(tag);
  Object.assign(node, props || {});
  for (const child of children) node.append(child);
  return node;
}

function duration(seconds) {
  if (seconds == null || !(seconds >= 0)) return '';
  const whole = Math.round(seconds);
  if (whole < 60) return whole + ' s';
  const m = Math.floor(whole / 60), s = whole % 60;
  if (m < 60) return m + ' min ' + String(s).padStart(2, '0') + ' s';
  return Math.floor(m / 60) + ' h ' + String(m % 60).padStart(2, '0') + ' min';
}

function timeLeft(seconds) {
  if (seconds == null || !(seconds > 0)) return '';
  if (seconds <= 50) return 'about ' + Math.ceil(seconds / 10) * 10 + ' s left';
  if (seconds < 3570) return 'about ' + Math.round(seconds / 60) + ' min left';
  return 'about ' + Math.round(seconds / 360) / 10 + ' h left';
}

async function post(path, body) {
  const response = await fetch(path, {
    method: 'POST', headers: { 'Content-Type': 'application/json' }, body: JSON.stringify(body || {}),
  });
  let answer = {};
  try { answer = await response.json(); } catch (e) { /* an empty answer */ }
  // A refusal is shown where the player looks, and read out at once.
  $('notice').textContent = response.ok ? '' : (answer.error || ('refused: ' + response.status));
  return response.ok ? answer : null;
}

function say(text) {
  if (text === announced) return;
  announced = text;
  $('announce').textContent = text;
}

function chosenImage() {
  const other = $('other-image').value.trim();
  return other || $('disc').value;
}

function splitArgs(text) {
  const args = [];
  const re = /"([^"]*)"|(\S+)/g;
  let m;
  while ((m = re.exec(text)) !== null) args.push(m[1] !== undefined ? m[1] : m[2]);
  return args;
}

// A job of the player's holds every action; the launcher's own background job
// gives way to the first of them.
function playerJobRuns(state) {
  return !!(state && state.job && state.job.running && !state.job.background);
}

function gameSection(game, running) {
  const titleId = 'title-' + game.id;
  const section = el('section', { className: 'game' });
  section.setAttribute('aria-labelledby', titleId);
  section.dataset.game = game.id;
  section.append(el('h2', { id: titleId }, game.title));
  let state = game.state;
  if (state === 'optimize pending' && game.recordings > 0)
    state += ' (' + game.recordings + (game.recordings === 1 ? ' recording' : ' recordings') + ' waiting)';
  section.append(el('p', { className: 'state ' + game.state.replace(/ /g, '-') }, state));
  const built = game.state !== 'not built' && game.state !== 'building';
  // A disc known not to do is not offered for a build; one still being checked is.
  const verdict = verdicts.get(chosenImage());
  const unusable = !!verdict && verdict.kind !== 'usable';
  const build = el('button', { type: 'button', className: built ? '' : 'primary', disabled: running || unusable }, built ? 'Rebuild' : 'Build');
  if (unusable) build.title = verdict.line;
  build.addEventListener('click', () => {
    const image = chosenImage();
    if (!image) {
      $('notice').textContent = 'Pick a disc image first, or type the full path of one.';
      return;
    }
    post('/api/prepare', { game: game.id, image });
  });
  section.append(build);
  if (built) {
    const play = el('button', { type: 'button', className: 'primary', disabled: running }, 'Play');
    play.addEventListener('click', () => post('/api/play', { args: splitArgs($('play-args').value) }));
    const optimize = el('button', { type: 'button', disabled: running }, 'Optimize');
    optimize.addEventListener('click', () => post('/api/optimize', {}));
    const pack = el('button', { type: 'button', disabled: running }, 'Package');
    pack.addEventListener('click', () => post('/api/package', { out: $('package-out').value.trim() }));
    const menu = el('button', { type: 'button' },
      game.shortcut ? 'Remove from the applications menu' : 'Add to the applications menu');
    menu.addEventListener('click', async () => {
      const answer = await post('/api/shortcut', { game: game.id, add: !game.shortcut });
      if (answer) say(answer.shortcut ? game.title + ' is in the applications menu: ' + answer.where
                                      : game.title + ' is no longer in the applications menu');
      // Not a job's change, so no event brings it: the state is asked for.
      const fresh = await fetch('/api/state');
      if (fresh.ok) render(await fresh.json());
    });
    section.append(play, optimize, pack, menu);
  }
  return section;
}

function renderGames(state) {
  const running = playerJobRuns(state);
  const verdict = verdicts.get(chosenImage());
  const key = JSON.stringify([state.games, running, verdict ? verdict.kind : null]);
  if ($('games').dataset.key === key) return;
  $('games').dataset.key = key;
  // The focused button survives a redraw, so that keyboard users keep their place.
  const focused = document.activeElement;
  const focusGame = focused && focused.closest ? focused.closest('section.game') : null;
  const focusText = focused ? focused.textContent : '';
  $('games').replaceChildren(...state.games.map((game) => gameSection(game, running)));
  if (focusGame) {
    const again = $('games').querySelector('section[data-game="' + CSS.escape(focusGame.dataset.game) + '"]');
    const button = again && [...again.querySelectorAll('button')].find((b) => b.textContent === focusText);
    if (button) button.focus();
  }
}

const kindTitle = { build: 'Building', optimize: 'Optimizing', play: 'Playing', package: 'Packaging', update: 'Updating the port', 'disc check': 'Getting ready to check your discs' };
const doneTitle = { build: 'Build', optimize: 'Optimize', play: 'Play', package: 'Package', update: 'Update of the port', 'disc check': 'Getting ready to check your discs' };
const stateMark = { waiting: '\u25cb', running: '\u25b6', done: '\u2713', failed: '\u2717', stopped: '\u25a0' };

function titleOf(state, job) {
  const game = state.games.find((g) => g.id === job.game);
  return game ? game.title : '';
}

function renderJob(state) {
  const job = state.job;
  if (!job) return;
  const title = titleOf(state, job);
  let heading;
  if (job.running) heading = (job.stopping ? 'Stopping: ' : '') + kindTitle[job.kind] + (title ? ' ' + title : '');
  else if (job.crash) heading = doneTitle[job.kind] + (title ? ' of ' + title : '') + ': the game crashed';
  else if (job.result === 'done') heading = doneTitle[job.kind] + (title ? ' of ' + title : '') + ': Ready';
  else if (job.result === 'stopped') heading = doneTitle[job.kind] + (title ? ' of ' + title : '') + ': stopped';
  else heading = doneTitle[job.kind] + (title ? ' of ' + title : '') + ': did not finish';
  $('job-heading').textContent = heading;
  let summary = 'Time: ' + duration(job.seconds);
  if (job.planMinutes) summary += ' \u00b7 planned: about ' + job.planMinutes + ' min';
  $('job-summary').textContent = summary;

  $('stages').replaceChildren(...job.stages.map((stage) => {
    const item = el('li', { className: stage.state });
    item.append(el('span', { className: 'mark', title: stage.state }, stateMark[stage.state] || ''));
    item.append(el('span', { className: 'name' }, (stage.place ? stage.place + '. ' : '') + stage.name +
      ' \u2014 ' + stage.state));
    item.append(el('span', { className: 'time' }, stage.state === 'waiting' ? '' : duration(stage.seconds)));
    if (stage.note) item.append(el('span', { className: 'note' }, stage.note));
    return item;
  }));

  const count = job.count;
  $('count').hidden = !count || !job.running;
  if (count) {
    $('count-bar').max = count.total;
    $('count-bar').value = count.done;
    const left = timeLeft(count.secondsLeft);
    $('count-text').textContent = count.done + ' of ' + count.total + ' compiled' + (left ? ', ' + left : '');
  }
  $('status').textContent = job.running ? job.status : '';
  $('stop').hidden = !job.running;
  $('stop').disabled = !!job.stopping;

  const result = $('result');
  result.hidden = job.running || !job.result;
  result.className = job.result === 'done' && !job.crash ? 'done' : '';
  if (job.result === 'done') {
    let text = 'Ready.';
    if (job.kind === 'package' && job.where) text = 'Packaged into ' + job.where;
    if (job.kind === 'play') text = 'The game ended' + (job.gameStatus ? ' with status ' + job.gameStatus : '') + '.';
    let hint = '';
    if (job.crash) {
      text = 'The game crashed: the system ended it for ' + job.crash + '.';
      hint = 'Play starts it again. If it crashes again at the same place, make a support file and attach it to your bug report.';
    }
    if (job.kind === 'update' && job.counts) {
      text = 'The port is updated: ' + job.counts.copied + ' copied, ' + job.counts.unchanged + ' unchanged, ' +
        job.counts.removed + ' removed.';
      const outdated = state.games.filter((g) => g.state === 'out of date').map((g) => g.title);
      if (outdated.length) hint = 'Rebuild ' + outdated.join(', ') + ' to play the new version; the compiler cache keeps it short.';
    }
    $('reason').textContent = text;
    $('hint').textContent = hint;
  } else if (job.result) {
    $('reason').textContent = (job.result === 'stopped' ? 'Stopped: ' : '') + job.reason;
    $('hint').textContent = job.hint;
  }
  const lines = job.lines.map((line) => line.text).join('\n');
  const pre = $('lines');
  if (pre.textContent !== lines) {
    pre.textContent = lines;
    if (followOutput) pre.scrollTop = pre.scrollHeight;
  }
  say(heading);
}

function showJobImage(state) {
  const image = state.job && state.job.image;
  if (discPicked || !image) return;
  const select = $('disc');
  if ([...select.options].some((option) => option.value === image)) select.value = image;
}

function render(state) {
  last = state;
  showJobImage(state);
  $('port').textContent = state.port;
  $('busy').hidden = !state.busy;
  $('busy').textContent = state.busy;
  renderGames(state);
  renderJob(state);
  if (lastDiscs) renderDiscList(lastDiscs);
}

function chooseDisc(path, label) {
  const select = $('disc');
  if (![...select.options].some((option) => option.value === path)) select.append(el('option', { value: path }, label));
  select.value = path;
  $('other-image').value = '';
  discPicked = true;
  if (last) renderGames(last);
}

function renderDiscList(data) {
  const running = playerJobRuns(last);
  const key = JSON.stringify([data, running]);
  if ($('disc-list').dataset.key === key) return;
  $('disc-list').dataset.key = key;
  const focused = document.activeElement;
  const focusPath = focused && focused.closest && focused.closest('#disc-list li') ? focused.closest('li').dataset.path : null;
  const focusText = focused ? focused.textContent : '';
  $('disc-list').replaceChildren(...data.discs.map((disc) => {
    const item = el('li');
    item.dataset.path = disc.path;
    item.append(el('span', { className: 'name' }, disc.label));
    const verdict = disc.verdict;
    item.append(el('span', { className: 'verdict ' + (verdict ? verdict.kind.replace(/ /g, '-') : 'checking') },
      verdict ? verdict.line : 'checking\u2026'));
    const choose = el('button', { type: 'button' }, 'Choose');
    choose.setAttribute('aria-label', 'Choose ' + disc.label);
    choose.addEventListener('click', () => chooseDisc(disc.path, disc.label));
    item.append(choose);
    if (verdict && verdict.kind === 'usable') {
      const build = el('button', { type: 'button', className: 'primary', disabled: running }, 'Build ' + verdict.title);
      build.addEventListener('click', () => {
        chooseDisc(disc.path, disc.label);
        post('/api/prepare', { game: verdict.game, image: disc.path });
      });
      item.append(build);
    }
    return item;
  }));
  if (focusPath) {
    const again = [...$('disc-list').children].find((li) => li.dataset.path === focusPath);
    const button = again && [...again.querySelectorAll('button')].find((b) => b.textContent === focusText);
    if (button) button.focus();
  }
  let count = data.total ? 'Checked ' + data.checked + ' of ' + data.total + (data.total === 1 ? ' disc' : ' discs') : 'No disc image found yet: browse the folders that hold yours.';
  if (data.note) count += '. ' + data.note;
  $('disc-count').textContent = count;
  $('disc-retry').hidden = !data.canRetry;
}

async function loadDiscs() {
  const response = await fetch('/api/discs');
  if (!response.ok) return;
  const data = await response.json();
  const { discs } = data;
  verdicts = new Map(discs.map((disc) => [disc.path, disc.verdict]));
  lastDiscs = data;
  renderDiscList(data);
  if (last) renderGames(last);
  const key = JSON.stringify(discs.map((disc) => [disc.path, disc.label]));
  if (key === discsShown) return;
  discsShown = key;
  const select = $('disc');
  const chosen = select.value;
  select.replaceChildren(...discs.map((disc) => el('option', { value: disc.path }, disc.label)));
  if (!discs.length) select.append(el('option', { value: '' }, 'No disc image found beside the port'));
  if (chosen) select.value = chosen;
  if (last) showJobImage(last);
}

// Folders without the system's file dialog, which fails in a handheld's game mode.
let browsing = null;

async function browse(path) {
  const response = await fetch('/api/browse', {
    method: 'POST', headers: { 'Content-Type': 'application/json' }, body: JSON.stringify({ path }),
  });
  const answer = await response.json().catch(() => ({}));
  if (!response.ok) {
    $('notice').textContent = answer.error || ('refused: ' + response.status);
    return;
  }
  $('notice').textContent = '';
  browsing = answer;
  $('browse-path').textContent = answer.path;
  $('places').replaceChildren(...answer.places.map((place) => {
    const button = el('button', { type: 'button' }, place.label);
    button.addEventListener('click', () => browse(place.path));
    return button;
  }));
  const items = [];
  if (answer.parent) {
    const up = el('button', { type: 'button' }, 'Up to ' + answer.parent);
    up.addEventListener('click', () => browse(answer.parent));
    items.push(el('li', {}, up));
  }
  for (const entry of answer.entries) {
    const button = el('button', { type: 'button' }, entry.kind === 'folder' ? entry.name + '/' : entry.name);
    button.dataset.kind = entry.kind;
    button.addEventListener('click', () => (entry.kind === 'folder' ? browse(entry.path) : chooseDisc(entry.path, entry.name)));
    items.push(el('li', {}, button));
  }
  if (!answer.entries.length) items.push(el('li', {}, 'No folders or disc images here.'));
  $('browse-list').replaceChildren(...items);
  $('browse-path').focus();
  loadDiscs();
}

function toggleBrowser(open) {
  $('browser').hidden = !open;
  $('browse-open').setAttribute('aria-expanded', String(open));
  $('browse-open').textContent = open ? 'Close the folders' : 'Browse folders';
  if (open) browse(browsing ? browsing.path : '');
  else $('browse-open').focus();
}

// A gamepad through the Gamepad API: the D-pad or the left stick moves focus
// from action to action, A activates, B goes back (up a folder, then out of
// the folders). A held direction repeats.
const pad = { held: new Set(), repeatAt: 0 };

function focusables() {
  return [...document.querySelectorAll('button, select, input, a[href], pre[tabindex]')]
    .filter((node) => !node.disabled && node.getClientRects().length > 0);
}

function moveFocus(step) {
  const list = focusables();
  if (!list.length) return;
  const at = list.indexOf(document.activeElement);
  const next = at < 0 ? (step > 0 ? 0 : list.length - 1) : Math.min(list.length - 1, Math.max(0, at + step));
  list[next].focus();
  list[next].scrollIntoView({ block: 'nearest' });
}

function goBack() {
  if (!$('browser').hidden) {
    if (browsing && browsing.parent) browse(browsing.parent);
    else toggleBrowser(false);
  }
}

function pollPads() {
  const pads = navigator.getGamepads ? [...navigator.getGamepads()].filter(Boolean) : [];
  const now = Date.now();
  const down = new Set();
  for (const gamepad of pads) {
    const b = (i) => gamepad.buttons[i] && gamepad.buttons[i].pressed;
    const x = gamepad.axes[0] || 0, y = gamepad.axes[1] || 0;
    if (b(12) || y < -0.5) down.add('up');
    if (b(13) || y > 0.5) down.add('down');
    if (b(14) || x < -0.5) down.add('left');
    if (b(15) || x > 0.5) down.add('right');
    if (b(0)) down.add('a');
    if (b(1)) down.add('b');
  }
  for (const what of down) {
    const fresh = !pad.held.has(what);
    const repeat = !fresh && (what !== 'a' && what !== 'b') && now >= pad.repeatAt;
    if (!fresh && !repeat) continue;
    pad.repeatAt = now + (fresh ? 400 : 120);
    if (what === 'up' || what === 'left') moveFocus(-1);
    else if (what === 'down' || what === 'right') moveFocus(1);
    else if (what === 'a' && document.activeElement && document.activeElement !== document.body) document.activeElement.click();
    else if (what === 'b') goBack();
  }
  pad.held = down;
}

function follow() {
  const events = new EventSource('/api/events');
  events.addEventListener('state', (event) => render(JSON.parse(event.data)));
  events.onerror = () => {
    if (events.readyState === EventSource.CLOSED) {
      say('The launcher has ended; close this window.');
      $('job-heading').textContent = 'The launcher has ended';
    }
  };
}

window.addEventListener('DOMContentLoaded', () => {
  $('stop').addEventListener('click', () => {
    $('stop').disabled = true;
    post('/api/stop', {});
  });
  $('quit').addEventListener('click', async () => {
    if (last && last.job && last.job.running && !window.confirm('A job is running. Stop it and quit?')) return;
    if (await post('/api/quit', {})) {
      document.body.replaceChildren(el('p', {}, 'The launcher has ended. You can close this window.'));
    }
  });
  $('disc').addEventListener('change', () => { discPicked = true; });
  $('lines').addEventListener('scroll', () => {
    const pre = $('lines');
    followOutput = pre.scrollTop + pre.clientHeight >= pre.scrollHeight - 4;
  });
  $('update').addEventListener('click', () => {
    const from = $('update-from').value.trim();
    if (!from) {
      $('notice').textContent = 'Type the full path of the downloaded .zip or .tar.gz, or of its unpacked folder.';
      return;
    }
    post('/api/update', { from });
  });
  $('report').addEventListener('click', async () => {
    $('report').disabled = true;
    $('report-result').textContent = 'Gathering the logs and settings...';
    const answer = await post('/api/report', {});
    $('report').disabled = false;
    $('report-result').textContent = answer
      ? 'The support file is ' + answer.where + ' (' + Math.ceil(answer.bytes / 1024) +
        ' KiB). Attach it to your bug report: it holds the logs and settings, nothing of the game.'
      : '';
  });
  $('browse-open').addEventListener('click', () => toggleBrowser($('browser').hidden));
  $('disc-retry').addEventListener('click', async () => { if (await post('/api/discs/check', {})) loadDiscs(); });
  $('disc').addEventListener('change', () => { if (last) renderGames(last); });
  $('other-image').addEventListener('input', () => { if (last) renderGames(last); });
  document.addEventListener('keydown', (event) => {
    if (event.key === 'Escape' || (event.key === 'Backspace' && !/INPUT|SELECT/.test(event.target.tagName))) goBack();
  });
  loadDiscs();
  follow();
  window.addEventListener('focus', loadDiscs);
  // Verdicts come in while the discs are checked, and images appear in the folders.
  setInterval(loadDiscs, 1500);
  setInterval(pollPads, 50);
});
)js";

}  // namespace

// The ids in this markup are the script's only way to its elements. Renaming or dropping one makes
// the lookup give null, and the first use of it throws and cuts short the drawing or the start-up
// it happens in. The markup also names /app.css and /app.js, so the style and the script must be
// served under those paths.
const std::string& pageHtml() {
  // Built once, at the first call; the language makes this safe when several threads make that
  // call together. The reference handed out stays valid until the program's static objects are
  // destroyed.
  static const std::string text = html;
  return text;
}

const std::string& pageScript() {
  static const std::string text = script;
  return text;
}

// The style is complete in itself and names no other resource; its translucent greys are laid over
// the browser's own light or dark background, which color-scheme lets follow the system.
const std::string& pageStyle() {
  static const std::string text = css;
  return text;
}

}  // namespace launcher
