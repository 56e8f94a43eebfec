// The installer window's controller: one state record, the helpers every screen shares, the boot
// sequence, the brand, the window chrome and the keyboard. Nothing touches the page at load time
// unless there is one, so node can import the helpers for their tests.

import { createBridge } from './bridge.js';
import { createScene, LANE_COLORS } from './scene.js';

// ---------------------------------------------------------------------------------------------
// State.

export const S = {
  be: null,
  info: null,
  m: null,
  prof: null,
  ci: new Map(),
  sel: new Set(),
  act: 'ignite',
  snap: null,
  startedAt: 0,
  introAt: undefined,
  coreReady: false,
  allDone: false,
  launched: false,
  modelsDir: '',
};

// What the controller keeps beside the state: the stage, the labels it places, the render flag,
// the fact counter and the toast's timer.
export const view = {
  scene: null,
  labels: new Map(),
  coreLabel: null,
  renderQueued: false,
  factIndex: 0,
  toastTimer: 0,
};

export const CHECK = '<svg class="check" viewBox="0 0 8 8" width="8" height="8" aria-hidden="true">'
  + '<path d="M1.3 4.2 3.2 6 6.7 2.2" fill="none" stroke="#05060a" stroke-width="1.5" '
  + 'stroke-linecap="round" stroke-linejoin="round"/></svg>';
export const KEY_HINT = '↵';

const DEFAULT_HEADLINE = ['Your machine has a day job.', 'Give it a Duskharbor.'];

// ---------------------------------------------------------------------------------------------
// Small rules. Absent values arrive as null from the desktop and as missing keys from the
// preview; both read the same here.

const list = (v) => (Array.isArray(v) ? v : []);
const str = (v) => (typeof v === 'string' ? v : '');
const num = (v) => (typeof v === 'number' && Number.isFinite(v) ? v : 0);
const isObject = (v) => v !== null && typeof v === 'object' && !Array.isArray(v);
const round = (x) => Math.floor(x + 0.5);
const round1 = (x) => Math.floor(x * 10 + 0.5) / 10;
const pad2 = (n) => String(n).padStart(2, '0');
const upper = (v) => str(v).toUpperCase();
const now = () => performance.now();

// The message of an error object, else the rejection value itself.
export function errText(e) {
  if (e instanceof Error) return e.message;
  if (typeof e === 'string') return e;
  return typeof e?.message === 'string' ? e.message : String(e);
}

export const $ = (id) => document.getElementById(id);

export function esc(value) {
  if (value == null) return '';
  return String(value).replace(/[&<>"']/g, (c) => ({ '&': '&amp;', '<': '&lt;', '>': '&gt;', '"': '&quot;', "'": '&#39;' })[c]);
}

// ---------------------------------------------------------------------------------------------
// Figures: decimal units, halves rounded up.

export function gb(bytes) {
  const b = Number(bytes);
  if (!(b > 0)) return '0 MB';
  if (b >= 1e9) return b < 1e10 ? `${round1(b / 1e9).toFixed(1)} GB` : `${round(b / 1e9)} GB`;
  if (b >= 1e6) return `${round(b / 1e6)} MB`;
  return `${Math.max(1, round(b / 1e3))} KB`;
}

export function rate(bps) {
  const b = Number(bps ?? 0) || 0;
  return b < 1e8 ? `${round1(b / 1e6).toFixed(1)} MB/s` : `${round(b / 1e6)} MB/s`;
}

export function eta(seconds) {
  if (typeof seconds !== 'number' || !Number.isFinite(seconds)) return '';
  if (seconds < 60) return `${Math.max(1, round(seconds))}s`;
  if (seconds < 3600) {
    const r = round(seconds / 5) * 5;
    return `${Math.floor(r / 60)}m ${pad2(r % 60)}s`;
  }
  const mins = round(seconds / 60);
  return `${Math.floor(mins / 60)}h ${mins % 60}m`;
}

export function clock(ms) {
  const s = round((Number(ms) || 0) / 1000);
  return `${Math.floor(s / 60)}:${pad2(s % 60)}`;
}

export function freeText(gigabytes) {
  if (typeof gigabytes !== 'number' || !Number.isFinite(gigabytes)) return '—';
  if (gigabytes >= 1000) return `${round1(gigabytes / 1000).toFixed(1)} TB`;
  return `${round(gigabytes)} GB`;
}

// ---------------------------------------------------------------------------------------------
// Lookups over the boot record.

const compIndex = { m: null, byId: new Map() };

export function comp(id) {
  if (compIndex.m !== S.m) {
    compIndex.m = S.m;
    compIndex.byId = new Map();
    for (const c of list(S.m?.components)) if (!compIndex.byId.has(c.id)) compIndex.byId.set(c.id, c);
  }
  return compIndex.byId.get(id);
}

export function laneColor(c) {
  const lane = c?.ui?.lane;
  return typeof lane === 'string' && Object.hasOwn(LANE_COLORS, lane) ? LANE_COLORS[lane] : LANE_COLORS.anchor;
}

export function sizeOf(id) {
  return num(S.ci.get(id)?.download);
}

export function srcOf(id) {
  const info = S.ci.get(id);
  if (!info) return '';
  if (info.installed) return 'installed';
  const sources = list(info.sources).map((s) => s?.source);
  if (sources.every((s) => s === 'bundled')) return 'bundled';
  if (sources.every((s) => s === 'cached' || s === 'bundled')) return 'cached';
  return 'download';
}

// What an install of the selection covers: the required components, then the selection, each
// followed depth-first by what it requires. An id that names no component is left out, since
// every screen that draws the list looks the component up.
export function selectionResolved() {
  const out = [];
  const seen = new Set();
  const add = (id) => {
    if (seen.has(id)) return;
    seen.add(id);
    const c = comp(id);
    if (!c) return;
    out.push(id);
    for (const r of list(c.requires)) add(r);
  };
  for (const c of list(S.m?.components)) if (c.required) add(c.id);
  for (const id of S.sel) add(id);
  return out;
}

// A colour from the manifest, or null when the text is not one (nothing else may reach a style).
export function cssColor(value) {
  if (typeof value !== 'string' || value.trim() === '' || /[;{}]|\b(?:var|env|attr)\s*\(/i.test(value)) return null;
  return globalThis.CSS?.supports?.('color', value) ? value.trim() : null;
}

export function brandOf(m = S.m) {
  return isObject(m?.brand) ? m.brand : {};
}

export function brandText(key, fallback, m = S.m) {
  const v = brandOf(m)[key];
  return typeof v === 'string' && v !== '' ? v : fallback;
}

export function brandPair(key, fallback, m = S.m) {
  const v = list(brandOf(m)[key]);
  return [str(v[0]) || fallback[0], str(v[1]) || fallback[1]];
}

export function launchLabel() {
  return str(S.m?.launch?.label) || 'Launch';
}

// ---------------------------------------------------------------------------------------------
// Screens and rendering.

export function setAct(name) {
  S.act = name;
  for (const section of document.querySelectorAll('section.act')) section.classList.toggle('on', section.id === name);
  const body = document.body.classList;
  body.toggle('ignite', name === 'ignite');
  body.toggle('side', name !== 'ignite');
  body.toggle('installing', name === 'install' || name === 'done');
  requestRender();
}

export function requestRender() {
  if (view.renderQueued) return;
  view.renderQueued = true;
  requestAnimationFrame(() => {
    view.renderQueued = false;
    render();
  });
}

function render() {
  if (!S.snap || S.act === 'ignite') return;
  if (S.act === 'loadout') renderLoadout();
}

// While the user looks at the loadout the prefetched downloads show on the stage.
function renderLoadout() {
  for (const s of list(S.snap.comps)) {
    if (!comp(s.id)) continue;
    const total = num(s.total);
    const done = num(s.done);
    const complete = total > 0 && done >= total;
    view.scene.update(s.id, {
      phase: s.phase === 'idle' && complete ? 'done' : s.phase,
      progress: total > 0 ? done / total : 0,
      rate: num(s.rate),
    });
  }
}

export function toast(text, ms = 2600) {
  const el = $('toast');
  el.textContent = text;
  el.classList.add('on');
  clearTimeout(view.toastTimer);
  view.toastTimer = setTimeout(() => el.classList.remove('on'), ms);
}

// ---------------------------------------------------------------------------------------------
// Brand.

export function applyBrand() {
  const m = S.m;
  document.title = brandText('installerName', 'Duskharbor Setup');
  $('pill').textContent = brandText('pill', upper(m.platform?.id));
  const root = document.documentElement.style;
  for (const [key, prop] of [['accent', '--accent'], ['accent2', '--accent-2']]) {
    const colour = cssColor(brandOf()[key]);
    if (colour) root.setProperty(prop, colour);
  }
  const web = S.be.kind === 'web' || m.platform?.os === 'web';
  document.body.dataset.os = web ? 'web' : str(S.prof?.os) || str(m.platform?.os);
  $('ignite-ed').textContent = upper(m.platform?.edition);
}

// ---------------------------------------------------------------------------------------------
// The machine: the intro's telemetry, the verdict and the loadout's machine card.

export function machineVerdict() {
  const issues = list(S.info?.eligibility?.issues);
  if (issues.length) return { text: str(issues[0]), warn: true };
  if (S.m.platform?.os === 'web') {
    return S.prof.webgpu === true
      ? { text: 'WebGPU ready — models run on this GPU', warn: false }
      : { text: 'No WebGPU here — cloud lanes still work', warn: true };
  }
  let best = null;
  for (const id of S.sel) {
    const c = comp(id);
    if (c?.kind !== 'models') continue;
    if (!best || sizeOf(id) > sizeOf(best.id)) best = c;
  }
  if (!best) {
    const core = list(S.m.components).find((c) => c.required);
    return { text: `Ready for ${str(core?.name) || 'Duskharbor'}`, warn: false };
  }
  return { text: `Runs ${str(best.name)} locally`, warn: false };
}

export function telemetryLines() {
  const p = S.prof;
  const lines = [];
  const cores = num(p.cores);
  const gpu = list(p.gpus)[0];
  const unified = p.appleGen != null || p.isDgx === true;
  if (str(p.appleChip)) lines.push(['CHIP', `${p.appleChip} · ${cores} cores`]);
  else if (str(p.cpu)) lines.push(['CPU', cores ? `${p.cpu} · ${cores} threads` : p.cpu]);
  if (gpu && !str(p.appleChip)) {
    const vram = typeof gpu.vramGb === 'number' && !p.isDgx ? ` · ${round(gpu.vramGb)} GB` : '';
    lines.push(['GPU', `${str(gpu.name)}${vram}`]);
  }
  if (num(p.ramGb) && S.m.platform?.os !== 'web') {
    let mem = `${round(p.ramGb)} GB ${unified ? 'unified memory' : 'memory'}`;
    if (num(p.diskFreeGb)) mem += ` · ${freeText(p.diskFreeGb)} free`;
    lines.push(['MEM', mem]);
  }
  lines.push(['FIT', machineVerdict().text, true]);
  return lines;
}

export function telemetry() {
  const box = $('telemetry');
  telemetryLines().forEach(([key, value, bold], i) => {
    setTimeout(() => {
      const li = document.createElement('li');
      const v = bold ? `<b>${esc(value)}</b>` : esc(value);
      li.innerHTML = `<span class="k">${esc(key)}</span><span class="v">${v}</span>`;
      box.append(li);
    }, 420 + 230 * i);
  });
}

const SEP = '<span class="sep">·</span>';

export function machineSpec() {
  const p = S.prof;
  const gpu = list(p.gpus)[0];
  const ram = `${round(num(p.ramGb))} GB`;
  const free = `${freeText(p.diskFreeGb)} free`;
  const line = (...parts) => parts.map(esc).join(SEP);
  if (S.m.platform?.os === 'web') {
    const threads = `${num(p.cores) || '?'} threads`;
    return [line(str(gpu?.name) || 'No WebGPU adapter'),
      num(p.diskFreeGb) ? line(threads, `${round(p.diskFreeGb)} GB browser storage`) : line(threads)];
  }
  if (str(p.appleChip)) return [line(p.appleChip, `${num(p.cores)} cores`), line(`${ram} unified`, free)];
  if (p.isDgx === true) return [line(str(gpu?.name) || 'NVIDIA GB10', str(p.cpu)), line(`${ram} unified`, free)];
  const lines = [line(str(p.cpu))];
  if (gpu) lines.push(typeof gpu.vramGb === 'number' ? line(str(gpu.name), `${round(gpu.vramGb)} GB`) : line(str(gpu.name)));
  lines.push(line(`${ram} RAM`, free));
  return lines;
}

export function renderMachine() {
  const host = str(S.prof.hostname);
  const verb = brandText('machineVerb', 'Your machine');
  $('m-title').textContent = host ? `${verb} · ${host}` : verb;
  $('m-spec').innerHTML = machineSpec().join('<br>');
  const v = machineVerdict();
  const el = $('m-verdict');
  el.textContent = `${v.warn ? '!' : '✓'} ${v.text}`;
  el.classList.toggle('warn', v.warn);
}

// ---------------------------------------------------------------------------------------------
// Lanes on the stage and the labels that follow them.

// One lane per ungrouped component, and one per group at its first member's place.
export function laneComponents() {
  const comps = list(S.m?.components);
  const out = [];
  const groups = new Set();
  for (const c of comps) {
    if (c.group == null) { out.push(c); continue; }
    if (groups.has(c.group)) continue;
    groups.add(c.group);
    const members = comps.filter((x) => x.group === c.group);
    out.push(members.find((x) => S.sel.has(x.id))
      ?? members.find((x) => S.ci.get(x.id)?.recommended === true)
      ?? members.find((x) => S.ci.get(x.id)?.fits === true)
      ?? members[members.length - 1]);
  }
  return out;
}

export function buildLanes() {
  view.scene.setLanes(laneComponents().map((c) => ({ id: c.id, color: laneColor(c), active: S.sel.has(c.id) || !!c.required })));
}

// The stage's per-frame report; transforms are written only when their text changes.
const placed = new WeakMap();
function place(el, transform, opacity) {
  const last = placed.get(el) ?? {};
  if (last.transform !== transform) el.style.transform = transform;
  if (opacity !== undefined && last.opacity !== opacity) el.style.opacity = opacity;
  placed.set(el, { transform, opacity });
}

export function positionLabels({ lanes, core, layout }) {
  if (layout === 'mini') return;
  for (const lane of lanes) {
    const el = view.labels.get(lane.id);
    if (!el) continue;
    const right = Math.cos(lane.ang) >= -0.2;
    const gap = 13 * lane.scale + 7;
    const x = (right ? lane.x + gap : lane.x - gap).toFixed(1);
    place(el, `translate3d(${x}px,${lane.y.toFixed(1)}px,0) translate(${right ? '0' : '-100%'},-50%)`,
      (0.62 + 0.38 * lane.alpha).toFixed(2));
  }
  if (view.coreLabel && core) {
    place(view.coreLabel, `translate3d(${core.x.toFixed(1)}px,${(core.y + core.r + 16).toFixed(1)}px,0) translate(-50%,0)`);
  }
}

export function machineTag() {
  const p = S.prof;
  if (p.isDgx === true) return `GB10 · ${round(num(p.ramGb))} GB`;
  if (str(p.appleChip)) return `${p.appleChip.replace(/^Apple /, '')} · ${round(num(p.ramGb))} GB`;
  if (S.m.platform?.os === 'web') return 'this browser';
  return (str(list(p.gpus)[0]?.name) || str(p.hostname)).replace('NVIDIA GeForce ', '');
}

export function setCoreLabel(percent, subtitle) {
  const el = view.coreLabel;
  if (!el) return;
  el.innerHTML = percent == null
    ? `<span class="cap">${esc(machineTag())}</span>`
    : `<b class="pct">${esc(percent)}%</b><span class="cap">${esc(subtitle || machineTag())}</span>`;
}

// ---------------------------------------------------------------------------------------------
// Acts.

export function enterLoadout() {
  const m = S.m;
  const release = str(m.release);
  const edition = str(m.platform?.edition);
  $('lo-eyebrow').textContent = release ? `${edition} · ${release.split('-')[0]}` : edition;
  const [first, second] = brandPair('headline', DEFAULT_HEADLINE);
  $('lo-headline').innerHTML = `${esc(first)} <em>${esc(second)}</em>`;
  $('lo-lead').textContent = brandText('lead', '');
  $('cta-label').textContent = brandText('cta', 'Install');
  renderMachine();
  setAct('loadout');
  view.scene.setLayout('side');
  setCoreLabel();
  setTimeout(() => $('cta').focus({ preventScroll: true }), 900);
  const askAutoplay = S.be.kind === 'mock' && new URLSearchParams(globalThis.location?.search).has('autoplay');
  if (S.info.autoplay === true || askAutoplay) setTimeout(commit, 3200);
}

export function openDrawer(on) {
  $('drawer').classList.toggle('on', on);
  $('shade').classList.toggle('on', on);
}

export async function commit() {
  if (S.act !== 'loadout') return;
  const cta = $('cta');
  cta.disabled = true;
  const folder = S.modelsDir !== '' && S.modelsDir !== S.info.dirs?.models ? S.modelsDir : null;
  try {
    await S.be.commit([...S.sel], folder);
  } catch (e) {
    cta.disabled = false;
    toast(errText(e));
    return;
  }
  S.startedAt = now();
  openDrawer(false);
  enterInstall();
}

export function enterInstall() {
  setAct('install');
  $('status-chip').classList.add('show');
  requestRender();
}

export async function launch() {
  if (S.launched && !S.allDone) return;
  S.launched = true;
  $('ready').classList.remove('on');
  const label = str(S.m.launch?.label);
  const what = label ? label.replace(/^(?:Launch |Open )/, '') : 'Duskharbor';
  try {
    await S.be.launch();
    toast(`Opening ${what}…`);
  } catch (e) {
    toast(errText(e), 5000);
  }
  if (S.allDone) {
    setTimeout(() => S.be.close(), 1600);
    return;
  }
  document.body.classList.add('mini');
  view.scene.setLayout('mini');
  try { await S.be.setMini(true); } catch (e) { toast(errText(e)); }
  requestRender();
}

// ---------------------------------------------------------------------------------------------
// Engine events.

export function onPhase(ev) {
  if (ev?.phase === 'error') toast(`${str(comp(ev.id)?.name) || ev.id}: ${str(ev.msg)}`, 5000);
  requestRender();
}

export function onMilestone(ms) {
  if (ms?.kind === 'core-ready') {
    S.coreReady = true;
    view.scene.setCore({ ready: true });
    view.scene.burst();
  } else if (ms?.kind === 'all-done') {
    S.allDone = true;
  }
  requestRender();
}

// ---------------------------------------------------------------------------------------------
// Chrome and keyboard.

function wireChrome() {
  const run = (op) => () => Promise.resolve().then(op).catch((e) => toast(errText(e)));
  $('win-min').addEventListener('click', run(() => S.be.minimize()));
  $('win-close').addEventListener('click', run(() => S.be.close()));
}

const drawerOpen = () => $('drawer').classList.contains('on');

function wireLoadout() {
  // Behind the open drawer the main button can still hold the focus; Enter must not press it then.
  $('cta').addEventListener('click', () => { if (!drawerOpen()) commit(); });
  $('customize').addEventListener('click', () => openDrawer(true));
  $('drawer-done').addEventListener('click', () => openDrawer(false));
  $('shade').addEventListener('click', () => openDrawer(false));
}

export function onKey(e) {
  if (e.key === 'Escape') {
    openDrawer(false);
    return;
  }
  if (e.key !== 'Enter' || e.shiftKey) return;
  const focus = document.activeElement;
  if (focus && (focus.tagName === 'TEXTAREA' || focus.tagName === 'INPUT' || focus.closest?.('.lane, .ditem, .chip, .tab'))) return;
  if (S.act === 'loadout' && !drawerOpen()) {
    e.preventDefault();
    commit();
  } else if ($('ready').classList.contains('on') || S.act === 'done') {
    e.preventDefault();
    launch();
  }
}

// ---------------------------------------------------------------------------------------------
// Boot.

function takeBoot(info) {
  if (!isObject(info)) throw new Error('the engine sent no boot record');
  const m = info.manifest;
  if (!isObject(m) || !isObject(m.platform) || !Array.isArray(m.components)) throw new Error('the manifest has no platform or components');
  if (!isObject(info.profile)) throw new Error('the boot record has no machine profile');
  S.info = info;
  S.m = m;
  S.prof = info.profile;
  S.modelsDir = str(info.dirs?.models);
  S.ci = new Map(list(info.components).filter(isObject).map((c) => [c.id, c]));
  for (const c of m.components) if (c.required || S.ci.get(c.id)?.recommended === true) S.sel.add(c.id);
}

function startIntro() {
  const step = () => {
    if (S.act !== 'ignite') return;
    if (innerWidth >= 2 && innerHeight >= 2) {
      setAct('ignite');
      S.introAt = now();
    } else {
      requestAnimationFrame(step);
    }
  };
  requestAnimationFrame(step);
}

// The loadout comes no earlier than 1.5 s after the boot answered, 2.2 s after the intro began
// and 2.3 s after the boot was asked for.
function holdIntro(askedAt) {
  const hold = () => {
    if (S.act !== 'ignite') return;
    const t = now();
    const end = Math.max((S.introAt ?? t) + 2200, askedAt + 2300);
    if (end - t > 30) setTimeout(hold, end - t);
    else enterLoadout();
  };
  setTimeout(hold, 1500);
}

export function fatal(e) {
  console.error("Setup couldn't start:", e);
  const box = document.createElement('div');
  box.className = 'toast on fatal';
  box.setAttribute('role', 'alert');
  box.innerHTML = `Setup couldn't start: ${esc(errText(e))}`;
  document.body.append(box);
}

export async function main() {
  try {
    S.be = await createBridge();
    view.scene = createScene({
      sky: $('sky'),
      field: $('field'),
      onFrame: positionLabels,
      colLeft: () => (innerWidth < 1060 ? 444 : 494),
    });
    view.coreLabel = document.createElement('div');
    view.coreLabel.className = 'core-label';
    $('lanes').append(view.coreLabel);
    startIntro();
    wireChrome();
    wireLoadout();
    document.addEventListener('keydown', onKey);
    S.be.on('tick', (snap) => { S.snap = snap; requestRender(); });
    S.be.on('phase', onPhase);
    S.be.on('milestone', onMilestone);
    const askedAt = now();
    takeBoot(await S.be.boot());
    applyBrand();
    buildLanes();
    view.scene.ignite();
    telemetry();
    Promise.resolve(S.be.prefetch([...S.sel])).catch(() => {});
    holdIntro(askedAt);
  } catch (e) {
    fatal(e);
  }
}

if (typeof document !== 'undefined') main();
