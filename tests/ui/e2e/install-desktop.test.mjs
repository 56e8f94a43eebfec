// The install act, the ready card, the compact pill and the done act in the window, over the
// fake shell with the engine's own boot record: the snapshots, phases and milestones the engine
// sends are played in by the test, and the page's timers run on Playwright's clock where the
// delays matter.

import assert from 'node:assert/strict';
import { after, before, test } from 'node:test';
import { WAIT, eventually, launchBrowser, pauseClock as pause, startAll, waitForAct, withPage } from '../support/browser.mjs';
import { engineBoot, installFakeShell } from '../support/fake-shell.mjs';
import { startServer } from '../support/server.mjs';

const CORE = ['duskharbor', 'starter-brain', 'memory-index'];
const BACKGROUND = ['workhorse-3b', 'voice-pack'];

let server;
let browser;
let measured;
before(async () => { ({ server, browser, measured } = await startAll({ server: startServer, browser: launchBrowser, measured: () => engineBoot() })); });
after(async () => { await browser?.close(); await server?.close(); });

// The measured boot record with a fixed recommendation, so the tests read alike on any machine.
const bootWith = (ids) => ({ ...measured, components: measured.components.map((c) => ({ ...c, recommended: ids.includes(c.id) })) });

function open(cfg, fn, { ids = [...CORE, ...BACKGROUND], clock = false } = {}) {
  const boot = bootWith(ids);
  return withPage(browser, server.url('/app/ui/index.html'), { clock, init: [[installFakeShell, { boot, ...cfg }]] }, (p) => fn(p, boot));
}

const calls = async (p, name) => (await p.evaluate(() => window.__fakeShell.calls)).filter((c) => c.name === name);
const emit = (p, event, payload) => p.evaluate(([e, x]) => window.__fakeShell.emit(e, x), [event, payload]);
const text = (p, id) => p.locator(`#${id}`).textContent();
const has = (p, selector) => p.evaluate((s) => document.querySelector(s) !== null, selector);
// A click dispatched in the page: under a paused clock nothing waits for animation frames.
const press = (p, id) => p.evaluate((i) => document.getElementById(i).click(), id);
const state = (p) => p.evaluate(async () => {
  const { S } = await import('/app/ui/app.js');
  return { act: S.act, launched: S.launched, coreReady: S.coreReady, allDone: S.allDone };
});

async function toInstall(p) {
  await waitForAct(p, 'loadout');
  await p.keyboard.press('Enter');
  await waitForAct(p, 'install');
}

// The same under a paused clock, so that the page's time counts from the commit exactly.
async function toInstallPaused(p) {
  await waitForAct(p, 'loadout');
  await pause(p);
  await p.keyboard.press('Enter');
  await p.clock.runFor(50);
  assert.equal((await state(p)).act, 'install');
}


const entry = (id, phase, more = {}) => ({ id, phase, msg: '', done: 0, total: 0, verified: 0, rate: null, eta: null, elapsedMs: null, ...more });
const snapshot = (comps, { rate = 0, core = {} } = {}) => ({
  t: 1, sig: String(Math.random()), comps, committed: true,
  totals: { done: 0, total: 0, rate, eta: null }, core: { done: 0, total: 0, rate, eta: null, ...core },
});
const everyDone = () => [...CORE, ...BACKGROUND].map((id) => entry(id, 'done', { msg: id === 'duskharbor' ? 'Installed' : 'Ready', done: 1e8, total: 1e8, verified: 1e8 }));

async function tick(p, comps, options) {
  await emit(p, 'engine:tick', snapshot(comps, options));
}

function rows(p) {
  return p.evaluate(() => [...document.querySelectorAll('#rows .row')].map((r) => ({
    id: r.dataset.id,
    cls: r.className,
    stat: r.querySelector('.rstat').textContent,
    fill: `${r.querySelector('.fill').className} ${r.querySelector('.fill').style.transform}`.trim(),
  })));
}

test('rows follow the snapshots: order, states, texts and bars; the header, chip and core label count to ready; a failed component keeps its row and raises a notice for 5 s', async () => {
  await open({}, async (p) => {
    await toInstallPaused(p);
    assert.deepEqual(await p.locator('#rows .row .nm').allTextContents(), ['Duskharbor', 'Starter brain', 'Memory index', 'Llama 3.2 3B', 'Voice & ears']);
    assert.deepEqual(await p.locator('#rows .row .bg').count(), 2);
    assert.deepEqual((await rows(p)).map((r) => r.stat), ['queued', 'queued', 'queued', 'queued', 'queued']);
    await tick(p, [
      entry('duskharbor', 'fetching', { done: 29e6, total: 100e6, rate: 31e6, eta: 75 }),
      entry('starter-brain', 'waiting', { done: 8e8, total: 8e8 }),
      entry('memory-index', 'installing', { msg: 'Placing model files', done: 1e8, total: 1e8 }),
      entry('workhorse-20b', 'skipped', { msg: 'Not selected' }),
      entry('workhorse-3b', 'queued', { done: 42e6, total: 100e6 }),
      entry('voice-pack', 'queued'),
    ], { rate: 31e6, core: { done: 9.3e8, total: 1e9, eta: 16 } });
    await p.clock.runFor(50);
    assert.deepEqual(await rows(p), [
      { id: 'duskharbor', cls: 'row active', stat: '29% · 31.0 MB/s · 1m 15s', fill: 'fill scaleX(0.29)' },
      { id: 'starter-brain', cls: 'row', stat: 'downloaded · up next', fill: 'fill scaleX(1)' },
      { id: 'memory-index', cls: 'row active', stat: 'placing model files', fill: 'fill inst scaleX(1)' },
      { id: 'workhorse-3b', cls: 'row', stat: '42% · after the core', fill: 'fill scaleX(0.42)' },
      { id: 'voice-pack', cls: 'row', stat: 'after the core', fill: 'fill scaleX(0)' },
    ]);
    // The header's bytes are the rows' own, and its time to ready is never shorter than the
    // slowest row's: 71 MB left at 31 MB/s, but the app's row says 1m 15s.
    assert.equal(await text(p, 'in-title'), 'Ready in ~1m 20s');
    assert.match(await p.locator('#in-sub').innerHTML(), /^<b>31\.0 MB\/s<\/b> <span class="glue">· <\/span>929 MB of 1\.0 GB <span class="glue">· <\/span>0:0\d elapsed$/);
    // Core: 100 MB × 0.2378 + 808 MB × 0.82 + 146 MB × 0.82 over 1054 MB.
    const pct = Math.floor(((100e6 * 0.82 * 0.29) + 8e8 * 0.82 + 1e8 * 0.82) / (100e6 + 8e8 + 1e8) * 100);
    assert.equal(await text(p, 'status-text'), `${pct}% · 31.0 MB/s`);
    assert.equal(await p.locator('.core-label').innerText(), `${pct}%\nTO READY`);
    assert.match(await p.locator('#status-chip').getAttribute('class'), /\bshow\b/);

    await emit(p, 'engine:phase', { id: 'duskharbor', phase: 'error', msg: 'GET https://feed.example/app.exe: HTTP 503', t: 9 });
    await tick(p, [entry('duskharbor', 'error', { msg: 'GET https://feed.example/app.exe: HTTP 503', done: 29e6, total: 100e6 })]);
    await p.clock.runFor(50);
    assert.deepEqual((await rows(p))[0], { id: 'duskharbor', cls: 'row error', stat: 'GET https://feed.example/app.exe: HTTP 503', fill: 'fill scaleX(0.29)' });
    // A failed row shows two lines of its message at most; the whole of it is told on hover.
    assert.equal(await p.locator('#rows .row.error .rstat').getAttribute('title'), 'GET https://feed.example/app.exe: HTTP 503');
    assert.equal(await text(p, 'toast'), 'Duskharbor: GET https://feed.example/app.exe: HTTP 503');
    await p.clock.runFor(4850);
    assert.equal(await has(p, '#toast.on'), true);
    await p.clock.runFor(200);
    assert.equal(await has(p, '#toast.on'), false);
    // Rows are written only when they change: an unchanged tick leaves the row's nodes alone.
    await p.evaluate(() => {
      window.__writes = 0;
      new MutationObserver((r) => { window.__writes += r.length; }).observe(document.getElementById('rows'), { subtree: true, childList: true, attributes: true, characterData: true });
    });
    await tick(p, [entry('duskharbor', 'error', { msg: 'GET https://feed.example/app.exe: HTTP 503', done: 29e6, total: 100e6 })]);
    await p.clock.runFor(50);
    assert.equal(await p.evaluate(() => window.__writes), 0);
  }, { clock: true });
});

test('the keys tab seals what was pasted, masked, and forgets it; the first night tab saves and shows the queued mission; tabs get their marks', async () => {
  const secrets = ['nvapi-SECRET-one-4821', 'sk-ant-SECRET-two-7310'];
  const cfg = { answers: { save_keys: { deferred: true, log: ['queued for the keys step'] }, save_mission: { file: '/x/first-mission.json', willQueue: true } } };
  await open(cfg, async (p) => {
    const logged = [];
    p.on('console', (m) => logged.push(m.text()));
    await toInstall(p);
    assert.deepEqual(await p.locator('#tabs .tab').evaluateAll((t) => t.map((x) => [x.dataset.tab, x.innerText, x.classList.contains('on')])),
      [['mission', 'FIRST NIGHT', true], ['keys', 'KEYS', false], ['library', 'LIBRARY', false]]);
    assert.equal(await p.locator('[data-pane="mission"]').isVisible(), true);
    await p.locator('.tab[data-tab="keys"]').click();
    assert.deepEqual(await p.evaluate(() => [...document.querySelectorAll('#engage .pane.on')].map((x) => x.dataset.pane)), ['keys']);
    const fields = await p.locator('#keys input').evaluateAll((l) => l.map((i) => [i.id, i.type, i.autocomplete, i.spellcheck, i.placeholder]));
    assert.deepEqual(fields.slice(0, 2), [['key-nvidia', 'password', 'off', false, 'nvapi-…'], ['key-anthropic', 'password', 'off', false, 'sk-ant-…']]);
    assert.equal(fields.length, 7);
    assert.equal(await text(p, 'keys-share-label'), 'Also share with Claude Code & opencode');

    await p.locator('#keys-go').click();
    await eventually(() => text(p, 'toast'), 'Paste at least one key — or skip this, it’s optional.');
    assert.deepEqual(await calls(p, 'save_keys'), []);

    await p.locator('#key-nvidia').fill(`  ${secrets[0]} `);
    await p.locator('#key-anthropic').fill(secrets[1]);
    await p.locator('#key-anthropic').press('Enter');
    await p.locator('#keys-share').check();
    await p.locator('#keys-go').click();
    await p.waitForSelector('#keys-note:not(.hidden)', WAIT);
    assert.deepEqual(await calls(p, 'save_keys'), [{ name: 'save_keys', args: { keys: { nvidia: secrets[0], anthropic: secrets[1] }, share: true } }]);
    assert.equal(await text(p, 'keys-note'), "✓ 2 key(s) sealed — written into Duskharbor's encrypted store the moment it lands.");
    assert.deepEqual(await p.locator('#keys input').evaluateAll((l) => l.map((i) => i.value).filter(Boolean)), []);
    assert.equal(await p.locator('.tab[data-tab="keys"] .ok').isVisible(), true);
    assert.equal((await state(p)).act, 'install', 'Enter in a key field neither commits nor launches');

    // A refused save keeps what was typed and says why.
    await p.evaluate(() => { window.__fakeShell.rejects.save_keys = 'write keys.json: Permission denied (os error 13)'; });
    await p.locator('#key-openai').fill('sk-SECRET-three-1111');
    await p.locator('#keys-go').click();
    await p.waitForFunction(() => document.getElementById('toast').textContent.startsWith('write keys.json'), null, WAIT);
    assert.equal(await p.locator('#key-openai').inputValue(), 'sk-SECRET-three-1111');
    await p.locator('#key-openai').fill('');
    secrets.push('sk-SECRET-three-1111');

    // Nothing of the keys stays on the page, in its state or in its log.
    const kept = await p.evaluate(async () => {
      const { S } = await import('/app/ui/app.js');
      const { be, ...rest } = S;
      return JSON.stringify(rest, (k, v) => (v instanceof Map || v instanceof Set ? [...v] : v)) + document.documentElement.outerHTML;
    });
    for (const s of secrets) {
      assert.equal(kept.includes(s), false, 'a key stayed in the page');
      assert.equal(logged.some((l) => l.includes(s)), false, 'a key reached the console');
    }

    // The first night.
    await p.locator('.tab[data-tab="mission"]').click();
    await p.locator('#mission-go').click();
    await eventually(() => text(p, 'toast'), 'Tell Duskharbor what you want by morning.');
    assert.equal(await p.evaluate(() => document.activeElement.id), 'mission');
    const chips = await p.locator('#mission-chips .chip').allTextContents();
    assert.equal(chips.length, 3);
    await p.locator('#mission-chips .chip').nth(1).click();
    assert.equal(await p.locator('#mission').inputValue(), chips[1]);
    await p.locator('#mission-window button[value="now"]').click();
    assert.equal(await text(p, 'mission-when'), 'right away');
    await p.locator('#mission-window button[value="quiet"]').click();
    assert.equal(await text(p, 'mission-when'), 'tonight');
    await p.locator('#mission').fill('  Benchmark the models overnight\n');
    await p.locator('#mission').press('Enter');
    await p.locator('#mission-go').click();
    await p.waitForSelector('#mission-note:not(.hidden)', WAIT);
    assert.deepEqual((await calls(p, 'save_mission')).map((c) => c.args), [{ text: 'Benchmark the models overnight', window: 'quiet' }]);
    assert.equal(await text(p, 'mission-note'), '✓ Saved — it will be queued the moment the runtime wakes.');
    assert.equal(await p.locator('.tab[data-tab="mission"] .ok').isVisible(), true);

    const start = '2026-10-22T22:05:00+02:00';
    await emit(p, 'engine:milestone', { kind: 'mission-queued', jobId: 'job_7', status: 'queued', estimatedStart: start, window: 'quiet', t: 5 });
    const local = await p.evaluate((s) => new Date(s).toLocaleTimeString([], { hour: '2-digit', minute: '2-digit' }), start);
    assert.equal(await text(p, 'mission-note'), `✓ First night queued · job_7 — starts ${local}`);
    assert.equal(await text(p, 'ready-mission'), `✓ First night queued · job_7 — starts ${local}`);
    assert.match(await p.locator('#ready-mission').getAttribute('class'), /\bon\b/);

    // With a mission noted, the done act gives no tip.
    await tick(p, everyDone());
    await emit(p, 'engine:milestone', { kind: 'all-done', ok: true, failed: [], t: 9 });
    await waitForAct(p, 'done');
    assert.equal(await text(p, 'done-fine'), '');
  });
});

test('the library tab imports through the file dialog: folders of skills, agent files with their filter; a cancelled dialog or a failed import changes nothing', async () => {
  const cfg = { answers: { 'dialog|open': ['/home/you/skills/a', '/home/you/skills/b'], import_skills: ['a → skills/a', 'b → skills/b'], import_agents: ['x.md → agents'] } };
  await open(cfg, async (p) => {
    await toInstall(p);
    await p.locator('.tab[data-tab="library"]').click();
    await p.locator('#pick-skills').click();
    await p.waitForFunction(() => document.getElementById('skills-n').textContent !== '', null, WAIT);
    assert.equal(await text(p, 'skills-n'), '✓ 2 imported');
    assert.equal(await p.locator('.tab[data-tab="library"] .ok').isVisible(), true);
    await p.locator('#pick-agents').click();
    await p.waitForFunction(() => document.getElementById('agents-n').textContent !== '', null, WAIT);
    assert.equal(await text(p, 'agents-n'), '✓ 1 imported');
    // One picked path arrives as a list; a cancelled dialog and a refused import leave the counts.
    await p.evaluate(() => { window.__fakeShell.answers['dialog|open'] = '/home/you/one.md'; });
    await p.locator('#pick-agents').click();
    await p.waitForFunction(() => window.__fakeShell.calls.filter((c) => c.name === 'import_agents').length === 2, null, WAIT);
    await p.evaluate(() => {
      window.__fakeShell.answers['dialog|open'] = null;
      window.__fakeShell.rejects.import_skills = 'copy /x: No space left on device (os error 28)';
    });
    await p.locator('#pick-agents').click();
    await p.evaluate(() => { window.__fakeShell.answers['dialog|open'] = ['/home/you/skills/c']; });
    await p.locator('#pick-skills').click();
    await p.waitForFunction(() => window.__fakeShell.calls.filter((c) => c.name === 'import_skills').length === 2, null, WAIT);
    const sent = (await p.evaluate(() => window.__fakeShell.calls)).filter((c) => ['dialog|open', 'import_skills', 'import_agents'].includes(c.name));
    const agents = { directory: false, multiple: true, title: 'Pick agent files', filters: [{ name: 'Agents', extensions: ['md', 'markdown', 'json', 'yaml', 'yml'] }] };
    const skills = { directory: true, multiple: true, title: 'Pick skill folders' };
    assert.deepEqual(sent, [
      { name: 'dialog|open', args: skills },
      { name: 'import_skills', args: { sources: ['/home/you/skills/a', '/home/you/skills/b'] } },
      { name: 'dialog|open', args: agents },
      { name: 'import_agents', args: { sources: ['/home/you/skills/a', '/home/you/skills/b'] } },
      { name: 'dialog|open', args: agents },
      { name: 'import_agents', args: { sources: ['/home/you/one.md'] } },
      { name: 'dialog|open', args: agents },
      { name: 'dialog|open', args: skills },
      { name: 'import_skills', args: { sources: ['/home/you/skills/c'] } },
    ]);
    assert.deepEqual([await text(p, 'skills-n'), await text(p, 'agents-n')], ['✓ 2 imported', '✓ 1 imported']);
    assert.equal(await has(p, '#toast.on'), false);
  });
});

test('core ready with background left: the ready card launches once into the pill, Details brings the window back, and it closes 4.5 s after all is done', async () => {
  await open({}, async (p) => {
    await toInstallPaused(p);
    const streaming = [
      ...CORE.map((id) => entry(id, 'done', { msg: 'Ready', done: 1e8, total: 1e8 })),
      entry('workhorse-3b', 'fetching', { done: 5e8, total: 2e9, rate: 31e6, eta: 48 }),
      entry('voice-pack', 'queued', { done: 0, total: 8e8 }),
    ];
    await tick(p, streaming, { rate: 31e6 });
    await p.clock.runFor(42000);
    await emit(p, 'engine:milestone', { kind: 'core-ready', ok: true, failed: [], t: 42 });
    await p.clock.runFor(50);
    assert.match(await p.locator('#ready').getAttribute('class'), /\bon\b/);
    assert.equal(await text(p, 'ready-title'), 'Duskharbor is ready.');
    assert.equal(await text(p, 'ready-text'), 'Core installed in 42s — Starter brain is loaded and answering.');
    assert.equal(await text(p, 'ready-launch-label'), 'Launch Duskharbor');
    assert.equal(await text(p, 'ready-bg'), 'Llama 3.2 3B keeps streaming — 2.3 GB left · ~48s');
    assert.equal(await text(p, 'in-title'), 'Duskharbor is ready');
    assert.equal(await p.locator('#in-sub').innerHTML(),
      'background <span class="glue">· </span><b>Llama 3.2 3B</b> 25% <span class="glue">· </span>~48s <span class="glue">· </span>31.0 MB/s');
    assert.equal(await p.locator('.core-label').innerText(), `${await p.evaluate(async () => (await import('/app/ui/app.js')).installProgress().pct)}%\nEVERYTHING`);

    await p.keyboard.press('Enter');
    await p.keyboard.press('Enter');
    await p.clock.runFor(50);
    assert.equal((await calls(p, 'launch')).length, 1);
    assert.deepEqual((await calls(p, 'set_mini')).map((c) => c.args), [{ on: true }]);
    assert.equal(await p.evaluate(() => document.body.classList.contains('mini')), true);
    assert.equal(await has(p, '#ready.on'), false);
    assert.equal(await text(p, 'toast'), 'Opening Duskharbor…');
    assert.equal(await text(p, 'mini-title'), 'Finishing Llama 3.2 3B');
    assert.match(await text(p, 'mini-sub'), /^\d+% · 2\.3 GB left · ~48s · 31\.0 MB\/s$/);
    assert.match(await p.locator('#mini-bar').evaluate((e) => e.style.transform), /^scaleX\(0\.\d{1,4}\)$/);
    assert.equal(await p.locator('#mini').isVisible(), true);
    assert.equal(await p.locator('#chrome').isVisible(), false);

    // Launched already and not all done: nothing more happens.
    await p.evaluate(async () => (await import('/app/ui/app.js')).launch());
    assert.equal((await calls(p, 'launch')).length, 1);

    await press(p, 'mini-open');
    await p.clock.runFor(50);
    assert.deepEqual((await calls(p, 'set_mini')).map((c) => c.args), [{ on: true }, { on: false }]);
    assert.equal(await p.evaluate(() => document.body.classList.contains('mini')), false);
    assert.equal((await state(p)).act, 'install');

    await tick(p, everyDone());
    await emit(p, 'engine:milestone', { kind: 'all-done', ok: true, failed: [], t: 60 });
    await p.clock.runFor(50);
    assert.equal(await text(p, 'in-title'), 'All lanes online');
    assert.match(await text(p, 'in-sub'), /^finished in \d:\d\d$/);
    assert.equal(await text(p, 'status-text'), 'all lanes online');
    assert.equal(await p.locator('.core-label').innerText(), '100%\nALL LANES ONLINE');
    assert.equal((await state(p)).act, 'install', 'a launched run shows no done act');
    // The time it took stands still once everything is in.
    const finished = await text(p, 'in-sub');
    await p.clock.runFor(3000);
    await tick(p, everyDone());
    await p.clock.runFor(50);
    assert.equal(await text(p, 'in-sub'), finished);
    await p.clock.runFor(1350);
    assert.deepEqual(await calls(p, 'window|close'), []);
    await p.clock.runFor(100);
    assert.equal((await calls(p, 'window|close')).length, 1);
  }, { clock: true });
});

test('a rejected launch changes nothing but the notice: not launched, no pill, the card stays; the next try launches', async () => {
  const failure = "Couldn't find the installed app to launch";
  await open({ rejects: { launch: failure } }, async (p) => {
    await toInstallPaused(p);
    await tick(p, [...CORE.map((id) => entry(id, 'done')), entry('workhorse-3b', 'fetching', { done: 1, total: 9e8 })]);
    await emit(p, 'engine:milestone', { kind: 'core-ready', ok: true, failed: [], t: 3 });
    await p.clock.runFor(50);
    await press(p, 'ready-launch');
    await p.clock.runFor(50);
    assert.equal(await text(p, 'toast'), failure);
    assert.equal((await state(p)).launched, false);
    assert.deepEqual(await calls(p, 'set_mini'), []);
    assert.equal(await p.evaluate(() => document.body.classList.contains('mini')), false);
    assert.equal(await has(p, '#ready.on'), true);
    await p.clock.runFor(4850);
    assert.equal(await has(p, '#toast.on'), true);
    await p.clock.runFor(200);
    assert.equal(await has(p, '#toast.on'), false);

    await p.evaluate(() => { delete window.__fakeShell.rejects.launch; });
    await p.keyboard.press('Enter');
    await p.clock.runFor(50);
    assert.equal((await calls(p, 'launch')).length, 2);
    assert.deepEqual((await calls(p, 'set_mini')).map((c) => c.args), [{ on: true }]);
    assert.equal((await state(p)).launched, true);
  }, { clock: true });
});

test('all done without a launch: the done act 0.9 s after, focus on launch 0.7 s later, Enter launches and the window closes 1.6 s after the answer; a failed launch there keeps the window', async () => {
  await open({ rejects: { launch: 'spawn Duskharbor.exe: No such file or directory (os error 2)' } }, async (p, boot) => {
    await toInstallPaused(p);
    const done = CORE.map((id) => entry(id, 'done', { msg: 'Ready', done: 4e8, total: 4e8 }));
    await tick(p, done);
    await emit(p, 'engine:milestone', { kind: 'core-ready', ok: true, failed: [], t: 3 });
    await p.clock.runFor(50);
    assert.equal(await has(p, '#ready.on'), false, 'no background: no ready card');
    await p.clock.runFor(74000);
    await emit(p, 'engine:milestone', { kind: 'all-done', ok: true, failed: [], t: 4 });
    await p.clock.runFor(850);
    assert.equal((await state(p)).act, 'install');
    assert.equal(await text(p, 'in-sub'), 'finished in 1:14');
    await p.clock.runFor(100);
    assert.equal((await state(p)).act, 'done');
    assert.equal(await p.locator('#done-headline').innerHTML(), '<span>Duskharbor</span> <em>is on duty.</em>');
    assert.equal(await p.locator('#done .eyebrow').textContent(), 'All lanes online');
    // The same figure as the header's "finished in", though the act comes 0.9 s later.
    assert.deepEqual(await p.locator('#stats .stat').evaluateAll((l) => l.map((s) => [s.querySelector('b').textContent, s.querySelector('span').textContent])),
      [['1:14', 'total time'], ['3', 'components online'], ['1.2 GB', 'in place']]);
    assert.equal(await text(p, 'done-launch-label'), 'Launch Duskharbor');
    assert.equal(await text(p, 'done-fine'), 'Tip: open Duskharbor and queue your first night before bed.');
    assert.equal(await p.locator('#done-models').isVisible(), true);
    assert.equal(await p.evaluate(() => document.body.className), 'side installing');
    await p.clock.runFor(600);
    assert.notEqual(await p.evaluate(() => document.activeElement?.id), 'done-launch');
    await p.clock.runFor(100);
    assert.equal(await p.evaluate(() => document.activeElement?.id), 'done-launch');

    await press(p, 'done-models');
    await p.clock.runFor(10);
    assert.deepEqual((await calls(p, 'open_path')).map((c) => c.args), [{ path: boot.dirs.models }]);

    await p.keyboard.press('Enter');
    await p.clock.runFor(3000);
    assert.match(await text(p, 'toast'), /^spawn Duskharbor\.exe/);
    assert.deepEqual(await calls(p, 'window|close'), []);
    assert.equal((await state(p)).act, 'done');

    await p.evaluate(() => { delete window.__fakeShell.rejects.launch; });
    await p.keyboard.press('Enter');
    await p.clock.runFor(50);
    assert.equal(await text(p, 'toast'), 'Opening Duskharbor…');
    await p.clock.runFor(1500);
    assert.deepEqual(await calls(p, 'window|close'), []);
    await p.clock.runFor(100);
    assert.equal((await calls(p, 'window|close')).length, 1);
    assert.deepEqual(await calls(p, 'set_mini'), [], 'all done: no pill');
    // All done, a second launch is carried out too.
    await press(p, 'done-launch');
    await p.clock.runFor(50);
    assert.equal((await calls(p, 'launch')).length, 3);
  }, { ids: CORE, clock: true });
});

test('a core with failures reads as a hiccup; Stay and watch hides the card for good; the done act names what failed; Close closes', async () => {
  await open({}, async (p) => {
    await toInstall(p);
    await tick(p, [entry('duskharbor', 'done'), entry('starter-brain', 'error', { msg: 'checksum mismatch' }), entry('memory-index', 'done'), entry('voice-pack', 'fetching', { done: 1, total: 9e8 })]);
    await emit(p, 'engine:milestone', { kind: 'core-ready', ok: false, failed: ['starter-brain'], t: 3 });
    await p.waitForSelector('#ready.on', WAIT);
    assert.equal(await text(p, 'ready-title'), 'Ready, with a hiccup.');
    assert.equal(await text(p, 'ready-text'), "Starter brain didn't install. You can still launch; rerun setup to retry.");
    // Above the hiccup card the header does not say that Duskharbor is ready.
    await p.waitForFunction(() => document.getElementById('in-title').textContent === '2 of 4 lanes online', null, WAIT);
    assert.match(await p.locator('#status-chip').getAttribute('class'), /\bwarn\b/);
    await p.locator('#ready-stay').click();
    assert.equal(await has(p, '#ready.on'), false);
    await p.keyboard.press('Enter');
    await tick(p, [entry('duskharbor', 'done', { done: 1e6, total: 1e6 }), entry('starter-brain', 'error', { msg: 'checksum mismatch', done: 8e8, total: 8e8 }),
      entry('memory-index', 'done', { done: 1e6, total: 1e6 }), entry('voice-pack', 'error', { msg: 'HTTP 404' })]);
    await emit(p, 'engine:milestone', { kind: 'all-done', ok: false, failed: ['starter-brain', 'voice-pack'], t: 4 });
    await waitForAct(p, 'done');
    assert.equal(await text(p, 'done-fine'), 'Starter brain, Voice & ears failed — run setup again to retry; everything else is kept.');
    // The done act's texts with failures: the eyebrow counts the lanes as the chip does.
    assert.deepEqual(await p.locator('#done .eyebrow, #done-headline, #done-launch-label').allTextContents(),
      ['2 of 4 lanes online', 'Duskharbor is on duty.', 'Launch Duskharbor']);
    // Nothing claims that everything is online or in place: the lanes are counted.
    await eventually(() => text(p, 'in-title'), '2 of 4 lanes online');
    await eventually(() => text(p, 'status-text'), '2 of 4 lanes online');
    assert.match(await p.locator('#status-chip').getAttribute('class'), /\bwarn\b/);
    assert.match(await p.locator('.core-label').innerText(), /^\d{1,2}%\n2 OF 4 LANES ONLINE$/);
    assert.deepEqual(await p.locator('#stats .stat').evaluateAll((l) => l.slice(1).map((s) => [s.querySelector('b').textContent, s.querySelector('span').textContent])),
      [['2 of 4', 'components online'], ['2 MB', 'in place']]);
    assert.deepEqual(await calls(p, 'launch'), [], 'Enter with the card dismissed launches nothing');
    await p.locator('#done-close').click();
    await p.waitForFunction(() => window.__fakeShell.calls.some((c) => c.name === 'window|close'), null, WAIT);
  }, { ids: [...CORE, 'voice-pack'] });
});

// A page loaded again while the engine installs (the page's process ended, or a reload): the
// engine's snapshot says an install runs, and the page shows that one.
// Every component of the manifest, in its order, in the given phases and skipped otherwise.
const running = (phases, flags = {}) => ({
  ...snapshot(measured.components.map((c) => c.id).map((id) => entry(id, phases[id] ?? 'skipped', {
    done: phases[id] === 'done' ? 1e8 : 0, total: 1e8, elapsedMs: phases[id] ? 42000 : null,
  }))),
  coreReady: false,
  allDone: false,
  ...flags,
});

test('a page loaded while an install runs shows that install: its rows, tabs and progress, then the ready card and the done act as the milestones come; no choice, no prefetch, no second commit', async () => {
  // What the engine installs differs from what the page would preselect: the voice pack was left out.
  const snap = running({ duskharbor: 'fetching', 'starter-brain': 'queued', 'memory-index': 'queued', 'workhorse-3b': 'queued' });
  await open({ answers: { snapshot: snap } }, async (p) => {
    await waitForAct(p, 'install');
    assert.deepEqual(await p.locator('#rows .row .nm').allTextContents(), ['Duskharbor', 'Starter brain', 'Memory index', 'Llama 3.2 3B']);
    // The progress pass draws the snapshot on the next frame.
    await eventually(() => p.locator('#rows .row.active').count(), 1);
    assert.ok(await p.locator('#tabs .tab').count() > 0);
    assert.match(await p.locator('#status-chip').getAttribute('class'), /\bshow\b/);
    await eventually(() => text(p, 'in-sub'), /^0:4\d elapsed$/);
    const names = (await calls(p, 'prefetch')).length + (await calls(p, 'commit')).length;
    assert.equal(names, 0);
    assert.deepEqual(await p.evaluate(async () => (await import('/app/ui/app.js')).S.committed), ['duskharbor', 'starter-brain', 'memory-index', 'workhorse-3b']);
    // The lanes show what is installed, and clicking one changes nothing.
    await p.locator('.lane[data-id="voice-pack"]').click({ force: true });
    assert.equal((await calls(p, 'prefetch')).length + (await calls(p, 'deselect')).length, 0);

    await tick(p, [...CORE.map((id) => entry(id, 'done')), entry('workhorse-3b', 'fetching', { done: 5e8, total: 2e9 })]);
    await emit(p, 'engine:milestone', { kind: 'core-ready', ok: true, failed: [], t: 5 });
    await p.waitForSelector('#ready.on', WAIT);
    await tick(p, [...CORE.map((id) => entry(id, 'done')), entry('workhorse-3b', 'done')]);
    await emit(p, 'engine:milestone', { kind: 'all-done', ok: true, failed: [], t: 6 });
    await waitForAct(p, 'done');
    assert.equal((await calls(p, 'commit')).length, 0);
  }, { ids: [...CORE, ...BACKGROUND] });
});

test('a page loaded again during the install keeps what its panes saved: the keys tab sealed, the first night queued with its text', async () => {
  const snap = running({ duskharbor: 'done', 'starter-brain': 'fetching', 'memory-index': 'queued' });
  const queued = { kind: 'mission-queued', jobId: 'job-7', window: 'now', t: 9 };
  const boot = { ...bootWith(CORE), choice: {
    ids: CORE, modelsDir: null, keys: { count: 2, deferred: true },
    mission: { text: 'Benchmark the models overnight', window: 'now', willQueue: true, queued },
  } };
  await withPage(browser, server.url('/app/ui/index.html'), { init: [[installFakeShell, { boot, answers: { snapshot: snap } }]] }, async (p) => {
    await waitForAct(p, 'install');
    assert.equal(await p.locator('.tab[data-tab="keys"] .ok').isVisible(), true);
    assert.equal(await p.locator('.tab[data-tab="mission"] .ok').isVisible(), true);
    assert.equal(await text(p, 'keys-note'), "✓ 2 key(s) sealed — written into Duskharbor's encrypted store the moment it lands.");
    assert.equal(await text(p, 'mission-note'), '✓ First night queued · job-7 — running now');
    assert.equal(await p.locator('#mission').inputValue(), 'Benchmark the models overnight');
    assert.equal(await text(p, 'mission-when'), 'right away');
    // The saved mission holds nothing back; no key came back into a field.
    assert.deepEqual(await p.locator('#keys input').evaluateAll((l) => l.map((i) => i.value).filter(Boolean)), []);
    assert.equal(await p.evaluate(async () => (await import('/app/ui/app.js')).unsavedInput()), false);
  });
  // Saved but not yet taken by the runtime.
  const saved = { ...boot, choice: { ...boot.choice, keys: null, mission: { text: 'Sort my photos', window: 'quiet', willQueue: true, queued: null } } };
  await withPage(browser, server.url('/app/ui/index.html'), { init: [[installFakeShell, { boot: saved, answers: { snapshot: snap } }]] }, async (p) => {
    await waitForAct(p, 'install');
    assert.equal(await text(p, 'mission-note'), '✓ Saved — it will be queued the moment the runtime wakes.');
    assert.equal(await p.locator('.tab[data-tab="keys"] .ok').isVisible(), false);
  });
});

test('loaded after the core was ready: the ready card while a background lane streams; loaded after everything: the done act; loaded in the pill: the pill, closing 4.5 s after the end', async () => {
  const afterCore = running({ duskharbor: 'done', 'starter-brain': 'done', 'memory-index': 'error', 'workhorse-3b': 'fetching' }, { coreReady: true });
  await open({ answers: { snapshot: afterCore } }, async (p) => {
    await p.waitForSelector('#ready.on', WAIT);
    assert.equal(await text(p, 'ready-title'), 'Ready, with a hiccup.');
    assert.match(await text(p, 'ready-text'), /^Memory index didn't install\./);
    assert.equal((await state(p)).coreReady, true);
  });
  // The core took 5 s of an install that runs for 42 s now: the card tells the core's own time,
  // as the engine kept it, not the time since the install began.
  const cleanCore = running({ duskharbor: 'done', 'starter-brain': 'done', 'memory-index': 'done', 'workhorse-3b': 'fetching' }, { coreReady: true, coreReadyMs: 5200 });
  await open({ answers: { snapshot: cleanCore } }, async (p) => {
    await p.waitForSelector('#ready.on', WAIT);
    assert.equal(await text(p, 'ready-text'), 'Core installed in 5s — Starter brain is loaded and answering.');
  });
  const afterAll = running({ duskharbor: 'done', 'starter-brain': 'done', 'memory-index': 'done', 'workhorse-3b': 'done' }, { coreReady: true, allDone: true });
  await open({ answers: { snapshot: afterAll } }, async (p) => {
    await waitForAct(p, 'done');
    assert.doesNotMatch(await p.locator('#ready').getAttribute('class'), /\bon\b/);
    assert.equal((await p.locator('#stats .stat b').allTextContents())[1], '4');
  });
  const boot = bootWith([...CORE, ...BACKGROUND]);
  await withPage(browser, server.url('/app/ui/index.html'), {
    viewport: { width: 400, height: 104 }, clock: true,
    init: [[installFakeShell, { boot, answers: { snapshot: { ...afterAll, allDone: false } } }]],
  }, async (p) => {
    await p.waitForFunction(() => document.body.classList.contains('mini'), null, WAIT);
    assert.equal((await state(p)).launched, true);
    assert.doesNotMatch(await p.locator('#ready').getAttribute('class'), /\bon\b/);
    await pause(p);
    await emit(p, 'engine:milestone', { kind: 'all-done', ok: true, failed: [], t: 6 });
    await p.clock.runFor(4400);
    assert.equal((await calls(p, 'window|close')).length, 0);
    await p.clock.runFor(200);
    assert.equal((await calls(p, 'window|close')).length, 1);
  });
});

test('a commit sent fixes the choice: while its answer is slow, lanes, the drawer and the models folder change nothing and send nothing; the rows show what was committed', async () => {
  await open({ hold: ['commit'] }, async (p, boot) => {
    await waitForAct(p, 'loadout');
    const before = (await p.evaluate(() => window.__fakeShell.calls)).length;
    await p.keyboard.press('Enter');
    await p.waitForFunction(() => window.__fakeShell.calls.some((c) => c.name === 'commit'), null, WAIT);
    await p.locator('#lanes .lane[data-id="workhorse-3b"]').click({ force: true });
    await p.locator('#lanes .lane[data-id="voice-pack"]').click({ force: true });
    await p.locator('#customize').click();
    await p.locator('#dlist .ditem[data-id="workhorse-8b"]').click();
    await p.locator('#dlist .ditem[data-id="memory-index"]').click();
    await p.locator('#models-dir').fill('/elsewhere/models');
    await p.locator('#models-dir').press('Tab');
    assert.equal((await state(p)).act, 'loadout', 'the commit is still out');
    await p.evaluate(() => window.__fakeShell.release('commit'));
    await waitForAct(p, 'install');

    const sent = (await p.evaluate(() => window.__fakeShell.calls)).slice(before);
    assert.deepEqual(sent.map((c) => c.name).filter((n) => !n.startsWith('window|')), ['commit']);
    assert.deepEqual(sent.find((c) => c.name === 'commit').args, { ids: [...CORE, ...BACKGROUND], modelsDir: null });
    assert.deepEqual(await p.locator('#rows .row').evaluateAll((l) => l.map((r) => r.dataset.id)), [...CORE, ...BACKGROUND]);
    const kept = await p.evaluate(async () => {
      const { S } = await import('/app/ui/app.js');
      return { committed: S.committed, sel: [...S.sel], modelsDir: S.modelsDir };
    });
    assert.deepEqual(kept, { committed: [...CORE, ...BACKGROUND], sel: [...CORE, ...BACKGROUND], modelsDir: boot.dirs.models });
    await tick(p, [entry('workhorse-3b', 'fetching', { done: 1, total: 2e9 })]);
    await p.waitForFunction(() => document.querySelector('#rows .row[data-id="workhorse-3b"] .rstat').textContent.startsWith('0%'), null, WAIT);
  });
});

test('a refused commit frees the choice again', async () => {
  await open({ rejects: { commit: 'Install already started' } }, async (p) => {
    await waitForAct(p, 'loadout');
    await p.keyboard.press('Enter');
    await p.waitForSelector('#toast.on', WAIT);
    assert.equal(await p.evaluate(async () => (await import('/app/ui/app.js')).S.committed), null);
    await p.locator('#lanes .lane[data-id="voice-pack"]').click({ force: true });
    assert.deepEqual((await calls(p, 'deselect')).map((c) => c.args), [{ id: 'voice-pack' }]);
  });
});

// Typed into a field of the page, the way the keyboard does it, without waiting on frames.
const typeInto = (p, id, value) => p.evaluate(([i, v]) => {
  const el = document.getElementById(i);
  el.focus();
  el.value = v;
  el.dispatchEvent(new Event('input', { bubbles: true }));
  el.blur();
}, [id, value]);

test('the done act waits while a key is typed but not sealed: sealing it goes on to the done act, whose total time is the header\'s', async () => {
  await open({ answers: { save_keys: { deferred: false, log: [] } } }, async (p) => {
    await toInstallPaused(p);
    await p.evaluate(() => document.querySelector('.tab[data-tab="keys"]').click());
    await typeInto(p, 'key-openai', 'sk-typed-while-it-finished');
    await tick(p, everyDone());
    await p.clock.runFor(20000);
    await emit(p, 'engine:milestone', { kind: 'all-done', ok: true, failed: [], t: 9 });
    await p.clock.runFor(5000);
    assert.equal((await state(p)).act, 'install');
    assert.equal(await p.locator('#key-openai').inputValue(), 'sk-typed-while-it-finished');
    assert.equal(await p.locator('#in-sub').textContent(), 'finished in 0:20 · save or clear what you typed');

    await press(p, 'keys-go');
    await p.clock.runFor(50);
    assert.deepEqual((await calls(p, 'save_keys')).map((c) => c.args), [{ keys: { openai: 'sk-typed-while-it-finished' }, share: false }]);
    assert.equal(await text(p, 'keys-note'), "✓ 1 key(s) sealed into Duskharbor's encrypted store.");
    assert.equal(await p.locator('#in-sub').textContent(), 'finished in 0:20');
    await p.clock.runFor(800);
    assert.equal((await state(p)).act, 'install', 'the note is seen first');
    await p.clock.runFor(150);
    assert.equal((await state(p)).act, 'done');
    assert.equal(await p.locator('#stats .stat b').first().textContent(), '0:20');
  }, { clock: true });
});

// From now on the window holds `more` key presses beyond those the page has seen: the mark it puts
// behind its keys comes after them.
const windowHolds = (p, more) => p.evaluate((n) => {
  const marks = window.__fakeShell.marks;
  marks.until = marks.seen + n;
}, more);

test('all done while the window still holds keys for a key field: the done act waits for them, then for the key to be sealed', async () => {
  await open({ answers: { save_keys: { deferred: false, log: [] } } }, async (p) => {
    await toInstallPaused(p);
    await p.evaluate(() => document.querySelector('.tab[data-tab="keys"]').click());
    await p.locator('#key-openai').focus();
    await windowHolds(p, 3);
    await tick(p, everyDone());
    await emit(p, 'engine:milestone', { kind: 'all-done', ok: true, failed: [], t: 9 });
    await p.clock.runFor(2500);
    assert.equal((await state(p)).act, 'install', 'the field is empty, but keys are on their way');
    await p.keyboard.type('sk-');
    await p.clock.runFor(2000);
    assert.equal((await state(p)).act, 'install');
    assert.equal(await p.locator('#key-openai').inputValue(), 'sk-');
    assert.match(await p.locator('#in-sub').textContent(), / · save or clear what you typed$/);
  }, { clock: true });
});

test('keys coming into a text field rest the stage; a save pressed while they come reads the fields once the mark the window put behind the keys it sent is in, or, unmarked, once none has come for 250 ms', async () => {
  await open({ answers: { save_keys: { deferred: false, log: [] } } }, async (p) => {
    await toInstallPaused(p);
    await p.evaluate(() => document.querySelector('.tab[data-tab="keys"]').click());
    const stage = () => p.evaluate(async () => (await import('/app/ui/app.js')).view.scene.stats().resting);
    assert.equal(await stage(), false);
    await p.locator('#key-anthropic').focus();
    await p.keyboard.type('sk-ant-first-');
    assert.equal(await stage(), true, 'the stage rests while keys come');
    // The save is pressed, and keys the web view had not handed over yet come after the click.
    await press(p, 'keys-go');
    await p.clock.runFor(100);
    await p.keyboard.type('half');
    await p.clock.runFor(200);
    assert.deepEqual(await calls(p, 'save_keys'), [], 'no save while keys still come');
    await p.keyboard.type('-last');
    await p.clock.runFor(240);
    assert.deepEqual(await calls(p, 'save_keys'), []);
    await p.clock.runFor(30);
    assert.deepEqual((await calls(p, 'save_keys')).map((c) => c.args), [{ keys: { anthropic: 'sk-ant-first-half-last' }, share: false }]);
    // A second after the last key the stage draws again.
    await p.clock.runFor(800);
    assert.equal(await stage(), false);
    await p.evaluate(() => { document.getElementById('key-anthropic').value = ''; });

    // Where the window marks the keys it handed over, the save waits for the mark, however long
    // the gaps between the keys before it.
    await p.locator('#key-openai').focus();
    await p.keyboard.type('sk-');
    await windowHolds(p, 5);
    await press(p, 'keys-go');
    await p.clock.runFor(50);
    await p.keyboard.type('abc');
    await p.clock.runFor(1000);
    assert.equal((await calls(p, 'save_keys')).length, 1, 'two of the five keys still to come');
    await p.keyboard.type('d');
    await p.clock.runFor(900);
    await p.keyboard.type('e');
    await p.clock.runFor(30);
    assert.deepEqual((await calls(p, 'save_keys')).map((c) => c.args).at(-1), { keys: { openai: 'sk-abcde' }, share: false });
    // A mark that went astray holds the save for 3 s of no keys.
    await p.locator('#key-xai').focus();
    await p.keyboard.type('xai-1');
    await p.evaluate(() => { window.__fakeShell.marks.lost = true; });
    await press(p, 'keys-go');
    await p.clock.runFor(2950);
    assert.equal((await calls(p, 'save_keys')).length, 2);
    await p.clock.runFor(100);
    assert.deepEqual((await calls(p, 'save_keys')).map((c) => c.args).at(-1), { keys: { xai: 'xai-1' }, share: false });
    await p.evaluate(() => { window.__fakeShell.marks.lost = false; });
    // Pressed with the mouse, the save leaves the focus in the field, so keys still to come land
    // there and not on the button.
    await p.locator('#key-nvidia').focus();
    await p.keyboard.type('nvapi-');
    await windowHolds(p, 2);
    const box = await p.evaluate(() => {
      const r = document.getElementById('keys-go').getBoundingClientRect();
      return { x: r.x + r.width / 2, y: r.y + r.height / 2 };
    });
    await p.mouse.click(box.x, box.y);
    assert.equal(await p.evaluate(() => document.activeElement?.id), 'key-nvidia');
    await p.keyboard.type('ok');
    await p.clock.runFor(30);
    assert.deepEqual((await calls(p, 'save_keys')).map((c) => c.args).at(-1), { keys: { nvidia: 'nvapi-ok' }, share: false });
    assert.equal(await p.evaluate(() => document.activeElement?.id), 'keys-go', 'then the button has the focus, as after a click');

    // A page held up for two seconds (a loaded machine) still waits for the keys it was sent.
    await p.locator('#key-nvidia').focus();
    await windowHolds(p, 3);
    await press(p, 'keys-go');
    await p.keyboard.type('A');
    await p.clock.fastForward(2000);
    await p.keyboard.type('Iz');
    await p.clock.runFor(30);
    assert.deepEqual((await calls(p, 'save_keys')).map((c) => c.args).at(-1), { keys: { nvidia: 'AIz' }, share: false });
    await p.evaluate(() => { window.__fakeShell.marks.until = null; });
    // A key held down does not hold the save for more than 3 s.
    await p.evaluate(() => document.querySelector('.tab[data-tab="mission"]').click());
    await p.locator('#mission').focus();
    await p.keyboard.type('Tidy');
    const queue = press(p, 'mission-go');
    for (let i = 0; i < 16; i++) {
      await p.keyboard.type('x');
      await p.clock.runFor(200);
    }
    await queue;
    assert.deepEqual((await calls(p, 'save_mission')).map((c) => c.args.text.length), [4 + 16], 'saved once 3 s of keys have passed');
  }, { clock: true });
});

test('an empty field holds nothing, wherever the focus is: with the focus kept in the empty first night or key field the done act comes 0.9 s after all-done', async () => {
  for (const field of ['mission', 'key-openai']) {
    await open({}, async (p) => {
      await toInstallPaused(p);
      if (field.startsWith('key-')) await p.evaluate(() => document.querySelector('.tab[data-tab="keys"]').click());
      await p.evaluate((id) => document.getElementById(id).focus(), field);
      await tick(p, everyDone());
      await emit(p, 'engine:milestone', { kind: 'core-ready', ok: true, failed: [], t: 3 });
      await p.clock.runFor(50);
      await emit(p, 'engine:milestone', { kind: 'all-done', ok: true, failed: [], t: 4 });
      await p.clock.runFor(850);
      assert.equal((await state(p)).act, 'install', field);
      assert.equal(await p.evaluate(() => document.activeElement?.id), field);
      assert.equal(await text(p, 'in-sub'), 'finished in 0:00', 'nothing asks to save or clear');
      await p.clock.runFor(100);
      assert.equal((await state(p)).act, 'done', `${field}: the done act came`);
    }, { clock: true });
  }
});

test('a typed first night holds the done act until it is queued or cleared; after a launch the close waits for it too', async () => {
  const cfg = { answers: { save_mission: { file: '/x/first-mission.json', willQueue: true } } };
  await open(cfg, async (p) => {
    await toInstallPaused(p);
    await typeInto(p, 'mission', 'Benchmark the models overnight');
    await tick(p, everyDone());
    await emit(p, 'engine:milestone', { kind: 'all-done', ok: true, failed: [], t: 9 });
    await p.clock.runFor(3000);
    assert.equal((await state(p)).act, 'install');
    // Cleared, it holds nothing.
    await typeInto(p, 'mission', '  ');
    await p.clock.runFor(950);
    assert.equal((await state(p)).act, 'done');
  }, { clock: true });

  await open(cfg, async (p) => {
    await toInstallPaused(p);
    await tick(p, [...CORE.map((id) => entry(id, 'done')), entry('voice-pack', 'fetching', { done: 1, total: 9e8 })]);
    await emit(p, 'engine:milestone', { kind: 'core-ready', ok: true, failed: [], t: 3 });
    await p.clock.runFor(50);
    await typeInto(p, 'mission', 'Sort my photos');
    await press(p, 'ready-launch');
    await p.clock.runFor(50);
    assert.equal(await p.evaluate(() => document.body.classList.contains('mini')), true);
    await tick(p, everyDone());
    await emit(p, 'engine:milestone', { kind: 'all-done', ok: true, failed: [], t: 9 });
    await p.clock.runFor(6000);
    assert.deepEqual(await calls(p, 'window|close'), []);
    assert.equal(await text(p, 'mini-sub'), 'Open Details to save what you typed.');
    await press(p, 'mini-open');
    await press(p, 'mission-go');
    await p.clock.runFor(50);
    assert.deepEqual((await calls(p, 'save_mission')).map((c) => c.args), [{ text: 'Sort my photos', window: 'quiet' }]);
    await p.clock.runFor(1500);
    assert.deepEqual(await calls(p, 'window|close'), []);
    await p.clock.runFor(150);
    assert.equal((await calls(p, 'window|close')).length, 1);
  }, { clock: true });
});

test('a failure no handler foresaw reaches the user as a notice, not as an unhandled rejection', async () => {
  await open({}, async (p) => {
    await toInstall(p);
    await p.evaluate(async () => {
      const { S } = await import('/app/ui/app.js');
      // A rejection whose message cannot even be read.
      S.be.saveMission = () => Promise.reject({ get message() { throw new TypeError('unreadable'); } });
    });
    await p.locator('#mission').fill('Tidy the downloads folder');
    await p.locator('#mission-go').click();
    await p.waitForSelector('#toast.on', WAIT);
    assert.equal(await text(p, 'toast'), 'Something went wrong');
  });
});
