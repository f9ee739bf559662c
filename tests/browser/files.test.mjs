// Static files in headless Chromium, as a household opens them: a song
// seeked to a point not yet loaded (ranges), a page reloaded through 304s
// (Last-Modified, Cache-Control: no-cache), and a notes.txt holding a page
// with a script, shown as text with its script not run.
//
// PELLUXD_BIN      the binary (required)
// PELLUXD_EMULATOR command prefix for a cross build
// PELLUXD_NODE_MODULES  directory whose node_modules holds playwright-core (default: here)
// CHROMIUM         browser binary (default /usr/bin/chromium)
import { after, before, test } from 'node:test';
import assert from 'node:assert/strict';
import { mkdirSync, mkdtempSync, rmSync, truncateSync, writeFileSync } from 'node:fs';
import { createRequire } from 'node:module';
import { tmpdir } from 'node:os';
import { dirname, join } from 'node:path';
import { fileURLToPath } from 'node:url';
import { CHROMIUM, CHROMIUM_ARGS, settled, startPelluxd, stopPelluxd } from '../harness/pellux.mjs';

const HERE = dirname(fileURLToPath(import.meta.url));
const require = createRequire(join(process.env.PELLUXD_NODE_MODULES || HERE, 'package.json'));
const { chromium } = require('playwright-core');

const work = mkdtempSync(join(tmpdir(), 'pelluxd-files-'));
const root = join(work, 'root');
const SONG_SECONDS = 7200;
const SEEK_TO = 7000;
let server;
let browser;
let origin;

// Two hours of silence as a WAV, 48 kHz, 16-bit stereo (1.4 GB, sparse: a
// header, then zeros that cost no disk), so the point sought lies far past
// anything a first load takes.
function writeSong(path) {
  const rate = 48000;
  const data = 4 * rate * SONG_SECONDS;
  const header = Buffer.alloc(44);
  header.write('RIFF', 0);
  header.writeUInt32LE(36 + data, 4);
  header.write('WAVEfmt ', 8);
  header.writeUInt32LE(16, 16);
  header.writeUInt16LE(1, 20);         // PCM
  header.writeUInt16LE(2, 22);         // channels
  header.writeUInt32LE(rate, 24);
  header.writeUInt32LE(4 * rate, 28);  // bytes a second
  header.writeUInt16LE(4, 32);         // bytes a frame
  header.writeUInt16LE(16, 34);        // bits a sample
  header.write('data', 36);
  header.writeUInt32LE(data, 40);
  writeFileSync(path, header);
  truncateSync(path, 44 + data);
}

before(async () => {
  mkdirSync(root, { recursive: true });
  writeSong(join(root, 'song.wav'));
  writeFileSync(join(root, 'player.html'),
    '<!doctype html><title>player</title><audio id="a" src="/song.wav" preload="metadata"></audio>');
  writeFileSync(join(root, 'album.html'),
    '<!doctype html><title>album</title><script src="/big.js"></script><img id="p" src="/picture.png">');
  // A 500 KiB script and a 2 MiB picture (a real PNG header, then filler).
  writeFileSync(join(root, 'big.js'), `window.loaded = (window.loaded || 0) + 1;\n/*${'x'.repeat(500 * 1024)}*/\n`);
  const png = Buffer.alloc(2 * 1024 * 1024);
  Buffer.from('89504e470d0a1a0a', 'hex').copy(png);
  writeFileSync(join(root, 'picture.png'), png);
  writeFileSync(join(root, 'notes.txt'),
    '<!doctype html><p id="shown">notes</p>\n<script>fetch("/?get_token").then(() => { document.title = "ran"; });</script>\n');
  server = await startPelluxd({ root, env: { PELLUXD_CONSUMER_KEY: 'k3yforfiles0001', PELLUXD_CONSUMER_SECRET: 's3cretfiles0002' } });
  origin = `http://127.0.0.1:${server.port}`;
  browser = await chromium.launch({ executablePath: CHROMIUM, headless: true, args: CHROMIUM_ARGS, timeout: 60_000 });
});

after(async () => {
  await browser?.close();
  await stopPelluxd(server);
  rmSync(work, { recursive: true, force: true });
});

// Every response of a page: its URL path, status and the request's headers.
function record(page) {
  const seen = [];
  page.on('response', async (res) => {
    const req = res.request();
    seen.push({ path: req.url().slice(origin.length), status: res.status(), headers: await req.allHeaders(),
      answer: await res.allHeaders() });
  });
  return seen;
}

test('a song seeks to a point not yet loaded', { timeout: 120_000 }, async () => {
  const page = await browser.newPage();
  const seen = record(page);
  await page.goto(`${origin}/player.html`);
  const start = (res) => Number((/^bytes=(\d+)-/.exec(res.request().headers().range || '') || [])[1]);
  const farAnswer = page.waitForResponse((res) => res.url().endsWith('/song.wav') && start(res) > 1e9,
    { timeout: 60_000 });
  const landed = await page.evaluate(async (to) => {
    const a = document.getElementById('a');
    if (a.readyState < 1) await new Promise((r, j) => { a.onloadedmetadata = r; a.onerror = () => j(new Error('no metadata')); });
    const before = a.buffered.length ? a.buffered.end(a.buffered.length - 1) : 0;
    const done = new Promise((r) => { a.onseeked = r; });
    a.currentTime = to;
    await done;
    return { at: a.currentTime, duration: a.duration, before,
      seekable: a.seekable.length ? a.seekable.end(0) : 0 };
  }, SEEK_TO);
  assert.ok(Math.abs(landed.duration - SONG_SECONDS) < 1, `duration ${landed.duration}`);
  assert.ok(Math.abs(landed.seekable - SONG_SECONDS) < 1, `seekable to ${landed.seekable}`);
  assert.ok(landed.before < SEEK_TO, `${landed.before} s were loaded before the seek`);
  assert.ok(Math.abs(landed.at - SEEK_TO) < 1, `landed at ${landed.at} s`);
  // The seek was a range far into the file, answered with its part.
  const far = await farAnswer.catch(() => null);
  assert.ok(far, `no range past 1 GB: ${JSON.stringify(seen.map((r) => [r.status, r.headers.range]))}`);
  const range = (await far.allHeaders())['content-range'] || '';
  assert.equal(far.status(), 206);
  assert.match(range, new RegExp(`^bytes ${start(far)}-\\d+/${44 + 4 * 48000 * SONG_SECONDS}$`));
  await page.close();
});

test('a page reloaded comes through 304s', { timeout: 120_000 }, async () => {
  const context = await browser.newContext();
  const page = await context.newPage();
  const seen = record(page);
  await page.goto(`${origin}/album.html`);
  await page.waitForFunction(() => document.getElementById('p').complete && window.loaded === 1);
  await settled(server);
  seen.length = 0;
  await page.reload();
  await page.waitForFunction(() => document.getElementById('p').complete && window.loaded === 1);
  await settled(server);
  for (const path of ['/album.html', '/big.js', '/picture.png']) {
    const got = seen.find((r) => r.path === path);
    assert.ok(got, `${path} not asked again: ${JSON.stringify(seen.map((r) => r.path))}`);
    // Chromium shows a revalidated answer with its cached status; the
    // header it got is the 304's: no type, no length, no body.
    assert.deepEqual(Object.keys(got.answer).sort(), ['cache-control', 'connection', 'last-modified'],
      `${path}: ${got.status} ${JSON.stringify(got.answer)}`);
    assert.ok(got.headers['if-modified-since'], `${path} asked without If-Modified-Since`);
  }
  await context.close();
});

test('a notes.txt holding a page is shown as text, its script not run', { timeout: 60_000 }, async () => {
  const page = await browser.newPage();
  const seen = record(page);
  await page.goto(`${origin}/notes.txt`);
  await settled(server);
  const shown = await page.evaluate(() => ({ text: document.body.innerText, title: document.title,
    paragraphs: document.querySelectorAll('#shown').length }));
  assert.equal(shown.paragraphs, 0, 'rendered as a page');
  assert.match(shown.text, /<script>fetch\("\/\?get_token"\)/);
  assert.notEqual(shown.title, 'ran');
  assert.deepEqual(seen.map((r) => r.path), ['/notes.txt']);
  assert.doesNotMatch(server.stdout, /get_token/);
  await page.close();
});
