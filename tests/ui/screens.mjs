// Writes every screen of the interface at the window's normal and minimum sizes into
// out/screens/ (or the folder given as the first argument), to be looked at; DH_SCREENS=failed
// writes only the screens whose names match.

import { mkdir, readFile } from 'node:fs/promises';
import path from 'node:path';
import { WAIT, launchBrowser, openPage, pauseClock, waitForAct } from './support/browser.mjs';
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

const startInstall = async (p) => { await waitForAct(p, 'loadout'); await p.keyboard.press('Enter'); await waitForAct(p, 'install'); };
const screens = [
  ['ignite', '', { clock: true }, async (p) => {
    // The loadout begins about 0.4 s after the last line lands, before that line has settled: the
    // page's timers step forward only until the last line is in, then the styles finish alone.
    await pauseClock(p);
    for (let i = 0; i < 400 && await p.evaluate(() => document.querySelectorAll('#telemetry li').length) < 4; i += 1) {
      await p.clock.runFor(40);
      await p.waitForTimeout(10);
    }
    await p.waitForTimeout(900);
    const shown = await p.evaluate(() => ({
      act: document.querySelector('section.act.on')?.id,
      lines: document.querySelectorAll('#telemetry li').length,
      opacity: getComputedStyle(document.getElementById('ignite')).opacity,
    }));
    if (shown.act !== 'ignite' || shown.lines !== 4 || shown.opacity !== '1') throw new Error(`not the intro: ${JSON.stringify(shown)}`);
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
  ['install', '', {}, async (p) => { await startInstall(p); await settle(p); }],
  ['install-keys', '', {}, async (p) => {
    await startInstall(p);
    await p.locator('.tab[data-tab="keys"]').click();
    await p.locator('#key-anthropic').fill('sk-ant-not-a-real-key');
    await settle(p);
  }],
  ['ready', '?speed=6', {}, async (p) => { await startInstall(p); await p.waitForSelector('#ready.on', WAIT); await settle(p); }],
  ['mini', '?speed=6', {}, async (p) => {
    await startInstall(p);
    await p.waitForSelector('#ready.on', WAIT);
    await p.keyboard.press('Enter');
    await p.waitForSelector('html.mini-sim', WAIT);
    await settle(p);
  }],
  ['done', '?speed=400', {}, async (p) => { await startInstall(p); await waitForAct(p, 'done'); await settle(p); }],
  ['loadout-web', '?live', {}, async (p) => { await waitForAct(p, 'loadout'); await settle(p); }],
  // The longest texts a manifest may bring: they wrap or end in an ellipsis, the actions in view.
  ['loadout-long', '?platform=long', {}, async (p) => { await waitForAct(p, 'loadout'); await settle(p); }],
  ['install-long', '?platform=long', {}, async (p) => {
    await startInstall(p);
    await p.locator('.tab[data-tab="keys"]').click();
    await settle(p);
  }],
  ['done-long', '?platform=long&speed=2000', {}, async (p) => { await startInstall(p); await waitForAct(p, 'done'); await settle(p); }],
  ['fatal', '?platform=missing', {}, async (p) => { await p.waitForSelector('.toast.fatal', WAIT); await p.waitForTimeout(600); }],
];
if (desktop) {
  const shell = { init: [[installFakeShell, { boot: desktop, answers: { import_skills: ['a', 'b'], 'dialog|open': ['/home/you/skills/a', '/home/you/skills/b'] } }]] };
  screens.push(['loadout-desktop', '', shell, async (p) => { await waitForAct(p, 'loadout'); await settle(p); }]);
  screens.push(['install-desktop', '', shell, async (p) => {
    await startInstall(p);
    const ids = await p.evaluate(async () => (await import('/app/ui/app.js')).selectionResolved());
    const comps = ids.map((id, i) => (i === 0
      ? { id, phase: 'error', msg: 'GET https://feed.example/app.exe: HTTP 503', done: 0, total: 0, verified: 0 }
      : { id, phase: 'fetching', msg: '', done: 4e8 * i, total: 1e9 * i, verified: 0, rate: 3.1e7, eta: 20 * i }));
    await p.evaluate((snap) => window.__fakeShell.emit('engine:tick', snap),
      { t: 1, comps, totals: { done: 0, total: 0, rate: 3.1e7, eta: 40 }, core: { done: 4e8, total: 1e9, rate: 3.1e7, eta: 20 } });
    await p.locator('.tab[data-tab="library"]').click();
    await p.locator('#pick-skills').click();
    await p.waitForFunction(() => document.getElementById('skills-n').textContent !== '', null, WAIT);
    await settle(p);
  }]);
  // A run with failures: a missing file and two bad digests, as the engine words them.
  const failures = async (p, { allDone = false } = {}) => {
    const ids = await p.evaluate(async () => (await import('/app/ui/app.js')).selectionResolved());
    const digest = (c) => c.repeat(64);
    const failed = {
      'starter-brain': `checksum mismatch for starter-brain.gguf (expected ${digest('a')}, got ${digest('b')})`,
      'memory-index': `checksum mismatch for memory-index.bin (expected ${digest('c')}, got ${digest('d')})`,
      'voice-pack': 'GET https://feed.example/voice-pack.tar: HTTP 404',
    };
    const comps = ids.map((id) => (failed[id]
      ? { id, phase: 'error', msg: failed[id], done: 1e8, total: 1e8, verified: 0 }
      : { id, phase: allDone ? 'done' : 'fetching', msg: allDone ? 'Ready' : '', done: allDone ? 1e9 : 6e8, total: 1e9, verified: allDone ? 1e9 : 0, rate: allDone ? 0 : 6e5, eta: allDone ? null : 660 }));
    await p.evaluate(([snap, done, bad]) => {
      window.__fakeShell.emit('engine:tick', snap);
      window.__fakeShell.emit('engine:milestone', { kind: 'core-ready', ok: false, failed: bad, t: 2 });
      if (done) window.__fakeShell.emit('engine:milestone', { kind: 'all-done', ok: false, failed: bad, t: 3 });
    }, [{ t: 2, comps, totals: { done: 0, total: 0, rate: allDone ? 0 : 6e5, eta: null }, core: { done: 0, total: 0, rate: 0, eta: null } }, allDone, Object.keys(failed).filter((id) => ids.includes(id))]);
  };
  screens.push(['install-failed-desktop', '', shell, async (p) => { await startInstall(p); await failures(p); await settle(p); }]);
  screens.push(['done-failed-desktop', '', shell, async (p) => { await startInstall(p); await failures(p, { allDone: true }); await waitForAct(p, 'done'); await settle(p); }]);
  screens.push(['folder-refused-desktop', '', { init: [[installFakeShell, { boot: desktop, rejects: { commit: 'Models folder /opt/models: it cannot be created: Permission denied (os error 13)' } }]] }, async (p) => {
    await waitForAct(p, 'loadout');
    await p.keyboard.press('Enter');
    await p.waitForSelector('#toast.on', WAIT);
    await settle(p);
  }]);
  // A models folder on a read-only drive, named in the drawer before Install.
  const readOnly = { freeGb: 83.4, refusal: 'Models folder /mnt/backup/models: it cannot be created: Read-only file system (os error 30)', totalGb: 200 };
  screens.push(['drawer-folder-refused-desktop', '', { init: [[installFakeShell, { boot: desktop, answers: { disk_for: readOnly } }]] }, async (p) => {
    await waitForAct(p, 'loadout');
    await p.locator('#customize').click();
    await p.waitForSelector('#drawer.on', WAIT);
    await p.locator('#models-dir').fill('/mnt/backup/models');
    await p.locator('#models-dir').press('Tab');
    await p.waitForFunction(() => document.getElementById('models-free').classList.contains('warn'), null, WAIT);
    await settle(p);
  }]);
  // The pill after a launch, streaming slowly, with the launch's notice along its top.
  screens.push(['pill-desktop', '', { init: [[installFakeShell, { boot: desktop, answers: { launch: 'started' } }]] }, async (p) => {
    await startInstall(p);
    const ids = await p.evaluate(async () => (await import('/app/ui/app.js')).selectionResolved());
    const bg = await p.evaluate(async (all) => { const m = await import('/app/ui/app.js'); return all.filter((id) => m.comp(id).background); }, ids);
    const comps = ids.map((id) => (bg.includes(id)
      ? { id, phase: 'fetching', msg: '', done: 4e8, total: 1.27e10, verified: 0, rate: 6e5, eta: 5000 }
      : { id, phase: 'done', msg: 'Ready', done: 1e8, total: 1e8, verified: 1e8 }));
    await p.evaluate((snap) => {
      window.__fakeShell.emit('engine:tick', snap);
      window.__fakeShell.emit('engine:milestone', { kind: 'core-ready', ok: true, failed: [], t: 2 });
    }, { t: 2, comps, totals: { done: 0, total: 0, rate: 6e5, eta: null }, core: { done: 0, total: 0, rate: 0, eta: null } });
    await p.waitForSelector('#ready.on', WAIT);
    await p.keyboard.press('Enter');
    await p.waitForFunction(() => document.body.classList.contains('mini'), null, WAIT);
    await p.setViewportSize({ width: 400, height: 104 });
    await p.waitForTimeout(600);
  }, [[400, 104]]]);
  // Everything is in while a key is still typed: the install screen waits for it.
  screens.push(['held-desktop', '', shell, async (p) => {
    await startInstall(p);
    await p.locator('.tab[data-tab="keys"]').click();
    await p.locator('#key-anthropic').fill('sk-ant-not-a-real-key');
    await p.locator('#in-title').click({ force: true });
    const ids = await p.evaluate(async () => (await import('/app/ui/app.js')).selectionResolved());
    const comps = ids.map((id) => ({ id, phase: 'done', msg: 'Ready', done: 1e8, total: 1e8, verified: 1e8 }));
    await p.evaluate((snap) => {
      window.__fakeShell.emit('engine:tick', snap);
      window.__fakeShell.emit('engine:milestone', { kind: 'all-done', ok: true, failed: [], t: 2 });
    }, { t: 2, comps, totals: { done: 0, total: 0, rate: 0, eta: null }, core: { done: 0, total: 0, rate: 0, eta: null } });
    await p.waitForFunction(() => document.getElementById('in-sub').textContent.includes('what you typed'), null, WAIT);
    await settle(p);
  }]);
}

await mkdir(out, { recursive: true });
let failed = false;
// DH_SCREENS, a regular expression, picks the screens to write by name.
const only = new RegExp(process.env.DH_SCREENS ?? '');
for (const [name, query, options, ready, sizes = SIZES] of screens.filter(([n]) => only.test(n))) {
  for (const [width, height] of sizes) {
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
