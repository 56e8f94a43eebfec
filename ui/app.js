// The installer window's controller: one state record, the helpers every screen shares, the boot
// sequence, the brand, the window chrome and the keyboard. Nothing touches the page at load time
// unless there is one, so node can import the helpers for their tests.

import { createBridge, errText } from './bridge.js';
import { createScene, laneColorOf, laneKindColor } from './scene.js';

// ---------------------------------------------------------------------------------------------
// State.

export const S = {
  be: null,
  info: null,
  m: null,
  prof: null,
  ci: new Map(),
  sel: new Set(),
  // The component ids of the commit once it is sent (null before, and again after a refusal):
  // from then on the install is this list, whatever the selection shows.
  committed: null,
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

export { errText };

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

// The table's own entries only, and only a colour that parses as hex: the text goes into styles.
export function laneColor(c) {
  return laneColorOf(laneKindColor(c?.ui?.lane));
}

// The ids the install is made of: the committed ones once a commit is out, else the selection.
const chosen = () => (S.committed != null ? S.committed : [...S.sel]);
const isChosen = (id) => (S.committed != null ? S.committed.includes(id) : S.sel.has(id));

// Whether a component is in the install: chosen, or required whatever the selection says.
const included = (c) => isChosen(c.id) || !!c.required;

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
  for (const id of chosen()) add(id);
  return out;
}

// ----- Colours from the manifest.

const NAMED_COLORS = new Set((
  'aliceblue antiquewhite aqua aquamarine azure beige bisque black blanchedalmond blue blueviolet brown '
  + 'burlywood cadetblue chartreuse chocolate coral cornflowerblue cornsilk crimson cyan darkblue darkcyan '
  + 'darkgoldenrod darkgray darkgreen darkgrey darkkhaki darkmagenta darkolivegreen darkorange darkorchid '
  + 'darkred darksalmon darkseagreen darkslateblue darkslategray darkslategrey darkturquoise darkviolet '
  + 'deeppink deepskyblue dimgray dimgrey dodgerblue firebrick floralwhite forestgreen fuchsia gainsboro '
  + 'ghostwhite gold goldenrod gray green greenyellow grey honeydew hotpink indianred indigo ivory khaki '
  + 'lavender lavenderblush lawngreen lemonchiffon lightblue lightcoral lightcyan lightgoldenrodyellow '
  + 'lightgray lightgreen lightgrey lightpink lightsalmon lightseagreen lightskyblue lightslategray '
  + 'lightslategrey lightsteelblue lightyellow lime limegreen linen magenta maroon mediumaquamarine '
  + 'mediumblue mediumorchid mediumpurple mediumseagreen mediumslateblue mediumspringgreen mediumturquoise '
  + 'mediumvioletred midnightblue mintcream mistyrose moccasin navajowhite navy oldlace olive olivedrab '
  + 'orange orangered orchid palegoldenrod palegreen paleturquoise palevioletred papayawhip peachpuff peru '
  + 'pink plum powderblue purple rebeccapurple red rosybrown royalblue saddlebrown salmon sandybrown '
  + 'seagreen seashell sienna silver skyblue slateblue slategray slategrey snow springgreen steelblue tan '
  + 'teal thistle tomato turquoise violet wheat white whitesmoke yellow yellowgreen transparent').split(' '));

const NUMBER = '[+-]?(?:\\d*\\.\\d+|\\d+)';
const IS_NUMBER = new RegExp(`^${NUMBER}$`);
const IS_PERCENT = new RegExp(`^${NUMBER}%$`);
const IS_HUE = new RegExp(`^${NUMBER}(?:deg)?$`, 'i');
const IS_ALPHA = (t) => IS_NUMBER.test(t) || IS_PERCENT.test(t);
const CSS_SPACE = /[ \t\n\r\f]+/;

// The arguments of rgb() or hsl() in either syntax: commas between all of them, or spaces with
// the alpha after a slash. Answers the channels, the alpha (or null) and the syntax, or null.
function colorArgs(inner) {
  if (inner.includes(',')) {
    const items = inner.split(',').map((t) => t.trim());
    if (items.length < 3 || items.length > 4 || inner.includes('/')) return null;
    return { channels: items.slice(0, 3), alpha: items[3] ?? null, commas: true };
  }
  const halves = inner.split('/');
  if (halves.length > 2) return null;
  const channels = halves[0].trim().split(CSS_SPACE);
  const alpha = halves.length === 2 ? halves[1].trim() : null;
  if (channels.length !== 3 || alpha === '') return null;
  return { channels, alpha, commas: false };
}

// A colour of the manifest's as the style may take it, rebuilt from what was recognised, or null.
// Recognised: #rgb, #rgba, #rrggbb, #rrggbbaa; rgb(), rgba(), hsl(), hsla() over plain numbers and
// percentages; the named colours. Nothing else: no escapes, no other function, no url, no
// variable, since each of those can carry something other than a colour into the page's style.
export function parseColor(value) {
  if (typeof value !== 'string') return null;
  const text = value.replace(/^[ \t\n\r\f]+|[ \t\n\r\f]+$/g, '');
  if (/^#(?:[0-9a-f]{3,4}|[0-9a-f]{6}|[0-9a-f]{8})$/i.test(text)) return text.toLowerCase();
  if (NAMED_COLORS.has(text.toLowerCase())) return text.toLowerCase();
  const fn = /^(rgba?|hsla?)\(([^()]*)\)$/i.exec(text);
  if (!fn || !/^[0-9a-z.,%/+\- \t\n\r\f]*$/i.test(fn[2])) return null;
  const name = fn[1].toLowerCase();
  const args = colorArgs(fn[2]);
  if (!args || (args.alpha !== null && !IS_ALPHA(args.alpha))) return null;
  const [a, b, c] = args.channels;
  const ok = name.startsWith('rgb')
    // Every channel a number, or every one a percentage: the form every engine reads.
    ? [a, b, c].every((t) => IS_NUMBER.test(t)) || [a, b, c].every((t) => IS_PERCENT.test(t))
    : IS_HUE.test(a) && IS_PERCENT.test(b) && IS_PERCENT.test(c);
  if (!ok) return null;
  const channels = [a, b, c].map((t) => t.toLowerCase());
  if (args.commas) return `${name}(${[...channels, ...(args.alpha === null ? [] : [args.alpha])].join(', ')})`;
  return `${name}(${channels.join(' ')}${args.alpha === null ? '' : ` / ${args.alpha}`})`;
}

// A colour from the manifest, or null when the text is not one. What the parser recognised must
// still be a colour to the web view, or the style would fall to no colour at all.
export function cssColor(value) {
  const colour = parseColor(value);
  if (colour === null) return null;
  const supports = globalThis.CSS?.supports;
  return typeof supports !== 'function' || supports.call(globalThis.CSS, 'color', colour) ? colour : null;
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
  else if (S.act === 'install' || S.act === 'done') renderInstall();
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
  refreshLanes();
  renderFine();
}

export function toast(text, ms = 2600) {
  const el = $('toast');
  el.textContent = text;
  el.classList.add('on');
  clearTimeout(view.toastTimer);
  view.toastTimer = setTimeout(() => el.classList.remove('on'), ms);
}

// A call to the back end whose failure, thrown or rejected, shows as a notice.
const orNotice = (op) => Promise.resolve().then(op).catch((e) => toast(errText(e)));
// A handler of the page's own: whatever goes wrong in it reaches the user as a notice, never as
// an unhandled rejection.
const guarded = (fn) => (...args) => { orNotice(() => fn(...args)); };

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
  // The card never claims a model runs that the lanes and the drawer say may not fit: a chosen
  // model that may not fit is named as a warning, else the largest chosen model is.
  let best = null;
  let misfit = null;
  const larger = (a, c) => !a || sizeOf(c.id) > sizeOf(a.id);
  for (const id of chosen()) {
    const c = comp(id);
    if (c?.kind !== 'models') continue;
    if (S.ci.get(id)?.fits === false) {
      if (larger(misfit, c)) misfit = c;
    } else if (larger(best, c)) {
      best = c;
    }
  }
  if (misfit) return { text: `${str(misfit.name) || misfit.id} may not fit this machine`, warn: true };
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
  else if (str(p.cpu)) {
    // The browser edition names its processor by its threads alone; the figure is said once.
    const threads = `${cores} threads`;
    lines.push(['CPU', cores && p.cpu !== threads ? `${p.cpu} · ${threads}` : p.cpu]);
  }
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
    out.push(members.find((x) => isChosen(x.id))
      ?? members.find((x) => S.ci.get(x.id)?.recommended === true)
      ?? members.find((x) => S.ci.get(x.id)?.fits === true)
      ?? members[members.length - 1]);
  }
  return out;
}

const LANE_HINT = 'Click a lane to toggle it';

export function buildLanes() {
  for (const el of view.labels.values()) {
    el.remove();
    sizes.forget(el);
  }
  view.labels.clear();
  const lanes = laneComponents();
  for (const c of lanes) {
    const el = document.createElement('button');
    el.type = 'button';
    el.className = 'lane';
    el.dataset.id = c.id;
    el.style.setProperty('--lc', laneColor(c));
    el.innerHTML = `<span class="tick">${CHECK}</span><span class="txt"><span class="nm"></span><span class="meta"></span></span>`;
    el.querySelector('.nm').textContent = upper(c.name);
    el.addEventListener('click', () => toggle(c.id, true));
    el.addEventListener('pointerenter', () => {
      if (S.act === 'loadout') $('hint-pick').textContent = str(c.tagline) || str(c.name);
    });
    el.addEventListener('pointerleave', () => { $('hint-pick').textContent = LANE_HINT; });
    // Before the core label, so the labels keep their ring order in the document.
    $('lanes').insertBefore(el, view.coreLabel);
    view.labels.set(c.id, el);
    sizes.watch(el);
  }
  view.scene.setLanes(lanes.map((c) => ({ id: c.id, color: laneColor(c), active: included(c) })));
  refreshLanes();
}

// A lane's meta line while its component is on and the engine works on it.
export function laneMeta(s) {
  const total = num(s?.total);
  const done = num(s?.done);
  const pct = total > 0 ? Math.floor((done / total) * 100) : 0;
  switch (s?.phase) {
    case 'fetching': return `${pct}% · ${rate(s.rate)}`;
    case 'unpacking': return `unpacking ${pct}%`;
    case 'verifying': return 'verifying';
    case 'waiting':
    case 'queued': return total > 0 && done < total ? `${pct}% · queued` : 'queued';
    case 'installing': return 'installing';
    case 'configuring': return str(s.msg).toLowerCase() || 'configuring';
    case 'done': return 'online ✓';
    case 'error': return 'failed';
    default: return '';
  }
}

const SOURCE_META = { bundled: 'included', installed: 'already here', cached: 'cached' };

// The meta line of a lane: the engine's progress while it works on the component, else what
// choosing it costs.
export function laneMetaText(c, on, s) {
  if (s && on && s.phase !== 'idle' && s.phase !== 'skipped') return laneMeta(s);
  if (s && on && num(s.total) > 0 && num(s.done) >= num(s.total)) return 'downloaded ✓';
  const src = srcOf(c.id);
  if (Object.hasOwn(SOURCE_META, src)) return SOURCE_META[src];
  const size = sizeOf(c.id);
  const text = size ? gb(size) : 'instant';
  return c.background && on && src === 'download' ? `${text} · after launch` : text;
}

export function refreshLanes() {
  const entries = new Map(list(S.snap?.comps).map((s) => [s?.id, s]));
  for (const [id, el] of view.labels) {
    const c = comp(id);
    if (!c) continue;
    const required = !!c.required;
    const on = included(c);
    const cls = el.classList;
    cls.toggle('on', on);
    cls.toggle('off', !on);
    cls.toggle('locked', required);
    cls.toggle('misfit', on && S.ci.get(id)?.fits === false);
    if (el.getAttribute('aria-pressed') !== String(on)) el.setAttribute('aria-pressed', String(on));
    setMeta(el.querySelector('.meta'), laneMetaText(c, on, entries.get(id)));
    view.scene.update(id, { active: on });
  }
}

// The sizes of the labels and of what they keep clear of, as the page last laid them out: told
// by a resize observer, so placing them every frame reads no layout, and a label whose text or
// font changed is measured anew without being asked.
const sizes = (() => {
  const known = new WeakMap();
  const observer = typeof ResizeObserver === 'function'
    ? new ResizeObserver((entries) => {
      for (const e of entries) {
        const box = e.borderBoxSize?.[0];
        known.set(e.target, box ? { w: box.inlineSize, h: box.blockSize } : { w: e.target.offsetWidth, h: e.target.offsetHeight });
      }
    })
    : null;
  return {
    watch: (el) => observer?.observe(el),
    forget: (el) => { observer?.unobserve(el); known.delete(el); },
    of: (el) => known.get(el),
  };
})();

// A long meta line wraps, its dots staying with what follows them; the mark of a pack that may
// not fit may begin a line of its own. Written only when its text changed.
function setMeta(el, text) {
  if (!el || el.textContent === text) return;
  el.innerHTML = `${keepDots(esc(text))}<wbr>`;
}

// The stage's per-frame report; transforms are written only when their text changes.
const placed = new WeakMap();
function place(el, transform, opacity) {
  const last = placed.get(el) ?? {};
  if (last.transform !== transform) el.style.transform = transform;
  if (opacity !== undefined && last.opacity !== opacity) el.style.opacity = opacity;
  placed.set(el, { transform, opacity });
}

// Room kept between a label and the window's edges, and between a label and what it keeps clear
// of; the header's height.
const LABEL_EDGE = 8;
const CHROME_H = 44;
const LABEL_CLEAR = 6;

const crosses = (x, y, w, h, o) => x < o.right && x + w > o.left && y < o.bottom && y + h > o.top;

// Where a label of w × h goes for its lane, as its top-left corner: beside the lane's point (to
// the right when the cosine of the lane's angle is at least −0.2, else to the left, its near edge
// 13 × scale + 7 px from the point and vertically centred on it), held inside the area. When that
// spot covers something the label keeps clear of, the first free one of: the other side; just
// below or above the obstacle, no further from the lane than the label is high; just beside the
// obstacle. The keep-out boxes hold the room to keep around them. With none free it keeps the
// first spot.
export function labelSpot(lane, w, h, area, keepOut) {
  const gap = 13 * lane.scale + 7;
  const right = Math.cos(lane.ang) >= -0.2;
  const mid = lane.y - h / 2;
  const held = (x, y) => ({
    x: Math.max(area.left, Math.min(x, area.right - w)),
    y: Math.max(area.top, Math.min(y, area.bottom - h)),
  });
  const beside = (onRight, y) => held(onRight ? lane.x + gap : lane.x - gap - w, y);
  const first = beside(right, mid);
  const free = (c) => keepOut.every((o) => !crosses(c.x, c.y, w, h, o));
  if (free(first)) return first;
  const other = beside(!right, mid);
  if (free(other)) return other;
  for (const o of keepOut) {
    if (!crosses(first.x, first.y, w, h, o) && !crosses(other.x, other.y, w, h, o)) continue;
    for (const y of [o.bottom, o.top - h]) {
      const c = beside(right, y);
      if (Math.abs(c.y - mid) <= h && free(c)) return c;
    }
    const c = held(right ? o.right : o.left - w, mid);
    if (free(c)) return c;
  }
  return first;
}

// The stage's left edge: the text column and its gap.
const stageLeft = () => (innerWidth < 1060 ? 444 : 494);

export function positionLabels({ lanes, core, layout }) {
  if (layout === 'mini') return;
  // Labels stay inside the window below the header and right of the column, and keep clear of
  // the core's ring and caption and of the ready card while it shows.
  const area = {
    left: stageLeft() - 12,
    top: CHROME_H + LABEL_EDGE,
    right: innerWidth - LABEL_EDGE,
    bottom: innerHeight - LABEL_EDGE,
  };
  const keepOut = [];
  const pad = (l, t, r, b) => ({ left: l - LABEL_CLEAR, top: t - LABEL_CLEAR, right: r + LABEL_CLEAR, bottom: b + LABEL_CLEAR });
  let captionTop = 0;
  if (core) {
    captionTop = core.y + core.r + 16;
    keepOut.push(pad(core.x - core.r, core.y - core.r, core.x + core.r, core.y + core.r));
    const cap = view.coreLabel && sizes.of(view.coreLabel);
    if (cap) keepOut.push(pad(core.x - cap.w / 2, captionTop, core.x + cap.w / 2, captionTop + cap.h));
  }
  const ready = $('ready');
  const card = ready.classList.contains('on') && sizes.of(ready);
  if (card) keepOut.push(pad(innerWidth - 34 - card.w, innerHeight - 30 - card.h, innerWidth - 34, innerHeight - 30));
  for (const lane of lanes) {
    const el = view.labels.get(lane.id);
    if (!el) continue;
    const opacity = (0.62 + 0.38 * lane.alpha).toFixed(2);
    const size = sizes.of(el);
    if (!size?.w) {
      // Not laid out yet: beside its lane until its size is known.
      const right = Math.cos(lane.ang) >= -0.2;
      const x = lane.x + (right ? 1 : -1) * (13 * lane.scale + 7);
      place(el, `translate3d(${x.toFixed(1)}px,${lane.y.toFixed(1)}px,0) translate(${right ? '0' : '-100%'},-50%)`, opacity);
      continue;
    }
    const at = labelSpot(lane, size.w, size.h, area, keepOut);
    place(el, `translate3d(${at.x.toFixed(1)}px,${at.y.toFixed(1)}px,0)`, opacity);
  }
  if (view.coreLabel && core) {
    place(view.coreLabel, `translate3d(${core.x.toFixed(1)}px,${captionTop.toFixed(1)}px,0) translate(-50%,0)`);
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
  $('lo-headline').innerHTML = `<span>${esc(first)}</span> <em>${esc(second)}</em>`;
  $('lo-lead').textContent = brandText('lead', '');
  $('cta-label').textContent = brandText('cta', 'Install');
  renderMachine();
  renderSuggest();
  renderFine();
  renderFleetbar();
  renderDrawer();
  refreshLanes();
  setAct('loadout');
  view.scene.setLayout('side');
  setCoreLabel();
  // A folder kept from before the page was loaded again shows its free space as it did then.
  if (chosenFolder() != null) updateFree();
  setTimeout(() => $('cta').focus({ preventScroll: true }), 900);
  const askAutoplay = S.be.kind === 'mock' && new URLSearchParams(globalThis.location?.search).has('autoplay');
  if (S.info.autoplay === true || askAutoplay) setTimeout(guarded(commit), 3200);
}

export function openDrawer(on) {
  const drawer = $('drawer');
  const held = drawer.contains(document.activeElement);
  showDrawer(on);
  // Closed, the drawer is off screen: its items take neither the focus nor keys, and the focus
  // it held goes back to the main button (nowhere once the choice is sent).
  drawer.inert = !on;
  if (on) {
    renderDrawer();
  } else if (held) {
    if (S.act === 'loadout' && S.committed == null) $('cta').focus({ preventScroll: true });
    else document.activeElement?.blur?.();
  }
}

function showDrawer(on) {
  $('drawer').classList.toggle('on', on);
  $('shade').classList.toggle('on', on);
}

// A close of the drawer (Done, the shade, Escape) that waits for keys still on their way into its
// folder field, or null.
let drawerClosing = null;

// Closes the drawer with what its folder field holds. While the field has the focus, keys the
// window has handed over may still be coming: the drawer goes out of sight at once, the field
// keeps the focus until the page has them all, and only then is the folder read and the focus
// given back to the main button. A commit asked for meanwhile waits for this.
export function closeDrawer() {
  if (drawerClosing) return drawerClosing;
  const drawer = $('drawer');
  const typed = drawer.classList.contains('on') && isTextField(document.activeElement) && drawer.contains(document.activeElement);
  if (!typed) {
    takeFolderField();
    openDrawer(false);
    return Promise.resolve();
  }
  showDrawer(false);
  drawerClosing = typingSettled().then(() => {
    drawerClosing = null;
    takeFolderField();
    // Opened again while the keys came: it stays open.
    if (!drawer.classList.contains('on')) openDrawer(false);
  });
  return drawerClosing;
}

// ---------------------------------------------------------------------------------------------
// Choosing components.

// What a click on a lane (fromLane) or a drawer item changes: the ids leaving and joining the
// selection in that order, what to prefetch and whether the lanes are rebuilt; or a refusal.
export function selectionChange(id, fromLane) {
  const c = comp(id);
  const change = { drop: [], add: [], fetch: [], rebuild: false, refuse: null };
  if (!c) return change;
  if (c.required) {
    change.refuse = `${str(c.name)} is the heart of the install — it always comes along.`;
    return change;
  }
  const comps = list(S.m.components);
  if (c.group != null) {
    const current = comps.find((x) => x.group === c.group && S.sel.has(x.id));
    if (fromLane) {
      // A lane is never rebuilt by its own clicks, so it selects the member it shows: the one
      // chosen in the drawer earlier, or the group's pick when the lanes were built.
      if (current) change.drop.push(current.id);
      else change.add.push(id);
    } else {
      if (current) change.drop.push(current.id);
      if (current?.id !== id) change.add.push(id);
      change.rebuild = true;
    }
    change.fetch = [...change.add];
    return change;
  }
  if (S.sel.has(id)) {
    change.drop.push(id);
    // Only what names it directly goes with it, and never a required component: the install
    // brings those whatever the selection says.
    for (const x of comps) {
      if (x.id !== id && !x.required && S.sel.has(x.id) && list(x.requires).includes(id) && !change.drop.includes(x.id)) {
        change.drop.push(x.id);
      }
    }
    return change;
  }
  const needs = list(c.requires).filter((r) => typeof r === 'string');
  change.add = [id, ...needs];
  change.fetch = [id, ...needs];
  return change;
}

// Fired without waiting; the engine keeps one job per artifact, and failures change nothing here.
function fireAndForget(op) {
  try {
    Promise.resolve(op()).catch(() => {});
  } catch { /* ignored like a rejection */ }
}

// The models folder the commit sends: the user's own, else null for the engine's.
const chosenFolder = () => (S.modelsDir !== '' && S.modelsDir !== S.info?.dirs?.models ? S.modelsDir : null);

// The engine keeps what the user chose, for a page that is loaded again before the commit.
function keepChoice() {
  if (typeof S.be?.saveChoice !== 'function') return;
  fireAndForget(() => S.be.saveChoice([...S.sel], chosenFolder()));
}

export function toggle(id, fromLane) {
  // Once the commit is out the choice is made: the engine installs what it was sent.
  if (S.act !== 'loadout' || S.committed != null) return;
  const change = selectionChange(id, fromLane);
  if (change.refuse) {
    toast(change.refuse);
    return;
  }
  for (const x of change.drop) {
    S.sel.delete(x);
    fireAndForget(() => S.be.deselect(x));
  }
  for (const x of change.add) S.sel.add(x);
  keepChoice();
  if (change.fetch.length) fireAndForget(() => S.be.prefetch(change.fetch));
  if (change.rebuild) buildLanes();
  refreshLanes();
  renderFine();
  renderFleetbar();
  renderMachine();
  renderDrawer();
}

// ---------------------------------------------------------------------------------------------
// The loadout's summaries: the plan, the fine print, the fleet bar and the suggestion.

// Below this a rate is noise from a stalled or finishing transfer and is not shown.
const LIVE_RATE = 200000;

// Bytes before the core is ready, bytes after launch, bytes carried inside, over what the
// install of the selection covers.
export function plan() {
  const out = { now: 0, later: 0, bundled: 0, ids: [] };
  for (const id of selectionResolved()) {
    const c = comp(id);
    const info = S.ci.get(id);
    if (!c || !info) continue;
    out.ids.push(id);
    if (c.background) out.later += num(info.download);
    else out.now += num(info.download);
    out.bundled += num(info.bundled);
  }
  return out;
}

export function fineText(p = plan(), snap = S.snap) {
  const parts = [];
  if (p.now > 0) parts.push(`<b>${gb(p.now)}</b> now`);
  else parts.push(p.bundled > 0 ? '<b>Everything core is inside this installer</b>' : '<b>Nothing to download first</b>');
  if (p.later > 0) parts.push(`${gb(p.later)} streams in after launch`);
  const entries = new Map(list(snap?.comps).map((s) => [s?.id, s]));
  let live = 0;
  let coreLeft = 0;
  for (const id of p.ids) {
    const s = entries.get(id);
    live += num(s?.rate);
    if (comp(id)?.background) continue;
    const total = num(s?.total) || sizeOf(id);
    coreLeft += Math.max(0, total - num(s?.done));
  }
  if (live > LIVE_RATE) {
    parts.push(`<span class="live-rate">● pulling at ${rate(live)}</span>`);
    if (coreLeft > 0) parts.push(`ready in ~${eta(coreLeft / live + 6)}`);
  } else if (p.now === 0) {
    parts.push('ready in seconds');
  }
  return parts.join(' · ');
}

// A separator stays with the text after it: the space behind a dot is no place to end a line.
// With `whole`, the short figures after each dot stay on one line with it, too.
export function keepDots(html, whole = false) {
  const [first, ...rest] = html.split(' · ');
  return [first, ...rest.map((p) => (whole ? `<span class="glue">· ${p}</span>` : `<span class="glue">· </span>${p}`))].join(' ');
}

export function renderFine() {
  const el = $('fine');
  const html = keepDots(fineText());
  if (el.innerHTML !== html) el.innerHTML = html;
}

// Whether a component places files into the models folder.
const storesFiles = (c) => list(c?.artifacts).some((a) => a?.method === 'store');
const storesModels = () => list(S.m?.components).some(storesFiles);

// The fleet bar's segments, each a figure (may be empty) and its text.
export function fleetParts(p = plan()) {
  const parts = [[String(p.ids.length), 'components']];
  const models = p.ids.filter((id) => comp(id)?.kind === 'models').length;
  if (models > 0) parts.push([String(models), models === 1 ? 'model lane' : 'model lanes']);
  if (p.now + p.later > 0) parts.push([gb(p.now + p.later), 'total']);
  if (storesModels() && S.modelsDir !== '') parts.push(['', 'models →', S.modelsDir]);
  return parts;
}

// Spaces between a figure and its words and between the segments, so that the bar reads as it
// shows; each segment after the first draws the dot before it, so no dot ends a line.
export function renderFleetbar() {
  $('fleetbar').innerHTML = fleetParts().map(([fig, text, path]) => {
    const figure = fig ? `<b>${esc(fig)}</b> ` : '';
    const folder = path === undefined ? '' : ` <span class="path" title="${esc(path)}">${esc(path)}</span>`;
    return `<span class="seg">${figure}<span>${esc(text)}</span>${folder}</span>`;
  }).join(' ');
}

// The maker's other editions by the engine's suggestion value: their names and their folders on
// the installer feed. The first is the edition for the newest chip generation.
const EDITIONS = {
  macos: { name: 'Duskharbor for Mac', path: 'MAC/' },
  'macos-legacy': { name: 'Duskharbor for Mac (M1 & M2)', path: 'MAC-LEGACY/' },
  win: { name: 'Duskharbor for Windows', path: 'WIN/' },
  'linux-arm64': { name: 'Duskharbor for DGX Spark', path: 'DGX/' },
  web: { name: 'Duskharbor in the browser', path: 'WEB/' },
};
const NEWEST_EDITION = 'macos';

export function suggestText(suggest, chip) {
  const edition = Object.hasOwn(EDITIONS, suggest) ? EDITIONS[suggest].name : suggest;
  const reason = suggest === NEWEST_EDITION
    ? `Your ${chip} can run the full local runtime —`
    : `This edition is built for the newest Apple chips, not your ${chip} —`;
  return `${reason} ${edition} fits it best.`;
}

export function suggestAddress(suggest, base) {
  const folder = Object.hasOwn(EDITIONS, suggest) ? EDITIONS[suggest].path : `${suggest}/`;
  const b = str(base);
  return (b === '' || b.endsWith('/') ? b : `${b}/`) + folder;
}

export function renderSuggest() {
  const suggest = S.info?.eligibility?.suggest;
  const box = $('suggest');
  if (typeof suggest !== 'string' || suggest === '') {
    box.classList.add('hidden');
    return;
  }
  $('suggest-text').textContent = suggestText(suggest, str(S.prof.appleChip));
  box.classList.remove('hidden');
}

// ---------------------------------------------------------------------------------------------
// The Customize drawer and the models folder.

const CORE_KINDS = new Set(['app', 'runtime', 'service']);

// The drawer's sections in order, each a heading and its components; empty ones are left out.
export function drawerSections() {
  const comps = list(S.m?.components);
  const ungrouped = (c) => c.group == null;
  const sections = [
    ['Core', comps.filter((c) => ungrouped(c) && (c.required || CORE_KINDS.has(c.kind)))],
    ['Models', comps.filter((c) => ungrouped(c) && !c.required && c.kind === 'models')],
  ];
  const groups = [];
  for (const c of comps) if (!ungrouped(c) && !groups.includes(c.group)) groups.push(c.group);
  for (const g of groups) sections.push([`${g} · pick one`, comps.filter((c) => c.group === g)]);
  sections.push(['Extras', comps.filter((c) => ungrouped(c) && !c.required && c.kind !== 'models' && !CORE_KINDS.has(c.kind))]);
  return sections
    .map(([title, items]) => [title, items.filter((c, i) => items.findIndex((x) => x.id === c.id) === i)])
    .filter(([, items]) => items.length > 0);
}

export function drawerDescription(c) {
  if (S.ci.get(c.id)?.fits !== false) return str(c.tagline);
  const need = c.minRamGb != null ? ` (${c.minRamGb} GB)` : c.minVramGb != null ? ` (${c.minVramGb} GB VRAM)` : '';
  return `Needs more memory than this machine has${need}`;
}

function drawerItem(c) {
  const info = S.ci.get(c.id);
  const src = srcOf(c.id);
  const on = included(c);
  const size = src === 'bundled' ? gb(info?.bundled) : src === 'installed' || !sizeOf(c.id) ? '' : gb(sizeOf(c.id));
  const cls = ['ditem', c.group != null && 'radio', on && 'on', c.required && 'locked'].filter(Boolean).join(' ');
  const misfit = info?.fits === false;
  return `<button type="button" class="${cls}" data-id="${esc(c.id)}" style="--lc:${laneColor(c)}" aria-pressed="${on}">`
    + `<span class="box">${CHECK}</span>`
    + `<span class="dt"><span class="dn">${esc(c.name)}</span>${c.background ? '<span class="tag">after launch</span>' : ''}</span>`
    + `<span class="dr"><span class="size">${esc(size)}</span><span class="src ${esc(src)}">${esc(src)}</span></span>`
    + `<span class="dd${misfit ? ' misfit' : ''}">${esc(drawerDescription(c))}</span>`
    + '</button>';
}

export function renderDrawer() {
  const box = $('dlist');
  // A keyboard user toggling an item keeps the focus on it across the redraw.
  const focused = box.contains(document.activeElement) ? document.activeElement.closest('.ditem')?.dataset.id : undefined;
  box.innerHTML = drawerSections().map(([title, items]) =>
    `<div class="dgroup">${esc(title)}</div>${items.map(drawerItem).join('')}`).join('');
  if (focused !== undefined) {
    for (const el of box.querySelectorAll('.ditem')) if (el.dataset.id === focused) el.focus({ preventScroll: true });
  }
  $('dloc').classList.toggle('hidden', !storesModels());
  const input = $('models-dir');
  if (document.activeElement !== input && input.value !== S.modelsDir) input.value = S.modelsDir;
}

// A folder that names one place, whoever reads it: from a root ("/", "C:\", "\\server").
export const fullPath = (text) => /^(?:\/|[A-Za-z]:[\\/]|\\\\)/.test(String(text));
const RELATIVE_FOLDER = 'give a full path — a relative one has no fixed place';
export const relativeFolderText = (dir) => `Models folder ${dir}: ${RELATIVE_FOLDER}`;

// The line under the folder field: a relative path is refused there as it is typed.
function folderNote(text, warn) {
  const el = $('models-free');
  el.textContent = text;
  el.classList.toggle('warn', warn);
}

function checkTypedFolder(text) {
  const dir = text.trim();
  if (dir !== '' && !fullPath(dir)) folderNote('Give a full path — a relative one has no fixed place.', true);
  else if ($('models-free').classList.contains('warn')) folderNote('', false);
}

// Only the answer to the latest question is shown. The models folder's free space is one
// measurement: the drawer and the machine card show the same figure.
let freeAsked = 0;
export async function updateFree() {
  const ask = ++freeAsked;
  const dir = S.modelsDir;
  if (dir !== '' && !fullPath(dir)) {
    checkTypedFolder(dir);
    return;
  }
  let free = null;
  if (dir !== '') {
    try {
      const got = (await S.be.diskFor(dir))?.freeGb;
      if (typeof got === 'number' && Number.isFinite(got)) free = got;
    } catch { /* nothing known about that drive */ }
  }
  if (ask !== freeAsked) return;
  folderNote(free == null ? '' : `${freeText(free)} free on this drive`, false);
  if (dir !== '' && S.prof) {
    S.prof.diskFreeGb = free;
    renderMachine();
  }
}

// The folder the field holds becomes the one to commit, when it differs.
function takeFolderField() {
  const dir = $('models-dir').value.trim();
  if (dir !== S.modelsDir) setModelsDir(dir);
}

function setModelsDir(dir) {
  // The commit carried the folder; the done act opens that one.
  if (S.committed != null) {
    $('models-dir').value = S.modelsDir;
    return;
  }
  S.modelsDir = dir;
  updateFree();
  renderFleetbar();
  keepChoice();
}

async function browseModels() {
  await typingSettled();
  takeFolderField();
  let picked;
  try {
    picked = await S.be.pickDir('Where should models live?', S.modelsDir);
  } catch {
    return;
  }
  const dir = Array.isArray(picked) ? picked[0] : picked;
  if (typeof dir !== 'string' || dir === '' || S.committed != null) return;
  $('models-dir').value = dir;
  setModelsDir(dir);
}

// A commit waiting for the keys still on their way, so that Enter and a click make one commit.
let commitAsked = false;

export async function commit() {
  const cta = $('cta');
  // One commit at a time; Enter must not send a second one while the first is out.
  if (S.act !== 'loadout' || S.committed != null || commitAsked) return;
  // What the folder field holds once every key typed before is in, a close of the drawer that
  // waits for them first.
  commitAsked = true;
  try {
    await typingSettled();
    await drawerClosing;
  } finally {
    commitAsked = false;
  }
  if (S.act !== 'loadout' || S.committed != null) return;
  // Committed with the drawer open (autoplay): what its field holds is the folder.
  if (drawerOpen()) takeFolderField();
  // A relative folder would land under the program's working folder: refused before the commit.
  if (S.modelsDir !== '' && !fullPath(S.modelsDir)) {
    toast(relativeFolderText(S.modelsDir));
    return;
  }
  cta.disabled = true;
  S.committed = [...S.sel];
  const folder = chosenFolder();
  try {
    await S.be.commit([...S.committed], folder);
  } catch (e) {
    S.committed = null;
    cta.disabled = false;
    toast(errText(e));
    return;
  }
  S.startedAt = now();
  openDrawer(false);
  enterInstall();
}

export function enterInstall() {
  buildRows();
  buildTabs();
  // A card with neither tabs nor facts would be an empty outline: the rows take its room.
  $('engage').classList.toggle('hidden', tabList().length === 0 && factList().length === 0);
  setAct('install');
  $('status-chip').classList.add('show');
  rotateFacts();
  paintRowsCue();
  requestRender();
}

// ---------------------------------------------------------------------------------------------
// The install act: rows, engage tabs, facts and the progress pass.

const PLACING = new Set(['installing', 'configuring']);
const WORKING = new Set(['fetching', 'unpacking', 'verifying', 'installing', 'configuring']);
const SETTLED = new Set(['done', 'error', 'skipped']);
const TAB_LABELS = { mission: 'First night', keys: 'Keys', library: 'Library' };
const AGENT_FILTER = [{ name: 'Agents', extensions: ['md', 'markdown', 'json', 'yaml', 'yml'] }];

// What the install and closing acts keep beside the state: the rows with what each shows, the
// texts last written, whether the tabs are built, when everything was done, whether a mission
// note was shown, whether a launch is being answered, the mission text saved last, how many
// saves are out, the step (done act or close) that waits for typed text to be saved, when the
// core-ready milestone came and the milestone the ready card shows.
const installView = {
  rows: new Map(),
  shown: new Map(),
  tabsBuilt: false,
  endedAt: 0,
  missionNoted: false,
  launching: false,
  savedMission: null,
  saving: 0,
  waiting: null,
  coreAt: 0,
  ready: null,
};

// Whether what is shown under a key differs from value; the value is kept as shown.
function changed(key, value) {
  if (installView.shown.get(key) === value) return false;
  installView.shown.set(key, value);
  return true;
}

// Writes a text (or markup) only when it differs from what the element shows.
function write(id, value, html = false) {
  if (!changed(id, value)) return;
  if (html) $(id).innerHTML = value; else $(id).textContent = value;
}

function showNote(id, text) {
  const el = $(id);
  el.textContent = text;
  el.classList.remove('hidden');
}

// Core components first, then by priority (50 when absent), ties in manifest order.
export function installOrder(ids = selectionResolved()) {
  const at = new Map();
  list(S.m?.components).forEach((c, i) => { if (!at.has(c.id)) at.set(c.id, i); });
  const key = (id) => {
    const c = comp(id);
    return [c.background ? 1 : 0, typeof c.priority === 'number' ? c.priority : 50, at.get(id)];
  };
  return [...ids].sort((a, b) => {
    const x = key(a);
    const y = key(b);
    return x[0] - y[0] || x[1] - y[1] || x[2] - y[2];
  });
}

function buildRows() {
  const box = $('rows');
  box.replaceChildren();
  installView.rows.clear();
  for (const id of installOrder()) {
    const c = comp(id);
    const li = document.createElement('li');
    li.className = 'row';
    li.dataset.id = id;
    li.style.setProperty('--lc', laneColor(c));
    const tag = c.background ? '<span class="bg">background</span>' : '';
    li.innerHTML = `<span class="rdot"></span><span class="rname"><span class="nm">${esc(str(c.name) || id)}</span>${tag}</span>`
      + '<span class="rstat">queued</span><span class="rbar"><span class="fill"></span></span>';
    box.append(li);
    installView.rows.set(id, { el: li, stat: li.querySelector('.rstat'), fill: li.querySelector('.fill'), cls: 'row', text: 'queued', scale: '', striped: false });
  }
}

const engageOf = () => (isObject(S.m?.engage) ? S.m.engage : {});

// The engage tabs this manifest and back end offer, in the order they are shown.
export function tabList() {
  const m = S.m;
  const tabs = [];
  if (isObject(m.mission) && (str(m.mission.api) !== '' || str(m.mission.file) !== '')) tabs.push('mission');
  if (keyProviders().length && S.be.supports?.keys) tabs.push('keys');
  if (S.be.supports?.library) tabs.push('library');
  return engageOf().keysFirst && tabs.includes('keys') ? ['keys', ...tabs.filter((t) => t !== 'keys')] : tabs;
}

const keyProviders = () => list(S.m?.keys?.providers).filter((p) => isObject(p) && str(p.id) !== '');

function showTab(id) {
  for (const tab of $('tabs').querySelectorAll('.tab')) {
    tab.classList.toggle('on', tab.dataset.tab === id);
    tab.setAttribute('aria-selected', String(tab.dataset.tab === id));
  }
  for (const pane of $('engage').querySelectorAll('.pane')) pane.classList.toggle('on', pane.dataset.pane === id);
}

export function markTab(id) {
  for (const tab of $('tabs').querySelectorAll('.tab')) if (tab.dataset.tab === id) tab.querySelector('.ok').classList.remove('hidden');
}

export function buildTabs() {
  if (installView.tabsBuilt) return;
  installView.tabsBuilt = true;
  const tabs = tabList();
  const bar = $('tabs');
  bar.replaceChildren(...tabs.map((id) => {
    const tab = document.createElement('button');
    tab.type = 'button';
    tab.className = 'tab';
    tab.dataset.tab = id;
    tab.setAttribute('role', 'tab');
    tab.innerHTML = `${TAB_LABELS[id]}<span class="ok hidden" aria-hidden="true">✓</span>`;
    tab.addEventListener('click', () => showTab(id));
    return tab;
  }));
  bar.classList.toggle('hidden', tabs.length === 0);
  $('engage').classList.toggle('no-tabs', tabs.length === 0);
  showTab(tabs[0]);

  $('mission-chips').replaceChildren(...list(engageOf().missions).filter((t) => typeof t === 'string').slice(0, 3).map((text) => {
    const chip = document.createElement('button');
    chip.type = 'button';
    chip.className = 'chip';
    chip.textContent = text;
    chip.title = text;
    chip.addEventListener('click', () => {
      $('mission').value = text;
      $('mission').focus();
    });
    return chip;
  }));

  $('keys').replaceChildren(...keyProviders().map((p) => {
    const box = document.createElement('div');
    box.className = 'key';
    box.style.setProperty('--kc', cssColor(p.color) ?? '#7f899c');
    const label = document.createElement('label');
    label.htmlFor = `key-${p.id}`;
    label.innerHTML = `<span class="sw"></span>${esc(str(p.label) || p.id)}`;
    const input = document.createElement('input');
    input.type = 'password';
    input.id = `key-${p.id}`;
    input.dataset.provider = p.id;
    input.autocomplete = 'off';
    input.spellcheck = false;
    input.placeholder = str(p.hint);
    box.append(label, input);
    return box;
  }));

  const shares = list(S.m.keys?.stores).filter((t) => isObject(t) && t.optIn && str(t.label) !== '').map((t) => t.label);
  $('keys-share').closest('label').classList.toggle('hidden', shares.length === 0);
  $('keys-share-label').textContent = `Also share with ${shares.join(' & ')}`;
}

const factList = () => list(engageOf().facts).filter((f) => typeof f === 'string' && f !== '');

export function rotateFacts() {
  const facts = factList();
  const el = $('fact');
  el.parentElement.classList.toggle('hidden', facts.length === 0);
  if (!facts.length) return;
  const next = () => {
    el.style.opacity = '0';
    setTimeout(() => {
      el.textContent = facts[view.factIndex++ % facts.length];
      el.style.opacity = '1';
    }, 380);
  };
  next();
  setInterval(next, 7500);
}

// The bytes a component brings: what the engine counts, else what the boot record planned
// (downloaded and carried inside), else nothing known.
function bytesOf(c, s) {
  const info = S.ci.get(c?.id);
  return num(s?.total) || num(info?.download) + num(info?.bundled);
}

// A component's share of the overall figures: its size, so that the percentages agree with the
// bytes shown beside them; 60 MB stands in for a component whose size nobody knows.
export function weightOf(c, s) {
  return bytesOf(c, s) || 60e6;
}

// How far one component is: downloading counts 82%, placing 18%.
export function fractionOf(s) {
  const phase = str(s?.phase);
  if (phase === 'done') return 1;
  const total = num(s.total);
  const dl = total > 0 ? num(s.done) / total : (PLACING.has(phase) ? 1 : 0);
  const placed = PLACING.has(phase) && total > 0 ? (0.9 * num(s.verified)) / total : 0;
  return 0.82 * dl + 0.18 * placed;
}

// A download's percentage, as its row and lane show it.
const downloadPct = (s) => (num(s?.total) > 0 ? Math.floor((num(s.done) * 100) / num(s.total)) : 0);

// The figures of one snapshot over the install's components: weighted core and overall
// fractions, the core's bytes with the time they need at the core's rate, and the background
// component to name with its bytes left and estimate. A skipped component is not installed and
// counts for nothing.
export function installProgress(snap = S.snap, ids = selectionResolved()) {
  const wanted = new Set(ids);
  const q = {
    entries: [], coreW: 0, coreF: 0, allW: 0, allF: 0, coreDone: 0, coreTotal: 0, coreEta: null, slowest: 0,
    bgLeft: 0, bgEta: 0, bgName: '', bgPct: 0, rate: num(snap?.totals?.rate),
    lanes: 0, online: 0, failed: 0, placedW: 0,
  };
  for (const s of list(snap?.comps)) {
    const c = wanted.has(s?.id) ? comp(s.id) : null;
    if (!c) continue;
    const f = fractionOf(s);
    q.entries.push({ c, s, f });
    if (s.phase === 'skipped') continue;
    const w = weightOf(c, s);
    q.allW += w;
    q.allF += w * f;
    q.lanes += 1;
    if (s.phase === 'done') {
      q.online += 1;
      q.placedW += w;
    } else if (s.phase === 'error') {
      q.failed += 1;
    }
    if (!c.background) {
      q.coreW += w;
      q.coreF += w * f;
      q.coreDone += num(s.done);
      q.coreTotal += Math.max(num(s.done), bytesOf(c, s));
      q.slowest = Math.max(q.slowest, num(s.eta));
    } else if (!SETTLED.has(s.phase)) {
      q.bgLeft += Math.max(0, num(s.total) - num(s.done));
      q.bgEta = Math.max(q.bgEta, num(s.eta));
      if (!q.bgName || s.phase === 'fetching') {
        q.bgName = str(c.name) || c.id;
        // The same figure as the component's own row.
        q.bgPct = downloadPct(s);
      }
    }
  }
  // The core is ready when its last component is: never sooner than the slowest row says, though
  // a download that ends early (an unpacking app) lends the sum of the rates a speed it loses.
  const coreRate = num(snap?.core?.rate);
  const coreLeft = q.coreTotal - q.coreDone;
  if (coreRate > 1 && coreLeft > 0) q.coreEta = Math.max(round(coreLeft / coreRate), q.slowest);
  q.core = q.coreW > 0 ? q.coreF / q.coreW : 1;
  q.all = q.allW > 0 ? q.allF / q.allW : 1;
  // What is in place, by weight: once all is done with failures, the figure counts only that.
  q.inPlace = q.allW > 0 ? q.placedW / q.allW : 1;
  q.shown = S.allDone && q.failed ? q.inPlace : S.coreReady ? q.all : q.core;
  q.pct = Math.floor(q.shown * 100);
  return q;
}

export function rowStat(s, c) {
  const total = num(s?.total);
  const done = num(s?.done);
  const pct = downloadPct(s);
  const msg = str(s?.msg);
  const later = c?.background && !S.coreReady;
  switch (s?.phase) {
    case 'fetching': return `${pct}% · ${rate(s.rate)}${num(s.eta) ? ` · ${eta(s.eta)}` : ''}`;
    case 'unpacking': return `unpacking · ${pct}%`;
    case 'verifying': return 'verifying checksum';
    case 'waiting':
    case 'queued':
      if (total > 0 && done >= total) return 'downloaded · up next';
      if (total > 0 && done > 0) return `${pct}% · ${later ? 'after the core' : 'waiting'}`;
      return later ? 'after the core' : 'queued';
    case 'installing': return msg.toLowerCase() || 'installing';
    case 'configuring': return msg.toLowerCase() || 'configuring';
    case 'done': return msg === '' || msg === 'Installed' ? 'online ✓' : `${msg.toLowerCase()} ✓`;
    case 'error': return msg || 'failed';
    case 'skipped': return 'skipped';
    default: return '';
  }
}

// The row bar: placing shows the placed bytes, or a full striped bar while nothing is placed yet.
export function rowBar(s) {
  const phase = str(s?.phase);
  const total = num(s?.total);
  if (phase === 'done') return 1;
  if (PLACING.has(phase)) return num(s.verified) > 0 ? Math.min(1, num(s.verified) / Math.max(1, total)) : 1;
  return total > 0 ? Math.min(1, num(s.done) / total) : 0;
}

// Writes a text into an element whose style shows a few lines of it: a text that does not fit
// ends in an ellipsis where the lines end, also where they end at a space (the style's own
// clamp marks only a line cut in the middle of a word).
export function clampLines(el, text) {
  el.textContent = text;
  const fits = () => el.scrollHeight <= el.clientHeight + 1;
  if (fits()) return;
  let lo = 0;
  let hi = text.length;
  while (lo < hi) {
    const mid = Math.ceil((lo + hi) / 2);
    el.textContent = `${text.slice(0, mid).trimEnd()}…`;
    if (fits()) lo = mid;
    else hi = mid - 1;
  }
  el.textContent = `${text.slice(0, lo).trimEnd()}…`;
}

// Paints one row; tells whether its class or text changed, which may change its height.
function paintRow(row, s, c) {
  const phase = str(s.phase);
  const cls = `row${WORKING.has(phase) ? ' active' : ''}${phase === 'done' ? ' done' : ''}${phase === 'error' ? ' error' : ''}`;
  const text = rowStat(s, c);
  const reshaped = cls !== row.cls || text !== row.text;
  if (cls !== row.cls) row.el.className = row.cls = cls;
  if (text !== row.text) {
    row.text = text;
    // A failed row shows two lines of its message; the whole of it is told on hover.
    if (phase === 'error') clampLines(row.stat, text);
    else row.stat.textContent = text;
    const title = phase === 'error' ? text : '';
    if (row.stat.title !== title) row.stat.title = title;
  }
  const striped = PLACING.has(phase) && num(s.verified) === 0;
  if (striped !== row.striped) row.fill.classList.toggle('inst', row.striped = striped);
  const scale = rowBar(s).toFixed(4);
  if (scale !== row.scale) row.fill.style.transform = `scaleX(${row.scale = scale})`;
  return reshaped;
}

// The rows that do not fit the list are named under it, with the way to them: "↓ 2 more" for
// rows below what shows, else "↑ 2 more" for rows above it. A click scrolls them into view. The
// cue's line is the gap above the engage card, so showing it moves nothing.
export function paintRowsCue() {
  const list = $('rows');
  const cue = $('rows-more');
  const over = list.scrollHeight > list.clientHeight + 1;
  cue.classList.toggle('on', over);
  if (!over) return;
  const top = list.scrollTop;
  const bottom = top + list.clientHeight;
  let below = 0;
  let above = 0;
  for (const row of list.children) {
    if (row.offsetTop + row.offsetHeight > bottom + 1) below += 1;
    else if (row.offsetTop < top - 1) above += 1;
  }
  const down = below > 0;
  const text = down ? `↓ ${below} more` : `↑ ${above} more`;
  if (cue.textContent !== text) cue.textContent = text;
  cue.dataset.dir = down ? 'down' : 'up';
}

function showHiddenRows() {
  const list = $('rows');
  const reduced = globalThis.matchMedia?.('(prefers-reduced-motion: reduce)').matches;
  list.scrollTo({ top: $('rows-more').dataset.dir === 'down' ? list.scrollHeight : 0, behavior: reduced ? 'auto' : 'smooth' });
}

// With failed components nothing claims that all is online or ready: the lanes are counted.
export const onlineText = (q) => `${q.online} of ${q.lanes} lanes online`;
// The install's heading and the done act's eyebrow: how many lanes are online once one failed.
const lanesText = (q) => (q.failed ? onlineText(q) : 'All lanes online');

// The header over the rows: title and subtitle markup. Before the core is ready its bytes and
// the time they need come from the same sums as the percentage on the stage.
export function headerTexts(q, snap, elapsed, held = false) {
  const total = num(snap?.totals?.rate);
  const live = total > LIVE_RATE;
  if (S.allDone) {
    const title = lanesText(q);
    return { title, sub: `finished in ${esc(elapsed)}${held ? ` · ${HELD_CUE}` : ''}` };
  }
  if (S.coreReady) {
    const title = q.failed ? onlineText(q) : 'Duskharbor is ready';
    if (!q.bgName) return { title, sub: 'finishing up' };
    let sub = `background · <b>${esc(q.bgName)}</b> ${q.bgPct}%`;
    if (q.bgEta) sub += ` · ~${eta(q.bgEta)}`;
    if (live) sub += ` · ${rate(total)}`;
    return { title, sub };
  }
  const title = q.coreEta ? `Ready in ~${eta(q.coreEta + 4)}` : 'Bringing it online';
  const sub = live ? `<b>${rate(total)}</b> · ${gb(q.coreDone)} of ${gb(q.coreTotal)} · ${esc(elapsed)} elapsed` : `${esc(elapsed)} elapsed`;
  return { title, sub };
}

export function chipText(q) {
  if (S.allDone) return q.failed ? onlineText(q) : 'all lanes online';
  return q.rate > LIVE_RATE ? `${q.pct}% · ${rate(q.rate)}` : `${q.pct}%`;
}

// The core label's figure and caption.
export function coreLabelOf(q) {
  if (S.allDone) return q.failed ? [q.pct, onlineText(q)] : [100, 'all lanes online'];
  return [q.pct, S.coreReady ? 'everything' : 'to ready'];
}

export function readyBgText(q) {
  if (!q.bgName) return '';
  return `${q.bgName} keeps streaming — ${gb(q.bgLeft)} left${q.bgEta ? ` · ~${eta(q.bgEta)}` : ''}`;
}

export function miniTexts(q, held = false) {
  if (S.allDone && q.failed) return { title: onlineText(q), sub: held ? HELD_MINI : 'Run setup again to retry what failed.' };
  if (S.allDone) return { title: 'All lanes online ✓', sub: held ? HELD_MINI : 'You can close this — Duskharbor has everything.' };
  let sub = `${Math.floor(q.all * 100)}% · ${gb(q.bgLeft)} left`;
  if (q.bgEta) sub += ` · ~${eta(q.bgEta)}`;
  if (q.rate > LIVE_RATE) sub += ` · ${rate(q.rate)}`;
  return { title: q.bgName ? `Finishing ${q.bgName}` : 'Finishing background packs', sub };
}

// A line of figures that stays one line: the figures that do not fit are left out from its end,
// whole, and the tooltip of `tip` (the line, or what takes the pointer around it) tells all of
// them. A sentence wraps instead.
export function fitLine(el, text, tip = el) {
  const parts = text.split(' · ');
  const figures = parts.length > 1;
  el.classList.toggle('one-line', figures);
  tip.title = figures ? text : '';
  for (let n = parts.length; n >= 1; n--) {
    el.innerHTML = keepDots(esc(parts.slice(0, n).join(' · ')), true);
    if (!figures || el.scrollWidth <= el.clientWidth + 1) return;
  }
}

// The install arm of the render pass: stage, rows, lane labels, core, header, chip, ready card
// and compact pill from one snapshot.
function renderInstall() {
  const q = installProgress();
  let reshaped = false;
  for (const { c, s } of q.entries) {
    const phase = str(s.phase);
    const total = num(s.total);
    const part = PLACING.has(phase) ? num(s.verified) : num(s.done);
    view.scene.update(s.id, { phase, progress: total > 0 ? part / total : 0, rate: num(s.rate), active: true });
    const row = installView.rows.get(s.id);
    if (row && paintRow(row, s, c)) reshaped = true;
  }
  if (reshaped) paintRowsCue();
  refreshLanes();
  view.scene.setCore({ progress: q.shown });
  const [pct, caption] = coreLabelOf(q);
  if (changed('core', `${pct} ${caption}`)) setCoreLabel(pct, caption);
  const head = headerTexts(q, S.snap, clock(runTime()), installView.waiting != null);
  write('in-title', head.title);
  write('in-sub', keepDots(head.sub), true);
  write('status-text', chipText(q));
  if (changed('status-warn', q.failed > 0)) $('status-chip').classList.toggle('warn', q.failed > 0);
  if (S.coreReady && !S.allDone) write('ready-bg', keepDots(esc(readyBgText(q))), true);
  // The milestone may come before the snapshot that holds the engine's time of it.
  if (installView.ready) write('ready-text', readyTexts(installView.ready, coreSecs()).text);
  if (document.body.classList.contains('mini')) {
    const mini = miniTexts(q, installView.waiting != null);
    write('mini-title', mini.title);
    if (changed('mini-sub', mini.sub)) fitLine($('mini-sub'), mini.sub, $('mini-sub').parentElement);
    const bar = `scaleX(${q.all.toFixed(4)})`;
    if (changed('mini-bar', bar)) $('mini-bar').style.transform = bar;
  }
}

// ----- The engage panes.

export function missionSavedNote(res) {
  if (res?.willQueue === true) return S.coreReady ? 'Queuing your first night…' : '✓ Saved — it will be queued the moment the runtime wakes.';
  return '✓ Saved for your first launch.';
}

function localTime(text) {
  const at = new Date(text);
  return Number.isNaN(at.getTime()) ? text : at.toLocaleTimeString([], { hour: '2-digit', minute: '2-digit' });
}

export function missionQueuedNote(ms) {
  let when = 'starts tonight';
  const start = ms?.estimatedStart;
  if (ms?.window === 'now') when = 'running now';
  else if (start != null && start !== '') when = `starts ${String(start).includes('T') ? localTime(String(start)) : start}`;
  const job = ms?.jobId != null && ms.jobId !== '' ? ` · ${ms.jobId}` : '';
  return `✓ First night queued${job} — ${when}`;
}

export function keysNote(n, deferred) {
  return deferred
    ? `✓ ${n} key(s) sealed — written into Duskharbor's encrypted store the moment it lands.`
    : `✓ ${n} key(s) sealed into Duskharbor's encrypted store.`;
}

export async function queueMission() {
  await typingSettled();
  const area = $('mission');
  const text = area.value.trim();
  if (!text) {
    area.focus();
    toast('Tell Duskharbor what you want by morning.');
    return;
  }
  const window = $('mission-window').querySelector('button.on')?.value || 'quiet';
  let res;
  try {
    res = await saving(() => S.be.saveMission(text, window));
  } catch (e) {
    toast(errText(e));
    return;
  }
  installView.savedMission = text;
  showNote('mission-note', missionSavedNote(res));
  installView.missionNoted = true;
  markTab('mission');
  inputSettled();
}

// Keys go from the fields straight into the call: nothing keeps, logs or shows them.
export async function sealKeys() {
  await typingSettled();
  const inputs = [...$('keys').querySelectorAll('input')];
  const keys = Object.fromEntries(inputs.map((i) => [i.dataset.provider, i.value.trim()]).filter(([, v]) => v !== ''));
  const n = Object.keys(keys).length;
  if (!n) {
    toast('Paste at least one key — or skip this, it’s optional.');
    return;
  }
  let res;
  try {
    res = await saving(() => S.be.saveKeys(keys, $('keys-share').checked));
  } catch (e) {
    toast(errText(e));
    return;
  }
  // A field changed while the save was out keeps its new text.
  for (const input of inputs) if (input.value.trim() === (keys[input.dataset.provider] ?? '')) input.value = '';
  showNote('keys-note', keysNote(n, res?.deferred === true));
  markTab('keys');
  inputSettled();
}

// ----- Typed text outlives the end of the install.

const HELD_CUE = 'save or clear what you typed';
const HELD_MINI = 'Open Details to save what you typed.';

// A save that is out counts as unsaved text until it is answered.
async function saving(op) {
  installView.saving += 1;
  try {
    return await op();
  } finally {
    installView.saving -= 1;
  }
}

// Whether the engage panes hold text no save has taken yet (a key not sealed, a mission other than
// the one saved last) or a save is still out. Where the focus is plays no part: an empty field
// holds nothing.
export function unsavedInput() {
  if (installView.saving > 0) return true;
  if ([...$('keys').querySelectorAll('input')].some((i) => i.value.trim() !== '')) return true;
  const text = $('mission').value.trim();
  return text !== '' && text !== installView.savedMission;
}

// Runs step once every key typed is in, or, while the panes hold unsaved text, once it is saved or
// cleared and `settle` ms have passed (time to read the confirmation), checking again then.
function afterInput(step, settle) {
  // Read once the keys still on their way into the panes are in.
  typingSettled().then(() => {
    if (!unsavedInput()) {
      installView.waiting = null;
      step();
      return;
    }
    installView.waiting = { step, settle };
    requestRender();
  });
}

// The panes changed: a waiting step goes on once nothing is left unsaved.
function inputSettled() {
  const w = installView.waiting;
  if (!w || unsavedInput()) return;
  installView.waiting = null;
  requestRender();
  setTimeout(() => afterInput(w.step, w.settle), w.settle);
}

// A cancelled dialog or a failed import leaves the count as it was.
export async function importLibrary(kind) {
  const skills = kind === 'skills';
  try {
    const picked = skills
      ? await S.be.pickFiles('Pick skill folders', true)
      : await S.be.pickFiles('Pick agent files', false, AGENT_FILTER);
    if (picked == null) return;
    const paths = Array.isArray(picked) ? picked : [picked];
    if (!paths.length) return;
    const lines = await (skills ? S.be.importSkills(paths) : S.be.importAgents(paths));
    $(skills ? 'skills-n' : 'agents-n').textContent = `✓ ${list(lines).length} imported`;
    markTab('library');
  } catch {
    // Nothing to show.
  }
}

// ---------------------------------------------------------------------------------------------
// Ready, launch and done.

const closeWindow = () => orNotice(() => S.be.close());

// Whether a background component of the install is still coming, by the last snapshot.
export function backgroundRemains(snap = S.snap) {
  const ids = new Set(selectionResolved());
  return list(snap?.comps).some((s) => ids.has(s?.id) && comp(s.id)?.background && !SETTLED.has(s.phase));
}

export function readyTexts(ms, secs) {
  if (ms?.ok === true) {
    const time = secs < 60 ? `${secs}s` : clock(secs * 1000);
    const model = selectionResolved().map(comp).find((c) => !c.background && c.kind === 'models');
    const loaded = model ? ` — ${str(model.name) || model.id} is loaded and answering` : '';
    return { title: brandText('readyTitle', 'Duskharbor is ready.'), text: `Core installed in ${time}${loaded}.` };
  }
  const names = list(ms?.failed).map((id) => str(comp(id)?.name) || String(id)).join(', ');
  return { title: 'Ready, with a hiccup.', text: `${names} didn't install. You can still launch; rerun setup to retry.` };
}

// The core's own time in whole seconds: the engine's record of the milestone once a snapshot
// carries it (the same for a page loaded again later), else the page's own from the commit to
// the milestone.
export function coreSecs(snap = S.snap) {
  const ms = snap?.coreReadyMs;
  if (typeof ms === 'number' && Number.isFinite(ms) && ms >= 0) return round(ms / 1000);
  return round(((installView.coreAt || now()) - S.startedAt) / 1000);
}

export function showReady(ms) {
  installView.ready = ms;
  const t = readyTexts(ms, coreSecs());
  write('ready-title', t.title);
  write('ready-text', t.text);
  $('ready-launch-label').textContent = launchLabel();
  $('ready').classList.add('on');
}

// Only what is in place counts: a failed component's bytes are not, and with failures the
// count says out of how many.
export function doneStats(elapsedMs) {
  const ids = new Set(selectionResolved());
  const entries = list(S.snap?.comps).filter((s) => ids.has(s?.id) && s.phase !== 'skipped');
  const online = entries.filter((s) => s.phase === 'done');
  const failed = entries.some((s) => s.phase === 'error');
  const placed = online.reduce((sum, s) => sum + num(s.done), 0);
  const of = failed ? entries.length : online.length;
  return [
    [clock(elapsedMs), 'total time'],
    [failed ? `${online.length} of ${entries.length}` : String(online.length), of === 1 ? 'component online' : 'components online'],
    [gb(placed), 'in place'],
  ];
}

export function doneFine() {
  const ids = new Set(selectionResolved());
  const failed = list(S.snap?.comps).filter((s) => ids.has(s?.id) && s.phase === 'error').map((s) => str(comp(s.id)?.name) || s.id);
  if (failed.length) return `${failed.join(', ')} failed — run setup again to retry; everything else is kept.`;
  if (isObject(S.m.mission) && !installView.missionNoted) return 'Tip: open Duskharbor and queue your first night before bed.';
  return '';
}

export function enterDone() {
  // With failures the eyebrow counts the lanes, as the status chip does.
  const q = installProgress();
  $('done-eyebrow').textContent = lanesText(q);
  const [first, second] = brandPair('doneHeadline', ['The Duskharbor', 'is on duty.']);
  $('done-headline').innerHTML = `<span>${esc(first)}</span> <em>${esc(second)}</em>`;
  $('stats').innerHTML = doneStats(runTime())
    .map(([value, label]) => `<div class="stat"><b>${esc(value)}</b><span>${esc(label)}</span></div>`).join('');
  $('done-launch-label').textContent = launchLabel();
  const stores = selectionResolved().some((id) => storesFiles(comp(id)));
  $('done-models').classList.toggle('hidden', !stores || S.be.kind === 'web');
  $('done-fine').textContent = doneFine();
  $('ready').classList.remove('on');
  setAct('done');
  setTimeout(() => $('done-launch').focus({ preventScroll: true }), 700);
}

// The install's time: from the commit to all-done, or to now while it runs. The header's
// "finished in" and the done act's "total time" are this one figure.
function runTime() {
  return (S.allDone && installView.endedAt ? installView.endedAt : now()) - S.startedAt;
}

// A launch that fails changes nothing but the notice: the app is not marked launched, the window
// keeps its size and the same button tries again.
export async function launch() {
  if (installView.launching || (S.launched && !S.allDone)) return;
  installView.launching = true;
  const card = $('ready');
  const cardShown = card.classList.contains('on');
  card.classList.remove('on');
  try {
    await S.be.launch();
  } catch (e) {
    toast(errText(e), 5000);
    if (cardShown && !S.allDone && S.act === 'install') card.classList.add('on');
    return;
  } finally {
    installView.launching = false;
  }
  S.launched = true;
  const label = str(S.m.launch?.label);
  const what = label ? label.replace(/^(?:Launch |Open )/, '') : 'Duskharbor';
  toast(`Opening ${what}…`);
  if (S.allDone) {
    setTimeout(closeWindow, 1600);
    return;
  }
  document.body.classList.add('mini');
  view.scene.setLayout('mini');
  try { await S.be.setMini(true); } catch (e) { toast(errText(e)); }
  requestRender();
}

// "Details": back to the full window, on the act it had.
export async function expandWindow() {
  document.body.classList.remove('mini');
  view.scene.setLayout('side');
  requestRender();
  try { await S.be.setMini(false); } catch (e) { toast(errText(e)); }
}

// ---------------------------------------------------------------------------------------------
// Engine events.

export function onPhase(ev) {
  if (ev?.phase === 'error') toast(`${str(comp(ev.id)?.name) || ev.id}: ${str(ev.msg)}`, 5000);
  requestRender();
}

export function onMilestone(ms) {
  const kind = ms?.kind;
  if (kind === 'core-ready') {
    S.coreReady = true;
    installView.coreAt = now();
    view.scene.setCore({ ready: true });
    view.scene.burst();
    if (!S.launched && backgroundRemains()) showReady(ms);
  } else if (kind === 'all-done') {
    S.allDone = true;
    installView.endedAt = now();
    // Neither the done act nor the close throws away what is typed in the engage panes.
    if (S.launched) {
      setTimeout(() => afterInput(closeWindow, 1600), 4500);
    } else {
      $('ready').classList.remove('on');
      const done = () => afterInput(enterDone, 900);
      if (S.coreReady) setTimeout(done, 900); else done();
    }
  } else if (kind === 'mission-queued') {
    const note = missionQueuedNote(ms);
    showNote('mission-note', note);
    $('ready-mission').textContent = note;
    $('ready-mission').classList.add('on');
    installView.missionNoted = true;
    markTab('mission');
  }
  requestRender();
}

// ---------------------------------------------------------------------------------------------
// Chrome and keyboard.

function wireChrome() {
  $('win-min').addEventListener('click', () => orNotice(() => S.be.minimize()));
  $('win-close').addEventListener('click', closeWindow);
}

const drawerOpen = () => $('drawer').classList.contains('on');

function wireLoadout() {
  // Behind the open drawer the main button can still hold the focus; Enter must not press it then.
  $('cta').addEventListener('click', guarded(() => { if (!drawerOpen()) return commit(); }));
  $('customize').addEventListener('click', () => openDrawer(true));
  $('drawer-done').addEventListener('click', guarded(closeDrawer));
  $('shade').addEventListener('click', guarded(closeDrawer));
  // Pressed while the folder field has the focus, these leave it there: keys the web view has yet
  // to hand over land in the field, and the action waits for them.
  for (const id of ['drawer-done', 'shade', 'cta']) keepTypingFocus($(id), false);
  keepTypingFocus($('models-browse'), true);
  $('dlist').addEventListener('click', (e) => {
    const item = e.target.closest?.('.ditem');
    if (item) toggle(item.dataset.id, false);
  });
  $('models-browse').addEventListener('click', guarded(browseModels));
  $('models-dir').addEventListener('input', (e) => checkTypedFolder(e.target.value));
  // A change comes with Enter, which follows the keys before it, or as the focus leaves the
  // field; the presses that read it (above) keep the focus there until the keys are in.
  $('models-dir').addEventListener('change', takeFolderField);
  $('suggest-btn').addEventListener('click', () => {
    const address = suggestAddress(S.info?.eligibility?.suggest, S.m?.remote?.base);
    orNotice(() => S.be.openPath(address));
  });
}

function wireInstall() {
  const toggle = [...$('mission-window').querySelectorAll('button')];
  for (const button of toggle) {
    button.addEventListener('click', () => {
      for (const b of toggle) b.classList.toggle('on', b === button);
      $('mission-when').textContent = button.value === 'now' ? 'right away' : 'tonight';
    });
  }
  $('mission-go').addEventListener('click', guarded(queueMission));
  $('keys-go').addEventListener('click', guarded(sealKeys));
  // Pressing a save keeps the focus in the text field being typed into: keys the web view has yet
  // to hand over land there, not on the button, and the save waits for them.
  for (const id of ['mission-go', 'keys-go']) keepTypingFocus($(id), true);
  $('engage').addEventListener('input', inputSettled);
  $('pick-skills').addEventListener('click', guarded(() => importLibrary('skills')));
  $('pick-agents').addEventListener('click', guarded(() => importLibrary('agents')));
  $('ready-launch').addEventListener('click', guarded(launch));
  $('ready-stay').addEventListener('click', () => $('ready').classList.remove('on'));
  $('done-launch').addEventListener('click', guarded(launch));
  $('done-models').addEventListener('click', () => orNotice(() => S.be.openPath(S.modelsDir)));
  $('done-close').addEventListener('click', closeWindow);
  $('mini-open').addEventListener('click', guarded(expandWindow));
  $('rows-more').addEventListener('click', showHiddenRows);
  $('rows').addEventListener('scroll', paintRowsCue, { passive: true });
  addEventListener('resize', () => {
    if (S.act === 'install' || S.act === 'done') {
      // A failed row's message is cut anew to the room it has now (none while the pill shows).
      for (const row of installView.rows.values()) if (row.el.classList.contains('error')) clampLines(row.stat, row.text);
      paintRowsCue();
    }
    // The pill's line is fitted to the width it has once the window is the pill.
    if (document.body.classList.contains('mini')) {
      installView.shown.delete('mini-sub');
      requestRender();
    }
  });
}

// A control the user reached with the keyboard (Tab) is one they operate with it: Enter is its
// own. One that took the focus from a click, or from the page's own timers, is not. A focus that
// arrives while a key is down is the keyboard's: the web view names Shift+Tab's key in more than
// one way, so the key itself is not asked; modifiers alone (a Shift-click) do not count.
const focusWay = { keyDown: false, byKey: null };
const MODIFIERS = new Set(['Shift', 'Control', 'Alt', 'Meta', 'AltGraph', 'CapsLock']);

// Keys that come into a text field. The page is drawn in software here: each frame of the stage
// holds the page for tens of milliseconds, keys wait behind it in the web view, which hands them
// over one at a time and in order while a click goes ahead of them. So while keys come the stage
// rests, and before a save reads its fields it waits until the page has every key the window had
// handed over by then: the window puts a mark of its own behind them, and the wait ends with it
// (where the back end cannot tell, once no key has come for a moment).
export const typing = { lastAt: -Infinity, keys: 0, pressed: null };
export const TYPING_REST_MS = 1000;
export const TYPING_QUIET_MS = 250;
const TYPING_WAIT_MS = 3000;
// Marked, the wait goes on while keys still come, however slowly the page takes them in; without
// the mark it ends only once no key has come for TYPING_STALL_MS of the page's own running time
// (a mark gone astray), or after TYPING_CAP_MS (a key held down meanwhile).
const TYPING_STALL_MS = 3000;
const TYPING_CAP_MS = 30000;

const isTextField = (el) => el instanceof Element && (el.tagName === 'TEXTAREA' || el.tagName === 'INPUT')
  && !['checkbox', 'radio', 'button', 'submit', 'range', 'file', 'color'].includes(String(el.type).toLowerCase());

function watchTyping() {
  addEventListener('keydown', (e) => {
    typing.keys += 1;
    if (isTextField(e.target)) {
      typing.lastAt = now();
      view.scene?.rest(TYPING_REST_MS);
    }
  }, true);
  // Pasted or dropped text comes without keys.
  addEventListener('input', (e) => { if (isTextField(e.target)) typing.lastAt = now(); }, true);
}

// Resolves once the page has every key the window had handed it before the call, or, where the
// back end cannot tell, once no key has come into a text field for TYPING_QUIET_MS (after
// TYPING_WAIT_MS at most: a key held down).
export async function typingSettled() {
  const start = now();
  // 'waiting' for the mark, 'in' once it came, 'unknown' where the back end cannot tell.
  let mark = 'waiting';
  let asked = null;
  try {
    asked = S.be.keysIn?.();
  } catch {
    asked = null;
  }
  if (!asked || typeof asked.then !== 'function') mark = 'unknown';
  // The time without a key counts only while the page itself runs: a page held up for a while
  // (a loaded machine) has its keys still to come when it wakes.
  let idle = 0;
  let lastCheck = now();
  let keysThen = typing.keys;
  return new Promise((resolve) => {
    let timer = null;
    let ended = false;
    const check = () => {
      if (ended) return;
      clearTimeout(timer);
      const at = now();
      const waited = at - start;
      const quiet = at - typing.lastAt;
      if (typing.keys !== keysThen) idle = 0;
      else idle += Math.min(at - lastCheck, 50);
      keysThen = typing.keys;
      lastCheck = at;
      let done;
      if (mark === 'in') done = true;
      else if (mark === 'waiting') done = idle >= TYPING_STALL_MS || waited >= TYPING_CAP_MS;
      else done = quiet >= TYPING_QUIET_MS || waited >= TYPING_WAIT_MS;
      if (done) {
        ended = true;
        // Every key is in: the button that was pressed takes the focus, as a click gives it.
        const pressed = typing.pressed;
        typing.pressed = null;
        if (pressed && isTextField(document.activeElement)) pressed.focus({ preventScroll: true });
        resolve();
        return;
      }
      timer = setTimeout(check, mark === 'waiting' ? 20 : Math.max(1, Math.min(TYPING_QUIET_MS - quiet, TYPING_WAIT_MS - waited) + 1));
    };
    asked?.then?.(
      (v) => { mark = v === true ? 'in' : 'unknown'; check(); },
      () => { mark = 'unknown'; check(); });
    check();
  });
}

// A press of the mouse on el while a text field has the focus leaves the focus there; with
// takesFocus, el takes it once every key is in (typingSettled), as a click gives it.
function keepTypingFocus(el, takesFocus) {
  el.addEventListener('mousedown', (e) => {
    if (!isTextField(document.activeElement)) return;
    e.preventDefault();
    if (takesFocus) typing.pressed = e.currentTarget;
  });
}

function watchFocusWay() {
  document.addEventListener('keydown', (e) => { if (!MODIFIERS.has(e.key)) focusWay.keyDown = true; }, true);
  document.addEventListener('keyup', () => { focusWay.keyDown = false; }, true);
  document.addEventListener('focusin', (e) => { focusWay.byKey = focusWay.keyDown ? e.target : null; });
}

// On screen and shown: not inert, hidden or transparent (as the ready card is when it is not
// shown), not outside the window.
function onScreen(el) {
  if (el.closest('[inert]')) return false;
  for (let node = el; node instanceof Element; node = node.parentElement) {
    const style = getComputedStyle(node);
    if (style.display === 'none' || style.visibility === 'hidden' || Number(style.opacity) === 0) return false;
  }
  const r = el.getBoundingClientRect();
  return r.width > 0 && r.height > 0 && r.right > 0 && r.bottom > 0 && r.left < innerWidth && r.top < innerHeight;
}

export function onKey(e) {
  if (e.key === 'Escape') {
    guarded(closeDrawer)();
    return;
  }
  if (e.key !== 'Enter' || e.shiftKey) return;
  // Enter after the drawer was closed while its field took in the last keys: the field still has
  // the focus, but the drawer is gone and Enter installs, once the close is through.
  if (S.act === 'loadout' && drawerClosing) {
    e.preventDefault();
    guarded(commit)();
    return;
  }
  const focus = document.activeElement;
  if (focus && (focus.tagName === 'TEXTAREA' || focus.tagName === 'INPUT')) return;
  if (focus && focus === focusWay.byKey && onScreen(focus)) return;
  if (S.act === 'loadout') {
    // A lane or an item that was clicked keeps the focus, but Enter does not press it again:
    // on the loadout it means install (and nothing while the drawer is open).
    e.preventDefault();
    if (!drawerOpen()) guarded(commit)();
    return;
  }
  if (focus?.closest?.('.lane, .ditem, .chip, .tab')) return;
  if ($('ready').classList.contains('on') || S.act === 'done') {
    e.preventDefault();
    guarded(launch)();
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
  // A page loaded again (its process ended) gets back what the user chose before: the engine kept
  // it. The required components come along whatever was kept.
  const choice = isObject(info.choice) ? info.choice : {};
  if (Array.isArray(choice.ids)) {
    for (const id of choice.ids) if (typeof id === 'string' && comp(id)) S.sel.add(id);
    for (const c of m.components) if (c.required) S.sel.add(c.id);
  } else {
    for (const c of m.components) if (c.required || S.ci.get(c.id)?.recommended === true) S.sel.add(c.id);
  }
  if (str(choice.modelsDir) !== '') S.modelsDir = choice.modelsDir;
}

// What the engage panes saved before the page was loaded again: their notes and tab marks, the
// mission's text (never a key).
function restoreSaved(choice) {
  const keys = isObject(choice?.keys) ? choice.keys : null;
  if (keys && num(keys.count) > 0) {
    showNote('keys-note', keysNote(keys.count, keys.deferred === true));
    markTab('keys');
  }
  const mission = isObject(choice?.mission) ? choice.mission : null;
  if (!mission) return;
  if (str(mission.text) !== '') {
    $('mission').value = mission.text;
    installView.savedMission = mission.text;
  }
  if (mission.window === 'now') $('mission-window').querySelector('button[value="now"]')?.click();
  const queued = isObject(mission.queued) ? mission.queued : null;
  showNote('mission-note', queued ? missionQueuedNote(queued) : missionSavedNote({ willQueue: mission.willQueue === true }));
  if (queued) {
    $('ready-mission').textContent = missionQueuedNote(queued);
    $('ready-mission').classList.add('on');
  }
  installView.missionNoted = true;
  markTab('mission');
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

// The install the engine runs already, when it has one: a page loaded again while it runs (after
// the page's process ended, or any reload) shows it instead of offering a new choice. The commit
// marks its components right after it is made; a snapshot taken in between is asked again.
export async function runningInstall(tries = 20, pauseMs = 100) {
  for (let i = 0; ; i++) {
    let snap;
    try {
      snap = await S.be.snapshot();
    } catch {
      return null;
    }
    if (!isObject(snap) || snap.committed !== true) return null;
    const comps = list(snap.comps).filter(isObject);
    const ids = comps.filter((s) => s.phase !== 'skipped' && s.phase !== 'idle').map((s) => s.id).filter((id) => comp(id));
    if (ids.length || !comps.length || i + 1 >= tries) return { snap, ids };
    await new Promise((resolve) => setTimeout(resolve, pauseMs));
  }
}

// The milestone "core-ready" as the snapshot tells it, for a ready card shown after it passed.
export function coreReadyOf(snap, ids) {
  const phases = new Map(list(snap?.comps).filter(isObject).map((s) => [s.id, s.phase]));
  const failed = ids.filter((id) => !comp(id)?.background && phases.get(id) === 'error');
  return { kind: 'core-ready', ok: failed.length === 0, failed };
}

// Only a launch turns the window into the pill, which is far smaller than the normal window's
// minimum (940 × 620).
const inPill = () => innerWidth <= 420 && innerHeight <= 130;

export function resumeInstall({ snap, ids }) {
  S.committed = ids;
  S.sel = new Set(ids);
  S.snap = snap;
  // The install's clock counts from the earliest component's start, the nearest to the commit
  // that the engine tells.
  S.startedAt = now() - Math.max(0, ...list(snap.comps).map((s) => num(s?.elapsedMs)));
  S.coreReady = snap.coreReady === true;
  S.allDone = snap.allDone === true;
  buildLanes();
  view.scene.setLayout('side');
  setCoreLabel();
  enterInstall();
  restoreSaved(S.info?.choice);
  if (S.coreReady) view.scene.setCore({ ready: true });
  if (inPill()) {
    S.launched = true;
    document.body.classList.add('mini');
    view.scene.setLayout('mini');
  }
  if (S.allDone) {
    installView.endedAt = now();
    if (S.launched) setTimeout(() => afterInput(closeWindow, 1600), 4500);
    else enterDone();
  } else if (S.coreReady && !S.launched && backgroundRemains()) {
    showReady(coreReadyOf(snap, ids));
  }
  requestRender();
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
      colLeft: stageLeft,
    });
    view.coreLabel = document.createElement('div');
    view.coreLabel.className = 'core-label';
    $('lanes').append(view.coreLabel);
    sizes.watch(view.coreLabel);
    sizes.watch($('ready'));
    // A ready card that is not shown takes neither the focus nor keys.
    const ready = $('ready');
    const readyShown = () => { ready.inert = !ready.classList.contains('on'); };
    readyShown();
    new MutationObserver(readyShown).observe(ready, { attributes: true, attributeFilter: ['class'] });
    startIntro();
    wireChrome();
    wireLoadout();
    wireInstall();
    watchFocusWay();
    watchTyping();
    document.addEventListener('keydown', onKey);
    S.be.on('tick', (snap) => { S.snap = snap; requestRender(); });
    S.be.on('phase', onPhase);
    S.be.on('milestone', onMilestone);
    const askedAt = now();
    takeBoot(await S.be.boot());
    const running = await runningInstall();
    applyBrand();
    if (running) {
      resumeInstall(running);
      return;
    }
    buildLanes();
    view.scene.ignite();
    telemetry();
    fireAndForget(() => S.be.prefetch([...S.sel]));
    holdIntro(askedAt);
  } catch (e) {
    fatal(e);
  }
}

if (typeof document !== 'undefined') main();
