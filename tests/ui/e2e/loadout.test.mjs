// The loadout in a real browser: lanes and their labels over the stage, choosing components from
// lanes and from the drawer, the fine print and the fleet bar, the models folder, prefetch
// progress, components that may not fit, the suggestion and autoplay.

import assert from 'node:assert/strict';
import { after, before, test } from 'node:test';
import { WAIT, launchBrowser, pauseClock, startAll, waitForAct, withPage } from '../support/browser.mjs';
import { engineBoot, installFakeShell } from '../support/fake-shell.mjs';
import { startServer } from '../support/server.mjs';

let server;
let browser;
let boot;
before(async () => { ({ server, browser, boot } = await startAll({ server: startServer, browser: launchBrowser, boot: () => engineBoot() })); });
after(async () => { await browser?.close(); await server?.close(); });

const mock = (query = '') => server.url(`/app/ui/index.html${query}`);
const shell = (cfg) => ({ init: [[installFakeShell, { boot, ...cfg }]] });
const shellCalls = (p, name) => p.evaluate((n) => window.__fakeShell.calls.filter((c) => c.name === n).map((c) => c.args), name);

const lanes = (p) => p.evaluate(() => [...document.querySelectorAll('#lanes .lane')].map((el) => ({
  id: el.dataset.id,
  cls: el.className,
  name: el.querySelector('.nm').textContent,
  meta: el.querySelector('.meta').textContent,
})));
const laneOf = async (p, id) => (await lanes(p)).find((l) => l.id === id);
// The labels ride the turning ring, so they are never still long enough for a pointer's click,
// and on a loaded machine one aimed at where a label was can miss it: the click goes to the label.
// It focuses the label first, as a pointer's press does.
const clickLane = (p, id) => p.locator(`#lanes .lane[data-id="${id}"]`).evaluate((el) => { el.focus(); el.click(); });
const clickItem = (p, id) => p.locator(`#dlist .ditem[data-id="${id}"]`).click();
// A point of the shade beside the open drawer: half way to the drawer's left edge, half way down.
const shadeSpot = (p) => p.evaluate(() => [document.getElementById('drawer').getBoundingClientRect().left / 2, innerHeight / 2]);
const fleet = (p) => p.evaluate(() => [...document.querySelectorAll('#fleetbar .seg')]
  .map((s) => [...s.children].map((c) => c.textContent).join(' ')));
const selection = (p) => p.evaluate(async () => [...(await import('/app/ui/app.js')).S.sel]);

// Records what the page asks of the mock's bridge, and the last state handed to each stage lane.
async function spy(p) {
  await p.evaluate(async () => {
    const { S, view } = await import('/app/ui/app.js');
    window.__calls = [];
    for (const name of ['deselect', 'prefetch', 'commit']) {
      const real = S.be[name];
      S.be[name] = (...args) => { window.__calls.push([name, ...args]); return real(...args); };
    }
    window.__stage = {};
    const update = view.scene.update;
    view.scene.update = (id, patch) => {
      window.__stage[id] = { ...window.__stage[id], ...patch };
      return update(id, patch);
    };
  });
}
const calls = (p) => p.evaluate(() => window.__calls);
const stage = (p, id) => p.evaluate((i) => window.__stage[i], id);
const waitMeta = (p, id, re) => p.waitForFunction(([i, src]) => new RegExp(src).test(
  document.querySelector(`#lanes .lane[data-id="${i}"] .meta`)?.textContent ?? ''), [id, re.source], WAIT);

test('the lanes over the stage at device scale 2: one per component or group, the core lane locked', async () => {
  await withPage(browser, mock(), { deviceScaleFactor: 2 }, async (p) => {
    await waitForAct(p, 'loadout');
    // The two prefetched lanes show their downloads; they move on while they are read.
    const live = /^(\d+% · \d+\.\d MB\/s|downloaded ✓)$/;
    await waitMeta(p, 'starter-brain', live);
    await waitMeta(p, 'memory-index', live);
    const shown = await lanes(p);
    for (const l of shown) if (l.id === 'starter-brain' || l.id === 'memory-index') l.meta = l.meta.replace(live, 'live');
    assert.deepEqual(shown, [
      { id: 'duskharbor', cls: 'lane on locked', name: 'DUSKHARBOR', meta: 'included' },
      { id: 'starter-brain', cls: 'lane on', name: 'STARTER BRAIN', meta: 'live' },
      { id: 'memory-index', cls: 'lane on', name: 'MEMORY INDEX', meta: 'live' },
      { id: 'workhorse-35b', cls: 'lane on', name: 'QWEN 3.6 35B-A3B', meta: '23 GB · after launch' },
      { id: 'voice-pack', cls: 'lane on', name: 'VOICE & EARS', meta: '815 MB · after launch' },
    ]);
    // The lanes have gathered from their scatter onto the stage beside the column, the core with them.
    await p.waitForFunction(() => [...document.querySelectorAll('#lanes .lane')].every((el) => {
      const b = el.getBoundingClientRect();
      return b.left >= 494 && b.right <= innerWidth && b.top >= 0 && b.bottom <= innerHeight;
    }) && document.querySelector('.core-label').getBoundingClientRect().left > 494, null, WAIT);
    const got = await p.evaluate(async () => {
      const { view } = await import('/app/ui/app.js');
      const boxes = [...document.querySelectorAll('#lanes .lane')].map((el) => el.getBoundingClientRect());
      return {
        stats: view.scene.stats(),
        canvas: [document.getElementById('field').width, document.getElementById('field').height],
        colours: [...document.querySelectorAll('#lanes .lane')].map((el) => el.style.getPropertyValue('--lc')),
        inside: boxes.every((b) => b.left >= 494 && b.right <= innerWidth && b.top >= 0 && b.bottom <= innerHeight),
        core: document.querySelector('.core-label').textContent,
        coreBox: document.querySelector('.core-label').getBoundingClientRect().left > 494,
      };
    });
    // 1180 × 720 at ratio 2 would exceed the backing budget: √(3,200,000 / 849,600).
    assert.ok(Math.abs(got.stats.ratio - 1.9407) < 0.001, String(got.stats.ratio));
    assert.deepEqual(got.canvas, [2290, 1397]);
    assert.equal(got.stats.layout, 'side');
    assert.deepEqual(got.colours, ['#E9C46A', '#6FA8DC', '#D4576B', '#B57EDC', '#D98E73']);
    assert.ok(got.inside, 'every label lies on the free stage right of the column');
    assert.equal(got.core, 'RTX 4090');
    assert.ok(got.coreBox);

    // Pointing at a lane names what it is; the required lane refuses to go.
    await p.locator('#lanes .lane[data-id="voice-pack"]').hover({ force: true });
    assert.equal(await p.locator('#hint-pick').textContent(), 'Whisper + OuteTTS — speak to it, hear it back');
    // Off the lane, onto the column, where no lane goes.
    const headline = await p.locator('#lo-headline').boundingBox();
    await p.mouse.move(headline.x + headline.width / 2, headline.y + headline.height / 2);
    assert.equal(await p.locator('#hint-pick').textContent(), 'Click a lane to toggle it');
    await clickLane(p, 'duskharbor');
    assert.equal(await p.locator('#toast').textContent(), 'Duskharbor is the heart of the install — it always comes along.');
    assert.equal((await laneOf(p, 'duskharbor')).cls, 'lane on locked');
    assert.ok((await selection(p)).includes('duskharbor'));
  });
});

test('toggling lanes redraws the labels, the fine print, the fleet bar and the verdict', async () => {
  await withPage(browser, mock(), {}, async (p) => {
    await waitForAct(p, 'loadout');
    await spy(p);
    assert.deepEqual(await fleet(p), ['5 components', '4 model lanes', '25 GB total',
      'models → C:\\Users\\you\\AppData\\Local/com.ostravane.duskharbor/models']);
    assert.equal(await p.locator('#fleetbar .path').getAttribute('title'), 'C:\\Users\\you\\AppData\\Local/com.ostravane.duskharbor/models');
    assert.match(await p.locator('#fine').textContent(), /^954 MB now · 24 GB streams in after launch/);

    await clickLane(p, 'voice-pack');
    assert.deepEqual(await laneOf(p, 'voice-pack'), { id: 'voice-pack', cls: 'lane off', name: 'VOICE & EARS', meta: '815 MB' });
    assert.deepEqual((await fleet(p)).slice(0, 3), ['4 components', '3 model lanes', '24 GB total']);
    await clickLane(p, 'workhorse-35b');
    assert.equal((await laneOf(p, 'workhorse-35b')).cls, 'lane off');
    assert.equal(await p.locator('#m-verdict').textContent(), '✓ Runs Starter brain locally');
    assert.deepEqual((await fleet(p)).slice(0, 3), ['3 components', '2 model lanes', '954 MB total']);
    assert.match(await p.locator('#fine').innerHTML(), /^<b>954 MB<\/b> now/);
    assert.doesNotMatch(await p.locator('#fine').textContent(), /streams in after launch/);
    assert.deepEqual((await stage(p, 'voice-pack')).active, false);

    await clickLane(p, 'voice-pack');
    assert.equal((await laneOf(p, 'voice-pack')).cls, 'lane on');
    assert.equal((await stage(p, 'voice-pack')).active, true);
    assert.deepEqual(await calls(p), [['deselect', 'voice-pack'], ['deselect', 'workhorse-35b'], ['prefetch', ['voice-pack']]]);
    assert.deepEqual(await selection(p), ['duskharbor', 'starter-brain', 'memory-index', 'voice-pack']);
  });
});

test('prefetch progress shows in the lane metas; a finished download locks in, and comes anew after off and on', async () => {
  await withPage(browser, mock(), {}, async (p) => {
    await waitForAct(p, 'loadout');
    await spy(p);
    await waitMeta(p, 'starter-brain', /^\d{1,2}% · \d+\.\d MB\/s$/);
    await p.waitForFunction(() => window.__stage['starter-brain']?.phase === 'fetching' && window.__stage['starter-brain'].progress > 0, null, WAIT);
    await waitMeta(p, 'memory-index', /^downloaded ✓$/);
    await p.waitForFunction(() => window.__stage['memory-index']?.phase === 'done', null, WAIT);
    assert.match(await p.locator('#fine').textContent(), /● pulling at \d+\.\d MB\/s · ready in ~\d/);

    await clickLane(p, 'memory-index');
    assert.equal((await laneOf(p, 'memory-index')).meta, '146 MB');
    await clickLane(p, 'memory-index');
    await waitMeta(p, 'memory-index', /^\d{1,2}% · /);
    assert.deepEqual((await calls(p)).slice(-2), [['deselect', 'memory-index'], ['prefetch', ['memory-index']]]);
  });
});

test('the drawer: sections, a group choice rebuilds the lanes, and the lane then toggles the member it shows', async () => {
  await withPage(browser, mock(), {}, async (p) => {
    await waitForAct(p, 'loadout');
    await spy(p);
    await p.locator('#customize').click();
    await p.waitForSelector('#drawer.on', WAIT);
    const drawer = await p.evaluate(() => [...document.querySelectorAll('#dlist > *')].map((el) => (el.classList.contains('dgroup')
      ? `# ${el.textContent}`
      : [el.dataset.id, el.className, el.querySelector('.size').textContent, el.querySelector('.src').textContent,
        el.querySelector('.tag')?.textContent ?? ''].join(' | '))));
    assert.deepEqual(drawer, [
      '# Core',
      'duskharbor | ditem on locked | 654 MB | bundled | ',
      '# Models',
      'starter-brain | ditem on | 808 MB | download | ',
      'memory-index | ditem on | 146 MB | download | ',
      'voice-pack | ditem on | 815 MB | download | after launch',
      '# workhorse · pick one',
      'workhorse-35b | ditem radio on | 23 GB | download | after launch',
      'workhorse-20b | ditem radio | 12 GB | download | after launch',
      'workhorse-14b | ditem radio | 9.0 GB | download | after launch',
      'workhorse-8b | ditem radio | 4.9 GB | download | after launch',
      'workhorse-3b | ditem radio | 2.0 GB | download | after launch',
    ]);
    assert.equal(await p.locator('#dlist .ditem[data-id="workhorse-8b"] .dd').textContent(), 'Reliable workhorse · 5.5 GB+ VRAM');
    assert.equal(await p.locator('#dloc').isVisible(), true);
    assert.equal(await p.locator('#models-dir').inputValue(), 'C:\\Users\\you\\AppData\\Local/com.ostravane.duskharbor/models');

    await clickItem(p, 'duskharbor');
    assert.equal(await p.locator('#toast').textContent(), 'Duskharbor is the heart of the install — it always comes along.');
    await clickItem(p, 'workhorse-8b');
    assert.deepEqual(await p.evaluate(() => [...document.querySelectorAll('#dlist .ditem.radio.on')].map((el) => el.dataset.id)), ['workhorse-8b']);
    assert.deepEqual((await lanes(p)).map((l) => l.id), ['duskharbor', 'starter-brain', 'memory-index', 'workhorse-8b', 'voice-pack']);
    assert.equal((await laneOf(p, 'workhorse-8b')).cls, 'lane on');
    await p.keyboard.press('Escape');
    // The drawer slides away before the lanes under it are pointed at.
    await p.waitForFunction(() => !document.getElementById('drawer').classList.contains('on')
      && document.getElementById('drawer').getBoundingClientRect().left >= innerWidth, null, WAIT);

    // Off from the lane, and on again: the member the lane shows comes back.
    await clickLane(p, 'workhorse-8b');
    assert.equal((await laneOf(p, 'workhorse-8b')).cls, 'lane off');
    await clickLane(p, 'workhorse-8b');
    assert.equal((await laneOf(p, 'workhorse-8b')).cls, 'lane on');
    assert.deepEqual(await selection(p), ['duskharbor', 'starter-brain', 'memory-index', 'voice-pack', 'workhorse-8b']);
    assert.deepEqual(await calls(p), [
      ['deselect', 'workhorse-35b'], ['prefetch', ['workhorse-8b']],
      ['deselect', 'workhorse-8b'], ['prefetch', ['workhorse-8b']],
    ]);
    await p.locator('#cta').click();
    await waitForAct(p, 'install');
    assert.deepEqual((await calls(p)).at(-1), ['commit', ['duskharbor', 'starter-brain', 'memory-index', 'voice-pack', 'workhorse-8b'], null]);
    assert.equal(await p.locator('#drawer').getAttribute('class'), 'drawer');
  });
});

// Enter on the loadout means install, unless the focus is in a text field or on a control the
// user reached with the keyboard: a clicked lane or drawer item keeps the focus but is not
// pressed again, and a closed drawer holds neither the focus nor keys.
test('Enter installs after a drawer item was clicked and the drawer closed by Escape, Done or the shade, and after a lane was clicked', async () => {
  const committed = async (p) => (await calls(p)).filter(([n]) => n === 'commit').map(([, ids]) => ids);
  const inDrawer = (p) => p.evaluate(() => document.getElementById('drawer').contains(document.activeElement));
  for (const close of ['Escape', 'Done', 'shade']) {
    await withPage(browser, mock(), {}, async (p) => {
      await waitForAct(p, 'loadout');
      await spy(p);
      // The loadout gives its main button the focus first.
      await p.waitForFunction(() => document.activeElement?.id === 'cta', null, WAIT);
      await p.locator('#customize').click();
      await p.waitForSelector('#drawer.on', WAIT);
      await clickItem(p, 'voice-pack');
      assert.equal(await inDrawer(p), true, 'the clicked item has the focus');
      const chosen = await selection(p);
      assert.equal(chosen.includes('voice-pack'), false);
      if (close === 'Escape') await p.keyboard.press('Escape');
      else if (close === 'Done') await p.locator('#drawer-done').click();
      else await p.mouse.click(...(await shadeSpot(p)));
      assert.equal(await p.locator('#drawer').getAttribute('class'), 'drawer', close);
      assert.equal(await inDrawer(p), false, `${close}: the focus left the drawer`);
      // Nothing in the closed drawer can be focused, by the page or by Tab.
      await p.evaluate(() => document.querySelector('#dlist .ditem[data-id="voice-pack"]').focus());
      assert.equal(await inDrawer(p), false);
      for (let i = 0; i < 40; i++) {
        await p.keyboard.press('Tab');
        assert.equal(await inDrawer(p), false, `${close}: Tab ${i + 1} went into the closed drawer`);
      }
      await p.evaluate(() => document.getElementById('cta').focus());
      await p.keyboard.press('Enter');
      await waitForAct(p, 'install');
      assert.deepEqual(await committed(p), [chosen], close);
      assert.deepEqual((await calls(p)).filter(([n, id]) => n !== 'commit' && (id === 'voice-pack' || id?.[0] === 'voice-pack')),
        [['deselect', 'voice-pack']], `${close}: the item was switched once`);
    });
  }

  await withPage(browser, mock(), {}, async (p) => {
    await waitForAct(p, 'loadout');
    await spy(p);
    await p.waitForFunction(() => document.activeElement?.id === 'cta', null, WAIT);
    await clickLane(p, 'voice-pack');
    assert.equal(await p.evaluate(() => document.activeElement?.dataset.id), 'voice-pack', 'the clicked lane has the focus');
    const chosen = await selection(p);
    await p.keyboard.press('Enter');
    await waitForAct(p, 'install');
    assert.deepEqual(await committed(p), [chosen]);
    assert.equal((await laneOf(p, 'voice-pack')).cls, 'lane off');
  });
});

test('Tab on the choice screen goes round its shown controls only: the ready card, not shown yet, takes no focus', async () => {
  await withPage(browser, mock(), {}, async (p) => {
    await waitForAct(p, 'loadout');
    await p.waitForFunction(() => document.activeElement?.id === 'cta', null, WAIT);
    const seen = new Set();
    for (let i = 0; i < 30; i++) {
      await p.keyboard.press('Tab');
      seen.add(await p.evaluate(() => document.activeElement?.id || document.activeElement?.closest('.lane')?.dataset.id || ''));
    }
    assert.ok(seen.has('customize') && seen.has('voice-pack'), [...seen].join(' '));
    assert.equal(seen.has('ready-launch') || seen.has('ready-stay'), false, [...seen].join(' '));
    assert.equal(await p.evaluate(() => document.getElementById('ready').inert), true);
  });
});

test('a control reached with Tab keeps its Enter: a lane toggles, Customize opens the drawer and Done closes it, the focus back on Install', async () => {
  await withPage(browser, mock(), {}, async (p) => {
    await waitForAct(p, 'loadout');
    await spy(p);
    // Once the loadout has risen into view, with the focus on its main button.
    await p.waitForFunction(() => document.activeElement?.id === 'cta', null, WAIT);
    const focused = () => p.evaluate(() => ({ id: document.activeElement?.id, lane: document.activeElement?.closest('.lane')?.dataset.id }));
    const tabTo = async (want) => {
      for (let i = 0; i < 60; i++) {
        await p.keyboard.press('Tab');
        const f = await focused();
        if (want(f)) return;
      }
      assert.fail('never reached with Tab');
    };
    await tabTo((f) => f.lane === 'voice-pack');
    await p.keyboard.press('Enter');
    assert.equal((await laneOf(p, 'voice-pack')).cls, 'lane off');
    await p.keyboard.press('Enter');
    assert.equal((await laneOf(p, 'voice-pack')).cls, 'lane on');
    await tabTo((f) => f.id === 'customize');
    await p.keyboard.press('Enter');
    await p.waitForSelector('#drawer.on', WAIT);
    // Once it has slid in: a control still outside the window is not one the user sees.
    await p.waitForFunction(() => document.getElementById('drawer').getBoundingClientRect().right <= innerWidth - 10, null, WAIT);
    await tabTo((f) => f.id === 'drawer-done');
    await p.keyboard.press('Enter');
    assert.equal(await p.locator('#drawer').getAttribute('class'), 'drawer');
    assert.equal(await p.evaluate(async () => (await import('/app/ui/app.js')).S.act), 'loadout');
    assert.equal((await calls(p)).some(([n]) => n === 'commit'), false);
    // The focus went back to the main button, where Enter installs.
    assert.equal((await focused()).id, 'cta');
    await p.keyboard.press('Enter');
    await waitForAct(p, 'install');
  });
});

test('components that may not fit: the marks on lanes and in the drawer, and a deselection that keeps the required core', async () => {
  await withPage(browser, mock('?platform=misfit'), {}, async (p) => {
    await waitForAct(p, 'loadout');
    await spy(p);
    assert.deepEqual(await lanes(p), [
      { id: 'core', cls: 'lane on locked misfit', name: 'CORE', meta: 'included' },
      { id: 'runtime', cls: 'lane on', name: 'RUNTIME', meta: '3 MB' },
      { id: 'huge', cls: 'lane off', name: 'HUGE MODEL', meta: '300 GB' },
      { id: 'giant-b', cls: 'lane off', name: 'GIANT B', meta: '70 GB' },
      { id: 'helper', cls: 'lane off', name: 'HELPER', meta: '2 MB' },
    ]);
    const after = (id) => p.evaluate((i) => getComputedStyle(document.querySelector(`#lanes .lane[data-id="${i}"] .meta`), '::after').content, id);
    assert.equal(await after('core'), '" · may not fit"');
    assert.equal(await after('huge'), 'none');
    assert.equal(await p.evaluate(() => document.querySelector('#lanes .lane[data-id="helper"]').style.getPropertyValue('--lc')), '#E9C46A');

    await clickLane(p, 'huge');
    await clickLane(p, 'giant-b');
    await clickLane(p, 'helper');
    assert.deepEqual((await lanes(p)).map((l) => [l.id, l.cls, l.meta]), [
      ['core', 'lane on locked misfit', 'included'],
      ['runtime', 'lane on', '3 MB'],
      ['huge', 'lane on misfit', '300 GB'],
      ['giant-b', 'lane on misfit', '70 GB · after launch'],
      ['helper', 'lane on', '2 MB'],
    ]);
    assert.equal(await after('giant-b'), '" · may not fit"');

    await p.locator('#customize').click();
    await p.waitForSelector('#drawer.on', WAIT);
    const items = await p.evaluate(() => [...document.querySelectorAll('#dlist > *')].map((el) => (el.classList.contains('dgroup')
      ? `# ${el.textContent}` : `${el.dataset.id} | ${el.className} | ${el.querySelector('.dd').className} | ${el.querySelector('.dd').textContent}`)));
    assert.deepEqual(items, [
      '# Core',
      'core | ditem on locked | dd misfit | Needs more memory than this machine has (128 GB)',
      'runtime | ditem on | dd | The engine room',
      '# Models',
      'huge | ditem on | dd misfit | Needs more memory than this machine has (256 GB)',
      '# giant · pick one',
      'giant-a | ditem radio | dd misfit | Needs more memory than this machine has (80 GB VRAM)',
      'giant-b | ditem radio on | dd misfit | Needs more memory than this machine has (96.5 GB VRAM)',
      '# Extras',
      'helper | ditem on | dd | ',
    ]);
    assert.equal(await p.evaluate(() => getComputedStyle(document.querySelector('#dlist .dd.misfit')).color), 'rgb(242, 185, 75)');

    // The runtime goes, and with it the helper that names it; the core that names it stays.
    await clickItem(p, 'runtime');
    assert.deepEqual(await selection(p), ['core', 'huge', 'giant-b']);
    assert.deepEqual((await calls(p)).filter(([n]) => n === 'deselect'), [['deselect', 'runtime'], ['deselect', 'helper']]);
    assert.equal((await laneOf(p, 'core')).cls, 'lane on locked misfit');
  });
});

test('the models folder: browse, the free space of its drive, the fleet bar and the folder sent with commit', async () => {
  const dirs = boot.dirs.models;
  await withPage(browser, mock(), shell({ answers: { 'dialog|open': ['E:\\Models', 'F:\\ignored'], disk_for: { freeGb: 1234.5, totalGb: 2000 } } }), async (p) => {
    await waitForAct(p, 'loadout');
    await p.locator('#customize').click();
    await p.waitForSelector('#drawer.on', WAIT);
    assert.equal(await p.locator('#models-dir').inputValue(), dirs);
    assert.equal(await p.locator('#models-free').textContent(), '');
    await p.locator('#models-browse').click();
    await p.waitForFunction(() => document.getElementById('models-free').textContent !== '', null, WAIT);
    assert.equal(await p.locator('#models-free').textContent(), '1.2 TB free on this drive');
    // One measurement of the models folder's drive, shown the same on the machine card.
    assert.match(await p.locator('#m-spec').textContent(), /1\.2 TB free$/);
    assert.equal(await p.locator('#models-dir').inputValue(), 'E:\\Models');
    assert.deepEqual(await shellCalls(p, 'dialog|open'), [{ directory: true, multiple: false, title: 'Where should models live?', defaultPath: dirs }]);
    assert.deepEqual(await shellCalls(p, 'disk_for'), [{ path: 'E:\\Models' }]);
    assert.equal((await fleet(p)).at(-1), 'models → E:\\Models');
    await p.locator('#drawer-done').click();
    await p.locator('#cta').click();
    await waitForAct(p, 'install');
    assert.deepEqual((await shellCalls(p, 'commit'))[0].modelsDir, 'E:\\Models');
  });

  // A cancelled dialog changes nothing, a drive without an answer shows nothing, and a folder
  // typed back to the default or cleared is sent as none.
  await withPage(browser, mock(), shell({ answers: { 'dialog|open': null }, rejects: { disk_for: 'no such drive' } }), async (p) => {
    await waitForAct(p, 'loadout');
    await p.locator('#customize').click();
    await p.locator('#models-browse').click();
    await p.waitForFunction(() => window.__fakeShell.calls.some((c) => c.name === 'dialog|open'), null, WAIT);
    assert.equal(await p.locator('#models-dir').inputValue(), dirs);
    assert.deepEqual(await shellCalls(p, 'disk_for'), []);
    await p.locator('#models-dir').fill('  G:\\nowhere  ');
    await p.locator('#models-dir').press('Enter');
    await p.waitForFunction(() => window.__fakeShell.calls.some((c) => c.name === 'disk_for'), null, WAIT);
    assert.equal(await p.locator('#models-free').textContent(), '');
    assert.equal((await fleet(p)).at(-1), 'models → G:\\nowhere');
    assert.equal(await p.evaluate(async () => (await import('/app/ui/app.js')).S.act), 'loadout', 'Enter in the field does not commit');
    await p.locator('#models-dir').fill('');
    await p.locator('#models-dir').press('Tab');
    assert.equal((await fleet(p)).some((s) => s.startsWith('models →')), false);
    await p.locator('#drawer-done').click();
    await p.locator('#cta').click();
    await waitForAct(p, 'install');
    assert.equal((await shellCalls(p, 'commit'))[0].modelsDir, null);
  });
});

// From now on the window holds `more` key presses beyond those the page has seen: the mark it puts
// behind its keys comes after them.
const windowHolds = (p, more) => p.evaluate((n) => {
  const marks = window.__fakeShell.marks;
  marks.until = marks.seen + n;
}, more);
const middleOf = (p, selector) => p.evaluate((s) => {
  const r = document.querySelector(s).getBoundingClientRect();
  return { x: r.x + r.width / 2, y: r.y + r.height / 2 };
}, selector);

// The window hands the page its keys one at a time while a click goes ahead of them.
test('a models folder typed while keys are still on their way: Done or the shade take the drawer out of sight and keep the focus in the field until the page has every key the window sent; Install or Enter meanwhile commit the whole folder', async () => {
  for (const [close, go] of [['Done', 'Install'], ['shade', 'Enter']]) {
    await withPage(browser, mock(), { ...shell({}), clock: true }, async (p) => {
      await waitForAct(p, 'loadout');
      await p.waitForFunction(() => document.activeElement?.id === 'cta', null, WAIT);
      const install = await middleOf(p, '#cta');
      await p.locator('#customize').click();
      // Once it has slid in.
      await p.waitForFunction(() => document.getElementById('drawer').getBoundingClientRect().right <= innerWidth - 10, null, WAIT);
      await p.locator('#models-dir').fill('');
      await p.keyboard.type('/srv/mo');
      await pauseClock(p);
      await windowHolds(p, 6);
      if (close === 'Done') {
        const done = await middleOf(p, '#drawer-done');
        await p.mouse.click(done.x, done.y);
      } else {
        await p.mouse.click(...(await shadeSpot(p)));
      }
      const look = () => p.evaluate(() => ({ drawer: document.getElementById('drawer').classList.contains('on'), focus: document.activeElement?.id }));
      assert.deepEqual(await look(), { drawer: false, focus: 'models-dir' }, `${close}: out of sight, the field keeps the keys to come`);
      await p.keyboard.type('dels/x');
      if (go === 'Install') await p.mouse.click(install.x, install.y);
      else await p.keyboard.press('Enter');
      await p.clock.runFor(100);
      assert.deepEqual((await shellCalls(p, 'commit')).map((c) => c.modelsDir), ['/srv/models/x'], `${close}, then ${go}`);
      assert.equal(await p.locator('#drawer').evaluate((d) => d.inert && !d.contains(document.activeElement)), true);
      await p.clock.resume();
      await waitForAct(p, 'install');
    });
  }
});

test('a relative models folder is refused as it is typed and at the commit; a full path is sent', async () => {
  await withPage(browser, mock(), shell({ answers: { disk_for: { freeGb: 83.4, totalGb: 200 } } }), async (p) => {
    await waitForAct(p, 'loadout');
    await p.locator('#customize').click();
    await p.waitForSelector('#drawer.on', WAIT);
    await p.locator('#models-dir').fill('');
    await p.locator('#models-dir').pressSequentially('models');
    assert.equal(await p.locator('#models-free').textContent(), 'Give a full path — a relative one has no fixed place.');
    assert.match(await p.locator('#models-free').getAttribute('class'), /\bwarn\b/);
    await p.locator('#models-dir').press('Tab');
    assert.deepEqual(await shellCalls(p, 'disk_for'), [], 'a relative folder is not measured');
    await p.locator('#drawer-done').click();
    await p.locator('#cta').click();
    await p.waitForSelector('#toast.on', WAIT);
    assert.equal(await p.locator('#toast').textContent(), 'Models folder models: give a full path — a relative one has no fixed place');
    assert.deepEqual(await shellCalls(p, 'commit'), []);
    assert.equal(await p.locator('#cta').isDisabled(), false);

    await p.locator('#customize').click();
    await p.locator('#models-dir').fill('/srv/models');
    assert.equal(await p.locator('#models-free').textContent(), '');
    await p.locator('#models-dir').press('Tab');
    await p.waitForFunction(() => document.getElementById('models-free').textContent !== '', null, WAIT);
    assert.equal(await p.locator('#models-free').textContent(), '83 GB free on this drive');
    await p.locator('#drawer-done').click();
    await p.locator('#cta').click();
    await waitForAct(p, 'install');
    assert.equal((await shellCalls(p, 'commit'))[0].modelsDir, '/srv/models');
  });
});

// A page loaded again (its process ended) before the commit: the engine kept what the user chose
// and hands it back with the boot record.
test('a page loaded again before the commit keeps the choice: selection, models folder, and what was turned off stays off', async () => {
  const kept = { ...boot, choice: { ids: ['duskharbor', 'memory-index'], modelsDir: '/srv/models', keys: null, mission: null } };
  await withPage(browser, mock(), { init: [[installFakeShell, { boot: kept, answers: { disk_for: { freeGb: 83.4, totalGb: 200 } } }]] }, async (p) => {
    await waitForAct(p, 'loadout');
    assert.deepEqual(await selection(p), ['duskharbor', 'memory-index']);
    assert.equal((await laneOf(p, 'starter-brain')).cls, 'lane off');
    assert.deepEqual(await shellCalls(p, 'prefetch'), [{ ids: ['duskharbor', 'memory-index'] }], 'nothing turned off is fetched again');
    assert.equal((await fleet(p)).at(-1), 'models → /srv/models');
    await p.waitForFunction(() => document.getElementById('models-free').textContent !== '', null, WAIT);
    assert.equal(await p.locator('#models-free').textContent(), '83 GB free on this drive');
    assert.match(await p.locator('#m-spec').textContent(), /83 GB free$/);

    // Every change goes to the engine as it is made.
    await clickLane(p, 'voice-pack');
    assert.deepEqual((await shellCalls(p, 'save_choice')).at(-1), { ids: ['duskharbor', 'memory-index', 'voice-pack'], modelsDir: '/srv/models' });
    await p.locator('#customize').click();
    assert.equal(await p.locator('#models-dir').inputValue(), '/srv/models');
    await p.locator('#models-dir').fill(boot.dirs.models);
    await p.locator('#models-dir').press('Tab');
    assert.deepEqual((await shellCalls(p, 'save_choice')).at(-1), { ids: ['duskharbor', 'memory-index', 'voice-pack'], modelsDir: null });
    await p.locator('#drawer-done').click();
    await p.keyboard.press('Enter');
    await waitForAct(p, 'install');
    assert.deepEqual(await shellCalls(p, 'commit'), [{ ids: ['duskharbor', 'memory-index', 'voice-pack'], modelsDir: null }]);
  });
});

// Notes when the install act turns visible, on the page's clock.
function recordInstall() {
  new MutationObserver(() => {
    for (const id of ['loadout', 'install']) {
      if (document.getElementById(id)?.classList.contains('on')) window[`__${id}At`] ??= performance.now();
    }
  }).observe(document, { attributes: true, attributeFilter: ['class'], subtree: true });
}

test('autoplay commits 3.2 s into the loadout: from the mock\'s query and from the boot record', async () => {
  await withPage(browser, mock('?autoplay'), { init: [[recordInstall]] }, async (p) => {
    await waitForAct(p, 'install');
    const wait = await p.evaluate(() => window.__installAt - window.__loadoutAt);
    assert.ok(wait >= 3150, `committed ${wait} ms into the loadout`);
  });
  await withPage(browser, mock(), shell({ boot: { ...boot, autoplay: true } }), async (p) => {
    await waitForAct(p, 'install');
    const sent = await shellCalls(p, 'commit');
    assert.equal(sent.length, 1);
    assert.equal(sent[0].modelsDir, null);
  });
  // The query counts only for the mock: in the window the boot record decides.
  await withPage(browser, mock('?autoplay'), { ...shell(), clock: true }, async (p) => {
    await waitForAct(p, 'loadout');
    await pauseClock(p);
    await p.clock.runFor(5000);
    assert.deepEqual(await shellCalls(p, 'commit'), []);
  });
});

test('the suggestion line names the edition that fits and opens its folder on the feed', async () => {
  const apple = structuredClone(boot);
  Object.assign(apple.profile, { appleChip: 'Apple M4 Max', appleGen: 4 });
  apple.eligibility = { ok: false, issues: ['This edition is tuned for a different Apple chip than your Apple M4 Max'], suggest: 'macos' };
  await withPage(browser, mock(), shell({ boot: apple }), async (p) => {
    await waitForAct(p, 'loadout');
    assert.equal(await p.locator('#suggest').isVisible(), true);
    assert.equal(await p.locator('#suggest-text').textContent(), 'Your Apple M4 Max can run the full local runtime — Duskharbor for Mac fits it best.');
    assert.equal(await p.locator('#m-verdict').textContent(), '! This edition is tuned for a different Apple chip than your Apple M4 Max');
    await p.locator('#suggest-btn').click();
    await p.waitForFunction(() => window.__fakeShell.calls.some((c) => c.name === 'open_path'), null, WAIT);
    assert.deepEqual(await shellCalls(p, 'open_path'), [{ path: 'https://installers.ostravane.com/duskharbor/MAC/' }]);
  });
  await withPage(browser, mock(), shell(), async (p) => {
    await waitForAct(p, 'loadout');
    assert.equal(await p.locator('#suggest').isVisible(), false);
  });
});
