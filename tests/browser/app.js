// The browser client's flow against pelluxd: every call is a same-origin
// fetch() on a server that closes the connection after each answer. Each
// step's outcome goes into a table row; the test reads the rows back.
'use strict';

// Pairs the flow stores. The access token carries a percent-escape: the
// server must store and return it exactly as sent.
const TEMP = { token: 'tmpTok1', secret: 'tmpSec1' };
const ACCESS = { token: 'acc%2BTok2', secret: 'accSec2' };
const LOG_LINES = ['flow%20started', 'second-entry'];

const CONSUMER_ONLY = /^oauth_consumer_key=[^&]*&oauth_signature=[^&]*%26$/;
const DOTTED = /^(\d{1,3}\.){3}\d{1,3}$/;

let consumer = null;  // the first get_token answer, the base of later ones

function expectEmpty200(r) {
  if (r.status !== 200) return 'status ' + r.status;
  return r.body === '' ? null : 'body not empty';
}

function expectTokens(suffix) {
  return (r) => {
    if (r.status !== 200) return 'status ' + r.status;
    const want = consumer + suffix;
    return r.body === want ? null : 'want ' + want;
  };
}

const steps = [
  { name: 'get_token (fresh)', url: '/?get_token=1', check: (r) => {
    if (r.status !== 200) return 'status ' + r.status;
    if (!CONSUMER_ONLY.test(r.body)) return 'not the two consumer fields';
    consumer = r.body;
    return null;
  } },
  { name: 'post_token type 1', url: `/?post_token=1&token=${TEMP.token}&secret=${TEMP.secret}`,
    check: expectEmpty200 },
  { name: 'get_token (temporary pair)', url: '/?get_token=1',
    check: expectTokens(`&${TEMP.token}&${TEMP.secret}`) },
  { name: 'post_token type 2', url: `/?post_token=2&token=${ACCESS.token}&secret=${ACCESS.secret}`,
    check: expectEmpty200, checkpoint: 'access-saved' },
  { name: 'get_token (fake + access pair)', url: '/?get_token=1',
    check: expectTokens(`&fake&fake&${ACCESS.token}&${ACCESS.secret}`) },
  { name: 'print_log 1', url: `/?print_log=1&htmlLog=${LOG_LINES[0]}`, check: expectEmpty200 },
  { name: 'print_log 2', url: `/?print_log=1&htmlLog=${LOG_LINES[1]}`, check: expectEmpty200,
    checkpoint: 'logged' },
  { name: 'print_log CLEAN', url: '/?print_log=1&htmlLog=CLEAN', check: expectEmpty200,
    checkpoint: 'log-cleaned' },
  { name: 'get_ip', url: '/?get_ip=1', check: (r) => {
    if (r.status !== 200) return 'status ' + r.status;
    // No IPv4 interface besides loopback may give an empty answer.
    return r.body === '' || DOTTED.test(r.body) ? null : 'not a dotted address';
  } },
  { name: 'rm_token', url: '/?rm_token=1', check: expectEmpty200, checkpoint: 'tokens-removed' },
  { name: 'get_token (after rm_token)', url: '/?get_token=1', check: expectTokens('') },
  { name: 'get_page not approved', url: '/?get_page=index.html&not_approved=1', check: (r) => {
    if (r.status !== 404) return 'status ' + r.status;
    if (!r.statusText.includes('User not approved !!')) return 'reason ' + r.statusText;
    return r.body === '' ? null : 'body not empty';
  } },
  { name: 'get_page missing', url: '/?get_page=no-such-page.html', check: (r) =>
    r.error ? null : 'got a response, status ' + r.status },
];

async function callServer(url) {
  const r = { status: 0, statusText: '', body: '', error: '' };
  try {
    const res = await fetch(url, { cache: 'no-store' });
    r.status = res.status;
    r.statusText = res.statusText;
    r.body = await res.text();
  } catch (e) {
    r.error = e.name + ': ' + e.message;
  }
  return r;
}

function describe(r) {
  if (r.error) return 'rejected: ' + r.error;
  if (r.note) return `${r.status} | ${r.note}`;
  return `${r.status} ${r.statusText} | ${JSON.stringify(r.body)}`;
}

function addRow(index, name, request, r, ms, problem) {
  const row = document.createElement('tr');
  row.dataset.step = name;
  row.dataset.status = String(r.status);
  row.dataset.statusText = r.statusText;
  row.dataset.body = r.body;
  row.dataset.error = r.error;
  row.dataset.ms = ms.toFixed(1);
  row.dataset.verdict = problem ? 'fail' : 'ok';
  const cells = [String(index), name, request, describe(r), ms.toFixed(1), problem || 'ok'];
  const classes = ['index', 'name', 'request', 'outcome', 'ms', 'check'];
  cells.forEach((text, i) => {
    const td = document.createElement('td');
    td.className = classes[i];
    td.textContent = text;
    row.appendChild(td);
  });
  document.querySelector('#steps tbody').appendChild(row);
  return !problem;
}

// The style sheet and this script came from the document root while the page
// loaded; their timings come from the browser's own resource entries.
function staticRows() {
  const sheetApplied = getComputedStyle(document.documentElement)
    .getPropertyValue('--sheet').trim() === 'loaded';
  const rows = [['style sheet', '/style.css', sheetApplied, 'loaded and applied'],
                ['script', '/app.js', true, 'loaded and running']];
  let ok = true;
  rows.forEach(([name, path, loaded, note], i) => {
    const entry = performance.getEntriesByType('resource')
      .find((e) => new URL(e.name).pathname === path);
    const status = entry && entry.responseStatus ? entry.responseStatus : 0;
    const r = { status, statusText: '', body: '', error: '', note };
    let problem = null;
    if (!loaded) problem = 'not applied';
    else if (status !== 200) problem = 'status ' + status;
    ok = addRow(i + 1, name, path, r, entry ? entry.duration : 0, problem) && ok;
  });
  return ok;
}

async function runFlow() {
  const summary = document.getElementById('summary');
  let ok = staticRows();
  let waited = 0;  // time spent in the test's checkpoints, not in the server
  const t0 = performance.now();
  for (const [i, step] of steps.entries()) {
    const s = performance.now();
    const r = await callServer(step.url);
    const ms = performance.now() - s;
    ok = addRow(i + 3, step.name, step.url, r, ms, step.check(r)) && ok;
    if (step.checkpoint && typeof window.flowCheckpoint === 'function') {
      const c = performance.now();
      await window.flowCheckpoint(step.checkpoint);
      waited += performance.now() - c;
    }
  }
  const end = performance.now();
  const total = end - t0 - waited;
  // performance.now() counts from the start of the navigation to this page.
  summary.dataset.startMs = t0.toFixed(1);
  summary.dataset.endMs = end.toFixed(1);
  summary.dataset.checkpointMs = waited.toFixed(1);
  summary.dataset.totalMs = total.toFixed(1);
  summary.dataset.state = ok ? 'pass' : 'fail';
  summary.textContent = `${ok ? 'all steps passed' : 'some steps FAILED'}: ` +
    `${steps.length} calls in ${total.toFixed(0)} ms`;
}

runFlow();
