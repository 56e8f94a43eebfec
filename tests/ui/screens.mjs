// Writes every screen the interface has so far at the window's normal and minimum sizes into
// out/screens/ (or the folder given as the first argument), to be looked at.

import { mkdir, readFile } from 'node:fs/promises';
import path from 'node:path';
import { WAIT, launchBrowser, openPage, waitForAct } from './support/browser.mjs';
import { engineBoot, installFakeShell } from './support/fake-shell.mjs';
import { FIXTURES, ROOT, startServer } from './support/server.mjs';

const out = path.resolve(process.argv[2] ?? path.join(ROOT, 'out/screens'));
const SIZES = [[1180, 720], [940, 620]];

const server = await startServer();
const browser = await launchBrowser();
const webManifest = await readFile(path.join(FIXTURES, 'web/manifest.json'));
server.route('/app/ui/manifest.json', (req, res) => res.writeHead(200, { 'content-type': 'application/json' }).end(webManifest));
const desktop = await engineBoot().catch((e) => { console.warn(`desktop screens skipped: ${e.message}`); return null; });

const settle = (p) => p.waitForTimeout(1400);
const screens = [
  ['ignite', '', {}, async (p) => {
    // The last line lands about 0.5 s before the loadout begins; catch it as it settles.
    await p.waitForFunction(() => document.querySelectorAll('#telemetry li').length === 4, null, WAIT);
    await p.waitForTimeout(380);
  }],
  ['loadout', '', {}, async (p) => { await waitForAct(p, 'loadout'); await settle(p); }],
  ['drawer', '', {}, async (p) => {
    await waitForAct(p, 'loadout');
    await p.locator('#customize').click();
    await p.waitForSelector('#drawer.on');
    await settle(p);
  }],
  ['loadout-misfit', '?platform=misfit', {}, async (p) => {
    await waitForAct(p, 'loadout');
    // Choose what does not fit, so the marks show.
    for (const id of ['huge', 'giant-b']) await p.locator(`#lanes .lane[data-id="${id}"]`).click({ force: true });
    await settle(p);
  }],
  ['install', '', {}, async (p) => { await waitForAct(p, 'loadout'); await p.keyboard.press('Enter'); await waitForAct(p, 'install'); await settle(p); }],
  ['loadout-web', '?live', {}, async (p) => { await waitForAct(p, 'loadout'); await settle(p); }],
  ['fatal', '?platform=missing', {}, async (p) => { await p.waitForSelector('.toast.fatal', WAIT); await p.waitForTimeout(600); }],
];
if (desktop) {
  screens.push(['loadout-desktop', '', { init: [[installFakeShell, { boot: desktop }]] }, async (p) => { await waitForAct(p, 'loadout'); await settle(p); }]);
}

await mkdir(out, { recursive: true });
let failed = false;
for (const [name, query, options, ready] of screens) {
  for (const [width, height] of SIZES) {
    const h = await openPage(browser, server.url(`/app/ui/index.html${query}`), { ...options, viewport: { width, height } });
    try {
      await ready(h.page);
      const file = path.join(out, `${name}-${width}x${height}.png`);
      await h.page.screenshot({ path: file });
      console.log(file);
    } catch (e) {
      failed = true;
      console.error(`${name} ${width}x${height}: ${e.message}`);
    } finally {
      await h.context.close();
    }
  }
}
await browser.close();
await server.close();
process.exit(failed ? 1 : 0);
