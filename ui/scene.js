// The stage behind the interface: a night sky on one canvas and, on the other,
// the lanes of the install circling a core. It draws no text; the controller
// places its labels from the positions handed to onFrame.
//
// Nothing here touches the page when the module loads, so node can import the
// geometry and the arithmetic below for tests.

const TAU = Math.PI * 2;

export const LANE_COLORS = Object.freeze({
  anchor: "#E9C46A",
  swift: "#6FA8DC",
  verifier: "#D4576B",
  reasoner: "#B57EDC",
  generalist: "#5FBFA8",
  workhorse: "#F2A65A",
  coder: "#9BC995",
  fast: "#4CC3D9",
  deep: "#8B6CC1",
  local: "#3D9B8F",
  flash: "#E07A5F",
  vision: "#D98E73",
});

const VIOLET_TEXT = "178,151,255";
const BONE_TEXT = "232,228,218";
const MINT_TEXT = "159,224,179";
const BONE_CSS = `rgb(${BONE_TEXT})`;
const SKY_BG = "#05060a";
const DONE_DOT = "#f4f1ea";
const ERROR_DOT = "#d4576b";
const SCRIBE = "#e8e4da";

// Built once rather than per frame: the stroke dash of a lane being installed
// (the context copies it), and the ring's properties that glide.
const INSTALL_DASH = [3, 4];
const NO_DASH = [];
const GLIDE_KEYS = ["cx", "cy", "rx", "ry", "s"];

const MAX_BACKING = 3200000;
// The twinkles are repainted ten times a second: their slowest swing takes
// 1.7 s, so more often shows nothing more, and every repaint of the sky is a
// full-window repaint for a page drawn in software.
const SKY_EVERY_MS = 100;
// What the field drew is faded away after this much stepped time (0.83 per
// sixtieth of a second leaves nothing visible after 1.5 s), so the fade and
// the clearing touch only the box drawn into within that time.
const INK_LIFE = 1.5;
const INK_BUCKET = 0.25;
const START_PARTICLES = 700;
const DEFAULT_COL_LEFT = 524;

const NEBULAE = [
  [0.62, 0.34, 1100, 600, "rgba(93,70,190,.20)"],
  [0.08, 0.88, 700, 420, "rgba(40,120,255,.10)"],
  [0.94, 0.12, 600, 400, "rgba(40,180,140,.08)"],
];

// ---------------------------------------------------------------------------
// Colours

// The colour of a lane kind. Only the table's own entries count: a kind such
// as "constructor" or "__proto__" must not reach Object.prototype.
export function laneKindColor(kind) {
  return typeof kind === "string" && Object.hasOwn(LANE_COLORS, kind)
    ? LANE_COLORS[kind]
    : LANE_COLORS.anchor;
}

const HEX = /^#([0-9a-fA-F]{3}|[0-9a-fA-F]{6})$/;

// "#abc" or "#aabbcc" as [r, g, b]; anything else (missing "#", other lengths,
// stray characters, non-text) is null rather than a half-parsed NaN colour.
export function parseHexColor(text) {
  if (typeof text !== "string") return null;
  const m = HEX.exec(text);
  if (!m) return null;
  let h = m[1];
  if (h.length === 3) h = h[0] + h[0] + h[1] + h[1] + h[2] + h[2];
  return [0, 2, 4].map((i) => parseInt(h.slice(i, i + 2), 16));
}

// A lane's colour as it is drawn: the given one when it parses, else the anchor.
export function laneColorOf(color) {
  return parseHexColor(color) ? color : LANE_COLORS.anchor;
}

const RGB_TEXT = /^(\d{1,3}),(\d{1,3}),(\d{1,3})$/;

// A wave colour "r,g,b"; anything else falls back to the given default.
export function rgbTextOr(text, fallback) {
  const m = typeof text === "string" ? RGB_TEXT.exec(text.replace(/\s+/g, "")) : null;
  if (!m || m.slice(1).some((v) => Number(v) > 255)) return fallback;
  return m.slice(1).join(",");
}

// ---------------------------------------------------------------------------
// Arithmetic

export const clamp = (v, lo, hi) => (v < lo ? lo : v > hi ? hi : v);
export const ease3 = (x) => 1 - (1 - x) ** 3;
export const smoothstep = (x) => x * x * (3 - 2 * x);
const num = (v) => (typeof v === "number" && Number.isFinite(v) ? v : 0);

// The drawing ratio and the backing size for a W × H canvas, or null while the
// size is too small to draw (a window still being created reports 0 × 0).
export function backingSize(W, H, dpr, quality = 1) {
  if (!(W >= 2 && H >= 2)) return null;
  let d = typeof dpr === "number" && Number.isFinite(dpr) && dpr > 0 ? dpr : 1;
  d = Math.min(d, 2);
  if (W * H * d * d > MAX_BACKING) d = Math.sqrt(MAX_BACKING / (W * H));
  const ratio = Math.max(1, d * quality);
  return { ratio, width: Math.round(W * ratio), height: Math.round(H * ratio) };
}

// The ring's geometry for a layout: centre, half-axes and scale.
export function layoutTarget(name, W, H, colLeft) {
  if (name === "mini") return { cx: 48, cy: H / 2, rx: 27, ry: 19, s: 0.42 };
  if (name === "side") {
    const L = colLeft;
    const rx = clamp((W - L - 2 * 150 - 20) / 2, 105, 250);
    return { cx: L + 150 + rx, cy: 0.47 * H, rx, ry: Math.max(0.62 * rx, 86), s: rx < 140 ? 0.9 : 1 };
  }
  const rx = clamp(0.17 * W, 140, 230);
  return { cx: W / 2, cy: 0.4 * H, rx, ry: 0.62 * rx, s: 1 };
}

export function rotationSpeed(layout) {
  return layout === "side" ? 0.022 : 0.04;
}

// Lane i of n on the ring: writes ang, x, y, scale, alpha into out.
export function placeOnRing(out, i, n, rotation, g) {
  const a = 0.75 * Math.PI + (i / Math.max(1, n)) * TAU + rotation;
  const depth = (Math.sin(a) + 1) / 2;
  out.ang = a;
  out.x = g.cx + Math.cos(a) * g.rx;
  out.y = g.cy + Math.sin(a) * g.ry;
  out.scale = (0.82 + 0.34 * depth) * g.s;
  out.alpha = 0.55 + 0.45 * depth;
  return out;
}

// How far the lanes have come from their scatter points, ms after the intro began.
export function convergence(elapsedMs) {
  if (elapsedMs < 300) return 0;
  return ease3(clamp((elapsedMs - 300) / 900, 0, 1));
}

// Opacity of the intro line between two lanes d pixels apart, 0 for none.
export function introEdgeAlpha(elapsedMs, d) {
  if (!(elapsedMs < 2600)) return 0;
  if (elapsedMs < 1200) return d < 220 ? (1 - d / 220) * 0.22 : 0;
  if (!(d < 120)) return 0;
  let o = (1 - d / 120) * 0.4;
  if (elapsedMs >= 1800) o *= clamp(1 - (elapsedMs - 1800) / 800, 0, 1);
  return o;
}

// Particles a lane sends to the core per second.
export function emissionRate(phase, rate, layout) {
  switch (phase || "idle") {
    case "fetching":
      return clamp(5 + (1.1 * num(rate)) / 1e6, 5, 95);
    case "unpacking":
      return 26;
    case "verifying":
      return 8;
    case "done":
      return 0.35;
    case "idle":
      return layout === "mini" ? 0 : 0.5;
    default:
      return 0;
  }
}

// Opacity of the black wiped over the field each frame; leaves the trails.
export function fadeAlpha(step, layout) {
  const f = layout === "mini" ? 0.3 : 0.17;
  return 1 - (1 - f) ** (60 * step);
}

// Fraction of the way the ring glides to its target in `real` seconds.
export function glideFraction(real) {
  return 1 - (1 - 0.075) ** (60 * real);
}

// One frame's look at the drawing time inside the frame (q.avg, ms): the
// gap between frames is no measure here, so that a throttled or busy window
// does not degrade itself for good. q holds quality, avg, slow (s) and
// maxParticles; returns true when the quality just stepped down and the
// canvases need resizing.
export function stepQuality(q, step) {
  if (!(q.avg > 9 && q.quality > 0.6)) {
    q.slow = 0;
    return false;
  }
  q.slow += step;
  if (!(q.slow > 1.5)) return false;
  q.quality *= 0.8;
  q.maxParticles = Math.round(q.maxParticles * 0.7);
  q.slow = 0;
  q.avg = 6;
  return true;
}

// The core's eases over a frame of `step` seconds.
export function easeCore(core, step) {
  const k = 60 * step;
  core.shown += (num(core.progress) - core.shown) * (1 - 0.92 ** k);
  core.flash *= 0.94 ** k;
  core.mint += ((core.ready ? 1 : 0) - core.mint) * (1 - 0.96 ** k);
  return core;
}

// A particle's point at t on its curve from (ox, oy) to the core (kx, ky); the
// control point bends off the midpoint along the perpendicular.
export function particlePoint(out, ox, oy, kx, ky, bend, t) {
  const dx = kx - ox;
  const dy = ky - oy;
  const cx = (ox + kx) / 2 - dy * bend;
  const cy = (oy + ky) / 2 + dx * bend;
  const u = 1 - t;
  out.x = u * u * ox + 2 * u * t * cx + t * t * kx;
  out.y = u * u * oy + 2 * u * t * cy + t * t * ky;
  return out;
}

// The scribe at position pos (0 to 2) between the core (kx, ky) and a lane: out
// along a fixed bend and back the same way.
export function scribePoint(out, kx, ky, lx, ly, pos) {
  return particlePoint(out, kx, ky, lx, ly, 0.22, smoothstep(pos < 1 ? pos : 2 - pos));
}

// ---------------------------------------------------------------------------
// Boxes: { l, t, r, b }, empty when l > r.

export const emptyBox = () => ({ l: Infinity, t: Infinity, r: -Infinity, b: -Infinity });
export const isEmptyBox = (a) => !(a.l <= a.r && a.t <= a.b);

// Grows `into` by the point (x, y) with a margin of m on every side.
export function inkPoint(into, x, y, m) {
  if (x - m < into.l) into.l = x - m;
  if (y - m < into.t) into.t = y - m;
  if (x + m > into.r) into.r = x + m;
  if (y + m > into.b) into.b = y + m;
  return into;
}

export function unionBox(into, a) {
  if (isEmptyBox(a)) return into;
  if (a.l < into.l) into.l = a.l;
  if (a.t < into.t) into.t = a.t;
  if (a.r > into.r) into.r = a.r;
  if (a.b > into.b) into.b = a.b;
  return into;
}

// The box on whole pixels, two more on every side for the edges' smoothing,
// inside a W × H canvas; null when nothing of it is on the canvas.
export function pixelBox(a, W, H) {
  if (isEmptyBox(a)) return null;
  const l = Math.max(0, Math.floor(a.l) - 2);
  const t = Math.max(0, Math.floor(a.t) - 2);
  const r = Math.min(W, Math.ceil(a.r) + 2);
  const b = Math.min(H, Math.ceil(a.b) + 2);
  return l < r && t < b ? { l, t, r, b } : null;
}

// The parts of box `outer` outside box `inner` as [x, y, w, h] rectangles.
export function boxMinus(outer, inner) {
  if (!outer) return [];
  if (!inner || inner.l >= outer.r || inner.r <= outer.l || inner.t >= outer.b || inner.b <= outer.t) {
    return [[outer.l, outer.t, outer.r - outer.l, outer.b - outer.t]];
  }
  const out = [];
  const t = Math.max(outer.t, inner.t);
  const b = Math.min(outer.b, inner.b);
  if (inner.t > outer.t) out.push([outer.l, outer.t, outer.r - outer.l, inner.t - outer.t]);
  if (inner.b < outer.b) out.push([outer.l, inner.b, outer.r - outer.l, outer.b - inner.b]);
  if (inner.l > outer.l) out.push([outer.l, t, inner.l - outer.l, b - t]);
  if (inner.r < outer.r) out.push([inner.r, t, outer.r - inner.r, b - t]);
  return out;
}

// ---------------------------------------------------------------------------
// The scene

function makeCanvas(w, h) {
  const c = document.createElement("canvas");
  c.width = w;
  c.height = h;
  return c;
}

export function createScene(options = {}) {
  const { sky, field } = options;
  const onFrame = typeof options.onFrame === "function" ? options.onFrame : null;
  const colLeftOpt = options.colLeft ?? DEFAULT_COL_LEFT;
  const skyCtx = sky.getContext("2d");
  const ctx = field.getContext("2d");
  const clock = () => performance.now();
  const raf = (f) => requestAnimationFrame(f);
  const reduced = !!(
    typeof matchMedia === "function" && matchMedia("(prefers-reduced-motion: reduce)").matches
  );

  let W = 0;
  let H = 0;
  let ratio = 1;
  let layout = "ignite";
  const cur = { cx: 0, cy: 0, rx: 0, ry: 0, s: 1 };
  let rotation = 0;
  let lanes = [];
  let byId = new Map();
  const core = { progress: 0, shown: 0, ready: false, flash: 0, mint: 0 };
  let waves = [];
  const q = { quality: 1, avg: 4, slow: 0, maxParticles: START_PARTICLES };

  // Particles live in pool[0 .. live); the rest are spares for reuse.
  const pool = [];
  let live = 0;
  const colours = []; // distinct particle colours; a particle keeps an index
  const colourCount = [];

  let skyImage = null;
  let twinkles = [];
  let lastSky = -Infinity;
  let skyForced = true;

  // What the field canvas may hold pixels in: the box drawn into during the
  // current bucket of stepped time, the boxes of the buckets before it that
  // are not yet faded away, and the box faded last frame.
  let ink = emptyBox();
  let inkAge = 0;
  const inkBuckets = [];
  let held = null;
  const sprites = new Map();

  const t0 = clock();
  let introAt = t0;
  let last = t0;
  let running = false;
  let pending = false;
  // While keys come into a text field the stage holds still, so the page
  // takes every key in at once; the loop wakes by a timer when the rest ends.
  let restUntil = 0;
  let wake = 0;
  let rested = false;
  let resizePending = 0;
  const scratch = { x: 0, y: 0 };
  const frameCore = { x: 0, y: 0, r: 0 };
  const frameInfo = { lanes, core: frameCore, layout };

  function colLeft() {
    const v = typeof colLeftOpt === "function" ? colLeftOpt() : colLeftOpt;
    return typeof v === "number" && Number.isFinite(v) ? v : DEFAULT_COL_LEFT;
  }

  function target() {
    return layoutTarget(layout, W, H, colLeft());
  }

  // The glow sprite of a colour given as "r,g,b".
  function sprite(key) {
    let s = sprites.get(key);
    if (!s) {
      s = makeCanvas(128, 128);
      const g = s.getContext("2d");
      const grad = g.createRadialGradient(64, 64, 0, 64, 64, 64);
      grad.addColorStop(0, `rgba(${key},1)`);
      grad.addColorStop(0.18, `rgba(${key},0.55)`);
      grad.addColorStop(0.45, `rgba(${key},0.14)`);
      grad.addColorStop(1, `rgba(${key},0)`);
      g.fillStyle = grad;
      g.fillRect(0, 0, 128, 128);
      sprites.set(key, s);
    }
    return s;
  }

  function colourIndex(css) {
    let i = colours.indexOf(css);
    if (i < 0) {
      i = colours.length;
      colours.push(css);
      colourCount.push(0);
    }
    return i;
  }

  function setColour(lane, color) {
    lane.color = laneColorOf(color);
    lane.rgb = parseHexColor(lane.color);
    lane.key = lane.rgb.join(",");
    lane.css = `rgb(${lane.key})`;
    lane.ci = colourIndex(lane.css);
  }

  function scatter(lane) {
    const a = Math.random() * TAU;
    const d = 50 + Math.random() * 170;
    lane.scatter = { x: Math.cos(a) * d, y: Math.sin(a) * d * 0.8 };
    lane.drift = Math.random() * TAU;
  }

  function buildSky() {
    const bw = sky.width;
    const bh = sky.height;
    skyImage = makeCanvas(bw, bh);
    const g = skyImage.getContext("2d");
    g.fillStyle = SKY_BG;
    g.fillRect(0, 0, bw, bh);
    g.setTransform(ratio, 0, 0, ratio, 0, 0);
    for (const [fx, fy, rx, ry, colour] of NEBULAE) {
      g.save();
      g.translate(fx * W, fy * H);
      g.scale(1, ry / rx);
      const grad = g.createRadialGradient(0, 0, 0, 0, 0, rx);
      grad.addColorStop(0, colour);
      grad.addColorStop(1, "rgba(0,0,0,0)");
      g.fillStyle = grad;
      g.fillRect(-rx, -rx, 2 * rx, 2 * rx);
      g.restore();
    }
    twinkles = [];
    const count = Math.round((W * H) / 9000);
    for (let i = 0; i < count; i++) {
      const x = Math.random() * W;
      const y = Math.random() * H;
      const r = Math.random() < 0.12 ? 1.3 : 0.7;
      const pick = Math.random();
      const rgb = pick < 0.2 ? "178,151,255" : pick < 0.44 ? "143,176,255" : "232,234,240";
      const op = 0.22 + Math.random() * 0.5;
      if (Math.random() < 0.18) {
        twinkles.push({ x, y, r, css: `rgb(${rgb})`, op, rate: 1.2 + Math.random() * 2.4, phase: Math.random() * TAU });
      } else {
        g.fillStyle = `rgba(${rgb},${op.toFixed(3)})`;
        g.beginPath();
        g.arc(x, y, r, 0, TAU);
        g.fill();
      }
    }
    skyForced = true;
  }

  function drawSky(now) {
    // Under reduced motion the stars hold still, so only a rebuild repaints.
    if (!skyForced && (reduced || now - lastSky < SKY_EVERY_MS)) return;
    skyForced = false;
    lastSky = now;
    skyCtx.setTransform(1, 0, 0, 1, 0, 0);
    skyCtx.globalAlpha = 1;
    skyCtx.drawImage(skyImage, 0, 0);
    if (layout === "mini") return;
    skyCtx.setTransform(ratio, 0, 0, ratio, 0, 0);
    const t = now / 1000;
    for (const s of twinkles) {
      const k = reduced ? 1 : 0.55 + 0.45 * Math.sin(t * s.rate + s.phase);
      skyCtx.globalAlpha = clamp(s.op * k, 0, 1);
      skyCtx.fillStyle = s.css;
      skyCtx.beginPath();
      skyCtx.arc(s.x, s.y, s.r, 0, TAU);
      skyCtx.fill();
    }
    skyCtx.globalAlpha = 1;
  }

  function resize() {
    let w = 0;
    let h = 0;
    if (typeof field.getBoundingClientRect === "function") {
      const r = field.getBoundingClientRect();
      w = r.width;
      h = r.height;
    }
    if (!w || !h) {
      w = globalThis.innerWidth || 0;
      h = globalThis.innerHeight || 0;
    }
    const b = backingSize(w, h, globalThis.devicePixelRatio, q.quality);
    if (!b) return;
    W = w;
    H = h;
    ratio = b.ratio;
    for (const c of [sky, field]) {
      c.width = b.width;
      c.height = b.height;
    }
    ctx.setTransform(ratio, 0, 0, ratio, 0, 0);
    // A resized canvas is blank: nothing is left to fade.
    ink = emptyBox();
    inkAge = 0;
    inkBuckets.length = 0;
    held = null;
    buildSky();
    Object.assign(cur, target());
  }

  function spawn(lane, speedFactor) {
    if (live >= q.maxParticles) return;
    let p = pool[live];
    if (!p) {
      p = { ox: 0, oy: 0, x: 0, y: 0, px: 0, py: 0, bend: 0, t: 0, speed: 0, ci: 0 };
      pool.push(p);
    }
    live++;
    p.ox = lane.x + (Math.random() * 2 - 1) * 3;
    p.oy = lane.y + (Math.random() * 2 - 1) * 3;
    p.x = p.px = p.ox;
    p.y = p.py = p.oy;
    p.bend = (0.12 + Math.random() * 0.3) * (Math.random() < 0.5 ? -1 : 1);
    p.t = 0;
    p.speed = (0.42 + Math.random() * 0.36) * speedFactor;
    p.ci = lane.ci;
  }

  function particles(step) {
    for (const lane of lanes) {
      if (!lane.active) continue;
      const phase = lane.phase;
      const perSecond = emissionRate(phase, lane.rate, layout);
      if (perSecond <= 0) continue;
      lane.emit += perSecond * step;
      const slow = phase === "idle" || phase === "done" ? 0.6 : 1;
      while (lane.emit >= 1) {
        lane.emit -= 1;
        spawn(lane, slow);
      }
    }
    colourCount.fill(0);
    for (let i = 0; i < live; ) {
      const p = pool[i];
      p.t += p.speed * step;
      if (p.t >= 1) {
        core.flash = Math.min(1, core.flash + 0.012);
        pool[i] = pool[live - 1];
        pool[live - 1] = p;
        live--;
        continue;
      }
      p.px = p.x;
      p.py = p.y;
      particlePoint(p, p.ox, p.oy, cur.cx, cur.cy, p.bend, p.t);
      inkPoint(ink, p.px, p.py, 2);
      inkPoint(ink, p.x, p.y, 2);
      colourCount[p.ci]++;
      i++;
    }
    if (!live) return;
    ctx.save();
    ctx.globalCompositeOperation = "lighter";
    ctx.lineCap = "round";
    ctx.globalAlpha = 0.9;
    ctx.lineWidth = 1.5 * cur.s + 0.2;
    for (let c = 0; c < colours.length; c++) {
      if (!colourCount[c]) continue;
      ctx.beginPath();
      for (let i = 0; i < live; i++) {
        const p = pool[i];
        if (p.ci !== c) continue;
        ctx.moveTo(p.px, p.py);
        ctx.lineTo(p.x, p.y);
      }
      ctx.strokeStyle = colours[c];
      ctx.stroke();
    }
    ctx.restore();
  }

  function edges(elapsed) {
    if (reduced || !(elapsed < 2600)) return;
    ctx.lineWidth = 1;
    ctx.strokeStyle = elapsed < 1200 ? "rgb(120,120,130)" : "rgb(94,106,210)";
    for (let i = 0; i < lanes.length; i++) {
      const a = lanes[i];
      for (let j = i + 1; j < lanes.length; j++) {
        const b = lanes[j];
        const o = introEdgeAlpha(elapsed, Math.hypot(a.x - b.x, a.y - b.y));
        if (o <= 0) continue;
        ctx.globalAlpha = o;
        ctx.beginPath();
        ctx.moveTo(a.x, a.y);
        ctx.lineTo(b.x, b.y);
        ctx.stroke();
      }
    }
    ctx.globalAlpha = 1;
  }

  function circle(x, y, r) {
    ctx.beginPath();
    ctx.arc(x, y, Math.max(0, r), 0, TAU);
  }

  // The part p (0 to 1) of a progress ring, clockwise from twelve o'clock.
  function progressArc(x, y, r, p) {
    ctx.beginPath();
    ctx.arc(x, y, r, -Math.PI / 2, -Math.PI / 2 + p * TAU);
  }

  function drawLane(lane, t) {
    const sc = lane.scale;
    // The glow, the widest ring and the dot; the filament lies between
    // the lane and the core, whose own box holds the other end.
    inkPoint(ink, lane.x, lane.y, Math.max((34 + 40 * lane.pulse) * sc / 2, (7 + 10 * lane.pulse) * sc, 9 * sc) + 2);
    if (!lane.active) {
      circle(lane.x, lane.y, 4.2 * sc);
      ctx.lineWidth = 1.2;
      ctx.strokeStyle = lane.css;
      ctx.globalAlpha = clamp(0.32 * lane.alpha, 0, 1);
      ctx.stroke();
      return;
    }
    const phase = lane.phase;
    if (phase !== "idle") {
      ctx.beginPath();
      ctx.moveTo(lane.x, lane.y);
      ctx.lineTo(cur.cx, cur.cy);
      ctx.lineWidth = 1;
      if (phase === "done") {
        ctx.strokeStyle = BONE_CSS;
        ctx.globalAlpha = clamp(0.12 + 0.04 * Math.sin(1.3 * t + lane.x), 0, 1);
      } else {
        ctx.strokeStyle = lane.css;
        ctx.globalAlpha = 0.06;
      }
      ctx.stroke();
    }
    const busy = phase === "fetching" || phase === "unpacking" || phase === "verifying";
    const g = (busy ? 0.32 + 0.14 * Math.sin(4 * t + 0.1 * lane.x) : phase === "done" ? 0.26 : 0.2) + 0.6 * lane.pulse;
    const size = (34 + 40 * lane.pulse) * sc;
    ctx.globalAlpha = clamp(g * lane.alpha, 0, 1);
    ctx.drawImage(sprite(lane.key), lane.x - size / 2, lane.y - size / 2, size, size);
    ctx.globalAlpha = 1;
    circle(lane.x, lane.y, (phase === "done" ? 3.2 : 3.6) * sc);
    ctx.fillStyle = phase === "done" ? DONE_DOT : phase === "error" ? ERROR_DOT : lane.css;
    ctx.fill();
    const r = 9 * sc;
    switch (phase) {
      case "fetching":
      case "unpacking":
      case "verifying":
      case "waiting":
      case "queued": {
        ctx.lineWidth = 1.4;
        ctx.strokeStyle = lane.css;
        circle(lane.x, lane.y, r);
        ctx.globalAlpha = 0.16;
        ctx.stroke();
        const p = clamp(lane.progress, 0, 1);
        if (p > 0) {
          progressArc(lane.x, lane.y, r, p);
          ctx.globalAlpha = 0.95;
          ctx.stroke();
        }
        break;
      }
      case "installing":
      case "configuring":
        ctx.lineWidth = 1.4;
        ctx.strokeStyle = lane.css;
        ctx.globalAlpha = 0.85;
        ctx.setLineDash(INSTALL_DASH);
        ctx.lineDashOffset = -((t * 18) % 7);
        circle(lane.x, lane.y, r);
        ctx.stroke();
        ctx.setLineDash(NO_DASH);
        ctx.lineDashOffset = 0;
        break;
      case "done":
        ctx.lineWidth = 1.2;
        ctx.strokeStyle = BONE_CSS;
        ctx.globalAlpha = clamp(0.7 + 0.3 * lane.pulse, 0, 1);
        circle(lane.x, lane.y, (7 + 10 * lane.pulse) * sc);
        ctx.stroke();
        break;
      case "error":
        ctx.lineWidth = 1.4;
        ctx.strokeStyle = "rgba(212,87,107,.8)";
        circle(lane.x, lane.y, r);
        ctx.stroke();
        break;
      default:
        break;
    }
    ctx.globalAlpha = 1;
  }

  function scribes(step) {
    const h = 3.2 * cur.s + 0.6;
    ctx.fillStyle = SCRIBE;
    for (const lane of lanes) {
      if (!lane.active || (lane.phase !== "installing" && lane.phase !== "configuring")) continue;
      lane.scribe = (lane.scribe + 0.75 * step) % 2;
      scribePoint(scratch, cur.cx, cur.cy, lane.x, lane.y, lane.scribe);
      inkPoint(ink, scratch.x, scratch.y, 1.6 * h + 1);
      ctx.beginPath();
      ctx.moveTo(scratch.x, scratch.y - 1.6 * h);
      ctx.lineTo(scratch.x + h, scratch.y);
      ctx.lineTo(scratch.x, scratch.y + 1.6 * h);
      ctx.lineTo(scratch.x - h, scratch.y);
      ctx.closePath();
      ctx.fill();
    }
  }

  function drawCore(now, step, t) {
    easeCore(core, step);
    const p = clamp(core.shown, 0, 1);
    const b = reduced ? 1 : 1 + 0.04 * Math.sin(1.1 * t);
    const i = reduced ? 1 : ease3(clamp((now - introAt - 500) / 900, 0, 1));
    const s = cur.s;
    const size = (110 + 70 * p + 60 * core.flash + 40 * core.mint) * s * i * b;
    inkPoint(ink, cur.cx, cur.cy, Math.max(size / 2, 30 * s + 6, (5.5 + 3.5 * p) * s * i * b + 1));
    if (size > 0) {
      ctx.globalAlpha = clamp(0.32 + 0.22 * p + 0.25 * core.flash, 0, 0.9);
      ctx.drawImage(sprite(core.mint > 0.5 ? MINT_TEXT : VIOLET_TEXT), cur.cx - size / 2, cur.cy - size / 2, size, size);
    }
    ctx.globalAlpha = clamp(0.92 * i, 0, 1);
    circle(cur.cx, cur.cy, (5.5 + 3.5 * p) * s * i * b);
    ctx.fillStyle = "rgb(244,241,234)";
    ctx.fill();
    ctx.globalAlpha = 1;
    const R = 30 * s + 4;
    if (layout !== "ignite" || core.progress > 0) {
      ctx.lineWidth = 1.6;
      circle(cur.cx, cur.cy, R);
      ctx.strokeStyle = "rgba(232,228,218,.09)";
      ctx.stroke();
      if (p > 0.001) {
        progressArc(cur.cx, cur.cy, R, p);
        ctx.strokeStyle = core.mint > 0.5 ? "rgba(159,224,179,.9)" : "rgba(232,228,218,.75)";
        ctx.stroke();
      }
    }
    if (waves.length) {
      const big = Math.max(W, H);
      const keep = [];
      for (const w of waves) {
        const k = (now - w.start) / 1100;
        if (k >= 1) continue;
        keep.push(w);
        if (k < 0) continue;
        const e = ease3(k);
        const lw = 2 * (1 - e) + 0.5;
        inkPoint(ink, cur.cx - e * big * 0.5, cur.cy - e * big * 0.36, lw);
        inkPoint(ink, cur.cx + e * big * 0.5, cur.cy + e * big * 0.36, lw);
        ctx.beginPath();
        ctx.ellipse(cur.cx, cur.cy, e * big * 0.5, e * big * 0.36, 0, 0, TAU);
        ctx.lineWidth = lw;
        ctx.strokeStyle = w.css;
        ctx.globalAlpha = 0.6 * (1 - e);
        ctx.stroke();
      }
      waves = keep;
      ctx.globalAlpha = 1;
    }
    frameCore.x = cur.cx;
    frameCore.y = cur.cy;
    frameCore.r = R;
  }

  // Fades what the field holds, inside the box it may hold pixels in alone,
  // and clears what has dropped out of that box: the canvas is blank outside
  // it, so the picture is the one a fade of the whole canvas gives, while a
  // page drawn in software repaints only that box.
  function fadeField(step) {
    for (const bucket of inkBuckets) bucket.age += step;
    inkAge += step;
    if (inkAge >= INK_BUCKET) {
      inkBuckets.push({ age: 0, box: ink });
      ink = emptyBox();
      inkAge = 0;
    }
    while (inkBuckets.length && inkBuckets[0].age > INK_LIFE) inkBuckets.shift();
    const region = unionBox(emptyBox(), ink);
    for (const bucket of inkBuckets) unionBox(region, bucket.box);
    const box = pixelBox(region, W, H);
    for (const [x, y, w, h] of boxMinus(held, box)) ctx.clearRect(x, y, w, h);
    held = box;
    if (!box) return;
    ctx.save();
    ctx.globalCompositeOperation = "destination-out";
    ctx.globalAlpha = fadeAlpha(step, layout);
    ctx.fillStyle = "#000";
    ctx.fillRect(box.l, box.t, box.r - box.l, box.b - box.t);
    ctx.restore();
  }

  // After drawing, the box faded next holds this frame's drawing too.
  function holdInk() {
    const box = pixelBox(ink, W, H);
    if (!box) return;
    if (!held) held = box;
    else unionBox(held, box);
  }

  function frame() {
    pending = false;
    const now = clock();
    if (!running) return;
    if (now < restUntil) {
      rested = true;
      if (!wake) {
        wake = setTimeout(() => {
          wake = 0;
          request();
        }, restUntil - now);
      }
      return;
    }
    if (rested) {
      // The first frame after a rest takes a small step, as after a pause.
      rested = false;
      last = now;
    }
    if (W < 2 || H < 2) {
      request();
      return;
    }
    const real = Math.min(1, Math.max(0, (now - last) / 1000));
    const step = Math.min(0.1, real);
    last = now;

    if (stepQuality(q, step)) resize();

    const tg = target();
    const k = glideFraction(real);
    for (const key of GLIDE_KEYS) cur[key] += (tg[key] - cur[key]) * k;

    if (!reduced) rotation += rotationSpeed(layout) * step;
    drawSky(now);

    fadeField(step);

    const elapsed = now - introAt;
    const conv = reduced ? 1 : convergence(elapsed);
    const n = lanes.length;
    for (let i = 0; i < n; i++) {
      const lane = lanes[i];
      placeOnRing(lane, i, n, rotation, cur);
      if (conv < 1) {
        const da = lane.drift + elapsed / 1000;
        const sx = cur.cx + lane.scatter.x + Math.cos(da) * 6;
        const sy = cur.cy + lane.scatter.y + Math.sin(da) * 6;
        lane.x = sx + (lane.x - sx) * conv;
        lane.y = sy + (lane.y - sy) * conv;
      }
    }

    // The pulse settles under reduced motion too, so a finished lane's ring
    // does not stay at full size.
    const settle = 0.95 ** (60 * step);
    for (const lane of lanes) lane.pulse *= settle;
    if (!reduced) particles(step);

    const t = now / 1000;
    edges(elapsed);
    for (const lane of lanes) drawLane(lane, t);
    if (!reduced) scribes(step);
    drawCore(now, step, t);
    holdInk();

    frameInfo.lanes = lanes;
    frameInfo.layout = layout;
    if (onFrame) onFrame(frameInfo);
    q.avg = 0.95 * q.avg + 0.05 * (clock() - now);
    request();
  }

  function request() {
    if (pending || !running) return;
    pending = true;
    raf(frame);
  }

  function isHidden() {
    return typeof document !== "undefined" && document.visibilityState === "hidden";
  }

  function onVisibility() {
    if (isHidden()) {
      running = false;
      return;
    }
    if (running) return;
    running = true;
    last = clock();
    request();
  }

  const scene = {
    setLanes(list) {
      const next = [];
      const map = new Map();
      for (const item of Array.isArray(list) ? list : []) {
        if (!item || map.has(item.id)) continue;
        let lane = byId.get(item.id);
        if (!lane) {
          lane = {
            id: item.id, color: "", active: false, phase: "idle", progress: 0, rate: 0,
            rgb: null, key: "", css: "", ci: 0, x: cur.cx, y: cur.cy, ang: 0, scale: cur.s, alpha: 1,
            emit: 0, pulse: 0, scribe: Math.random() * 2, scatter: null, drift: 0,
          };
          scatter(lane);
        }
        setColour(lane, item.color);
        lane.active = !!item.active;
        map.set(item.id, lane);
        next.push(lane);
      }
      lanes = next;
      byId = map;
    },
    update(id, patch) {
      const lane = byId.get(id);
      if (!lane || !patch || typeof patch !== "object") return;
      if (Object.hasOwn(patch, "active")) lane.active = !!patch.active;
      if (Object.hasOwn(patch, "phase")) {
        // Kept normalised here, so drawing reads it as it is: no text or "" is idle.
        const phase = typeof patch.phase === "string" && patch.phase ? patch.phase : "idle";
        if (phase === "done" && lane.phase !== "done") lane.pulse = 1;
        lane.phase = phase;
      }
      if (Object.hasOwn(patch, "progress")) lane.progress = num(patch.progress);
      if (Object.hasOwn(patch, "rate")) lane.rate = num(patch.rate);
    },
    setLayout(name) {
      // Any name but "side" and "mini" takes the intro's geometry.
      const next = typeof name === "string" ? name : "ignite";
      if (next === "mini") live = 0;
      if (next !== layout) skyForced = true;
      layout = next;
    },
    setCore(patch) {
      if (!patch || typeof patch !== "object") return;
      if (Object.hasOwn(patch, "progress")) core.progress = num(patch.progress);
      if (Object.hasOwn(patch, "ready")) core.ready = !!patch.ready;
    },
    burst(rgb = MINT_TEXT) {
      const now = clock();
      waves.push({ start: now, css: `rgb(${rgbTextOr(rgb, MINT_TEXT)})` }, { start: now + 200, css: BONE_CSS });
      core.flash = 1;
    },
    ignite() {
      introAt = clock();
      for (const lane of lanes) scatter(lane);
    },
    resize,
    // Holds the stage still for ms from now (a later rest only lengthens it).
    rest(ms) {
      const until = clock() + (typeof ms === "number" && Number.isFinite(ms) && ms > 0 ? ms : 0);
      if (until > restUntil) restUntil = until;
    },
    // Read-only figures for measuring the stage's speed; no caller relies on them.
    stats() {
      return { quality: q.quality, maxParticles: q.maxParticles, particles: live, avgMs: q.avg, ratio, layout, waves: waves.length, resting: clock() < restUntil, faded: held ? { ...held } : null };
    },
  };

  resize();
  if (typeof ResizeObserver === "function") {
    new ResizeObserver(() => {
      if (resizePending) cancelAnimationFrame(resizePending);
      resizePending = requestAnimationFrame(() => {
        resizePending = 0;
        resize();
      });
    }).observe(field);
  } else if (typeof addEventListener === "function") {
    addEventListener("resize", () => resize());
  }
  if (typeof document !== "undefined" && typeof document.addEventListener === "function") {
    document.addEventListener("visibilitychange", onVisibility);
  }
  running = !isHidden();
  request();
  return scene;
}
