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
      <section aria-labelledby="disc-heading" class="panel">
        <h2 id="disc-heading">Disc image</h2>
        <label for="disc">Found discs</label>
        <select id="disc"></select>
        <label for="other-image">Or another image (full path)</label>
        <input id="other-image" type="text" spellcheck="false" autocomplete="off">
        <label for="play-args">Arguments for the game (optional)</label>
        <input id="play-args" type="text" spellcheck="false" autocomplete="off">
        <label for="package-out">Package into (optional, full path)</label>
        <input id="package-out" type="text" spellcheck="false" autocomplete="off">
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

const char* const css =
    R"css(:root { color-scheme: light dark; --accent: #2a6fdb; --ok: #1f8a4c; --bad: #c0392b; }
* { box-sizing: border-box; }
body { font: 15px/1.45 system-ui, sans-serif; margin: 0; padding: 16px 24px; }
header { display: flex; align-items: baseline; gap: 16px; }
header h1 { margin: 0; font-size: 22px; }
header #port { flex: 1; margin: 0; opacity: .7; font-size: 13px; overflow-wrap: anywhere; }
.columns { display: grid; grid-template-columns: minmax(320px, 5fr) 7fr; gap: 20px; margin-top: 12px; }
.panel, .game { border: 1px solid #8884; border-radius: 8px; padding: 10px 14px; margin-bottom: 12px; }
.game h2 { margin: 0 0 4px; font-size: 17px; }
.game .state { margin: 0 0 8px; font-weight: 600; }
.state.ready { color: var(--ok); } .state.building { color: var(--accent); }
.state.out-of-date, .state.optimize-pending { color: #b7791f; }
button { font: inherit; padding: 5px 12px; margin: 2px 4px 2px 0; border-radius: 6px; border: 1px solid #8886; cursor: pointer; }
button.primary { background: var(--accent); color: #fff; border-color: var(--accent); }
#stop { color: var(--bad); border-color: var(--bad); font-weight: 600; }
button:disabled { opacity: .45; cursor: default; }
button:focus-visible, input:focus-visible, select:focus-visible, a:focus-visible, pre:focus-visible { outline: 3px solid var(--accent); outline-offset: 2px; }
label { display: block; margin-top: 8px; font-size: 13px; }
input, select { width: 100%; font: inherit; padding: 4px 6px; }
h2 { font-size: 17px; margin: 0 0 6px; }
h3 { font-size: 14px; margin: 12px 0 4px; }
#stages { list-style: none; padding: 0; margin: 6px 0; }
#stages li { display: grid; grid-template-columns: 22px 1fr auto; gap: 0 8px; padding: 3px 0; border-bottom: 1px solid #8882; }
#stages li .note { grid-column: 2 / 4; font-size: 12px; opacity: .75; }
#stages li .time { font-variant-numeric: tabular-nums; opacity: .8; }
#stages li.running .name { font-weight: 700; color: var(--accent); }
#stages li.failed .name, #stages li.stopped .name { color: var(--bad); }
progress { width: 100%; height: 14px; }
#count-text { font-variant-numeric: tabular-nums; }
#result { border-left: 4px solid var(--bad); padding-left: 10px; }
#result.done { border-color: var(--ok); }
#reason { font-weight: 600; margin: 4px 0; }
pre#lines { max-height: 260px; overflow: auto; font-size: 12px; background: #8881; padding: 6px; white-space: pre-wrap; overflow-wrap: anywhere; margin: 0; }
.warning { color: var(--bad); font-weight: 600; }
#notice:empty { display: none; }
.visually-hidden { position: absolute; width: 1px; height: 1px; overflow: hidden; clip: rect(0 0 0 0); white-space: nowrap; }
@media (max-width: 800px) { .columns { grid-template-columns: 1fr; } }
)css";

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
  return response.ok;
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
  const build = el('button', { type: 'button', className: built ? '' : 'primary', disabled: running }, built ? 'Rebuild' : 'Build');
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
    section.append(play, optimize, pack);
  }
  return section;
}

function renderGames(state) {
  const running = !!(state.job && state.job.running);
  const key = JSON.stringify([state.games, running]);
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

const kindTitle = { build: 'Building', optimize: 'Optimizing', play: 'Playing', package: 'Packaging' };
const doneTitle = { build: 'Build', optimize: 'Optimize', play: 'Play', package: 'Package' };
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
  result.className = job.result === 'done' ? 'done' : '';
  if (job.result === 'done') {
    let text = 'Ready.';
    if (job.kind === 'package' && job.where) text = 'Packaged into ' + job.where;
    if (job.kind === 'play') text = 'The game ended' + (job.gameStatus ? ' with status ' + job.gameStatus : '') + '.';
    $('reason').textContent = text;
    $('hint').textContent = '';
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
}

async function loadDiscs() {
  const response = await fetch('/api/discs');
  if (!response.ok) return;
  const { discs } = await response.json();
  const key = JSON.stringify(discs);
  if (key === discsShown) return;
  discsShown = key;
  const select = $('disc');
  const chosen = select.value;
  select.replaceChildren(...discs.map((disc) => el('option', { value: disc.path }, disc.label)));
  if (!discs.length) select.append(el('option', { value: '' }, 'No disc image found beside the port'));
  if (chosen) select.value = chosen;
  if (last) showJobImage(last);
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
  loadDiscs();
  follow();
  window.addEventListener('focus', loadDiscs);
});
)js";

}  // namespace

const std::string& pageHtml() {
  static const std::string text = html;
  return text;
}

const std::string& pageScript() {
  static const std::string text = script;
  return text;
}

const std::string& pageStyle() {
  static const std::string text = css;
  return text;
}

}  // namespace launcher
