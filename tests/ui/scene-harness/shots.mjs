#!/usr/bin/env node
// Screenshots of the stage in each layout at the window sizes that matter.
//
//   node tests/ui/scene-harness/shots.mjs OUTDIR
import path from "node:path";
import fs from "node:fs";
import { openHarness } from "./browser.mjs";

const out = process.argv[2] || "scene-shots";
fs.mkdirSync(out, { recursive: true });
const sizes = [[1180, 720], [940, 620]];
const scenes = [
  ["ignite", "layout=ignite&set=idle", 3500],
  ["intro", "layout=ignite&set=idle", 700],
  ["loadout", "layout=side&set=loadout", 3500],
  ["install", "layout=side&set=install", 3500],
  ["ready", "layout=side&set=install&ready=1&burst=2500", 2900],
  ["mini", "layout=mini&set=install", 3500],
  ["reduced", "layout=side&set=install", 1000, { reducedMotion: "reduce" }],
];
const { browser, base, close } = await openHarness();
try {
  const shots = [];
  for (const [w, h] of sizes) for (const s of scenes) shots.push([w, h, ...s]);
  shots.push([400, 104, "pill", "layout=mini&set=install", 3500]);
  shots.push([1180, 720, "loadout-dpr2", "layout=side&set=loadout", 3500, { deviceScaleFactor: 2 }]);
  for (const [w, h, name, q, wait, extra = {}] of shots) {
    const ctx = await browser.newContext({ viewport: { width: w, height: h }, ...extra });
    const page = await ctx.newPage();
    page.on("pageerror", (e) => console.error(`${name}: ${e.message}`));
    await page.goto(`${base}?${q}`);
    await page.waitForTimeout(wait);
    const file = path.join(out, `${name}-${w}x${h}.png`);
    await page.screenshot({ path: file });
    console.log(file);
    await ctx.close();
  }
} finally {
  await close();
}
