// The install act's figures and texts, from snapshots the engine could send: the weighted
// progress, the row and status texts, the ready card and the closing act.

import assert from 'node:assert/strict';
import { beforeEach, test } from 'node:test';
import {
  S, chipText, coreLabelOf, doneStats, fractionOf, headerTexts, installOrder, installProgress, keysNote, miniTexts,
  missionQueuedNote, missionSavedNote, readyBgText, readyTexts, rowBar, rowStat, tabList, weightOf,
} from '../../../ui/app.js';

const COMPONENTS = [
  { id: 'app', name: 'Duskharbor', kind: 'app', required: true, priority: 10, artifacts: [{ method: 'nsis' }] },
  { id: 'voice', name: 'Voice & ears', kind: 'models', background: true, priority: 55, artifacts: [{ method: 'store' }] },
  { id: 'brain', name: 'Starter brain', kind: 'models', priority: 20, artifacts: [{ method: 'store' }] },
  { id: 'big', name: 'Workhorse', kind: 'models', background: true, priority: 40, artifacts: [{ method: 'store' }] },
  { id: 'tool', name: 'Tool', kind: 'service' },
  { id: 'other', name: 'Not chosen', kind: 'models' },
];

beforeEach(() => {
  S.m = { platform: { id: 'win', os: 'windows' }, components: COMPONENTS, brand: {} };
  S.ci = new Map([['app', { id: 'app', download: 5e8 }], ['tool', { id: 'tool', download: 0 }]]);
  S.sel = new Set(['voice', 'brain', 'big', 'tool']);
  S.coreReady = false;
  S.allDone = false;
});

const entry = (id, phase, more = {}) => ({ id, phase, msg: '', done: 0, total: 0, verified: 0, rate: null, eta: null, ...more });
const snap = (comps, extra = {}) => ({ t: 1, comps, totals: { done: 0, total: 0, rate: 0, eta: null }, core: { done: 0, total: 0, rate: 0, eta: null }, ...extra });

test('rows: core components before background ones, then by priority (50 when absent), ties in manifest order', () => {
  assert.deepEqual(installOrder(['voice', 'big', 'tool', 'brain', 'app']), ['app', 'brain', 'tool', 'big', 'voice']);
});

test('engage tabs: first night with a mission to send or write, keys with providers the back end can seal, library where it imports', () => {
  const providers = [{ id: 'anthropic', label: 'Anthropic' }];
  const rows = [
    [{ mission: { api: 'http://127.0.0.1:8088/v1/jobs' }, keys: { providers } }, { keys: true, library: true }, ['mission', 'keys', 'library']],
    [{ mission: { file: '{data}/first-mission.json' }, keys: { providers }, engage: { keysFirst: true } }, { keys: true, library: true }, ['keys', 'mission', 'library']],
    [{ mission: { api: '', file: null }, keys: { providers } }, { keys: true, library: false }, ['keys']],
    [{ mission: null, keys: { providers: [] } }, { keys: true, library: false }, []],
    [{ keys: { providers } }, { keys: false, library: true }, ['library']],
  ];
  for (const [extra, supports, want] of rows) {
    S.m = { platform: { id: 'win' }, components: [], ...extra };
    S.be = { kind: 'desktop', supports };
    assert.deepEqual(tabList(), want, JSON.stringify(extra));
  }
});

test('a component\'s fraction: downloading counts 82%, placing 18%; no size counts as downloaded once it installs', () => {
  const rows = [
    [entry('a', 'fetching', { done: 50, total: 100 }), 0.41],
    [entry('a', 'installing', { done: 100, total: 100, verified: 50 }), 0.82 + 0.18 * 0.45],
    [entry('a', 'installing'), 0.82],
    [entry('a', 'configuring'), 0.82],
    [entry('a', 'queued'), 0],
    [entry('a', 'error', { done: 30, total: 100 }), 0.82 * 0.3],
    [entry('a', 'done', { total: 0 }), 1],
  ];
  for (const [s, want] of rows) assert.ok(Math.abs(fractionOf(s) - want) < 1e-12, `${s.phase}: ${fractionOf(s)} ≠ ${want}`);
  // Weights: the entry's total, else the boot record's size (downloaded and carried inside);
  // 60 MB only where no size is known, so a small component weighs what it brings.
  assert.equal(weightOf(COMPONENTS[0], entry('app', 'queued', { total: 2e9 })), 2e9);
  assert.equal(weightOf(COMPONENTS[0], entry('app', 'queued', { total: 6e6 })), 6e6);
  assert.equal(weightOf(COMPONENTS[0], entry('app', 'queued')), 5e8);
  S.ci.set('tool', { id: 'tool', download: 0, bundled: 4e6 });
  assert.equal(weightOf(COMPONENTS[4], entry('tool', 'queued')), 4e6);
  S.ci.set('tool', { id: 'tool', download: 0 });
  assert.equal(weightOf(COMPONENTS[4], entry('tool', 'queued')), 6e7);
});

test('weighted progress over the install: core and all fractions, and the background to name', () => {
  const q = installProgress(snap([
    entry('app', 'done', { done: 3e8, total: 3e8 }),
    entry('voice', 'queued', { done: 1e8, total: 4e8, eta: 30 }),
    entry('brain', 'fetching', { done: 1e8, total: 1e9 }),
    entry('big', 'fetching', { done: 5e8, total: 2e9, eta: 90 }),
    entry('tool', 'installing'),
    entry('other', 'fetching', { done: 1, total: 1e10 }),
  ]));
  // Core: app 3e8 × 1, brain 1e9 × 0.082, tool 6e7 × 0.82.
  const core = (3e8 + 1e9 * 0.082 + 6e7 * 0.82) / (3e8 + 1e9 + 6e7);
  assert.ok(Math.abs(q.core - core) < 1e-12);
  const all = (3e8 + 1e9 * 0.082 + 6e7 * 0.82 + 4e8 * 0.82 * 0.25 + 2e9 * 0.82 * 0.25) / (3e8 + 1e9 + 6e7 + 4e8 + 2e9);
  assert.ok(Math.abs(q.all - all) < 1e-12);
  assert.equal(q.shown, q.core);
  assert.equal(q.pct, Math.floor(core * 100));
  // The fetching background component wins over the first unfinished one; its percentage is
  // the one its row shows.
  assert.deepEqual([q.bgName, q.bgPct, q.bgLeft, q.bgEta], ['Workhorse', 25, 3e8 + 1.5e9, 90]);
  assert.deepEqual(q.entries.map((e) => e.c.id), ['app', 'voice', 'brain', 'big', 'tool']);

  S.coreReady = true;
  assert.equal(installProgress(snap([entry('app', 'done')])).shown, 1);
  const settled = installProgress(snap([entry('voice', 'skipped'), entry('big', 'error', { total: 5, done: 1 })]));
  assert.deepEqual([settled.bgName, settled.bgLeft, settled.bgEta], ['', 0, 0]);
  // Without entries nothing is missing: the figures read complete.
  assert.deepEqual([installProgress(snap([])).core, installProgress(null).all], [1, 1]);
  // The first unfinished one when none is fetching.
  const waiting = installProgress(snap([entry('voice', 'queued'), entry('big', 'queued')]));
  assert.equal(waiting.bgName, 'Voice & ears');
});

test('row status texts', () => {
  const voice = COMPONENTS[1];
  const app = COMPONENTS[0];
  const rows = [
    [entry('app', 'fetching', { done: 29, total: 100, rate: 12345678, eta: 75 }), app, '29% · 12.3 MB/s · 1m 15s'],
    [entry('app', 'fetching', { done: 0, total: 0, rate: null, eta: 0 }), app, '0% · 0.0 MB/s'],
    [entry('app', 'unpacking', { done: 50, total: 200 }), app, 'unpacking · 25%'],
    [entry('app', 'verifying'), app, 'verifying checksum'],
    [entry('app', 'waiting', { done: 9, total: 9 }), app, 'downloaded · up next'],
    [entry('voice', 'queued', { done: 42, total: 100 }), voice, '42% · after the core'],
    [entry('app', 'queued', { done: 42, total: 100 }), app, '42% · waiting'],
    [entry('voice', 'queued'), voice, 'after the core'],
    [entry('app', 'waiting'), app, 'queued'],
    [entry('app', 'installing', { msg: 'Placing model files' }), app, 'placing model files'],
    [entry('app', 'installing'), app, 'installing'],
    [entry('app', 'configuring', { msg: 'Warm up the runtime' }), app, 'warm up the runtime'],
    [entry('app', 'configuring'), app, 'configuring'],
    [entry('app', 'done', { msg: 'Ready' }), app, 'ready ✓'],
    [entry('app', 'done', { msg: 'Installed' }), app, 'online ✓'],
    [entry('app', 'done'), app, 'online ✓'],
    [entry('app', 'error', { msg: 'GET https://x/a.exe: HTTP 503' }), app, 'GET https://x/a.exe: HTTP 503'],
    [entry('app', 'error'), app, 'failed'],
    [entry('app', 'skipped', { msg: 'Needs app' }), app, 'skipped'],
    [entry('app', 'idle'), app, ''],
  ];
  for (const [s, c, want] of rows) assert.equal(rowStat(s, c), want, `${s.phase} ${JSON.stringify(s)}`);
  S.coreReady = true;
  assert.equal(rowStat(entry('voice', 'queued', { done: 42, total: 100 }), voice), '42% · waiting');
  assert.equal(rowStat(entry('voice', 'queued'), voice), 'queued');
});

test('row bars: placed bytes while placing, a full striped bar before any, the download otherwise', () => {
  const rows = [
    [entry('a', 'fetching', { done: 25, total: 100 }), 0.25],
    [entry('a', 'fetching'), 0],
    [entry('a', 'installing', { done: 100, total: 100, verified: 40 }), 0.4],
    [entry('a', 'installing', { done: 100, total: 100 }), 1],
    [entry('a', 'configuring', { verified: 3 }), 1],
    [entry('a', 'done', { total: 0 }), 1],
    [entry('a', 'error', { done: 10, total: 100 }), 0.1],
  ];
  for (const [s, want] of rows) assert.equal(rowBar(s), want, JSON.stringify(s));
});

test('header, status chip and core label through the install', () => {
  const comps = [entry('brain', 'fetching', { done: 5e8, total: 1e9 }), entry('big', 'fetching', { done: 1e9, total: 2e9, eta: 125 })];
  const live = snap(comps, { totals: { rate: 31e6 }, core: { done: 5e8, total: 1e9, rate: 31.25e6, eta: 16 } });
  const q = installProgress(live);
  assert.deepEqual(headerTexts(q, live, '0:42'), { title: 'Ready in ~20s', sub: '<b>31.0 MB/s</b> · 500 MB of 1.0 GB · 0:42 elapsed' });
  const slow = snap(comps, { totals: { rate: 200000 }, core: { done: 1, total: 2, rate: 0.5, eta: 0 } });
  assert.deepEqual(headerTexts(installProgress(slow), slow, '0:42'), { title: 'Bringing it online', sub: '0:42 elapsed' });
  assert.equal(headerTexts(installProgress(snap(comps)), snap(comps), '0:01').title, 'Bringing it online');
  assert.equal(chipText({ ...q, rate: 31e6 }), `${q.pct}% · 31.0 MB/s`);
  assert.equal(chipText({ ...q, rate: 200000 }), `${q.pct}%`);
  assert.deepEqual(coreLabelOf(q), [q.pct, 'to ready']);

  S.coreReady = true;
  const after = installProgress(snap([entry('brain', 'done'), entry('big', 'fetching', { done: 1e9, total: 2e9, eta: 125 })]));
  assert.deepEqual(headerTexts(after, live, '1:00'), { title: 'Duskharbor is ready', sub: 'background · <b>Workhorse</b> 50% · ~2m 05s · 31.0 MB/s' });
  assert.deepEqual(coreLabelOf(after), [after.pct, 'everything']);
  assert.equal(readyBgText(after), 'Workhorse keeps streaming — 1.0 GB left · ~2m 05s');
  assert.deepEqual(miniTexts({ ...after, rate: 31e6 }), { title: 'Finishing Workhorse', sub: `${Math.floor(after.all * 100)}% · 1.0 GB left · ~2m 05s · 31.0 MB/s` });
  const none = installProgress(snap([entry('brain', 'done')]));
  assert.deepEqual(headerTexts(none, slow, '1:00'), { title: 'Duskharbor is ready', sub: 'finishing up' });
  assert.equal(readyBgText(none), '');
  assert.deepEqual(miniTexts(none), { title: 'Finishing background packs', sub: '100% · 0 MB left' });

  S.allDone = true;
  assert.deepEqual(headerTexts(none, live, '2:31'), { title: 'All lanes online', sub: 'finished in 2:31' });
  assert.deepEqual(headerTexts(none, live, '2:31', true), { title: 'All lanes online', sub: 'finished in 2:31 · save or clear what you typed' });
  assert.deepEqual(miniTexts(none, true), { title: 'All lanes online ✓', sub: 'Open Details to save what you typed.' });
  assert.equal(chipText(none), 'all lanes online');
  assert.deepEqual(coreLabelOf(none), [100, 'all lanes online']);
  assert.deepEqual(miniTexts(none), { title: 'All lanes online ✓', sub: 'You can close this — Duskharbor has everything.' });
});

// The run the window was seen to end with: the models folder a file, every model failed after its
// download, the 6 MB app alone in place.
test('with failed components no text, chip or figure claims all online or in place: the lanes are counted', () => {
  S.sel = new Set(['brain', 'voice', 'big', 'tool']);
  const failed = (id, total) => entry(id, 'error', { msg: 'write: Not a directory (os error 20)', done: total, total });
  const comps = [entry('app', 'done', { done: 6e6, total: 6e6 }), failed('brain', 8e8), failed('tool', 1e8), failed('voice', 3e8), failed('big', 2e9)];
  S.coreReady = true;
  const streaming = installProgress(snap([...comps.slice(0, 3), entry('voice', 'fetching', { done: 1e8, total: 3e8 }), entry('big', 'queued', { total: 2e9 })]));
  assert.equal(headerTexts(streaming, snap([]), '0:30').title, '1 of 5 lanes online');
  S.allDone = true;
  const q = installProgress(snap(comps));
  assert.equal(q.pct, Math.floor((6e6 / (6e6 + 8e8 + 1e8 + 3e8 + 2e9)) * 100));
  assert.equal(q.shown, q.inPlace);
  assert.deepEqual(headerTexts(q, snap([]), '2:31'), { title: '1 of 5 lanes online', sub: 'finished in 2:31' });
  assert.equal(chipText(q), '1 of 5 lanes online');
  assert.deepEqual(coreLabelOf(q), [q.pct, '1 of 5 lanes online']);
  assert.deepEqual(miniTexts(q), { title: '1 of 5 lanes online', sub: 'Run setup again to retry what failed.' });
  assert.deepEqual(miniTexts(q, true).sub, 'Open Details to save what you typed.');
  S.snap = snap(comps);
  assert.deepEqual(doneStats(1000).slice(1), [['1 of 5', 'components online'], ['6 MB', 'in place']]);
});

test('figures that agree: the header counts the bytes the percentage weighs, a size the engine does not know yet from the boot record; the background figure is its row\'s', () => {
  // The app has not started and the engine knows no total for it yet; the boot record does.
  S.ci = new Map([['app', { id: 'app', download: 2e6 }], ['brain', { id: 'brain', download: 8e6 }], ['voice', { id: 'voice', download: 9e8 }]]);
  S.sel = new Set(['brain', 'voice']);
  const live = snap([entry('app', 'queued'), entry('brain', 'installing', { done: 8e6, total: 8e6 }), entry('voice', 'queued')],
    { totals: { rate: 1e6 }, core: { done: 8e6, total: 8e6, rate: 1e6, eta: null } });
  const q = installProgress(live);
  assert.deepEqual([q.coreDone, q.coreTotal, q.coreEta], [8e6, 10e6, 2]);
  // Each component weighs its bytes: 8 MB downloaded of 10 MB, nothing placed yet.
  assert.equal(q.pct, Math.floor((8e6 * 0.82) / 10e6 * 100));
  assert.deepEqual(headerTexts(q, { ...live, totals: { rate: 1.5e6 } }, '0:05'), { title: 'Ready in ~6s', sub: '<b>1.5 MB/s</b> · 8 MB of 10 MB · 0:05 elapsed' });
  // Never sooner than the slowest row: a fast download about to end lends the sum its speed.
  const uneven = snap([entry('app', 'unpacking', { done: 1e6, total: 2e6, rate: 5e8, eta: 0 }), entry('brain', 'fetching', { done: 0, total: 8e6, rate: 3e5, eta: 27 })],
    { totals: { rate: 5.003e8 }, core: { rate: 5.003e8 } });
  assert.equal(headerTexts(installProgress(uneven), uneven, '0:01').title, 'Ready in ~31s');
  // A skipped component is not installed: it weighs nothing and holds no percentage back.
  const skipped = installProgress(snap([entry('app', 'done', { done: 2e6, total: 2e6 }), entry('brain', 'skipped', { msg: 'Needs app' })]));
  assert.deepEqual([skipped.core, skipped.coreTotal], [1, 2e6]);

  S.coreReady = true;
  for (const [done, total] of [[55, 100], [68, 100], [98, 100], [1, 3]]) {
    const s = entry('voice', 'fetching', { done, total, rate: 2e6 });
    const head = headerTexts(installProgress(snap([s])), snap([]), '0:09');
    const pct = rowStat(s, COMPONENTS[1]).split('%')[0];
    assert.equal(head.sub, `background · <b>Voice &amp; ears</b> ${pct}%`);
  }
});

test('a background name from the manifest goes into the header as text, not markup', () => {
  S.m = { ...S.m, components: [{ id: 'bg', name: '<img src=x onerror=alert(1)>', background: true }] };
  S.sel = new Set(['bg']);
  S.coreReady = true;
  const q = installProgress(snap([entry('bg', 'fetching', { done: 1, total: 2 })]));
  assert.equal(headerTexts(q, snap([]), '0:01').sub, 'background · <b>&lt;img src=x onerror=alert(1)&gt;</b> 50%');
});

test('the ready card: the time, the first core model, the brand\'s title; a hiccup names what failed', () => {
  assert.deepEqual(readyTexts({ kind: 'core-ready', ok: true, failed: [] }, 42),
    { title: 'Duskharbor is ready.', text: 'Core installed in 42s — Starter brain is loaded and answering.' });
  S.sel = new Set(['tool', 'voice']);
  S.m.brand = { readyTitle: 'Your rig is ready.' };
  assert.deepEqual(readyTexts({ ok: true }, 75), { title: 'Your rig is ready.', text: 'Core installed in 1:15.' });
  assert.deepEqual(readyTexts({ ok: false, failed: ['brain', 'ghost'] }, 75),
    { title: 'Ready, with a hiccup.', text: "Starter brain, ghost didn't install. You can still launch; rerun setup to retry." });
});

test('mission and keys notes', () => {
  assert.equal(missionSavedNote({ willQueue: true }), '✓ Saved — it will be queued the moment the runtime wakes.');
  assert.equal(missionSavedNote({ willQueue: false }), '✓ Saved for your first launch.');
  S.coreReady = true;
  assert.equal(missionSavedNote({ willQueue: true }), 'Queuing your first night…');
  assert.equal(missionQueuedNote({ jobId: 'job_1', window: 'now', estimatedStart: null }), '✓ First night queued · job_1 — running now');
  assert.equal(missionQueuedNote({ jobId: null, window: 'quiet', estimatedStart: 'tonight 22:00' }), '✓ First night queued — starts tonight 22:00');
  assert.equal(missionQueuedNote({ window: 'quiet', estimatedStart: null }), '✓ First night queued — starts tonight');
  const at = new Date(2026, 9, 22, 23, 5);
  const local = at.toLocaleTimeString([], { hour: '2-digit', minute: '2-digit' });
  assert.equal(missionQueuedNote({ jobId: 'j', window: 'quiet', estimatedStart: at.toISOString() }), `✓ First night queued · j — starts ${local}`);
  assert.equal(keysNote(2, true), "✓ 2 key(s) sealed — written into Duskharbor's encrypted store the moment it lands.");
  assert.equal(keysNote(1, false), "✓ 1 key(s) sealed into Duskharbor's encrypted store.");
});

test('done act figures: the time, what is online and what is in place; a failed component counts for nothing in place', () => {
  S.sel = new Set(['brain']);
  S.snap = snap([entry('app', 'done', { done: 3e8 }), entry('brain', 'error', { done: 1e8 }), entry('other', 'done', { done: 9e9 })]);
  assert.deepEqual(doneStats(75000), [['1:15', 'total time'], ['1 of 2', 'components online'], ['300 MB', 'in place']]);
  S.snap = snap([entry('app', 'done', { done: 3e8 }), entry('brain', 'done', { done: 2e9 })]);
  assert.deepEqual(doneStats(1000)[1], ['2', 'components online']);
  S.sel = new Set();
  S.snap = snap([entry('app', 'done', { done: 3e8 }), entry('brain', 'skipped')]);
  assert.deepEqual(doneStats(1000).slice(1), [['1', 'component online'], ['300 MB', 'in place']]);
});
