// The loadout's pure pieces: what a click changes, the plan with its fine print and fleet bar,
// the lane texts, the drawer's sections and the suggestion line.

import assert from 'node:assert/strict';
import { test } from 'node:test';
import {
  S, drawerDescription, drawerSections, fineText, fleetParts, laneColor, laneComponents, laneMeta, laneMetaText, plan,
  selectionChange, suggestAddress, suggestText,
} from '../../../ui/app.js';
import { LANE_COLORS, parseHexColor } from '../../../ui/scene.js';

const src = (source, size = 1) => ({ file: 'f', label: null, size, source });

function load({ components, infos = [], sel = [], snap = null, modelsDir = '' }) {
  S.m = { platform: { id: 'win', os: 'windows' }, components };
  S.prof = { os: 'windows', appleChip: null };
  S.info = { manifest: S.m, eligibility: { ok: true, issues: [], suggest: null } };
  S.ci = new Map(infos.map((c) => [c.id, { sources: [src('remote')], fits: true, ...c }]));
  S.sel = new Set(sel);
  S.snap = snap;
  S.modelsDir = modelsDir;
}

const change = (drop = [], add = [], fetch = add, rebuild = false) => ({ drop, add, fetch, rebuild, refuse: null });

test('a click on a required component is refused with the heart-of-the-install text', () => {
  load({ components: [{ id: 'app', name: 'Duskharbor', required: true }], sel: ['app'] });
  for (const fromLane of [true, false]) {
    assert.equal(selectionChange('app', fromLane).refuse, 'Duskharbor is the heart of the install — it always comes along.');
  }
});

test('groups: a lane click toggles the member the lane shows; a drawer click switches members and rebuilds', () => {
  const components = [
    { id: 'app', required: true },
    { id: 'w35', group: 'w' }, { id: 'w8', group: 'w' }, { id: 'w3', group: 'w' },
  ];
  const infos = [{ id: 'w35', recommended: true }, { id: 'w8' }, { id: 'w3' }];
  load({ components, infos, sel: ['app', 'w35'] });
  assert.deepEqual(selectionChange('w35', true), change(['w35'], [], []));
  // In the drawer: another member replaces the current one; the current one clicked goes off.
  assert.deepEqual(selectionChange('w8', false), change(['w35'], ['w8'], ['w8'], true));
  assert.deepEqual(selectionChange('w35', false), change(['w35'], [], [], true));
  // The member chosen in the drawer, switched off from its lane and on again: the lane still
  // shows that member (lane clicks never rebuild), so that member comes back, not the recommended.
  load({ components, infos, sel: ['app'] });
  assert.deepEqual(selectionChange('w8', true), change([], ['w8']));
  assert.deepEqual(selectionChange('w8', false), change([], ['w8'], ['w8'], true));
});

test('a group whose members all misfit, none recommended: the lane shows the last member and selects it', () => {
  const components = [{ id: 'big1', group: 'big' }, { id: 'big2', group: 'big' }];
  load({ components, infos: [{ id: 'big1', fits: false }, { id: 'big2', fits: false }] });
  assert.deepEqual(laneComponents().map((c) => c.id), ['big2']);
  assert.deepEqual(selectionChange('big2', true), change([], ['big2']));
});

test('deselecting drops what names it directly, never what needs it through another, never a required component', () => {
  load({
    components: [
      { id: 'core', required: true, requires: ['runtime'] },
      { id: 'runtime', kind: 'runtime' },
      { id: 'plugin', requires: ['runtime'] },
      { id: 'ext', requires: ['plugin'] },
      { id: 'other', requires: ['runtime'] },
    ],
    sel: ['core', 'runtime', 'plugin', 'ext'],
  });
  assert.deepEqual(selectionChange('runtime', true), change(['runtime', 'plugin'], []));
  assert.deepEqual(selectionChange('plugin', false), change(['plugin', 'ext'], []));
});

test('selecting brings the component\'s own requirements (one level) and prefetches them after it', () => {
  load({ components: [{ id: 'ext', requires: ['plugin', 'gone'] }, { id: 'plugin', requires: ['runtime'] }, { id: 'runtime' }] });
  assert.deepEqual(selectionChange('ext', true), change([], ['ext', 'plugin', 'gone']));
  assert.deepEqual(selectionChange('nope', true), change([], []));
});

const PLAN = {
  components: [
    { id: 'app', required: true, kind: 'app', requires: ['rt'] },
    { id: 'rt', kind: 'runtime' },
    { id: 'brain', kind: 'models', artifacts: [{ method: 'store' }] },
    { id: 'big', kind: 'models', background: true },
    { id: 'off', kind: 'models' },
  ],
  infos: [
    { id: 'app', download: 0, bundled: 700e6, sources: [src('bundled')] },
    { id: 'rt', download: 50e6 },
    { id: 'brain', download: 800e6 },
    { id: 'big', download: 22.85e9 },
    { id: 'off', download: 1e9 },
  ],
};

test('the plan: bytes now, later and carried inside over the resolved selection', () => {
  load({ ...PLAN, sel: ['app', 'brain', 'big', 'ghost'] });
  assert.deepEqual(plan(), { now: 850e6, later: 22.85e9, bundled: 700e6, ids: ['app', 'rt', 'brain', 'big'] });
});

test('fine print: what comes now and later, the live rate with its estimate, or ready in seconds', () => {
  load({ ...PLAN, sel: ['app', 'brain', 'big'] });
  assert.equal(fineText(), '<b>850 MB</b> now · 23 GB streams in after launch');
  // Core left: 600 MB of the brain and the runtime's 50 MB (no total yet: its size counts), at
  // 30 MB/s over the plan (the unselected component's rate is not counted): 650 / 30 + 6 s.
  const snap = { comps: [
    { id: 'brain', phase: 'fetching', done: 200e6, total: 800e6, rate: 20e6 },
    { id: 'rt', phase: 'fetching', done: 0, total: 0, rate: 0 },
    { id: 'big', phase: 'fetching', done: 1e9, total: 22.85e9, rate: 10e6 },
    { id: 'off', phase: 'fetching', done: 0, total: 1e9, rate: 50e6 },
  ] };
  assert.equal(fineText(plan(), snap),
    '<b>850 MB</b> now · 23 GB streams in after launch · <span class="live-rate">● pulling at 30.0 MB/s</span> · ready in ~28s');
  const cases = [
    // Nothing core left to fetch: the rate shows, the estimate does not.
    [['app'], { comps: [{ id: 'rt', phase: 'fetching', done: 50e6, total: 50e6, rate: 5e6 }] },
      '<b>50 MB</b> now · <span class="live-rate">● pulling at 5.0 MB/s</span>'],
    // 200,000 B/s is not pulling; with something to fetch now nothing more is said.
    [['app'], { comps: [{ id: 'rt', phase: 'fetching', done: 0, total: 50e6, rate: 200000 }] }, '<b>50 MB</b> now'],
  ];
  for (const [sel, s, want] of cases) {
    load({ ...PLAN, sel });
    assert.equal(fineText(plan(), s), want);
  }
  load({ components: [{ id: 'app', required: true }], infos: [{ id: 'app', download: 0, bundled: 5, sources: [src('bundled')] }] });
  assert.equal(fineText(), '<b>Everything core is inside this installer</b> · ready in seconds');
  load({ components: [{ id: 'app', required: true }], infos: [{ id: 'app', download: 0, bundled: 0 }] });
  assert.equal(fineText(), '<b>Nothing to download first</b> · ready in seconds');
});

test('fleet bar: components (always plural), model lanes, the total and the models folder when models are stored', () => {
  load({ ...PLAN, sel: ['app', 'brain', 'big'], modelsDir: 'D:\\Models' });
  assert.deepEqual(fleetParts(), [['4', 'components'], ['2', 'model lanes'], ['24 GB', 'total'], ['', 'models →', 'D:\\Models']]);
  load({ ...PLAN, sel: ['app', 'brain'], modelsDir: '' });
  assert.deepEqual(fleetParts(), [['3', 'components'], ['1', 'model lane'], ['850 MB', 'total']]);
  load({ components: [{ id: 'app', required: true, artifacts: [{ method: 'nsis' }] }], infos: [{ id: 'app', download: 0 }], modelsDir: 'D:\\M' });
  assert.deepEqual(fleetParts(), [['1', 'components']]);
});

test('lane meta while the engine works on the component', () => {
  const rows = [
    [{ phase: 'fetching', done: 429, total: 1000, rate: 12.34e6 }, '42% · 12.3 MB/s'],
    [{ phase: 'fetching', done: 5, total: 0, rate: null }, '0% · 0.0 MB/s'],
    [{ phase: 'unpacking', done: 999, total: 1000 }, 'unpacking 99%'],
    [{ phase: 'verifying', done: 1, total: 1 }, 'verifying'],
    [{ phase: 'waiting', done: 300, total: 1000 }, '30% · queued'],
    [{ phase: 'queued', done: 1000, total: 1000 }, 'queued'],
    [{ phase: 'queued', done: 0, total: 0 }, 'queued'],
    [{ phase: 'installing', msg: 'Placing model files' }, 'installing'],
    [{ phase: 'configuring', msg: 'Warming The Cache' }, 'warming the cache'],
    [{ phase: 'configuring', msg: null }, 'configuring'],
    [{ phase: 'done', msg: 'Ready' }, 'online ✓'],
    [{ phase: 'error', msg: 'boom' }, 'failed'],
    [{ phase: 'skipped' }, ''],
  ];
  for (const [s, want] of rows) assert.equal(laneMeta(s), want, JSON.stringify(s));
});

test('lane meta otherwise: downloaded, the source, the size or instant, after launch for background downloads', () => {
  load({
    components: [],
    infos: [
      { id: 'b', sources: [src('bundled')] },
      { id: 'i', installed: true },
      { id: 'c', sources: [src('cached'), src('bundled')] },
      { id: 'd', download: 4.92e9 },
      { id: 'z', download: 0 },
    ],
  });
  const c = (id, background = false) => ({ id, background });
  const fetching = { phase: 'fetching', done: 1, total: 10, rate: 0 };
  const rows = [
    [c('d'), true, fetching, '10% · 0.0 MB/s'],
    [c('d'), false, fetching, '4.9 GB'],
    [c('d'), true, { phase: 'idle', done: 10, total: 10 }, 'downloaded ✓'],
    [c('d'), true, { phase: 'skipped', done: 0, total: 10 }, '4.9 GB'],
    [c('d'), true, null, '4.9 GB'],
    [c('d', true), true, null, '4.9 GB · after launch'],
    [c('d', true), false, null, '4.9 GB'],
    [c('z', true), true, null, 'instant · after launch'],
    [c('b', true), true, null, 'included'],
    [c('i'), true, null, 'already here'],
    [c('c', true), true, null, 'cached'],
  ];
  for (const [comp, on, s, want] of rows) assert.equal(laneMetaText(comp, on, s), want, `${comp.id} ${on} ${JSON.stringify(s)}`);
});

test('drawer sections: core, models, one per group in order of appearance, extras; each component once', () => {
  load({
    components: [
      { id: 'app', kind: 'app', required: true },
      { id: 'req-model', kind: 'models', required: true },
      { id: 'w1', kind: 'models', group: 'workhorse' },
      { id: 'svc', kind: 'service' },
      { id: 'm1', kind: 'models' },
      { id: 'v1', kind: 'models', group: 'voice' },
      { id: 'w2', kind: 'models', group: 'workhorse', required: true },
      { id: 'tool', kind: 'tool' },
      { id: 'nokind' },
      { id: 'm1', kind: 'models' },
    ],
  });
  const got = drawerSections().map(([title, items]) => [title, items.map((c) => c.id)]);
  assert.deepEqual(got, [
    ['Core', ['app', 'req-model', 'svc']],
    ['Models', ['m1']],
    ['workhorse · pick one', ['w1', 'w2']],
    ['voice · pick one', ['v1']],
    ['Extras', ['tool', 'nokind']],
  ]);
  load({ components: [{ id: 'm', kind: 'models' }] });
  assert.deepEqual(drawerSections().map(([title]) => title), ['Models']);
});

test('drawer descriptions: the tagline, or the memory a misfit needs as the manifest writes it', () => {
  load({ components: [], infos: [{ id: 'ok' }, { id: 'ram', fits: false }, { id: 'vram', fits: false }, { id: 'none', fits: false }] });
  assert.equal(drawerDescription({ id: 'ok', tagline: 'Fast' }), 'Fast');
  assert.equal(drawerDescription({ id: 'ok' }), '');
  assert.equal(drawerDescription({ id: 'ram', minRamGb: 32, minVramGb: 20 }), 'Needs more memory than this machine has (32 GB)');
  assert.equal(drawerDescription({ id: 'vram', minVramGb: 5.5 }), 'Needs more memory than this machine has (5.5 GB VRAM)');
  assert.equal(drawerDescription({ id: 'none', tagline: 'x' }), 'Needs more memory than this machine has');
});

test('the suggestion names the edition that fits and its folder on the feed', () => {
  assert.equal(suggestText('macos', 'Apple M4 Max'), 'Your Apple M4 Max can run the full local runtime — Duskharbor for Mac fits it best.');
  assert.equal(suggestText('macos-legacy', 'Apple M1'),
    'This edition is built for the newest Apple chips, not your Apple M1 — Duskharbor for Mac (M1 & M2) fits it best.');
  assert.equal(suggestText('toString', 'Apple M1'), 'This edition is built for the newest Apple chips, not your Apple M1 — toString fits it best.');
  assert.equal(suggestAddress('macos', 'https://installers.ostravane.com/duskharbor/'), 'https://installers.ostravane.com/duskharbor/MAC/');
  assert.equal(suggestAddress('macos-legacy', 'https://x.test/d'), 'https://x.test/d/MAC-LEGACY/');
  assert.equal(suggestAddress('beos', 'https://x.test/'), 'https://x.test/beos/');
});

test('lane colours come from the table\'s own entries and always parse as hex colours', () => {
  for (const lane of ['swift', 'constructor', '__proto__', 'toString', 'valueOf', 'hasOwnProperty', '', 7, null]) {
    const colour = laneColor({ ui: { lane } });
    assert.ok(parseHexColor(colour), `${String(lane)}: ${colour}`);
    assert.equal(colour, lane === 'swift' ? LANE_COLORS.swift : LANE_COLORS.anchor, String(lane));
  }
});
