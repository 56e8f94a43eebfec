// Frames per second of the stage in the real page (the mock back end) in headless Chromium
// without a GPU, and a check that the stage's loop sleeps while the page is hidden.
//
//   taskset -c 0,1 node tests/ui/measure-loadout.mjs [seconds]
//
// A measurement, not a test: it prints one JSON line per run and fails on nothing but a broken
// page. Runs: the loadout at 1180 × 720, the same at device scale 2, the loadout on a CPU slowed
// four times (adaptive quality at work) at device scale 1 and 2, the loadout at 940 × 620, the
// install act; then the hidden page.

import { launchBrowser, openPage, waitForAct } from './support/browser.mjs';
import { startServer } from './support/server.mjs';
import { fpsSummary, watchHidden } from './scene-harness/browser.mjs';

const seconds = Number(process.argv[2] || 10);

// Counts the stage's own frames (its loop's callback is the function named "frame") and the
// requests for them, so a sleeping loop shows as none.
function countFrames() {
  const raf = window.requestAnimationFrame.bind(window);
  window.__stage = { frames: 0, requests: 0, times: [] };
  window.requestAnimationFrame = (cb) => {
    if (cb.name !== 'frame') return raf(cb);
    window.__stage.requests++;
    return raf((t) => {
      window.__stage.frames++;
      window.__stage.times.push(performance.now());
      cb(t);
    });
  };
}

const server = await startServer();
const browser = await launchBrowser();

async function open({ w = 1180, h = 720, dpr = 1, query = '' }) {
  const handle = await openPage(browser, server.url(`/app/ui/index.html${query}`), {
    viewport: { width: w, height: h }, deviceScaleFactor: dpr, init: [[countFrames]],
  });
  await waitForAct(handle.page, 'loadout');
  return handle;
}

const fpsOver = (page, ms) => page.evaluate((span) => {
  const now = performance.now();
  return window.__stage.times.filter((t) => t > now - span).length * (1000 / span);
}, ms);
const stats = (page) => page.evaluate(async () => (await import('/app/ui/app.js')).view.scene.stats());

async function run({ name, throttle = 1, install = false, ...opts }) {
  const handle = await open(opts);
  const { page } = handle;
  if (throttle > 1) {
    const cdp = await handle.context.newCDPSession(page);
    await cdp.send('Emulation.setCPUThrottlingRate', { rate: throttle });
  }
  if (install) {
    await page.keyboard.press('Enter');
    await waitForAct(page, 'install');
  }
  await page.waitForTimeout(2000); // past the entrance and the ring's glide
  const fps = [];
  for (let i = 0; i < seconds; i++) {
    await page.waitForTimeout(1000);
    fps.push(await fpsOver(page, 1000));
  }
  const s = await stats(page);
  await handle.close();
  return { name, w: opts.w ?? 1180, h: opts.h ?? 720, dpr: opts.dpr ?? 1, throttle, ...fpsSummary(fps, s) };
}

// The stage's loop must sleep while the page is hidden: no frames and no frame requests.
async function hidden() {
  const handle = await open({});
  const out = await watchHidden(handle.page,
    () => handle.page.evaluate(() => ({ frames: window.__stage.frames, requests: window.__stage.requests })));
  await handle.close();
  return { name: 'hidden', ...out };
}

try {
  for (const r of [
    { name: 'loadout' },
    { name: 'loadout', dpr: 2 },
    { name: 'loadout', throttle: 4 },
    { name: 'loadout', dpr: 2, throttle: 4 },
    { name: 'loadout', w: 940, h: 620 },
    { name: 'install', install: true },
  ]) console.log(JSON.stringify(await run(r)));
  console.log(JSON.stringify(await hidden()));
} finally {
  await browser.close();
  await server.close();
}
