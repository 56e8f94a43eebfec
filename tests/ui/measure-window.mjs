// The stage's own figures in the installer's real window (WebKitGTK), read through WebKit's remote
// inspector while bench/window_idle counts the frames the screen shows:
//
//   d=$(mktemp -d); env HOME=$d/home OSTRAVANE_SANDBOX=$d/sandbox OSTRAVANE_OFFLINE=1 \
//     WEBKIT_INSPECTOR_HTTP_SERVER=127.0.0.1:9339 build/bench/window_idle --seconds 120 build/duskharbor-setup &
//   node tests/ui/measure-window.mjs 127.0.0.1:9339 [seconds]
//
// A measurement, not a test. Once a second it reads the scene's stats() and the frames its loop
// drew (counted by wrapping the loop's frame requests once connected); it prints a line whenever
// the quality changes and one JSON summary at the end.

import { createRequire } from 'node:module';

const require = createRequire(import.meta.url);
const { ws: WebSocket } = require('playwright-core/lib/utilsBundle');

const addr = process.argv[2] || '127.0.0.1:9339';
const seconds = Number(process.argv[3] || 120);
const sleep = (ms) => new Promise((r) => setTimeout(r, ms));

// The window's one page, once the inspector lists it (a connection made before that brings the
// program down); the inspector answers through the page's target.
async function connect() {
  for (let tries = 0; ; tries++) {
    const listed = await fetch(`http://${addr}/`).then((r) => r.text()).catch(() => '');
    if (listed.includes('/socket/1/1/WebPage')) break;
    if (tries > 120) throw new Error(`no page listed at ${addr}`);
    await sleep(1000);
  }
  const sock = new WebSocket(`ws://${addr}/socket/1/1/WebPage`);
  await new Promise((resolve, reject) => { sock.once('open', resolve); sock.once('error', reject); });
  return sock;
}

const sock = await connect();
let target = null;
let next = 1;
const waiting = new Map();
sock.on('message', (data) => {
  const msg = JSON.parse(String(data));
  if (msg.method === 'Target.targetCreated') target = msg.params.targetInfo.targetId;
  if (msg.method !== 'Target.dispatchMessageFromTarget') return;
  const inner = JSON.parse(msg.params.message);
  waiting.get(inner.id)?.(inner);
  waiting.delete(inner.id);
});
// The window may close before the seconds are up: what was measured so far is summed up.
let closed = false;
sock.on('close', () => {
  closed = true;
  for (const resolve of waiting.values()) resolve({});
  waiting.clear();
});
while (!target) await sleep(50);

function evaluate(expression) {
  if (closed) return Promise.resolve(undefined);
  const id = next++;
  const answer = new Promise((resolve) => waiting.set(id, resolve));
  sock.send(JSON.stringify({
    id: next++, method: 'Target.sendMessageToTarget',
    params: { targetId: target, message: JSON.stringify({ id, method: 'Runtime.evaluate', params: { expression, returnByValue: true } }) },
  }));
  return answer.then((a) => a.result?.result?.value);
}

// Installs the counter in the page when it is not there (the page may still be loading, or have
// been loaded anew), asks for the scene's figures and returns those of the last ask, as JSON.
const PROBE = `(() => {
  if (!window.__probe) {
    window.__probe = { frames: 0, stats: null };
    const raf = window.requestAnimationFrame.bind(window);
    window.requestAnimationFrame = (cb) => raf(cb.name === 'frame' ? (t) => { window.__probe.frames++; cb(t); } : cb);
  }
  import('./app.js').then((m) => { if (m.view.scene) window.__probe.stats = m.view.scene.stats(); }).catch(() => {});
  return JSON.stringify(window.__probe);
})()`;
for (let tries = 0; !JSON.parse((await evaluate(PROBE)) ?? '{}').stats; tries++) {
  if (closed || tries > 60) throw new Error('the page shows no stage');
  await sleep(500);
}

const fps = [];
const steps = [];
let lastFrames = 0;
let last = null;
const t0 = Date.now();
for (let i = 0; i < seconds; i++) {
  await sleep(1000);
  const text = await evaluate(PROBE);
  if (text === undefined) break;
  const got = JSON.parse(text);
  if (!got.stats) continue;
  fps.push(got.frames >= lastFrames ? got.frames - lastFrames : got.frames);
  lastFrames = got.frames;
  const s = got.stats;
  if (!last || s.quality !== last.quality) {
    const line = { at: +((Date.now() - t0) / 1000).toFixed(1), quality: +s.quality.toFixed(3), maxParticles: s.maxParticles,
      drawMs: +s.avgMs.toFixed(2), gapMs: s.gapMs === undefined ? null : +s.gapMs.toFixed(1), ratio: +s.ratio.toFixed(3) };
    if (last) steps.push(line);
    console.log(JSON.stringify(line));
  }
  last = s;
}
sock.close();
const sorted = [...fps].sort((a, b) => a - b);
console.log(JSON.stringify({
  seconds: fps.length, stageFpsMean: +(fps.reduce((a, b) => a + b, 0) / fps.length).toFixed(1), stageFpsMedian: sorted[Math.floor(sorted.length / 2)],
  stageFpsMin: sorted[0], quality: +last.quality.toFixed(3), drawMs: +last.avgMs.toFixed(2),
  gapMs: last.gapMs === undefined ? null : +last.gapMs.toFixed(1), ratio: +last.ratio.toFixed(3), steps: steps.length, perSecond: fps.join(','),
}));
