// The local engine of the preview back ends: fit and selection rules, the boot record, jobs,
// the worker's phases and milestones, snapshots, missions, and which preview a page address picks.

import assert from 'node:assert/strict';
import { test } from 'node:test';
import {
  LocalEngine, MOCK_PROFILES, eligibility, fits, localBridge, mockDriver, previewChoice, resolveSelection, webAddress,
} from '../../../ui/bridge.js';

const until = async (cond, what, ms = 15000) => {
  const end = Date.now() + ms;
  while (!cond()) {
    if (Date.now() > end) throw new Error(`timed out waiting for ${what}`);
    await new Promise((r) => setTimeout(r, 10));
  }
};

// A driver whose fetches finish only when the test says so.
function gatedDriver() {
  const gates = new Map();
  const driver = {
    fetch: (job) => new Promise((resolve, reject) => gates.set(job.key, { resolve, reject })),
    install: async () => {},
  };
  return { driver, gates, open: (key, err) => (err ? gates.get(key).reject(new Error(err)) : gates.get(key).resolve()) };
}

function engineWith(manifest, driver = { fetch: async () => {}, install: async () => {} }, kind = 'web') {
  const e = new LocalEngine({ manifest, profile: structuredClone(MOCK_PROFILES.win), driver, kind });
  const events = [];
  for (const name of ['phase', 'milestone', 'log']) e.bus.on(name, (p) => events.push({ name, ...p }));
  return { e, events, phases: (id) => events.filter((x) => x.name === 'phase' && x.id === id).map((x) => x.phase) };
}

const art = (file, size, extra = {}) => ({ file, size, method: 'store', ...extra });

test('fit: memory with half a gigabyte of slack, video memory from the largest card or 70% of unified memory', () => {
  const pc = { ramGb: 31.6, gpus: [{ name: 'a', vramGb: 8 }, { name: 'b', vramGb: 19.8 }], appleGen: null, isDgx: false };
  const rows = [
    [{}, pc, true],
    [{ minRamGb: 32 }, pc, true],
    [{ minRamGb: 32.2 }, pc, false],
    [{ minVramGb: 20 }, pc, true],
    [{ minVramGb: 20.2 }, pc, false],
    [{ minVramGb: 0.2 }, { ramGb: 64, gpus: [] }, true],
    [{ minVramGb: 0.4 }, { ramGb: 64, gpus: [] }, false],
    [{ minVramGb: 44 }, { ramGb: 64, gpus: [], appleGen: 3 }, true],
    [{ minVramGb: 45 }, { ramGb: 64, gpus: [], appleGen: 3 }, false],
    [{ minVramGb: 80 }, { ramGb: 119.7, gpus: [{ name: 'GB10', vramGb: null }], isDgx: true }, true],
    [{ minRamGb: null, minVramGb: null }, { ramGb: 1, gpus: null }, true],
  ];
  for (const [c, p, want] of rows) assert.equal(fits(c, p), want, JSON.stringify([c, p]));
});

test('eligibility: Apple generation, NVIDIA and memory issues in order, with the suggestion', () => {
  const mac = { ramGb: 7.2, appleGen: 1, appleChip: 'Apple M1', gpus: [{ name: 'Apple M1' }] };
  const r = eligibility({ requirements: { appleGenMin: 3, gpu: 'nvidia', minRamGb: 8.5, otherwiseSuggest: 'mac-classic' } }, mac);
  assert.deepEqual(r, {
    ok: false,
    issues: ['This edition is tuned for a different Apple chip than your Apple M1', 'No NVIDIA GPU detected',
      '7 GB memory detected; 8.5 GB is the minimum'],
    suggest: 'mac-classic',
  });
  assert.deepEqual(eligibility({ requirements: { gpu: 'nvidia', minRamGb: 8 } }, { ramGb: 7.5, gpus: [{ name: 'nvidia gb10' }] }),
    { ok: true, issues: [], suggest: null });
  assert.deepEqual(eligibility({}, { ramGb: 0 }), { ok: true, issues: [], suggest: null });
});

test('selection: required and wanted ids with their requirements, by priority, requirements placed first', () => {
  const m = {
    components: [
      { id: 'app', required: true, priority: 10 },
      { id: 'late', priority: 5, requires: ['lib'] },
      { id: 'lib', priority: 90 },
      { id: 'x', requires: ['y'] },
      { id: 'y', requires: ['x'] },
      { id: 'plain' },
      { id: 'skip' },
    ],
  };
  assert.deepEqual(resolveSelection(m, ['late', 'plain', 'nope']), ['app', 'plain', 'lib', 'late']);
  assert.deepEqual(resolveSelection(m, ['x']), ['app', 'x', 'y'], 'a cycle takes the first one left');
  const chain = Array.from({ length: 40 }, (_, i) => ({ id: `c${i}`, requires: [`c${i + 1}`] }));
  assert.equal(resolveSelection({ components: chain }, ['c0']).length, 33, 'recursion stops below 32 levels');
});

test('boot record: sizes and sources, group recommendation, models folder and folders', async () => {
  const manifest = {
    platform: { id: 'win', os: 'windows' },
    locations: { models: '{localAppData}/com.ostravane.duskharbor/models/{data}' },
    requirements: { minRamGb: 128 },
    components: [
      { id: 'app', required: true, artifacts: [art('setup.exe', 100, { method: 'nsis' }), art('extra.bin', undefined, { approxSize: 7, method: 'none' })] },
      { id: 'big', kind: 'models', group: 'g', minVramGb: 48, artifacts: [art('big.gguf', 1000)] },
      { id: 'mid', kind: 'models', group: 'g', default: false, artifacts: [art('mid.gguf', 500)] },
      { id: 'small', kind: 'models', group: 'g', artifacts: [art('small.gguf')] },
      { id: 'off', kind: 'models', default: false, artifacts: [] },
    ],
  };
  const e = new LocalEngine({ manifest, profile: structuredClone(MOCK_PROFILES.win), driver: mockDriver(), kind: 'mock' });
  const info = await e.boot();
  const byId = Object.fromEntries(info.components.map((c) => [c.id, c]));
  assert.deepEqual(byId.app, {
    id: 'app', download: 7, bundled: 100, fits: true, recommended: true, installed: false,
    sources: [{ file: 'setup.exe', label: null, source: 'bundled', size: 100 }, { file: 'extra.bin', label: null, source: 'remote', size: 7 }],
  });
  assert.deepEqual(['big', 'mid', 'small', 'off'].map((id) => [byId[id].fits, byId[id].recommended]),
    [[false, false], [true, false], [true, true], [true, false]]);
  assert.equal(byId.small.download, 0);
  assert.equal(info.dirs.models, 'C:\\Users\\you\\AppData\\Local/com.ostravane.duskharbor/models/C:\\Users\\you/.local/share/Ostravane');
  assert.deepEqual(info.dirs, { home: 'C:\\Users\\you', models: info.dirs.models, data: 'C:\\Users\\you', claude: 'C:\\Users\\you/.claude' });
  assert.deepEqual(info.eligibility.issues, ['64 GB memory detected; 128 GB is the minimum']);
  assert.deepEqual([info.platformId, info.version, info.payload], ['win', '1.0.0', 'mock']);
});

test('commit: core first, phases queued or skipped, a missing requirement skips, milestones once; a second commit is refused', async () => {
  const manifest = {
    components: [
      { id: 'app', required: true, artifacts: [art('app.exe', 10)] },
      { id: 'model', kind: 'models', requires: ['app'], post: [{ label: 'Warm up' }], artifacts: [art('m.gguf', 20)] },
      { id: 'bg', kind: 'models', background: true, requires: ['broken'], artifacts: [art('bg.gguf', 5)] },
      { id: 'broken', background: true, artifacts: [art('broken.bin', 5)] },
      { id: 'unused', artifacts: [art('u.bin', 5)] },
    ],
  };
  const g = gatedDriver();
  const { e, events, phases } = engineWith(manifest, g.driver);
  const be = localBridge(e);
  await be.commit(['bg', 'model']);
  await assert.rejects(be.commit(['model']), /Install already started/);
  assert.deepEqual(e.order, ['app', 'model', 'broken', 'bg']);
  assert.deepEqual(phases('unused'), ['skipped']);
  assert.equal(e.snapshot().coreReadyMs, null);
  await until(() => g.gates.size === 2, 'two downloads at once');
  g.open('app/app.exe');
  g.open('model/m.gguf');
  await until(() => e.coreReady, 'core-ready');
  // The core's own time, kept with its milestone as the desktop engine keeps it.
  const coreMs = e.snapshot().coreReadyMs;
  assert.ok(Number.isInteger(coreMs) && coreMs >= 0, String(coreMs));
  await until(() => g.gates.has('broken/broken.bin'), 'background download');
  g.open('broken/broken.bin', 'HTTP 503 for broken.bin');
  await until(() => e.allDone, 'all-done');
  assert.deepEqual(phases('app'), ['queued', 'waiting', 'installing', 'done']);
  assert.deepEqual(phases('model'), ['queued', 'waiting', 'installing', 'configuring', 'done']);
  assert.deepEqual(phases('broken'), ['queued', 'waiting', 'error']);
  assert.deepEqual(events.filter((x) => x.id === 'bg').map((x) => [x.phase, x.msg]), [['queued', 'Queued'], ['skipped', 'Needs broken']]);
  assert.equal(events.find((x) => x.id === 'model' && x.phase === 'done').msg, 'Ready');
  assert.equal(events.find((x) => x.id === 'app' && x.phase === 'done').msg, 'Installed');
  const milestones = events.filter((x) => x.name === 'milestone').map(({ kind, ok, failed }) => ({ kind, ok, failed }));
  assert.deepEqual(milestones, [{ kind: 'core-ready', ok: true, failed: [] }, { kind: 'all-done', ok: false, failed: ['broken'] }]);
  assert.deepEqual(events.filter((x) => x.name === 'log' && x.level === 'error').map((x) => [x.comp, x.text]),
    [['broken', 'broken.bin: HTTP 503 for broken.bin']]);
  const snap = e.snapshot();
  assert.deepEqual([snap.committed, snap.coreReady, snap.allDone, snap.coreReadyMs], [true, true, true, coreMs]);
  assert.equal(snap.comps.find((c) => c.id === 'unused').elapsedMs, null);
  assert.deepEqual(snap.totals.total, 10 + 20 + 5, 'skipped components are not counted');
  assert.deepEqual(snap.core.total, 30);
});

test('prefetch: a background download waits while a foreground one runs, and starts once it finished', async () => {
  const manifest = {
    components: [
      { id: 'app', required: true, prefetch: true, artifacts: [art('app.exe', 10)] },
      { id: 'bg', background: true, prefetch: true, artifacts: [art('bg.bin', 10)] },
      { id: 'noprefetch', artifacts: [art('n.bin', 10)] },
    ],
  };
  const g = gatedDriver();
  const { e } = engineWith(manifest, g.driver);
  e.prefetch(['bg', 'noprefetch']);
  await until(() => g.gates.has('app/app.exe'), 'the foreground download');
  await new Promise((r) => setTimeout(r, 450));
  assert.deepEqual([...g.gates.keys()], ['app/app.exe'], 'the background download waits');
  const before = e.snapshot();
  assert.equal(before.comps[0].phase, 'fetching', 'a prefetched download shows as fetching before the commit');
  assert.equal(before.core.total, 10, 'before a commit the core is every component that is not background');
  g.open('app/app.exe');
  await until(() => g.gates.has('bg/bg.bin'), 'the background download');
  assert.equal(e.jobs.has('noprefetch/n.bin'), false);
});

test('deselect cancels started downloads; a cancelled download is not logged', async () => {
  const manifest = { components: [{ id: 'm', kind: 'models', prefetch: true, artifacts: [art('m.gguf', 1e12)] }] };
  const { e, events } = engineWith(manifest, mockDriver(new URLSearchParams('speed=1')), 'mock');
  e.prefetch(['m']);
  const job = e.jobs.get('m/m.gguf');
  await until(() => job.done > 0, 'bytes to arrive');
  e.deselect('m');
  assert.equal(e.jobs.size, 0);
  const r = await job.completion;
  assert.deepEqual(r, { ok: false, msg: 'cancelled' });
  assert.deepEqual(events.filter((x) => x.name === 'log'), []);
});

test('mock: an artifact without any size completes at once; the rate is smoothed and halves once done', async () => {
  const manifest = { components: [{ id: 'z', kind: 'models', prefetch: true, artifacts: [{ file: 'z.bin', method: 'store' }] }] };
  const { e } = engineWith(manifest, mockDriver(), 'mock');
  e.prefetch(['z']);
  const job = e.jobs.get('z/z.bin');
  const r = await Promise.race([job.completion, new Promise((res) => setTimeout(() => res('late'), 300))]);
  assert.deepEqual(r, { ok: true });

  const { e: e2 } = engineWith({ components: [{ id: 'a', artifacts: [art('a', 1000)] }] });
  const [j] = e2.jobsOf(e2.comp('a'), false);
  e2.snapshot();
  e2.samples.get(j).at -= 1000;
  j.done = 400;
  assert.equal(e2.snapshot().comps[0].rate, 400);
  e2.samples.get(j).at -= 1000;
  j.done = 1000;
  const s = e2.snapshot().comps[0];
  assert.equal(s.rate, round((0.75 * 400 + 0.25 * 600) / 2), 'a finished job halves its smoothed rate');
  assert.equal(s.eta, null);
});

test('a lane turned off and on again starts its rate at 0 from its own bytes, not from the old job\'s rate', async () => {
  const { driver, open } = gatedDriver();
  const { e } = engineWith({ components: [{ id: 'm', kind: 'models', prefetch: true, artifacts: [art('m.bin', 1e9)] }] }, driver);
  e.prefetch(['m']);
  const first = e.jobs.get('m/m.bin');
  const later = () => new Promise((r) => setTimeout(r, 300));
  e.snapshot();
  first.done = 13.1e6;
  await later();
  assert.ok(e.snapshot().comps[0].rate > 0);
  e.deselect('m');
  open('m/m.bin', 'cancelled');
  e.prefetch(['m']);
  assert.notEqual(e.jobs.get('m/m.bin'), first);
  for (const s of [e.snapshot().comps[0], (await later(), e.snapshot().comps[0])]) {
    assert.deepEqual([s.done, s.rate, s.eta], [0, 0, null]);
  }
});

function round(x) { return Math.floor(x + 0.5); }

test('missions: refused when blank, queued at core-ready when saved before, at once when saved after', async () => {
  const manifest = { mission: { api: 'http://127.0.0.1:8088/v1/jobs' }, components: [{ id: 'app', required: true, artifacts: [] }] };
  const g = gatedDriver();
  const queued = [];
  g.driver.queueMission = async (p) => { queued.push(p); return { jobId: 'job_1', status: 'queued', window: p.window, estimatedStart: null }; };
  const { e, events } = engineWith(manifest, g.driver);
  const be = localBridge(e);
  await assert.rejects(be.saveMission('   ', 'now'), /Write a mission first/);
  assert.deepEqual(await be.saveMission('Read my notes', 'quiet'), { file: null, willQueue: true });
  assert.deepEqual(queued, []);
  await be.commit([]);
  await until(() => queued.length === 1, 'the mission at core-ready');
  await until(() => events.some((x) => x.kind === 'mission-queued'), 'the milestone');
  await be.saveMission('Second', 'now');
  await until(() => queued.length === 2, 'the mission saved after core-ready');
  assert.deepEqual(queued, [{ text: 'Read my notes', window: 'quiet' }, { text: 'Second', window: 'now' }]);
  const ms = events.find((x) => x.kind === 'mission-queued');
  assert.deepEqual([ms.jobId, ms.status, ms.window], ['job_1', 'queued', 'quiet']);
});

test('keys given to a preview back end are dropped: nothing of them stays in the engine or reaches an event', async () => {
  const { e, events } = engineWith({ components: [] });
  const be = localBridge(e);
  const secret = 'sk-ant-THIS-MUST-NOT-STAY';
  assert.deepEqual(await be.saveKeys({ anthropic: secret }, true), { deferred: true, log: [] });
  const seen = [];
  JSON.stringify(e, (k, v) => { if (typeof v === 'string') seen.push(v); return k === 'bus' || k === 'ticker' ? undefined : v; });
  assert.equal(seen.some((s) => s.includes(secret)), false);
  assert.equal(JSON.stringify(events).includes(secret), false);
});

test('which preview runs: the mock on the local host or with a platform, else the web edition', () => {
  const rows = [
    ['http://localhost:8000/app/ui/index.html', 'mock', 'win', 'http://localhost:8000/platforms/win/manifest.json'],
    ['http://127.0.0.1:9/app/ui/?platform=macos', 'mock', 'macos', 'http://127.0.0.1:9/platforms/macos/manifest.json'],
    ['http://[::1]:9/app/ui/', 'mock', 'win', 'http://[::1]:9/platforms/win/manifest.json'],
    ['file:///home/me/site/app/ui/index.html', 'mock', 'win', 'file:///home/me/site/platforms/win/manifest.json'],
    ['https://duskharbor.example/app/ui/?platform=web', 'mock', 'web', 'https://duskharbor.example/platforms/web/manifest.json'],
    ['http://127.0.0.1:9/app/ui/?live', 'web', undefined, 'http://127.0.0.1:9/app/ui/manifest.json'],
    ['https://duskharbor.example/try/', 'web', undefined, 'https://duskharbor.example/try/manifest.json'],
    ['http://localhost:1/app/ui/?platform=../../../secret%3Fx', 'mock', '../../../secret?x',
      'http://localhost:1/platforms/..%2F..%2F..%2Fsecret%3Fx/manifest.json'],
  ];
  for (const [href, kind, id, manifestUrl] of rows) {
    assert.deepEqual(previewChoice(href), id === undefined ? { kind, manifestUrl } : { kind, id, manifestUrl }, href);
  }
});

test('only http and https addresses may be opened', () => {
  const rows = [
    ['https://installers.ostravane.com/duskharbor/', 'https://installers.ostravane.com/duskharbor/'],
    ['HTTP://Example.com', 'http://example.com/'],
    ['javascript:alert(1)', null], ['  javascript:alert(1)', null], ['data:text/html,<b>x</b>', null],
    ['file:///C:/Windows/System32/calc.exe', null], ['C:\\Users\\you\\models', null], ['vbscript:x', null],
    ['relative/path', null], ['', null], [null, null], [42, null],
  ];
  for (const [text, want] of rows) assert.equal(webAddress(text), want, String(text));
  assert.equal(webAddress('../app/', 'https://x.example/try/'), 'https://x.example/app/');
  assert.equal(webAddress('javascript:alert(1)', 'https://x.example/'), null);
});
