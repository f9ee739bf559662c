// The browser client's flow in headless Chromium against the real binary.
//
// index.html is placed in the application directory and loaded through
// /?get_page=index.html; it pulls /style.css and /app.js from the document
// root, and app.js runs the flow with fetch(), writing each step's outcome
// into a table. This file checks those rows, and from the server's side the
// token file, the activity log and the console. The curl and urllib examples
// of the same flow then run, each against a fresh server of its own.
//
// PELLUXD_BIN      the binary (required)
// PELLUXD_EMULATOR command prefix for a cross build, e.g. "qemu-arm -L /usr/arm-linux-gnueabihf"
// PELLUXD_ARTEFACT_DIR  where the screenshot and the timing report go (default: a temp dir)
// PELLUXD_NODE_MODULES  directory whose node_modules holds playwright-core (default: here)
// CHROMIUM         browser binary (default /usr/bin/chromium)
// PELLUXD_UPDATE_SCREENSHOT  when set, also copy the screenshot to screenshot.png here
// PELLUXD_URL      an already-running server with the client's files in place
//                  (the emulated device): nothing is started, and the checks of
//                  its files and console, which this host cannot see, are skipped
import { after, before, test } from 'node:test';
import assert from 'node:assert/strict';
import { spawnSync } from 'node:child_process';
import { copyFileSync, existsSync, mkdirSync, mkdtempSync, readFileSync, rmSync, writeFileSync } from 'node:fs';
import { createRequire } from 'node:module';
import { tmpdir } from 'node:os';
import { dirname, join } from 'node:path';
import { fileURLToPath } from 'node:url';
import { CHROMIUM, CHROMIUM_ARGS, settled, startPelluxd, stopPelluxd } from '../harness/pellux.mjs';

const HERE = dirname(fileURLToPath(import.meta.url));
const require = createRequire(join(process.env.PELLUXD_NODE_MODULES || HERE, 'package.json'));
const { chromium } = require('playwright-core');

// Made up, shaped like the deployed ones (15 lowercase letters and digits).
// A server elsewhere has its own: PELLUXD_CONSUMER_KEY and _SECRET name them.
const CONSUMER_KEY = (process.env.PELLUXD_URL && process.env.PELLUXD_CONSUMER_KEY) || 'k3yfortheflow01';
const CONSUMER_SECRET = (process.env.PELLUXD_URL && process.env.PELLUXD_CONSUMER_SECRET) || 's3cretflowtest9';
// Must match app.js.
const TEMP = { token: 'tmpTok1', secret: 'tmpSec1' };
const ACCESS = { token: 'acc%2BTok2', secret: 'accSec2' };
const LOG_LINES = ['flow%20started', 'second-entry'];

const HANG_GUARD_MS = 120_000;

const work = mkdtempSync(join(tmpdir(), 'pelluxd-browser-'));
const artefacts = process.env.PELLUXD_ARTEFACT_DIR || join(work, 'artefacts');
const REPO = join(HERE, '..', '..');
const REMOTE = process.env.PELLUXD_URL ? process.env.PELLUXD_URL.replace(/\/$/, '') : null;
const LOCAL_ONLY = { skip: REMOTE ? 'server elsewhere: its files and console are not here' : false };

// One server's directories and files, under its own directory.
function layout(dir) {
  return {
    root: join(dir, 'root'),
    app: join(dir, 'app') + '/',
    tokenFile: join(dir, 'tessora.token'),
    logFile: join(dir, 'tessora.log'),
  };
}
const paths = { ...layout(join(work, 'browser')), profile: join(work, 'profile') };

// Filled by before(), read by the tests.
const seen = {
  rows: [],            // dataset of each table row, in order
  summary: {},         // dataset of #summary
  checkpoints: {},     // name -> {token, log} file contents (null: absent)
  responses: [],       // {url, status, type, ms}
  failed: [],          // {url, error}
  navigationMs: 0,
  wallMs: 0,
};

let server = null;
let context = null;
const examples = [];  // servers started for the example scripts

// Starts pelluxd with files laid out as in `where`; resolves once it listens.
async function startServer(where) {
  for (const dir of [where.root, where.app]) mkdirSync(dir, { recursive: true });
  return startPelluxd({
    root: where.root,
    env: {
      PELLUXD_CONSUMER_KEY: CONSUMER_KEY,
      PELLUXD_CONSUMER_SECRET: CONSUMER_SECRET,
      PELLUXD_APP_DIR: where.app,
      PELLUXD_TOKEN_FILE: where.tokenFile,
      PELLUXD_LOG_FILE: where.logFile,
    },
  });
}

const stopServer = stopPelluxd;

function readOrNull(path) {
  return existsSync(path) ? readFileSync(path, 'latin1') : null;
}

before(async () => {
  for (const dir of [paths.root, paths.app, paths.profile, artefacts]) mkdirSync(dir, { recursive: true });
  copyFileSync(join(HERE, 'index.html'), join(paths.app, 'index.html'));
  copyFileSync(join(HERE, 'app.js'), join(paths.root, 'app.js'));
  copyFileSync(join(HERE, 'style.css'), join(paths.root, 'style.css'));

  if (!REMOTE) server = await startServer(paths);
  const origin = REMOTE || `http://127.0.0.1:${server.port}`;

  context = await chromium.launchPersistentContext(paths.profile, {
    executablePath: CHROMIUM,
    headless: true,
    args: CHROMIUM_ARGS,
    viewport: { width: 1100, height: 720 },
    timeout: 60_000,
  });
  const page = context.pages()[0] || await context.newPage();

  const started = new Map();
  page.on('request', (req) => started.set(req, Date.now()));
  page.on('response', async (res) => {
    const req = res.request();
    seen.responses.push({
      url: req.url().slice(origin.length),
      status: res.status(),
      statusText: res.statusText(),
      type: (await res.allHeaders())['content-type'] ?? null,
      ms: Date.now() - started.get(req),
    });
  });
  page.on('requestfailed', (req) => {
    seen.failed.push({ url: req.url().slice(origin.length), error: req.failure()?.errorText });
  });

  // The page pauses at each checkpoint while the files are read, so what is
  // read is the state right after that step.
  await page.exposeFunction('flowCheckpoint', (name) => {
    seen.checkpoints[name] = { token: readOrNull(paths.tokenFile), log: readOrNull(paths.logFile) };
  });
  seen.checkpoints.start = { token: readOrNull(paths.tokenFile), log: readOrNull(paths.logFile) };

  const t0 = Date.now();
  await page.goto(`${origin}/?get_page=index.html`, { timeout: HANG_GUARD_MS });
  seen.navigationMs = Date.now() - t0;
  await page.waitForSelector('#summary:not([data-state="running"])', { timeout: HANG_GUARD_MS });
  seen.wallMs = Date.now() - t0;

  seen.rows = await page.$$eval('#steps tbody tr', (rows) => rows.map((r) => ({ ...r.dataset })));
  seen.summary = await page.$eval('#summary', (s) => ({ ...s.dataset, text: s.textContent }));
  await page.screenshot({ path: join(artefacts, 'flow.png'), fullPage: true });
  if (process.env.PELLUXD_UPDATE_SCREENSHOT) copyFileSync(join(artefacts, 'flow.png'), join(HERE, 'screenshot.png'));
});

after(async () => {
  if (context) await context.close();
  for (const srv of [server, ...examples]) await stopServer(srv);
  report();
  rmSync(work, { recursive: true, force: true });
});

function report() {
  const lines = ['step timings (ms, measured in the page around each fetch):'];
  for (const r of seen.rows) lines.push(`  ${r.ms.padStart(8)}  ${r.verdict.padEnd(4)}  ${r.step}`);
  const console_ = server ? server.stdout : '';
  const connections = (console_.match(/ I got a connection from/g) || []).length;
  const readFails = (console_.match(/read http request fail/g) || []).length;
  const s = seen.summary;
  lines.push(`flow total: ${s.totalMs} ms for the ${seen.rows.length - 2} calls ` +
             `(from navigation start: flow began at ${s.startMs} ms, ended at ${s.endMs} ms, ` +
             `of which ${s.checkpointMs} ms in the test's file checks)`);
  lines.push(`navigation (page, style sheet, script) ${seen.navigationMs} ms; ` +
             `wall clock from navigation to done ${seen.wallMs} ms`);
  lines.push(`server: ${connections} connections, ${readFails} without a request header`);
  lines.push(`screenshot: ${join(artefacts, 'flow.png')}`);
  const text = lines.join('\n');
  console.log(text);
  try { writeFileSync(join(artefacts, 'timings.txt'), text + '\n'); } catch { /* report only */ }
}

const row = (step) => {
  const r = seen.rows.find((x) => x.step === step);
  assert.ok(r, `no row for ${step}`);
  return r;
};

test('the page and its static files come through the server with their types', () => {
  const byUrl = (u) => seen.responses.find((r) => r.url === u);
  assert.deepEqual(
    ['/?get_page=index.html', '/style.css', '/app.js'].map((u) => [u, byUrl(u)?.status, byUrl(u)?.type]),
    [['/?get_page=index.html', 200, 'text/html;charset=utf-8'], ['/style.css', 200, 'text/css;charset=utf-8'],
     ['/app.js', 200, 'application/javascript;charset=utf-8']]);
  for (const step of ['style sheet', 'script']) {
    assert.equal(row(step).verdict, 'ok', step);
    assert.equal(row(step).status, '200', step);
  }
});

test('the browser made one request per step and only the missing page failed', () => {
  const urls = seen.responses.map((r) => r.url).sort();
  const want = ['/?get_page=index.html', '/style.css', '/app.js', '/?get_token=1', '/?get_token=1',
    '/?get_token=1', '/?get_token=1', '/?post_token=1&token=tmpTok1&secret=tmpSec1',
    '/?post_token=2&token=acc%2BTok2&secret=accSec2', '/?print_log=1&htmlLog=flow%20started',
    '/?print_log=1&htmlLog=second-entry', '/?print_log=1&htmlLog=CLEAN', '/?get_ip=1', '/?rm_token=1',
    '/?get_page=index.html&not_approved=1'].sort();
  assert.deepEqual(urls, want);
  assert.deepEqual(seen.failed, [{ url: '/?get_page=no-such-page.html', error: 'net::ERR_EMPTY_RESPONSE' }]);
});

test('every step of the flow shows its expected outcome in the page', () => {
  const consumer = `oauth_consumer_key=${CONSUMER_KEY}&oauth_signature=${CONSUMER_SECRET}%26`;
  const ok200 = (body) => ({ status: '200', statusText: 'OK', body, error: '' });
  const expected = {
    'get_token (fresh)': ok200(consumer),
    'post_token type 1': ok200(''),
    'get_token (temporary pair)': ok200(`${consumer}&${TEMP.token}&${TEMP.secret}`),
    'post_token type 2': ok200(''),
    'get_token (fake + access pair)': ok200(`${consumer}&fake&fake&${ACCESS.token}&${ACCESS.secret}`),
    'print_log 1': ok200(''),
    'print_log 2': ok200(''),
    'print_log CLEAN': ok200(''),
    'rm_token': ok200(''),
    'get_token (after rm_token)': ok200(consumer),
    'get_page not approved': { status: '404', statusText: 'NOT FOUND User not approved !!', body: '', error: '' },
  };
  for (const [step, want] of Object.entries(expected)) {
    const r = row(step);
    const got = { status: r.status, statusText: r.statusText, body: r.body, error: r.error };
    assert.deepEqual(got, want, step);
    assert.equal(r.verdict, 'ok', step);
  }
  const ip = row('get_ip');
  assert.equal(ip.status, '200');
  assert.match(ip.body, /^((\d{1,3}\.){3}\d{1,3})?$/);
  // No response at all: fetch rejects instead of resolving with a status.
  const missing = row('get_page missing');
  assert.equal(missing.status, '0');
  assert.match(missing.error, /^TypeError: /);
  assert.equal(seen.summary.state, 'pass', seen.summary.text);
  assert.equal(seen.rows.length, 15);
});

test('token file and activity log follow the flow', LOCAL_ONLY, () => {
  const c = seen.checkpoints;
  assert.deepEqual(c.start, { token: null, log: null });
  assert.equal(c['access-saved']?.token, `${ACCESS.token} ${ACCESS.secret}`);
  const log = c.logged?.log;
  const m = /^\n <time: (\d+)> ([^\n]*)\n <time: (\d+)> ([^\n]*)$/.exec(log ?? '');
  assert.ok(m, `log file: ${JSON.stringify(log)}`);
  assert.deepEqual([m[2], m[4]], LOG_LINES);
  const now = Math.floor(Date.now() / 1000);
  for (const t of [Number(m[1]), Number(m[3])]) assert.ok(t > now - 600 && t <= now, `time ${t}`);
  assert.ok(Number(m[1]) <= Number(m[3]));
  assert.equal(c['log-cleaned']?.log, null, 'CLEAN deletes the log');
  assert.equal(c['tokens-removed']?.token, null, 'rm_token deletes the token file');
});

test('console shows every request and no secret', LOCAL_ONLY, async () => {
  await settled(server);
  const out = server.stdout + server.stderr;
  for (const secret of [CONSUMER_KEY, CONSUMER_SECRET, TEMP.token, TEMP.secret, ACCESS.token, ACCESS.secret]) {
    assert.ok(!out.includes(secret), `console shows ${secret}`);
  }
  assert.ok(!/Handle request:[^\n]*\?/.test(server.stdout), 'a query reached the console');
  const types = [...server.stdout.matchAll(/request type: (\d+) /g)].map((x) => Number(x[1]));
  const count = (t) => types.filter((x) => x === t).length;
  // get_page: index.html, not approved, missing (Chromium may retry the
  // request that got no answer, so at least once).
  assert.deepEqual([count(0), count(1), count(3), count(4), count(5)], [4, 2, 1, 1, 3]);
  assert.ok(count(2) >= 3, `get_page requests: ${count(2)}`);
  assert.match(server.stdout, /Error ! Tessora main page not exist !!/);
  // A connection that carries no request (a browser's speculative connect)
  // holds an entry of the server's table for its whole header budget.
  const connections = (server.stdout.match(/ I got a connection from/g) || []).length;
  const idle = (server.stdout.match(/read http request fail/g) || []).length;
  assert.equal(idle, 0, `${idle} of ${connections} connections carried no request`);
  assert.match(server.stdout, /<<<<<<<<<handle normal request : [^\n]*style\.css>>>>>>>>/);
  assert.match(server.stdout, /<<<<<<<<<handle normal request : [^\n]*app\.js>>>>>>>>/);
});

// The examples for integrators run the same flow; each gets a fresh server
// with the client's files in place, as a device would have them.
async function runExample(name, argv) {
  const where = layout(join(work, name));
  mkdirSync(where.app, { recursive: true });
  mkdirSync(where.root, { recursive: true });
  copyFileSync(join(HERE, 'index.html'), join(where.app, 'index.html'));
  copyFileSync(join(HERE, 'app.js'), join(where.root, 'app.js'));
  copyFileSync(join(HERE, 'style.css'), join(where.root, 'style.css'));
  // The remote server is back to its fresh state: the flow ends with rm_token and CLEAN.
  const srv = REMOTE ? null : await startServer(where);
  if (srv) examples.push(srv);
  const t0 = Date.now();
  const run = spawnSync(argv[0], [...argv.slice(1), REMOTE ? new URL(REMOTE).host : `127.0.0.1:${srv.port}`],
                        { encoding: 'utf8', timeout: HANG_GUARD_MS });
  const ms = Date.now() - t0;
  console.log(`${name} (${ms} ms):\n${run.stdout}${run.stderr}`);
  assert.equal(run.status, 0, `${name} failed: ${run.error ?? ''}`);
  assert.match(run.stdout, /^flow: 13 passed, 0 failed$/m);
  // The page and both files were found and typed as the browser saw them.
  assert.match(run.stdout, /get_page=index\.html +(HTTP\/1\.1 )?200 OK, text\/html;charset=utf-8/);
  assert.match(run.stdout, /\/style\.css +(HTTP\/1\.1 )?200 OK, text\/css;charset=utf-8/);
  assert.match(run.stdout, /\/app\.js +(HTTP\/1\.1 )?200 OK, application\/javascript;charset=utf-8/);
  if (REMOTE) return;
  assert.equal(readOrNull(where.tokenFile), null, 'rm_token leaves no token file');
  await stopServer(srv);
}

test('the curl example runs the same flow', async () => {
  await runExample('curl', ['bash', join(REPO, 'examples', 'flow-curl.sh')]);
});

test('the urllib example runs the same flow', async () => {
  await runExample('urllib', [process.env.PYTHON || 'python3', join(REPO, 'examples', 'flow_urllib.py')]);
});
