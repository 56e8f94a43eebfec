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

// Holds each of the stage's frame requests (its loop's callback is the function named "frame")
// back by `ms` before asking the browser for the frame.
function holdFrames(ms) {
  const raf = window.requestAnimationFrame.bind(window);
  window.requestAnimationFrame = (cb) => (cb.name === 'frame' ? setTimeout(() => raf(cb), ms) : raf(cb));
}

const look = (p) => p.evaluate(async () => {
  const { view } = await import('/app/ui/app.js');
  const { quality, maxParticles } = view.scene.stats();
  return { quality: +quality.toFixed(3), maxParticles, width: document.getElementById('field').width };
});

test('frames that come slowly step the quality down to its floor; frames throttled to one a second keep it', async () => {
  const full = Math.round(1180 * Math.sqrt(3200000 / (1180 * 720)));
  const cases = [
    // [frames held back by, page time run, quality, particle cap, canvas width]
    [40, 20000, 0.512, 240, 1180], // about 20 fps; the drawing ratio never goes below 1
    [1000, 60000, 1, 700, full],
  ];
  for (const [ms, run, quality, maxParticles, width] of cases) {
    await withPage(browser, server.url('/app/ui/index.html'), { deviceScaleFactor: 2, clock: true, init: [[holdFrames, ms]] }, async (p) => {
      await waitForAct(p, 'loadout');
      await pauseClock(p);
      assert.deepEqual(await look(p), { quality: 1, maxParticles: 700, width: full }, `held back ${ms} ms: at the start`);
      await p.clock.runFor(run);
      assert.deepEqual(await look(p), { quality, maxParticles, width }, `held back ${ms} ms`);
    });
  }
});
