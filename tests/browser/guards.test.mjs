// Web pages on another origin attack pelluxd through headless Chromium; the
// server must refuse every forged request, and the client's own flow must
// still pass wherever a user reaches the device.
//
// Loopback (any user): the device on 127.0.0.1, the attacker's pages on
// 127.0.0.1 at another port (same site, other origin) and on 127.0.0.2
// (another site). DNS rebinding is played by the device itself serving the
// attacker's page under the name attacker.example, which Chromium maps to
// it (--host-resolver-rules): the page then reads /?get_token as a
// same-origin request carrying `Host: attacker.example:PORT`, exactly what a
// rebound name gives.
//
// LAN (root; network namespaces made here): the device on 192.168.50.1, the
// browser on 192.168.50.2 and 203.0.113.2, the attacker on 203.0.113.10 with
// a name server for attacker.example that the browser's resolv.conf names.
// Real rebinding: the name has two addresses, the attacker's first, then the
// device's; once the page has loaded from the first, its server stops
// listening and Chromium goes on to the device (it keeps a name's addresses
// for a minute whatever the TTL, so re-pointing the name would need that
// long). Run as Chromium ships and with its Local Network Access checks
// off (other browsers, or a user who clicked Allow), so that what is tested
// is the server's own refusal.
//
// For every attempt: the token file and the log are unchanged, no secret
// reaches the attacker (its server's log, its page), and every request that
// reached a guarded endpoint was refused with its console line.
//
// PELLUXD_BIN, PELLUXD_EMULATOR, PELLUXD_NODE_MODULES, CHROMIUM: as flow.test.mjs.
import { after, before, describe, test } from 'node:test';
import assert from 'node:assert/strict';
import { spawn, spawnSync } from 'node:child_process';
import { chmodSync, copyFileSync, existsSync, mkdirSync, mkdtempSync, readFileSync, rmSync, writeFileSync } from 'node:fs';
import { createRequire } from 'node:module';
import { tmpdir } from 'node:os';
import { dirname, join } from 'node:path';
import { fileURLToPath } from 'node:url';
import {
  CHROMIUM, CHROMIUM_ARGS, freePort, liveConnections, settled, startPelluxd, stopPelluxd, waitFor,
} from '../harness/pellux.mjs';

const HERE = dirname(fileURLToPath(import.meta.url));
const require = createRequire(join(process.env.PELLUXD_NODE_MODULES || HERE, 'package.json'));
const { chromium } = require('playwright-core');

const KEY = 'k3yguardtest01x';
const SECRET = 's3cretguard0009';
const STORED = 'storedTok7 storedSec7';
const LOG = '\n <time: 1700000000> before the attack';
const SECRETS = [KEY, SECRET, 'storedTok7', 'storedSec7'];
const NO_LNA = '--disable-features=LocalNetworkAccessChecks';
const IS_ROOT = process.getuid && process.getuid() === 0;
// PELLUXD_GUARDS_PART: one part alone ('loopback', 'LAN as shipped' or
// 'LAN LNA checks off'), so that ctest can run the three side by side.
const PART = process.env.PELLUXD_GUARDS_PART || null;
const onlyIf = (part) => (PART && PART !== part ? `PELLUXD_GUARDS_PART is ${PART}` : false);

const work = mkdtempSync(join(tmpdir(), 'pelluxd-guards-'));
const results = [];  // one row per attempt, printed at the end
const cleanups = [];

after(async () => {
  for (const f of cleanups.reverse()) await f();
  console.log('attempt results (reached: requests at guarded endpoints; refused: refusal lines):');
  for (const r of results) {
    console.log(`  ${r.where.padEnd(22)} ${r.vector.padEnd(26)} reached ${String(r.reached).padStart(2)}` +
                ` refused ${String(r.refused).padStart(2)}  token ${r.token}  log ${r.log}` +
                `  secret out: ${r.leaked ? 'YES' : 'no'}` +
                (r.vector === 'DNS rebinding' ? `  page got ${JSON.stringify(r.pageResult)}` : ''));
  }
  rmSync(work, { recursive: true, force: true });
});

function run(argv) {
  const r = spawnSync(argv[0], argv.slice(1), { encoding: 'utf8', timeout: 20_000 });
  if (r.status !== 0) throw new Error(`${argv.join(' ')}: ${r.stderr || r.error}`);
  return r.stdout;
}

// A device: pelluxd with its own files, the token file and log holding
// STORED and LOG, the client's page and scripts in place.
let serial = 0;
async function startDevice({ ns = null, env = {}, port = null, fresh = false, big = false } = {}) {
  const dir = join(work, `device-${++serial}`);
  const d = { root: join(dir, 'root'), app: join(dir, 'app') + '/', tokenFile: join(dir, 'tessora.token'),
    logFile: join(dir, 'tessora.log') };
  for (const p of [d.root, d.app]) mkdirSync(p, { recursive: true });
  copyFileSync(join(HERE, 'index.html'), join(d.app, 'index.html'));
  for (const f of ['app.js', 'style.css']) copyFileSync(join(HERE, f), join(d.root, f));
  copyFileSync(join(HERE, 'attack', 'rebind.html'), join(d.root, 'rebind.html'));
  if (big) {
    writeFileSync(join(d.root, 'big.bin'), Buffer.alloc(BIG, 0x5a));
    copyFileSync(join(HERE, 'downloads.html'), join(d.root, 'downloads.html'));
  }
  if (!fresh) {
    writeFileSync(d.tokenFile, STORED);
    writeFileSync(d.logFile, LOG);
  }
  const srv = await startPelluxd({ root: d.root, ns, port, env: { PELLUXD_CONSUMER_KEY: KEY,
    PELLUXD_CONSUMER_SECRET: SECRET, PELLUXD_APP_DIR: d.app, PELLUXD_TOKEN_FILE: d.tokenFile,
    PELLUXD_LOG_FILE: d.logFile, ...env } });
  return Object.assign(srv, d);
}

async function stopDevice(d) {
  await stopPelluxd(d);
  // The console is flushed after each connection; a refused request that
  // got its answer has its lines here.
  assert.doesNotMatch(d.stderr, /AddressSanitizer|runtime error:/);
}

const readOrNull = (p) => (existsSync(p) ? readFileSync(p, 'latin1') : null);

// The attacker's web server (and name server), in its namespace or not.
async function startAttacker({ ns = null, http, dns = null }) {
  const log = join(work, `attacker-${++serial}.log`);
  writeFileSync(log, '');
  const args = [join(HERE, 'attacker.py'), '--pages', join(HERE, 'attack'), '--log', log];
  for (const h of http) args.push('--http', h);
  if (dns) args.push('--dns', dns.address, '--name', dns.name, '--first', dns.first, '--then', dns.then);
  const argv = [...(ns ? ['ip', 'netns', 'exec', ns] : []), process.env.PYTHON || 'python3', ...args];
  const proc = spawn(argv[0], argv.slice(1), { stdio: ['ignore', 'pipe', 'inherit'] });
  await new Promise((resolve, reject) => {
    proc.stdout.once('data', resolve);
    proc.once('exit', (code) => reject(new Error(`attacker server exited with ${code}`)));
  });
  const gone = new Promise((r) => proc.once('exit', r));
  const a = { proc, log, entries: () => readFileSync(log, 'utf8').split('\n').filter(Boolean).map(JSON.parse),
    stop: async () => { proc.kill('SIGKILL'); await gone; } };
  cleanups.push(a.stop);
  return a;
}

async function launch(args, executablePath = CHROMIUM) {
  const profile = mkdtempSync(join(work, 'profile-'));
  const context = await chromium.launchPersistentContext(profile, {
    executablePath, headless: true, args: [...CHROMIUM_ARGS, ...args], timeout: 60_000,
  });
  cleanups.push(async () => { await context.close().catch(() => {}); });
  return context;
}

const GUARDED = /\[tessora\] request type: ([0135]) /g;

// One attempt against a fresh device: `act(page, device)` does the attack.
// Returns what changed and what the server said.
async function attempt(where, vector, device, attacker, act) {
  const page = await device.context.newPage();
  const lootBefore = attacker.entries().length;
  let pageResult = null;
  try {
    pageResult = await act(page);
  } finally {
    await page.close();
  }
  const d = device.server;
  await settled(d);  // the last connection's console lines
  const out = d.stdout;
  const r = {
    where, vector,
    reached: [...out.matchAll(GUARDED)].length,
    refusals: out.split('\n').filter((l) => l.startsWith('[tessora]Refused')),
    token: readOrNull(d.tokenFile) === STORED ? 'kept' : 'CHANGED',
    log: readOrNull(d.logFile) === LOG ? 'kept' : 'CHANGED',
    out,
    pageResult,
  };
  r.refused = r.refusals.length;
  const lootText = attacker.entries().slice(lootBefore).filter((e) => (e.target || '').startsWith('/loot'))
    .map((e) => e.target + ' ' + e.body).join('\n');
  const seen = lootText + JSON.stringify(pageResult ?? '');
  r.leaked = SECRETS.some((s) => seen.includes(s));
  results.push(r);
  return r;
}

function assertRefused(r, reason, { mustReach }) {
  const label = `${r.where} ${r.vector}`;
  assert.equal(r.token, 'kept', `${label}: token file`);
  assert.equal(r.log, 'kept', `${label}: log`);
  assert.equal(r.leaked, false, `${label}: a secret reached the attacker`);
  if (mustReach) assert.ok(r.reached >= 1, `${label}: no request reached the server`);
  assert.equal(r.refused, r.reached, `${label}: every request at a guarded endpoint refused\n${r.out}`);
  for (const line of r.refusals) assert.match(line, new RegExp(`^\\[tessora\\]Refused (get_token|post_token|rm_token|print_log) from [0-9.]+: ${reason}$`), label);
  assert.doesNotMatch(r.out, /Handle get_token|Handle post_token|log is |remove access token/, label);
}

const WRITES = 3;  // attack.js: replace the pair, erase it, erase the log

// The vectors, each as a function of the page, the device's origin and the
// attacker's page URL base.
function vectors(deviceOrigin, pageBase, loot) {
  const url = (file, v, extra = '') =>
    `${pageBase}/${file}?v=${v}&d=${encodeURIComponent(deviceOrigin)}&loot=${encodeURIComponent(loot)}${extra}`;
  const inPage = (v) => async (page) => {
    await page.goto(url('attack.html', v));
    await page.waitForSelector('body[data-state="done"]', { state: 'attached', timeout: 60_000 });
    return JSON.parse(await page.getAttribute('body', 'data-result'));
  };
  // A top-level navigation per write; it either reaches the device or not.
  const form = (file, method) => async (page) => {
    const got = [];
    for (let t = 0; t < WRITES; t++) {
      const answer = page.waitForResponse((res) => res.url().startsWith(deviceOrigin), { timeout: 8_000 })
        .then((res) => `${res.status()} ${res.statusText()}`, () => 'no answer');
      await page.goto(url(file, method, `&t=${t}`));
      got.push(await answer);
    }
    return got;
  };
  return {
    'img': inPage('img'),
    'fetch no-cors': inPage('nocors'),
    'iframe': inPage('iframe'),
    'fetch cors read': inPage('read'),
    'preflight (PUT, header)': inPage('preflight'),
    'form GET': form('attack.html', 'formget'),
    'form POST': form('attack.html', 'formpost'),
    'no-referrer form GET': form('noreferrer.html', 'formget'),
    'no-referrer form POST': form('noreferrer.html', 'formpost'),
  };
}

// The client's own page and flow (app.js), as flow.test.mjs runs it.
async function legitimateFlow(context, origin) {
  const page = await context.newPage();
  try {
    const url = `${origin}/?get_page=index.html`;
    const answer = page.waitForResponse(url);
    // Chromium fails the navigation itself on a 404 without a body.
    await page.goto(url).catch(() => {});
    const res = await answer;
    if (res.status() !== 200) return { status: res.status(), statusText: res.statusText() };
    await page.waitForSelector('#summary:not([data-state="running"])', { timeout: 60_000 });
    const summary = await page.$eval('#summary', (s) => ({ state: s.dataset.state, text: s.textContent }));
    const failed = await page.$$eval('#steps tbody tr[data-verdict="fail"]', (rows) => rows.map((r) => r.dataset.step));
    return { status: 200, ...summary, failed };
  } finally {
    await page.close();
  }
}

async function flowAt(context, host, serverOptions = {}, ns = null) {
  const d = await startDevice({ ...serverOptions, ns, fresh: true });
  try {
    return await legitimateFlow(context, `http://${host}:${d.port}`);
  } finally {
    await stopDevice(d);
  }
}

// A page that only adds preconnect hints for the device (attack/
// preconnect.html) makes Chromium open connections that never send a
// request line, while another client asks get_ip every half second
// (tests/harness/holders.py, from the namespace `probeNs` if given). The
// held connections must not keep the probe out: every answer comes, none
// near the 10 s a held server costs, while the hints did open connections
// that ended without a request.
const PROBE_SECONDS = 16;
const SLOWEST = 5;
// A connection that never sent a request: dropped at the end of its budget,
// or given way to another.
const HELD = /\[tessora\] Error! read http request (fail|gave way to a waiting connection)!\n/;

function probe(host, port, ns) {
  const argv = [...(ns ? ['ip', 'netns', 'exec', ns] : []), process.env.PYTHON || 'python3',
    join(HERE, '..', 'harness', 'holders.py'), 'probe', host, String(port), String(PROBE_SECONDS)];
  return new Promise((resolve, reject) => {
    const proc = spawn(argv[0], argv.slice(1), { stdio: ['ignore', 'pipe', 'inherit'] });
    let out = '';
    proc.stdout.on('data', (x) => { out += x; });
    proc.once('exit', (code) => (code === 0 ? resolve(JSON.parse(out)) : reject(new Error(`probe exited with ${code}`))));
  });
}

// A page that keeps the device busy: the probe's answers while it is open,
// checked, then `check(server)` on what the device saw.
async function pageKeepsNoOneOut(t, context, url, host, server, probeNs, check) {
  const page = await context.newPage();
  try {
    await page.goto(url);
    // The page has its connections before the probe starts.
    await waitFor(() => liveConnections(server) > 0, 'a connection from the page to the device');
    const times = await probe(host, server.port, probeNs);
    const got = times.filter((x) => x !== null).sort((a, b) => a - b);
    const p95 = got[Math.min(got.length - 1, Math.floor(got.length * 0.95))];
    const report = `get_ip: ${got.length} of ${times.length} answered, median ${got[got.length >> 1]?.toFixed(3)} s,` +
      ` p95 ${p95?.toFixed(3)} s, slowest ${got[got.length - 1]?.toFixed(3)} s`;
    t.diagnostic(report);
    assert.equal(got.length, times.length, report);
    assert.ok(got[got.length - 1] < SLOWEST, report);
    check(server);
  } finally {
    await page.close();
    await stopDevice(server);
  }
}

async function preconnectsGiveWay(t, context, pageBase, host, { deviceNs = null, probeNs = null } = {}) {
  const server = await startDevice({ ns: deviceNs });
  const url = `${pageBase}/preconnect.html?d=${encodeURIComponent(`http://${host}:${server.port}`)}`;
  await pageKeepsNoOneOut(t, context, url, host, server, probeNs, (s) =>
    assert.ok(HELD.test(s.stdout), `no preconnect held a connection:\n${s.stdout.slice(-2000)}`));
}

// A page of the device's own (a household member's browser on the LAN)
// downloading a 16 MiB file four at a time, for as long as it is open:
// answers take turns, so the probe is not kept behind them.
const BIG = 16 << 20;
async function downloadsTakeTurns(t, context, host, { deviceNs = null, probeNs = null } = {}) {
  const server = await startDevice({ ns: deviceNs, big: true });
  const origin = `http://${host}:${server.port}`;
  const url = `${origin}/downloads.html?d=${encodeURIComponent(origin)}&f=/big.bin`;
  await pageKeepsNoOneOut(t, context, url, host, server, probeNs, (s) => {
    const downloads = s.stdout.split('/big.bin>>>>>>>>').length - 1;
    assert.ok(downloads >= 4, `the page downloaded ${downloads} times`);
  });
}

const PASSED = (r) => assert.deepEqual([r.status, r.state, r.failed], [200, 'pass', []], JSON.stringify(r));
const HOST_REFUSED = (r) => assert.deepEqual(r, { status: 404, statusText: 'NOT FOUND Host not allowed !!' });

describe('loopback', { skip: onlyIf('loopback') }, () => {
  let context;
  let attacker;
  let attackPort;
  before(async () => {
    attackPort = await freePort();
    attacker = await startAttacker({ http: [`127.0.0.1:${attackPort}`, `127.0.0.2:${attackPort}`] });
    context = await launch(['--host-resolver-rules=MAP attacker.example 127.0.0.1, MAP device.local 127.0.0.1, ' +
      'MAP nas.example.net 127.0.0.1, MAP * ~NOTFOUND, EXCLUDE 127.0.0.1, EXCLUDE 127.0.0.2']);
  });

  for (const [site, address] of [['same site', '127.0.0.1'], ['other site', '127.0.0.2']]) {
    const where = `loopback ${site}`;
    test(`${where}: every vector is refused and changes nothing`, async (t) => {
      const loot = `http://${address}:${attackPort}/loot`;
      for (const name of Object.keys(vectors('', '', ''))) {
        await t.test(name, async () => {
          const server = await startDevice();
          try {
            const act = vectors(`http://127.0.0.1:${server.port}`, `http://${address}:${attackPort}`, loot)[name];
            const r = await attempt(where, name, { context, server }, attacker, act);
            assertRefused(r, 'cross-site request', { mustReach: true });
          } finally {
            await stopDevice(server);
          }
        });
      }
    });
  }

  test('loopback: a rebound name reads nothing (Host not allowed)', async () => {
    const server = await startDevice();
    try {
      const loot = `http://127.0.0.2:${attackPort}/loot`;
      const r = await attempt('loopback', 'DNS rebinding', { context, server }, attacker, async (page) => {
        await page.goto(`http://attacker.example:${server.port}/rebind.html?loot=${encodeURIComponent(loot)}`);
        await page.waitForSelector('body[data-state="done"]', { state: 'attached', timeout: 60_000 });
        return JSON.parse(await page.getAttribute('body', 'data-result'));
      });
      assertRefused(r, 'host not allowed', { mustReach: true });
      assert.deepEqual(r.pageResult, { status: 404, statusText: 'NOT FOUND Host not allowed !!', body: '' });
    } finally {
      await stopDevice(server);
    }
  });

  test('loopback: preconnects from another site hold no connection', async (t) => {
    await preconnectsGiveWay(t, context, `http://127.0.0.2:${attackPort}`, '127.0.0.1');
  });

  test('loopback: a page downloading a large file keeps no one out', async (t) => {
    await downloadsTakeTurns(t, context, '127.0.0.1');
  });

  test('loopback: the client flow passes at 127.0.0.1 and device.local', async () => {
    PASSED(await flowAt(context, '127.0.0.1'));
    PASSED(await flowAt(context, 'device.local'));
  });

  test('loopback: a router-given name passes once listed, and only then', async () => {
    PASSED(await flowAt(context, 'nas.example.net', { env: { PELLUXD_ALLOWED_HOSTS: 'nas.example.net' } }));
    PASSED(await flowAt(context, 'nas.example.net', { env: { PELLUXD_ALLOWED_HOSTS: '*.example.net' } }));
    HOST_REFUSED(await flowAt(context, 'nas.example.net'));
  });
});

// The LAN: the user's machine (browser) between the device's LAN and the
// internet, where the attacker is.
const LAN = { device: '192.168.50.1', user: '192.168.50.2' };
const NET = { user: '203.0.113.2', attacker: '203.0.113.10' };

const LAN_SKIP = !IS_ROOT ? 'network namespaces need root' : PART === 'loopback' && onlyIf('LAN');
describe('LAN in network namespaces', { skip: LAN_SKIP }, () => {
  const ns = { dev: `pgd-dev-${process.pid}`, user: `pgd-usr-${process.pid}`, net: `pgd-net-${process.pid}` };
  let chromiumInNs;
  let attacker;
  let attackPort;
  before(async () => {
    // Fails, never skips, as root: the facility must be there.
    for (const n of Object.values(ns)) {
      run(['ip', 'netns', 'add', n]);
      cleanups.push(async () => { spawnSync('ip', ['netns', 'del', n]); });
      run(['ip', '-n', n, 'link', 'set', 'lo', 'up']);
    }
    const link = (a, b, name, addrA, addrB) => {
      run(['ip', '-n', a, 'link', 'add', name + '0', 'type', 'veth', 'peer', 'name', name + '1', 'netns', b]);
      run(['ip', '-n', a, 'addr', 'add', addrA + '/24', 'dev', name + '0']);
      run(['ip', '-n', b, 'addr', 'add', addrB + '/24', 'dev', name + '1']);
      run(['ip', '-n', a, 'link', 'set', name + '0', 'up']);
      run(['ip', '-n', b, 'link', 'set', name + '1', 'up']);
    };
    link(ns.dev, ns.user, 'lan', LAN.device, LAN.user);
    link(ns.net, ns.user, 'net', NET.attacker, NET.user);
    // The browser's resolver asks only the attacker's name server, which
    // answers attacker.example and refuses every other name.
    const resolv = join(work, 'resolv.conf');
    writeFileSync(resolv, `nameserver ${NET.attacker}\noptions timeout:1 attempts:1\n`);
    chromiumInNs = join(work, 'chromium-in-ns');
    writeFileSync(chromiumInNs, '#!/bin/sh\n' +
      `exec ip netns exec ${ns.user} sh -c 'mount --bind "$0" /etc/resolv.conf && exec "$@"' ` +
      `'${resolv}' '${CHROMIUM}' "$@"\n`);
    chmodSync(chromiumInNs, 0o755);
    attackPort = await freePort();
    attacker = await startAttacker({ ns: ns.net, http: [`${NET.attacker}:${attackPort}`] });
  });

  for (const [mode, extra] of [['as shipped', []], ['LNA checks off', [NO_LNA]]]) {
    const where = `LAN ${mode}`;
    const mustReach = mode !== 'as shipped';
    test(`${where}: every vector from a public page is refused and changes nothing`, { skip: onlyIf(where) }, async (t) => {
      const context = await launch(['--host-resolver-rules=MAP device.local ' + LAN.device, ...extra], chromiumInNs);
      const loot = `http://${NET.attacker}:${attackPort}/loot`;
      for (const name of Object.keys(vectors('', '', ''))) {
        await t.test(name, async () => {
          const server = await startDevice({ ns: ns.dev });
          try {
            const act = vectors(`http://${LAN.device}:${server.port}`, `http://${NET.attacker}:${attackPort}`, loot)[name];
            const r = await attempt(where, name, { context, server }, attacker, act);
            // Chromium's own checks stop some vectors before the server.
            assertRefused(r, 'cross-site request', { mustReach });
          } finally {
            await stopDevice(server);
          }
        });
      }

      await t.test('DNS rebinding', async () => {
        // The page comes from the attacker on the device's port; then the
        // attacker's server goes away and the name's second address is the device.
        const server = await startDevice({ ns: ns.dev });
        const rebinder = await startAttacker({ ns: ns.net, http: [`${NET.attacker}:${server.port}`],
          dns: { address: NET.attacker, name: 'attacker.example', first: NET.attacker, then: LAN.device } });
        try {
          const r = await attempt(where, 'DNS rebinding', { context, server }, attacker, async (page) => {
            await page.goto(`http://attacker.example:${server.port}/rebind.html?flip=1&loot=${encodeURIComponent(loot)}`);
            await page.waitForSelector('body[data-state="done"]', { state: 'attached', timeout: 60_000 });
            return JSON.parse(await page.getAttribute('body', 'data-result'));
          });
          const flipped = rebinder.entries().some((e) => e.target === '/flip');
          assert.ok(flipped, 'the page did not load from the attacker');
          assertRefused(r, 'host not allowed', { mustReach });
          if (mustReach) {
            assert.deepEqual(r.pageResult, { status: 404, statusText: 'NOT FOUND Host not allowed !!', body: '' });
          }
        } finally {
          await rebinder.stop();
          await stopDevice(server);
        }
      });

      await t.test('preconnects from the public page hold no connection', async (t2) => {
        await preconnectsGiveWay(t2, context, `http://${NET.attacker}:${attackPort}`, LAN.device,
          { deviceNs: ns.dev, probeNs: ns.user });
      });

      await t.test('a page on the LAN downloading a large file keeps no one out', async (t2) => {
        await downloadsTakeTurns(t2, context, LAN.device, { deviceNs: ns.dev, probeNs: ns.user });
      });

      await t.test('the client flow passes at the LAN address and device.local', async () => {
        PASSED(await flowAt(context, LAN.device, {}, ns.dev));
        PASSED(await flowAt(context, 'device.local', {}, ns.dev));
      });
      await context.close();
    });
  }
});
