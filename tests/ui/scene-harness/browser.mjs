// Serves the checkout on 127.0.0.1 and opens Debian's Chromium headless without
// a GPU (as the interface tests do), for the stage harness's measurements and screenshots.
import http from "node:http";
import fs from "node:fs";
import path from "node:path";
import { fileURLToPath } from "node:url";
import { launchBrowser } from "../support/browser.mjs";

const root = path.resolve(path.dirname(fileURLToPath(import.meta.url)), "../../..");
const types = { ".html": "text/html", ".js": "text/javascript", ".mjs": "text/javascript", ".css": "text/css" };

export async function openHarness() {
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
  const browser = await launchBrowser();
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
// (`fps`, one a second) and the stage's own figures at the end (its stats(): the average drawing
// time that its quality follows).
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
