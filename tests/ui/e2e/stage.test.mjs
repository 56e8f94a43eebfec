// The stage's adaptive quality in the real page (the mock back end) at device scale 2, on
// Playwright's clock: the stage's frames are held back by a timer of the page's own, so they come
// slowly or throttled whatever the machine's speed, while the drawing inside each frame takes no
// page time at all, as when the time goes into rasterising outside the frame.

import assert from 'node:assert/strict';
import { after, before, test } from 'node:test';
import { launchBrowser, pauseClock, startAll, waitForAct, withPage } from '../support/browser.mjs';
import { startServer } from '../support/server.mjs';

let server;
let browser;
before(async () => { ({ server, browser } = await startAll({ server: startServer, browser: launchBrowser })); });
after(async () => { await browser?.close(); await server?.close(); });

// From now on, holds each of the stage's frame requests (its loop's callback is the function named
// "frame") back by `ms` before asking the browser for the frame.
const holdFrames = (p, ms) => p.evaluate((m) => {
  const raf = window.requestAnimationFrame.bind(window);
  window.requestAnimationFrame = (cb) => (cb.name === 'frame' ? setTimeout(() => raf(cb), m) : raf(cb));
}, ms);

const look = (p) => p.evaluate(async () => {
  const { view } = await import('/app/ui/app.js');
  const { quality, maxParticles } = view.scene.stats();
  return { quality: +quality.toFixed(3), maxParticles, width: document.getElementById('field').width };
});

// The page boots with its frames on time; the clock stops before they are held back, so what
// follows takes the same course on any machine.
test('frames that come slowly or throttled to one a second keep the quality: only slow drawing steps it down', async () => {
  const cases = [
    // [frames held back by (ms), page time run (ms)]
    [40, 20000], // about 20 frames a second
    [1000, 60000],
  ];
  for (const [ms, run] of cases) {
    await withPage(browser, server.url('/app/ui/index.html'), { deviceScaleFactor: 2, clock: true }, async (p) => {
      await waitForAct(p, 'loadout');
      await pauseClock(p);
      const start = await look(p);
      await holdFrames(p, ms);
      await p.clock.runFor(run);
      assert.deepEqual(await look(p), start, `held back ${ms} ms`);
    });
  }
});
