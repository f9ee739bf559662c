// The browser tests' harness (tests/harness/pellux.py's counterpart): a
// free port, pelluxd started until its own socket listens, its console in
// files, and waits on the server's state instead of fixed sleeps.
//
// PELLUXD_BIN names the binary, PELLUXD_EMULATOR (optional) a command
// prefix such as qemu-arm.
import { spawn } from 'node:child_process';
import fs from 'node:fs';
import net from 'node:net';
import os from 'node:os';
import { join } from 'node:path';

const sleep = (ms) => new Promise((r) => setTimeout(r, ms));

// The browser (CHROMIUM, default /usr/bin/chromium) and how every test starts it.
export const CHROMIUM = process.env.CHROMIUM || '/usr/bin/chromium';
export const CHROMIUM_ARGS = ['--headless', '--no-sandbox', '--disable-gpu', '--disable-quic', '--no-first-run',
  '--disable-background-networking', '--disable-component-update', '--disable-sync'];

function listensOn(port) {
  return new Promise((resolve, reject) => {
    const probe = net.createServer();
    probe.once('error', reject);
    probe.listen(port, '127.0.0.1', () => {
      const found = probe.address().port;
      probe.close(() => resolve(found));
    });
  });
}

// A port free on loopback now; the caller starts its server there. Chosen
// below the range the kernel hands to outgoing connections, since a port
// from listen(0) can become another test's client port before the server
// binds it. Above every port a browser refuses to fetch from (the highest
// is 10080).
export async function freePort() {
  let low = 32768;
  try {
    low = Number(fs.readFileSync('/proc/sys/net/ipv4/ip_local_port_range', 'utf8').split(/\s+/)[0]);
  } catch { /* keep the default */ }
  for (let i = 0; low > 21000 && i < 100; i++) {
    try {
      return await listensOn(20000 + Math.floor(Math.random() * (low - 20000)));
    } catch { /* taken: try another */ }
  }
  return listensOn(0);
}

// Polls `check` until it returns something true; that value. Throws after
// `ms` with `what`.
export async function waitFor(check, what, ms = 30_000) {
  const deadline = Date.now() + ms;
  for (;;) {
    const found = await check();
    if (found) return found;
    if (Date.now() > deadline) throw new Error(`waited ${ms} ms for ${what}`);
    await sleep(20);
  }
}

// The rows of `pid`'s own view of the TCP tables (its network namespace's)
// whose local port is `port`: [{ state, tx, rx, inode }] (for a listening
// socket, rx is its queue of connections not yet accepted).
function sockets(pid, port) {
  const want = ':' + port.toString(16).toUpperCase().padStart(4, '0');
  const rows = [];
  for (const table of ['tcp', 'tcp6']) {
    let text = '';
    try { text = fs.readFileSync(`/proc/${pid}/net/${table}`, 'utf8'); } catch { continue; }
    for (const line of text.split('\n').slice(1)) {
      const f = line.trim().split(/\s+/);
      if (f.length < 10 || !f[1].endsWith(want)) continue;
      const [tx, rx] = f[4].split(':').map((x) => parseInt(x, 16));
      rows.push({ state: f[3], tx, rx, inode: f[9] });
    }
  }
  return rows;
}

function tree(pid) {
  const pids = [pid];
  for (let i = 0; i < pids.length; i++) {
    let tasks = [];
    try { tasks = fs.readdirSync(`/proc/${pids[i]}/task`); } catch { continue; }
    for (const t of tasks) {
      try {
        pids.push(...fs.readFileSync(`/proc/${pids[i]}/task/${t}/children`, 'utf8').split(/\s+/).filter(Boolean).map(Number));
      } catch { /* gone */ }
    }
  }
  return pids;
}

// True once the socket listening on `port` is a descriptor of `pid` or of a
// process it started: another test's server on that port does not count.
export function ownsListener(pid, port) {
  for (const p of tree(pid)) {
    const listening = new Set(sockets(p, port).filter((s) => s.state === '0A').map((s) => `socket:[${s.inode}]`));
    if (!listening.size) continue;
    let fds = [];
    try { fds = fs.readdirSync(`/proc/${p}/fd`); } catch { continue; }
    for (const fd of fds) {
      try {
        if (listening.has(fs.readlinkSync(`/proc/${p}/fd/${fd}`))) return true;
      } catch { /* closed meanwhile */ }
    }
  }
  return false;
}

// Connections to the server's port not yet ended on its side: waiting to
// be accepted (SYN_RECV until their first byte, since the server defers
// the accept), being served, or closed by the client only.
export function liveConnections(srv) {
  const live = new Set(['01', '03', '08']);  // ESTABLISHED, SYN_RECV, CLOSE_WAIT
  return sockets(srv.proc.pid, srv.port).filter((s) => live.has(s.state)).length;
}

const consoleDirs = [];
process.once('exit', () => {
  for (const dir of consoleDirs) fs.rmSync(dir, { recursive: true, force: true });
});

// Starts pelluxd serving `root`, with `env` as its only PELLUXD_* settings,
// inside network namespace `ns` if given, and resolves once its own socket
// listens. Without a `port`, a free one is chosen, and a start that lost
// its port to another socket is tried again on another.
// The server: { proc, port, dir, stdout, stderr (read from its files), exited }.
export async function startPelluxd({ root, env = {}, ns = null, port = null }) {
  const bin = process.env.PELLUXD_BIN;
  if (!bin) throw new Error('PELLUXD_BIN must name the pelluxd binary');
  const prefix = (process.env.PELLUXD_EMULATOR || '').split(/\s+/).filter(Boolean);
  const penv = { ...process.env };
  for (const k of Object.keys(penv)) if (k.startsWith('PELLUXD_')) delete penv[k];
  Object.assign(penv, env);
  // Kept after the server stops, for the lines a test reads then.
  const dir = fs.mkdtempSync(join(os.tmpdir(), 'pelluxd-console-'));
  consoleDirs.push(dir);
  for (let attempt = 0; attempt < 10; attempt++) {
    const chosen = port || await freePort();
    const argv = [...(ns ? ['ip', 'netns', 'exec', ns] : []), ...prefix, bin, root, String(chosen)];
    const out = fs.openSync(join(dir, 'stdout'), 'w');
    const err = fs.openSync(join(dir, 'stderr'), 'w');
    const proc = spawn(argv[0], argv.slice(1), { env: penv, stdio: ['ignore', out, err] });
    fs.closeSync(out);
    fs.closeSync(err);
    const srv = {
      proc, port: chosen, dir, exited: false,
      get stdout() { return fs.readFileSync(join(dir, 'stdout'), 'latin1'); },
      get stderr() { return fs.readFileSync(join(dir, 'stderr'), 'latin1'); },
    };
    const ended = new Promise((r) => proc.once('exit', () => { srv.exited = true; r(); }));
    srv.ended = ended;
    await waitFor(() => srv.exited || ownsListener(proc.pid, chosen), `pelluxd to listen on ${chosen}`);
    if (!srv.exited) return srv;
    await ended;
    if (port || !/Unable to bind: Address (already )?in use/.test(srv.stderr)) {
      throw new Error(`pelluxd exited at start: ${srv.stdout} ${srv.stderr}`);
    }
  }
  throw new Error('no free port after 10 clashes');
}

export async function stopPelluxd(srv) {
  if (!srv) return;
  if (!srv.exited) {
    srv.proc.kill('SIGKILL');
    await srv.ended;
  }
}

// Resolves once the server has done with every request that reached it,
// and written their lines (it writes a connection's lines once it has
// closed it): nothing waits to be accepted, no connection has unread or
// unsent bytes or is closed by its client only, and the server sleeps (in
// accept, or waiting for a header that has not come) rather than running
// or writing. A browser's idle speculative connection does not count.
export async function settled(srv, ms = 30_000) {
  await waitFor(() => {
    if (srv.exited) return true;
    for (const s of sockets(srv.proc.pid, srv.port)) {
      if (s.state === '0A' ? s.rx > 0 : s.state !== '03' && (s.tx > 0 || s.rx > 0 || s.state === '08')) return false;
    }
    let stat = '';
    let call = '';
    try {
      stat = fs.readFileSync(`/proc/${srv.proc.pid}/stat`, 'utf8');
      call = fs.readFileSync(`/proc/${srv.proc.pid}/syscall`, 'utf8');
    } catch { return srv.exited; }
    // The state follows the command, which may hold spaces and parentheses.
    const state = stat.slice(stat.lastIndexOf(')') + 2, stat.lastIndexOf(')') + 3);
    return state === 'S' && !/^1 0x1 /.test(call);  // not in the write of its console
  }, 'the server to finish its requests', ms);
}
