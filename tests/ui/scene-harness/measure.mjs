#!/usr/bin/env node
// Frames per second of the stage in headless Chromium without a GPU, and a check
// that the loop sleeps while the page is hidden.
//
//   taskset -c 0,1 node tests/ui/scene-harness/measure.mjs [seconds]
//
// Needs playwright-core and Debian's /usr/bin/chromium (see browser.mjs). Prints
// one JSON line per run. A measurement, not a test: nothing fails on a slow machine.
import { fpsSummary, openHarness, watchHidden } from "./browser.mjs";

const seconds = Number(process.argv[2] || 10);
const { browser, base, close } = await openHarness();

// Counts the loop's frame requests, so a sleeping loop shows as none.
const countRequests = () => {
  const raf = window.requestAnimationFrame.bind(window);
  window.__rafRequests = 0;
  window.requestAnimationFrame = (cb) => {
    window.__rafRequests++;
    return raf(cb);
  };
};

async function run({ q, throttle = 1, dpr = 1, w = 1180, h = 720 }) {
  const ctx = await browser.newContext({ viewport: { width: w, height: h }, deviceScaleFactor: dpr });
  const page = await ctx.newPage();
  await page.addInitScript(countRequests);
  const cdp = await ctx.newCDPSession(page);
  if (throttle > 1) await cdp.send("Emulation.setCPUThrottlingRate", { rate: throttle });
  await page.goto(`${base}?${q}`);
  await page.waitForFunction(() => window.harness && window.harness.stats.frames > 10);
  await page.waitForTimeout(2000); // past the intro
  const fps = [];
  let s;
  for (let i = 0; i < seconds; i++) {
    await page.waitForTimeout(1000);
    s = await page.evaluate(() => ({ fps: window.harness.fps(1000), ...window.harness.scene.stats() }));
    fps.push(s.fps);
  }
  const out = { q, w, h, dpr, throttle, ...fpsSummary(fps, s) };
  await ctx.close();
  return out;
}

// The loop must sleep while the page is hidden: no frames and no frame requests.
async function hidden() {
  const ctx = await browser.newContext({ viewport: { width: 1180, height: 720 } });
  const page = await ctx.newPage();
  await page.addInitScript(countRequests);
  await page.goto(`${base}?layout=side&set=loadout`);
  await page.waitForFunction(() => window.harness && window.harness.stats.frames > 10);
  const out = await watchHidden(page, () =>
    page.evaluate(() => ({ frames: window.harness.stats.frames, requests: window.__rafRequests })));
  await ctx.close();
  return out;
}

const runs = [
  { q: "layout=side&set=loadout" },
  { q: "layout=side&set=stress" },
  { q: "layout=ignite&set=idle" },
  { q: "layout=side&set=install" },
  { q: "layout=side&set=loadout", throttle: 4 },
  { q: "layout=side&set=stress", throttle: 4 },
  { q: "layout=side&set=loadout", dpr: 2 },
];
try {
  for (const r of runs) console.log(JSON.stringify(await run(r)));
  console.log(JSON.stringify(await hidden()));
} finally {
  await close();
}
