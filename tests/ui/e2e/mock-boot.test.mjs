// The page in a plain browser against the mock back end: the intro measures the machine, the
// loadout follows on schedule, the brand and fonts apply, and the keyboard and the fatal path work.

import assert from 'node:assert/strict';
import { after, before, test } from 'node:test';
import { WAIT, launchBrowser, pauseClock, startAll, waitForAct, waitForApp, withPage } from '../support/browser.mjs';
import { startServer } from '../support/server.mjs';

let server;
let browser;
before(async () => { ({ server, browser } = await startAll({ server: startServer, browser: launchBrowser })); });
after(async () => { await browser?.close(); await server?.close(); });

const page = (query = '') => server.url(`/app/ui/index.html${query}`);

// Notes when each act turns visible, on the page's clock.
function recordActs() {
  window.__acts = [];
  new MutationObserver((records) => {
    for (const r of records) {
      const el = r.target;
      if (el.classList?.contains('act') && el.classList.contains('on') && !window.__acts.some(([id]) => id === el.id)) {
        window.__acts.push([el.id, performance.now(), document.body.className]);
      }
    }
  }).observe(document, { attributes: true, attributeFilter: ['class'], subtree: true });
}

const text = (p, id) => p.locator(`#${id}`).textContent();

test('boots against the mock: the intro types out the machine, then the loadout shows it', async () => {
  await withPage(browser, page(), { init: [[recordActs]] }, async (p) => {
    await p.waitForFunction(() => document.querySelectorAll('#telemetry li').length === 4, null, WAIT);
    assert.deepEqual(await p.locator('#telemetry li').allTextContents(), [
      'CPUAMD Ryzen 9 7950X 16-Core · 32 threads',
      'GPUNVIDIA GeForce RTX 4090 · 24 GB',
      'MEM64 GB memory · 812 GB free',
      'FITRuns Qwen 3.6 35B-A3B locally',
    ]);
    assert.equal(await text(p, 'ignite-ed'), 'WINDOWS EDITION');
    await waitForAct(p, 'loadout');
    assert.equal(await text(p, 'lo-eyebrow'), 'Windows Edition · 2026.10.22');
    assert.equal(await p.locator('#lo-headline').innerHTML(), '<span>Your PC has a day job.</span> <em>At dusk, it clocks in for the night shift.</em>');
    assert.match(await text(p, 'lo-lead'), /^Queue the outcome/);
    assert.equal(await text(p, 'cta-label'), 'Install & start the night');
    assert.equal(await text(p, 'm-title'), 'Your rig · DESKTOP-PREVIEW');
    assert.equal(await p.locator('#m-spec').innerText(), 'AMD Ryzen 9 7950X 16-Core\nNVIDIA GeForce RTX 4090·24 GB\n64 GB RAM·812 GB free');
    assert.equal(await text(p, 'm-verdict'), '✓ Runs Qwen 3.6 35B-A3B locally');
    assert.equal(await p.title(), 'Duskharbor Setup');
    assert.equal(await text(p, 'pill'), 'WINDOWS');
    assert.deepEqual(await p.evaluate(() => [document.body.className, document.body.dataset.os]), ['side', 'windows']);
    // The loadout comes no earlier than the mock's 650 ms boot plus the 1.5 s hold.
    const acts = await p.evaluate(() => window.__acts);
    assert.deepEqual(acts.map(([id, , body]) => [id, body]), [['ignite', 'ignite'], ['loadout', 'side']]);
    assert.ok(acts[1][1] - acts[0][1] >= 2150, `loadout ${acts[1][1] - acts[0][1]} ms after the intro`);
    await p.waitForFunction(() => document.activeElement?.id === 'cta', null, WAIT);

    const state = await p.evaluate(async () => {
      const { S } = await import('/app/ui/app.js');
      return { sel: [...S.sel], dir: S.modelsDir, kind: S.be.kind };
    });
    assert.deepEqual(state, {
      sel: ['duskharbor', 'starter-brain', 'memory-index', 'workhorse-35b', 'voice-pack'],
      dir: 'C:\\Users\\you\\AppData\\Local/com.ostravane.duskharbor/models',
      kind: 'mock',
    });
    // The prefetch of the preselected components runs while the user looks.
    await waitForApp(p, ({ S }) => S.snap?.comps.some((c) => c.id === 'starter-brain' && c.phase === 'fetching' && c.done > 0));
  });
});

test('the embedded faces load from the page\'s own files', async () => {
  await withPage(browser, page(), {}, async (p) => {
    await waitForAct(p, 'loadout');
    await p.evaluate(() => document.fonts.ready);
    const faces = await p.evaluate(() => [...document.fonts].map((f) => `${f.family} ${f.weight} ${f.status}`).sort());
    assert.deepEqual(faces, [
      'Archivo Expanded 600 loaded',
      'Inter Tight 400 loaded',
      'Inter Tight 500 loaded',
      'JetBrains Mono 400 loaded',
    ]);
    const fonts = server.requests.filter((r) => r.startsWith('/app/ui/fonts/'));
    assert.ok(fonts.length >= 4, fonts.join(' '));
  });
});

test('a manifest without a brand shows the defaults, the pill the platform id', async () => {
  await withPage(browser, page('?platform=plain'), {}, async (p) => {
    await waitForAct(p, 'loadout');
    assert.equal(await p.title(), 'Duskharbor Setup');
    assert.equal(await text(p, 'pill'), 'PLAIN');
    assert.equal(await text(p, 'ignite-ed'), '');
    assert.equal(await p.locator('#lo-headline').innerHTML(), '<span>Your machine has a day job.</span> <em>Give it a Duskharbor.</em>');
    assert.equal(await text(p, 'cta-label'), 'Install');
    assert.equal(await text(p, 'm-title'), 'Your machine · DESKTOP-PREVIEW');
    assert.equal(await text(p, 'lo-eyebrow'), '');
    assert.equal(await p.evaluate(() => getComputedStyle(document.documentElement).getPropertyValue('--accent').trim()), '#8b7bff');
  });
});

test('requirements that name no component: the page boots, and the resolved selection leaves them out', async () => {
  await withPage(browser, page('?platform=ghost'), {}, async (p) => {
    await waitForAct(p, 'loadout');
    const ids = await p.evaluate(async () => (await import('/app/ui/app.js')).selectionResolved());
    assert.deepEqual(ids, ['core', 'voice']);
  });
});

test('Enter commits from the loadout, but not from a text field or with the drawer open; Escape closes the drawer', async () => {
  await withPage(browser, page(), { clock: true }, async (p) => {
    await waitForAct(p, 'loadout');
    // The loadout hands the focus to its main button first.
    await p.waitForFunction(() => document.activeElement?.id === 'cta', null, WAIT);
    await p.evaluate(async () => (await import('/app/ui/app.js')).openDrawer(true));
    // From here the page's time moves only as the test moves it, well past a commit's answer.
    await pauseClock(p);
    const act = () => p.evaluate(async () => (await import('/app/ui/app.js')).S.act);
    await p.locator('#models-dir').focus();
    await p.keyboard.press('Enter');
    assert.equal(await p.evaluate(() => document.activeElement?.id), 'models-dir');
    await p.clock.runFor(3000);
    assert.equal(await act(), 'loadout', 'Enter in the folder field');
    await p.locator('#cta').focus();
    await p.keyboard.press('Enter');
    await p.clock.runFor(3000);
    assert.equal(await act(), 'loadout', 'Enter with the drawer open');
    await p.clock.resume();
    await p.keyboard.press('Escape');
    assert.equal(await p.locator('#drawer').getAttribute('class'), 'drawer');
    assert.equal(await p.locator('#shade').getAttribute('class'), 'shade');
    await p.keyboard.press('Enter');
    await waitForAct(p, 'install');
    assert.equal(await p.evaluate(() => document.body.className), 'side installing');
    assert.match(await p.locator('#status-chip').getAttribute('class'), /\bshow\b/);
    const snap = await p.evaluate(async () => {
      const { S } = await import('/app/ui/app.js');
      return S.be.snapshot();
    });
    assert.equal(snap.committed, true);
  });
});

test('a refused commit keeps the loadout and shows the engine\'s text', async () => {
  await withPage(browser, page(), {}, async (p) => {
    await waitForAct(p, 'loadout');
    await p.evaluate(async () => {
      const { S, commit } = await import('/app/ui/app.js');
      await S.be.commit([...S.sel], null);
      await commit();
    });
    assert.equal(await text(p, 'toast'), 'Install already started');
    assert.equal(await p.locator('#cta').isEnabled(), true);
    assert.equal(await p.evaluate(async () => (await import('/app/ui/app.js')).S.act), 'loadout');
  });
});

test('a window that still measures 0 by 0 holds the intro until it has a size', async () => {
  const zeroWindow = () => {
    const real = { w: Object.getOwnPropertyDescriptor(window, 'innerWidth'), h: Object.getOwnPropertyDescriptor(window, 'innerHeight') };
    window.__sized = false;
    Object.defineProperty(window, 'innerWidth', { get: () => (window.__sized ? real.w.get.call(window) : 0), configurable: true });
    Object.defineProperty(window, 'innerHeight', { get: () => (window.__sized ? real.h.get.call(window) : 0), configurable: true });
  };
  await withPage(browser, page(), { init: [[zeroWindow], [recordActs]], clock: true }, async (p) => {
    await p.waitForFunction(() => document.querySelectorAll('#telemetry li').length === 4, null, WAIT);
    // Well past the time the loadout would have come.
    await pauseClock(p);
    await p.clock.runFor(5000);
    assert.deepEqual(await p.evaluate(() => window.__acts), []);
    await p.clock.resume();
    await p.evaluate(() => { window.__sized = true; });
    await waitForAct(p, 'loadout');
    const acts = await p.evaluate(() => window.__acts);
    assert.deepEqual(acts.map(([id]) => id), ['ignite', 'loadout']);
    assert.ok(acts[1][1] - acts[0][1] >= 2170, 'the loadout still waits 2.2 s for the intro');
  });
});

test('narrow and short windows: a narrower column, a smaller lead and tighter headline', async () => {
  await withPage(browser, page(), { viewport: { width: 940, height: 620 } }, async (p) => {
    await waitForAct(p, 'loadout');
    const got = await p.evaluate(() => ({
      col: document.querySelector('#loadout .col').getBoundingClientRect().width,
      lead: getComputedStyle(document.getElementById('lo-lead')).fontSize,
      margin: getComputedStyle(document.getElementById('lo-headline')).marginTop,
    }));
    assert.deepEqual(got, { col: 380, lead: '13.5px', margin: '10px' });
  });
  await withPage(browser, page(), { viewport: { width: 1180, height: 720 } }, async (p) => {
    await waitForAct(p, 'loadout');
    assert.equal(await p.evaluate(() => document.querySelector('#loadout .col').getBoundingClientRect().width), 420);
  });
});

test('with reduced motion the staggered elements stand in place at once', async () => {
  await withPage(browser, page(), { reducedMotion: 'reduce' }, async (p) => {
    await waitForAct(p, 'loadout');
    const styles = await p.evaluate(() => [...document.querySelectorAll('#loadout .rise')].map((el) => {
      const s = getComputedStyle(el);
      return [s.opacity, s.transform];
    }));
    assert.ok(styles.length >= 5);
    for (const s of styles) assert.deepEqual(s, ['1', 'none']);
  });
});

test('a manifest that cannot be fetched leaves the intro with a permanent notice', async () => {
  await withPage(browser, page('?platform=missing'), { allow: [/HTTP 404: .*\/platforms\/missing\/manifest\.json$/], clock: true }, async (p, h) => {
    await p.waitForSelector('.toast.fatal', WAIT);
    const notice = p.locator('.toast.fatal');
    assert.match(await notice.textContent(), /^Setup couldn't start: GET http:\/\/127\.0\.0\.1:\d+\/platforms\/missing\/manifest\.json: HTTP 404$/);
    assert.equal(await notice.evaluate((el) => getComputedStyle(el).pointerEvents), 'auto');
    // Well past the time the loadout would have come.
    await pauseClock(p);
    await p.clock.runFor(5000);
    assert.deepEqual(await p.evaluate(async () => [(await import('/app/ui/app.js')).S.act, document.body.className]), ['ignite', 'ignite']);
    assert.ok(h.consoleErrors.some((e) => e.startsWith("Setup couldn't start:")), 'the failure is logged to the console');
  });
});
