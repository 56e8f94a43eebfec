// Serves the checkout on 127.0.0.1 and opens Debian's Chromium headless without
// a GPU, for the stage harness's measurements and screenshots.
import http from "node:http";
import fs from "node:fs";
import path from "node:path";
import { fileURLToPath, pathToFileURL } from "node:url";

const root = path.resolve(path.dirname(fileURLToPath(import.meta.url)), "../../..");
const types = { ".html": "text/html", ".js": "text/javascript", ".mjs": "text/javascript", ".css": "text/css" };

export const CHROMIUM_ARGS = [
  "--no-sandbox", "--disable-gpu", "--disable-quic", "--no-first-run", "--disable-background-networking",
  "--disable-component-update", "--disable-sync",
];

// PLAYWRIGHT_CORE may name a playwright-core folder outside the checkout;
// CHROMIUM another browser binary.
export async function openHarness() {
  const pw = process.env.PLAYWRIGHT_CORE;
  const { chromium } = await import(pw ? pathToFileURL(path.join(pw, "index.mjs")).href : "playwright-core");
  const server = http.createServer((req, res) => {
    const rel = decodeURIComponent(new URL(req.url, "http://x").pathname);
    const file = path.resolve(root, "." + rel);
    if (!file.startsWith(root + path.sep) || !fs.existsSync(file) || !fs.statSync(file).isFile()) {
      res.writeHead(404).end();
      return;
    }
    res.writeHead(200, { "content-type": types[path.extname(file)] || "application/octet-stream" });
    fs.createReadStream(file).pipe(res);
  });
  await new Promise((r) => server.listen(0, "127.0.0.1", r));
  const browser = await chromium.launch({
    executablePath: process.env.CHROMIUM || "/usr/bin/chromium",
    headless: true,
    args: CHROMIUM_ARGS,
  });
  return {
    browser,
    base: `http://127.0.0.1:${server.address().port}/tests/ui/scene-harness/index.html`,
    async close() {
      await browser.close();
      server.close();
    },
  };
}

// Headless Chromium never hides a page: this marks the document hidden the way the browser
// would, waits, marks it visible again, and reports what probe() counts (frames, requests)
// over the hidden span and over the first second after it.
export async function watchHidden(page, probe) {
  const setHidden = (on) =>
    page.evaluate((h) => {
      Object.defineProperty(document, "visibilityState", { value: h ? "hidden" : "visible", configurable: true });
      document.dispatchEvent(new Event("visibilitychange"));
    }, on);
  await setHidden(true);
  await page.waitForTimeout(200); // the frame already asked for runs and stops
  const a = await probe();
  await page.waitForTimeout(3000);
  const b = await probe();
  await setHidden(false);
  await page.waitForTimeout(1000);
  const c = await probe();
  return {
    hidden: { ms: 3000, frames: b.frames - a.frames, requests: b.requests - a.requests },
    visibleAgain: { ms: 1000, frames: c.frames - b.frames },
  };
}

// The figures both frame-rate measurements print: frames per second over the seconds measured
// (`fps`, one a second) and the stage's own figures at the end (its stats()).
export function fpsSummary(fps, s) {
  const sorted = [...fps].sort((a, b) => a - b);
  return {
    fpsMean: +(fps.reduce((a, b) => a + b, 0) / fps.length).toFixed(1),
    fpsMedian: sorted[Math.floor(sorted.length / 2)],
    fpsMin: sorted[0],
    quality: +s.quality.toFixed(3), maxParticles: s.maxParticles, particles: s.particles,
    drawMs: +s.avgMs.toFixed(2), ratio: +s.ratio.toFixed(3),
    perSecond: fps.join(","),
  };
}
