// The page in the window, with the shell's global object faked in the page and boot records made
// by the engine itself: which commands go out with which arguments, which events the page
// listens to, and how the page takes what comes back.

import assert from 'node:assert/strict';
import path from 'node:path';
import { after, before, test } from 'node:test';
import { WAIT, launchBrowser, pauseClock, startAll, waitForAct, withPage } from '../support/browser.mjs';
import { engineBoot, installFakeShell } from '../support/fake-shell.mjs';
import { FIXTURES, startServer } from '../support/server.mjs';

let server;
let browser;
let boot;
before(async () => { ({ server, browser, boot } = await startAll({ server: startServer, browser: launchBrowser, boot: () => engineBoot() })); });
after(async () => { await browser?.close(); await server?.close(); });

const url = () => server.url('/app/ui/index.html');
const shell = (cfg) => ({ init: [[installFakeShell, { boot, ...cfg }]] });
const calls = (p) => p.evaluate(() => window.__fakeShell.calls);
const emit = (p, event, payload) => p.evaluate(([e, x]) => window.__fakeShell.emit(e, x), [event, payload]);

test('the page subscribes to ticks, phases and milestones, boots, asks whether an install runs, prefetches the preselection and shows the measured machine', async () => {
  await withPage(browser, url(), shell({ bootDelayMs: 300 }), async (p) => {
    await waitForAct(p, 'loadout');
    const sent = await calls(p);
    assert.deepEqual(sent.slice(0, 6), [
      { name: 'event|listen', args: { event: 'engine:tick' } },
      { name: 'event|listen', args: { event: 'engine:phase' } },
      { name: 'event|listen', args: { event: 'engine:milestone' } },
      { name: 'boot', args: {} },
      { name: 'snapshot', args: {} },
      { name: 'prefetch', args: { ids: boot.components.filter((c) => c.recommended).map((c) => c.id) } },
    ]);
    assert.equal(sent.length, 6);
    const state = await p.evaluate(async () => {
      const { S } = await import('/app/ui/app.js');
      return { kind: S.be.kind, supports: S.be.supports, dir: S.modelsDir };
    });
    assert.deepEqual(state, { kind: 'desktop', supports: { library: true, keys: true, window: true }, dir: boot.dirs.models });
    const host = boot.profile.hostname;
    assert.equal(await p.locator('#m-title').textContent(), host ? `Your rig · ${host}` : 'Your rig');
    assert.equal((await p.locator('#m-spec').innerText()).split('\n')[0], boot.profile.cpu);
    assert.equal(await p.evaluate(() => document.body.dataset.os), 'windows');
    assert.equal(await p.locator('.winbtns').isVisible(), true);
  });
});

test('events from the shell: ticks are kept, a failed component raises a notice, milestones set their flags', async () => {
  await withPage(browser, url(), shell(), async (p) => {
    await waitForAct(p, 'loadout');
    const snap = { t: 1, comps: [{ id: 'starter-brain', phase: 'fetching', done: 5, total: 10, rate: 1, eta: 5 }], totals: {}, core: {} };
    await emit(p, 'engine:tick', snap);
    await emit(p, 'engine:phase', { id: 'starter-brain', phase: 'error', msg: 'GET https://x: HTTP 503', t: 2 });
    await emit(p, 'engine:milestone', { kind: 'core-ready', ok: false, failed: ['starter-brain'], t: 3 });
    const got = await p.evaluate(async () => {
      const { S } = await import('/app/ui/app.js');
      return { snap: S.snap, coreReady: S.coreReady, allDone: S.allDone };
    });
    assert.deepEqual(got, { snap, coreReady: true, allDone: false });
    assert.equal(await p.locator('#toast').textContent(), 'Starter brain: GET https://x: HTTP 503');
    assert.match(await p.locator('#toast').getAttribute('class'), /\bon\b/);
  });
});

test('the window buttons minimise and close the window through the shell', async () => {
  await withPage(browser, url(), shell(), async (p) => {
    await waitForAct(p, 'loadout');
    await p.locator('#win-min').click();
    await p.locator('#win-close').click();
    const names = (await calls(p)).map((c) => c.name);
    assert.deepEqual(names.slice(-2), ['window|minimize', 'window|close']);
  });
});

test('commit sends the selection with no folder unless the user chose another one; a refusal shows its text', async () => {
  await withPage(browser, url(), shell({ rejects: { commit: 'Install already started' } }), async (p) => {
    await waitForAct(p, 'loadout');
    await p.keyboard.press('Enter');
    await p.waitForSelector('#toast.on', WAIT);
    assert.equal(await p.locator('#toast').textContent(), 'Install already started');
    assert.equal(await p.locator('#cta').isEnabled(), true);
    await p.evaluate(async () => {
      const { S, commit } = await import('/app/ui/app.js');
      S.modelsDir = 'D:\\Models';
      await commit();
    });
    const commits = (await calls(p)).filter((c) => c.name === 'commit');
    const ids = boot.components.filter((c) => c.recommended).map((c) => c.id);
    assert.deepEqual(commits, [
      { name: 'commit', args: { ids, modelsDir: null } },
      { name: 'commit', args: { ids, modelsDir: 'D:\\Models' } },
    ]);
  });
  await withPage(browser, url(), shell(), async (p) => {
    await waitForAct(p, 'loadout');
    await p.locator('#cta').click();
    await waitForAct(p, 'install');
  });
});

test('a rejected boot leaves the intro on screen with a permanent notice, its text escaped', async () => {
  await withPage(browser, url(), { ...shell({ rejects: { boot: '<b>engine</b> gone' } }), clock: true }, async (p) => {
    await p.waitForSelector('.toast.fatal', WAIT);
    assert.equal(await p.locator('.toast.fatal').textContent(), "Setup couldn't start: <b>engine</b> gone");
    assert.equal(await p.locator('.toast.fatal b').count(), 0);
    // Well past the time the loadout would have come.
    await pauseClock(p);
    await p.clock.runFor(5000);
    assert.equal(await p.evaluate(() => document.querySelector('.act.on')?.id), 'ignite');
  });
});

test('a boot record with absent values written as null reads like a manifest that leaves them out', async () => {
  const plain = await engineBoot(path.join(FIXTURES, 'platforms/plain/manifest.json'));
  assert.equal(plain.manifest.brand, null);
  assert.equal(plain.manifest.components[0].ui, null);
  await withPage(browser, url(), { init: [[installFakeShell, { boot: plain }]] }, async (p) => {
    await waitForAct(p, 'loadout');
    assert.equal(await p.title(), 'Duskharbor Setup');
    assert.equal(await p.locator('#pill').textContent(), 'PLAIN');
    assert.equal(await p.locator('#lo-headline').innerHTML(), '<span>Your machine has a day job.</span> <em>Give it a Duskharbor.</em>');
    assert.equal(await p.locator('#lo-eyebrow').textContent(), '');
    assert.equal(await p.locator('#cta-label').textContent(), 'Install');
    assert.equal(await p.locator('#m-verdict').textContent(), '✓ Runs Tiny model locally');
    const lane = await p.evaluate(async () => (await import('/app/ui/app.js')).laneColor((await import('/app/ui/app.js')).comp('core')));
    assert.equal(lane, '#E9C46A');
  });
});

// The engine would refuse a second commit with "Install already started", shown as a notice.
test('a second Enter while the commit is out sends no second commit', async () => {
  await withPage(browser, url(), shell(), async (p) => {
    await waitForAct(p, 'loadout');
    await p.evaluate(async () => {
      const { S } = await import('/app/ui/app.js');
      const real = S.be.commit;
      S.be.commit = (...args) => new Promise((resolve) => setTimeout(resolve, 400)).then(() => real(...args));
    });
    await p.keyboard.press('Enter');
    await p.keyboard.press('Enter');
    await waitForAct(p, 'install');
    assert.equal((await calls(p)).filter((c) => c.name === 'commit').length, 1);
  });
});
