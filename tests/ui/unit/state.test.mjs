// The controller's lookups over the boot record: the resolved selection, sources, lanes, the
// machine's lines and the brand's texts. Absent values come as null from the window's engine and
// as missing keys from the preview; both must read alike.

import assert from 'node:assert/strict';
import { test } from 'node:test';
import {
  S, brandPair, brandText, comp, laneColor, laneComponents, machineSpec, machineTag, machineVerdict,
  parseColor, selectionResolved, sizeOf, srcOf, telemetryLines,
} from '../../../ui/app.js';
import { LANE_COLORS } from '../../../ui/scene.js';

const WIN = {
  os: 'windows', osVersion: 'Windows 11', arch: 'x86_64', hostname: 'RIG', cpu: 'Ryzen 9', cores: 32, ramGb: 63.9,
  gpus: [{ name: 'NVIDIA GeForce RTX 4090', vramGb: 23.6 }], appleGen: null, appleChip: null, isDgx: false,
  diskFreeGb: 1863.4, diskTotalGb: 3726,
};

function load({ components, infos = [], profile = WIN, platform = { id: 'win', os: 'windows' }, brand, issues = [], sel = [] }) {
  S.m = { platform, components, brand };
  S.prof = profile;
  S.info = { manifest: S.m, profile, eligibility: { ok: issues.length === 0, issues, suggest: null } };
  S.ci = new Map(infos.map((c) => [c.id, c]));
  S.sel = new Set(sel);
}

test('the resolved selection: required first, then the chosen ids, each followed depth-first by its requirements, once', () => {
  load({
    components: [
      { id: 'app', required: true, requires: ['runtime'] },
      { id: 'runtime' },
      { id: 'a', requires: ['b', 'app'] },
      { id: 'b', requires: ['c'] },
      { id: 'c', requires: ['a'] },
      { id: 'd' },
    ],
    sel: ['d', 'a'],
  });
  assert.deepEqual(selectionResolved(), ['app', 'runtime', 'd', 'a', 'b', 'c']);
});

test('the resolved selection leaves out requirement ids that name no component, so nothing that draws it trips on them', () => {
  load({
    components: [
      { id: 'app', required: true, requires: ['ghost-runtime', null] },
      { id: 'voice', requires: ['ghost'], background: true },
    ],
    sel: ['voice', 'not-in-manifest'],
  });
  const ids = selectionResolved();
  assert.deepEqual(ids, ['app', 'voice']);
  // What the screens do with each id: look the component up and read its fields.
  assert.deepEqual(ids.map((id) => comp(id).background === true), [false, true]);
});

test('source of a component from its planned artifacts', () => {
  const src = (source) => ({ file: 'f', label: null, size: 1, source });
  load({
    components: [],
    infos: [
      { id: 'none', sources: [] },
      { id: 'bundled', sources: [src('bundled'), src('bundled')] },
      { id: 'cached', sources: [src('bundled'), src('cached')] },
      { id: 'mixed', sources: [src('cached'), src('remote')] },
      { id: 'installed', installed: true, sources: [src('remote')] },
      { id: 'nullsources', sources: null },
      { id: 'sized', download: 42, sources: [] },
    ],
  });
  const rows = [['none', 'bundled'], ['bundled', 'bundled'], ['cached', 'cached'], ['mixed', 'download'],
    ['installed', 'installed'], ['nullsources', 'bundled'], ['unknown', '']];
  for (const [id, want] of rows) assert.equal(srcOf(id), want, id);
  assert.equal(sizeOf('sized'), 42);
  assert.equal(sizeOf('none'), 0);
  assert.equal(sizeOf('unknown'), 0);
});

test('lane colours from the lane kind; unknown kinds, missing ui and inherited names take the anchor colour', () => {
  const rows = [
    [{ ui: { lane: 'swift' } }, LANE_COLORS.swift],
    [{ ui: { lane: 'nope' } }, LANE_COLORS.anchor],
    [{ ui: null }, LANE_COLORS.anchor],
    [{}, LANE_COLORS.anchor],
    [{ ui: { lane: 'constructor' } }, LANE_COLORS.anchor],
    [{ ui: { lane: '__proto__' } }, LANE_COLORS.anchor],
  ];
  for (const [c, want] of rows) assert.equal(laneColor(c), want, JSON.stringify(c));
});

test('one lane per group: the selected member, else the recommended, else one that fits, else the last', () => {
  const group = (g, ids) => ids.map((id) => ({ id, group: g }));
  load({
    components: [{ id: 'app', group: null }, ...group('w', ['w1', 'w2', 'w3']), ...group('v', ['v1', 'v2']),
      ...group('x', ['x1', 'x2']), ...group('y', ['y1', 'y2'])],
    infos: [{ id: 'w2', recommended: true }, { id: 'v1', fits: true }, { id: 'x2', recommended: true }],
    sel: ['w3'],
  });
  assert.deepEqual(laneComponents().map((c) => c.id), ['app', 'w3', 'v1', 'x2', 'y2']);
});

test('machine verdict: the first issue warns; else the largest selected models component; else the core', () => {
  const comps = [
    { id: 'app', name: 'Duskharbor', required: true, kind: 'app' },
    { id: 'small', name: 'Small', kind: 'models' },
    { id: 'big', name: 'Big', kind: 'models' },
    { id: 'tie', name: 'Tie', kind: 'models' },
  ];
  const infos = [{ id: 'small', download: 1 }, { id: 'big', download: 9 }, { id: 'tie', download: 9 }];
  load({ components: comps, infos, sel: ['app', 'small', 'big', 'tie'] });
  assert.deepEqual(machineVerdict(), { text: 'Runs Big locally', warn: false });
  load({ components: comps, infos, sel: ['app', 'tie', 'big'] });
  assert.deepEqual(machineVerdict(), { text: 'Runs Tie locally', warn: false });
  load({ components: comps, infos, sel: ['app'] });
  assert.deepEqual(machineVerdict(), { text: 'Ready for Duskharbor', warn: false });
  load({ components: comps.slice(1), infos, sel: [] });
  assert.deepEqual(machineVerdict(), { text: 'Ready for Duskharbor', warn: false });
  load({ components: comps, infos, sel: ['big'], issues: ['No NVIDIA GPU detected', 'other'] });
  assert.deepEqual(machineVerdict(), { text: 'No NVIDIA GPU detected', warn: true });
  load({ components: comps, platform: { id: 'web', os: 'web' }, profile: { ...WIN, webgpu: false } });
  assert.deepEqual(machineVerdict(), { text: 'No WebGPU here — cloud lanes still work', warn: true });
});

test('machine verdict: a chosen model that may not fit is said as a warning, never claimed to run', () => {
  const comps = [
    { id: 'app', name: 'Duskharbor', required: true, kind: 'app' },
    { id: 'small', name: 'Llama 3.2 1B', kind: 'models' },
    { id: 'qwen', name: 'Qwen 3.6 35B-A3B', kind: 'models' },
    { id: 'llama8', name: 'Llama 3.1 8B', kind: 'models' },
  ];
  const infos = [{ id: 'small', download: 8e8, fits: true }, { id: 'qwen', download: 2.3e10, fits: false }, { id: 'llama8', download: 4.9e9, fits: false }];
  const rows = [
    [['small', 'qwen'], { text: 'Qwen 3.6 35B-A3B may not fit this machine', warn: true }],
    [['small', 'llama8'], { text: 'Llama 3.1 8B may not fit this machine', warn: true }],
    [['llama8', 'qwen'], { text: 'Qwen 3.6 35B-A3B may not fit this machine', warn: true }],
    [['small'], { text: 'Runs Llama 3.2 1B locally', warn: false }],
  ];
  for (const [sel, want] of rows) {
    load({ components: comps, infos, sel });
    assert.deepEqual(machineVerdict(), want, sel.join());
  }
  // Once a commit is out the verdict speaks of what was committed.
  load({ components: comps, infos, sel: ['small', 'qwen'] });
  S.committed = ['small'];
  try {
    assert.deepEqual(machineVerdict(), { text: 'Runs Llama 3.2 1B locally', warn: false });
  } finally {
    S.committed = null;
  }
});

test('colours from the manifest: only what our parser recognises, rebuilt from what it read', () => {
  const rows = [
    ['#8B7BFF', '#8b7bff'], ['#abc', '#abc'], ['#abcd', '#abcd'], ['#a1b2c3d4', '#a1b2c3d4'], ['  #5b8cff\n', '#5b8cff'],
    ['RebeccaPurple', 'rebeccapurple'], ['transparent', 'transparent'],
    ['rgb(1 2 3)', 'rgb(1 2 3)'], ['rgb( 1  2\t3 )', 'rgb(1 2 3)'], ['rgba(255, 0, 102, 0.5)', 'rgba(255, 0, 102, 0.5)'],
    ['rgb(10% 20% 30% / 40%)', 'rgb(10% 20% 30% / 40%)'], ['RGB(1,2,3)', 'rgb(1, 2, 3)'], ['rgb(.5 +1 -2)', 'rgb(.5 +1 -2)'],
    ['hsl(120deg 50% 50% / 0.3)', 'hsl(120deg 50% 50% / 0.3)'], ['hsla(120, 50%, 50%, 1)', 'hsla(120, 50%, 50%, 1)'],
    // Escaped forms of var(), env() and url(): a backslash never passes.
    ['v\\61r(--x, url("data:image/svg+xml,<svg/>"))', null], ['\\76 ar(--x)', null], ['e\\6ev(safe-area-inset-top)', null],
    ['r\\65 d', null], ['#fff\\9', null], ['\\23 fff', null],
    // Other functions, urls, variables, keywords that are not named colours, broken forms.
    ['var(--x)', null], ['url(x.png)', null], ['rgb(var(--r) 2 3)', null], ['rgb(calc(1) 2 3)', null], ['color-mix(in srgb, red, blue)', null],
    ['currentColor', null], ['inherit', null], ['red;background:url(x)', null], ['red blue', null], ['#abcde', null], ['#ggg', null],
    ['rgb(1 2)', null], ['rgb(1 2 3 4)', null], ['rgb(1, 2 3)', null], ['rgb(1 2 3 / )', null], ['rgb(1,2,3/4)', null],
    ['rgb(1, 20%, 3)', null], ['rgb(1e2 2 3)', null], ['rgb(1. 2 3)', null], ['hsl(120 50 50)', null], ['hsl(1turn 50% 50%)', null],
    ['rgb(1\u00a02 3)', null], ['', null], [' ', null], [null, null], [42, null], [{}, null],
  ];
  for (const [input, want] of rows) assert.equal(parseColor(input), want, JSON.stringify(input));
});

test('telemetry lines of the machine, by kind of machine', () => {
  const comps = [{ id: 'app', name: 'Duskharbor', required: true }];
  const cases = [
    [WIN, [['CPU', 'Ryzen 9 · 32 threads'], ['GPU', 'NVIDIA GeForce RTX 4090 · 24 GB'], ['MEM', '64 GB memory · 1.9 TB free']]],
    [{ ...WIN, cores: 0, gpus: [{ name: 'Intel UHD', vramGb: null }], diskFreeGb: null },
      [['CPU', 'Ryzen 9'], ['GPU', 'Intel UHD'], ['MEM', '64 GB memory']]],
    [{ ...WIN, cpu: '', gpus: [], ramGb: 0 }, []],
    [{ ...WIN, appleGen: 4, appleChip: 'Apple M4 Max', cores: 16, ramGb: 64, diskFreeGb: 999.6 },
      [['CHIP', 'Apple M4 Max · 16 cores'], ['MEM', '64 GB unified memory · 1000 GB free']]],
    [{ ...WIN, isDgx: true, gpus: [{ name: 'NVIDIA GB10', vramGb: 96 }], ramGb: 119.7 },
      [['CPU', 'Ryzen 9 · 32 threads'], ['GPU', 'NVIDIA GB10'], ['MEM', '120 GB unified memory · 1.9 TB free']]],
    // The browser names its processor by its threads: the figure is said once.
    [{ ...WIN, cpu: '8 threads', cores: 8, gpus: [] }, [['CPU', '8 threads'], ['MEM', '64 GB memory · 1.9 TB free']]],
  ];
  for (const [profile, want] of cases) {
    load({ components: comps, profile });
    const lines = telemetryLines();
    assert.deepEqual(lines.slice(0, -1), want);
    assert.deepEqual(lines.at(-1), ['FIT', 'Ready for Duskharbor', true]);
  }
});

test('machine card lines and the core tag; profile texts are escaped', () => {
  const sep = '<span class="sep">·</span>';
  load({ components: [], profile: { ...WIN, cpu: 'Ryzen <9>', gpus: [{ name: 'RTX & co', vramGb: 8 }] } });
  assert.deepEqual(machineSpec(), ['Ryzen &lt;9&gt;', `RTX &amp; co${sep}8 GB`, `64 GB RAM${sep}1.9 TB free`]);
  load({ components: [], profile: { ...WIN, gpus: [] } });
  assert.deepEqual(machineSpec(), ['Ryzen 9', `64 GB RAM${sep}1.9 TB free`]);
  assert.equal(machineTag(), 'RIG');
  load({ components: [], profile: WIN });
  assert.equal(machineTag(), 'RTX 4090');
  load({ components: [], profile: { ...WIN, appleChip: 'Apple M1', appleGen: 1, cores: 8, ramGb: 16, diskFreeGb: 188 } });
  assert.deepEqual(machineSpec(), [`Apple M1${sep}8 cores`, `16 GB unified${sep}188 GB free`]);
  assert.equal(machineTag(), 'M1 · 16 GB');
  load({ components: [], platform: { id: 'web', os: 'web' }, profile: { os: 'web', cores: 0, ramGb: 8, gpus: [], diskFreeGb: 12.3 } });
  assert.deepEqual(machineSpec(), ['No WebGPU adapter', `? threads${sep}12 GB browser storage`]);
  assert.equal(machineTag(), 'this browser');
});

test('brand texts: empty, null, wrong kinds and a missing brand give the defaults', () => {
  const m = (brand) => ({ platform: { id: 'win' }, components: [], brand });
  for (const brand of [undefined, null, 'text', [], { cta: '' }, { cta: null }, { cta: 3 }]) {
    assert.equal(brandText('cta', 'Install', m(brand)), 'Install', JSON.stringify(brand));
  }
  assert.equal(brandText('cta', 'Install', m({ cta: 'Go' })), 'Go');
  const d = ['One', 'Two'];
  assert.deepEqual(brandPair('headline', d, m({ headline: ['A', 'B'] })), ['A', 'B']);
  assert.deepEqual(brandPair('headline', d, m({ headline: ['', null] })), ['One', 'Two']);
  assert.deepEqual(brandPair('headline', d, m({ headline: 'A' })), ['One', 'Two']);
  assert.deepEqual(brandPair('headline', d, m(null)), ['One', 'Two']);
});
