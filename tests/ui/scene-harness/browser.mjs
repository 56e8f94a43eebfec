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
