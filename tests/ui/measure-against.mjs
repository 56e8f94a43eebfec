// The stage's frame rate on the loadout of this checkout against another checkout of the page
// (e.g. a copy of an older commit: `git archive COMMIT | tar -x -C DIR`), the two pages taking
// turns in one headless Chromium so that both meet the same load and the same warm browser:
//
//   taskset -c 0,1 node tests/ui/measure-against.mjs DIR [seconds] [device scale] [CPU slowdown] [rounds]
//
// A measurement, not a test. Each round opens both pages one after the other (the order turns
// every round), waits 2 s past the loadout's entrance, counts the stage's frames (its loop's
// callback is the function named "frame") for the seconds given and reads the quality reached.
// One line per page and a JSON summary of both sides at the end.

import path from 'node:path';
import { launchBrowser, openPage, waitForAct } from './support/browser.mjs';
import { startServer } from './support/server.mjs';

const [dir, secs = 20, dpr = 1, slowdown = 1, rounds = 6] = process.argv.slice(2).map((a, i) => (i ? Number(a) : a));
if (!dir) {
  console.error('usage: measure-against.mjs DIR [seconds] [device scale] [CPU slowdown] [rounds]');
  process.exit(2);
}
const other = await import(path.resolve(dir, 'tests/ui/support/server.mjs'));
const servers = { other: await other.startServer(), this: await startServer() };
const browser = await launchBrowser();

function countFrames() {
  const raf = window.requestAnimationFrame.bind(window);
  window.__times = [];
  window.requestAnimationFrame = (cb) => (cb.name !== 'frame' ? raf(cb) : raf((t) => { window.__times.push(performance.now()); cb(t); }));
}

const median = (v) => [...v].sort((a, b) => a - b)[Math.floor(v.length / 2)];
const seen = { other: [], this: [] };
try {
  for (let r = 0; r < rounds; r++) {
    for (const side of r % 2 ? ['this', 'other'] : ['other', 'this']) {
      const h = await openPage(browser, servers[side].url('/app/ui/index.html'), { deviceScaleFactor: dpr, init: [[countFrames]] });
      await waitForAct(h.page, 'loadout');
      if (slowdown > 1) await (await h.context.newCDPSession(h.page)).send('Emulation.setCPUThrottlingRate', { rate: slowdown });
      await h.page.waitForTimeout(2000);
      const from = await h.page.evaluate(() => window.__times.length);
      await h.page.waitForTimeout(secs * 1000);
      const got = await h.page.evaluate(async (n) => ({
        frames: window.__times.length - n,
        quality: (await import('/app/ui/app.js')).view.scene.stats().quality,
      }), from);
      const line = { side, round: r + 1, fps: +(got.frames / secs).toFixed(1), quality: +got.quality.toFixed(3) };
      seen[side].push(line);
      console.log(JSON.stringify(line));
      await h.close();
    }
  }
  const sum = (v) => ({ fpsMedian: median(v.map((x) => x.fps)), fps: v.map((x) => x.fps).join(','), quality: v.map((x) => x.quality).join(',') });
  console.log(JSON.stringify({ seconds: secs, dpr, slowdown, rounds, other: sum(seen.other), this: sum(seen.this) }));
} finally {
  await browser.close();
  await servers.other.close();
  await servers.this.close();
}
