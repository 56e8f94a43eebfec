// The install as the preview's simulated engine plays it, in real time: rows fill in, the tabs
// of a back end without a library, the first mission queued once the core is up, the ready card
// into the corner pill and back.

import assert from 'node:assert/strict';
import { after, before, test } from 'node:test';
import { WAIT, launchBrowser, startAll, waitForAct, withPage } from '../support/browser.mjs';
import { startServer } from '../support/server.mjs';

let server;
let browser;
before(async () => { ({ server, browser } = await startAll({ server: startServer, browser: launchBrowser })); });
after(async () => { await browser?.close(); await server?.close(); });

const text = (p, id) => p.locator(`#${id}`).textContent();

test('the mock install: rows and their states, first night and keys, the ready card, the pill and back', async () => {
  await withPage(browser, server.url('/app/ui/index.html?speed=5'), {}, async (p) => {
    await waitForAct(p, 'loadout');
    await p.keyboard.press('Enter');
    await waitForAct(p, 'install');
    assert.deepEqual(await p.locator('#rows .row .nm').allTextContents(), ['Duskharbor', 'Starter brain', 'Memory index', 'Qwen 3.6 35B-A3B', 'Voice & ears']);
    assert.deepEqual(await p.locator('#tabs .tab').evaluateAll((l) => l.map((t) => t.dataset.tab)), ['mission', 'keys']);
    assert.equal(await p.locator('#engage').getAttribute('class'), 'engage live');
    await p.waitForFunction(() => document.getElementById('fact').textContent.startsWith('Every task is raced'), null, WAIT);

    // Rows move through their states as the engine reports them.
    await p.waitForSelector('#rows .row.active', WAIT);
    await p.waitForFunction(() => [...document.querySelectorAll('#rows .rstat')].some((s) => /^\d+% · \d+\.\d MB\/s/.test(s.textContent)), null, WAIT);
    await p.waitForSelector('#rows .row.done', WAIT);
    assert.match(await text(p, 'in-title'), /^(Ready in ~\d|Bringing it online|Duskharbor is ready)/);

    await p.locator('.tab[data-tab="keys"]').click();
    await p.locator('#key-anthropic').fill('sk-ant-preview');
    await p.locator('#keys-go').click();
    await p.waitForSelector('#keys-note:not(.hidden)', WAIT);
    assert.match(await text(p, 'keys-note'), /^✓ 1 key\(s\) sealed/);
    assert.equal(await p.locator('#key-anthropic').inputValue(), '');

    await p.locator('.tab[data-tab="mission"]').click();
    await p.locator('#mission-window button[value="now"]').click();
    await p.locator('#mission').fill('Benchmark every model');
    await p.locator('#mission-go').click();
    await p.waitForSelector('#mission-note:not(.hidden)', WAIT);

    // The core is up while the big model still streams: the card offers the launch, and the
    // mission the engine queued shows in it.
    await p.waitForSelector('#ready.on', WAIT);
    assert.equal(await text(p, 'ready-launch-label'), 'Launch Duskharbor');
    await p.waitForFunction(() => /^Qwen 3\.6 35B-A3B keeps streaming — [\d.]+ GB left/.test(document.getElementById('ready-bg').textContent), null, WAIT);
    await p.waitForSelector('#ready-mission.on', WAIT);
    assert.match(await text(p, 'ready-mission'), /^✓ First night queued · job_\w+ — running now$/);
    assert.equal(await text(p, 'mission-note'), await text(p, 'ready-mission'));

    await p.evaluate(async () => {
      const { S } = await import('/app/ui/app.js');
      const real = S.be.launch;
      window.__launches = 0;
      S.be.launch = () => { window.__launches += 1; return real(); };
    });
    await p.keyboard.press('Enter');
    await p.keyboard.press('Enter');
    await p.waitForSelector('html.mini-sim', WAIT);
    assert.equal(await p.evaluate(() => window.__launches), 1);
    assert.equal(await p.locator('#mini').isVisible(), true);
    assert.deepEqual(await p.locator('#mini').boundingBox(), { x: 1180 - 24 - 400, y: 720 - 24 - 104, width: 400, height: 104 });
    await p.waitForFunction(() => document.getElementById('mini-title').textContent === 'Finishing Qwen 3.6 35B-A3B', null, WAIT);
    assert.match(await text(p, 'mini-sub'), /^\d+% · [\d.]+ GB left/);

    await p.locator('#mini-open').click();
    await p.waitForFunction(() => !document.documentElement.classList.contains('mini-sim'), null, WAIT);
    assert.equal(await p.evaluate(() => document.body.classList.contains('mini')), false);
    assert.equal(await p.locator('#install').isVisible(), true);
    assert.equal(await p.locator('#ready').evaluate((e) => e.classList.contains('on')), false);
  });
});

test('the done act after a run without background packs, at the narrow size; without tabs or facts the engage card is not shown', async () => {
  await withPage(browser, server.url('/app/ui/index.html?speed=50&platform=plain'), { viewport: { width: 940, height: 620 } }, async (p) => {
    await waitForAct(p, 'loadout');
    await p.keyboard.press('Enter');
    await waitForAct(p, 'done');
    assert.equal(await p.locator('#ready').evaluate((e) => e.classList.contains('on')), false);
    assert.equal(await p.locator('#done-headline').innerHTML(), '<span>The Duskharbor</span> <em>is on duty.</em>');
    assert.equal(await text(p, 'done-launch-label'), 'Launch');
    const box = await p.locator('#done .col').boundingBox();
    assert.equal(box.width, 380);
    // No mission, no key providers, no library in the preview, no facts: no tabs, panes or facts.
    const engage = await p.evaluate(() => ({
      cls: document.getElementById('engage').className,
      tabs: getComputedStyle(document.getElementById('tabs')).display,
      panes: document.querySelectorAll('#engage .pane.on').length,
      fact: getComputedStyle(document.querySelector('#engage .factline')).display,
    }));
    assert.deepEqual(engage, { cls: 'engage live no-tabs hidden', tabs: 'none', panes: 0, fact: 'none' });
  });
});
