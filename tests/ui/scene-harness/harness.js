// Drives the stage with a loadout-like lane set for screenshots and speed
// measurements. Query: layout=ignite|side|mini, set=loadout|install|stress|idle,
// lanes=N, ready=1 (burst=ms), labels=0, hud=1.
import { createScene, LANE_COLORS, laneKindColor } from "../../../ui/scene.js";

const q = new URLSearchParams(location.search);
const layout = q.get("layout") || "ignite";
const set = q.get("set") || "loadout";
const count = Number(q.get("lanes") || 12);
const labels = q.get("labels") !== "0";
const kinds = Object.keys(LANE_COLORS);

const lanesEl = document.getElementById("lanes");
const hud = document.getElementById("hud");
const labelOf = new Map();
const coreLabel = document.createElement("div");
coreLabel.className = "core-label";
coreLabel.textContent = "RTX 4090";
if (labels) lanesEl.append(coreLabel);

const stats = { frames: 0, times: [] };

function positionLabels(f) {
  stats.frames++;
  const now = performance.now();
  stats.times.push(now);
  if (stats.times.length > 2000) stats.times = stats.times.filter((t) => t > now - 5000);
  if (!labels || f.layout === "mini") return;
  for (const lane of f.lanes) {
    const el = labelOf.get(lane.id);
    if (!el) continue;
    // Label sizes are measured once: the texts never change here.
    el._w ||= el.offsetWidth;
    el._h ||= el.offsetHeight;
    const right = Math.cos(lane.ang) >= -0.2;
    const gap = 13 * lane.scale + 7;
    const x = right ? lane.x + gap : lane.x - gap - el._w;
    const y = lane.y - el._h / 2;
    const tf = `translate3d(${x.toFixed(1)}px,${y.toFixed(1)}px,0)`;
    if (el._tf !== tf) el.style.transform = el._tf = tf;
    const op = (0.62 + 0.38 * lane.alpha).toFixed(2);
    if (el._op !== op) el.style.opacity = el._op = op;
  }
  coreLabel._w ||= coreLabel.offsetWidth;
  const tf = `translate3d(${(f.core.x - coreLabel._w / 2).toFixed(1)}px,${(f.core.y + f.core.r + 16).toFixed(1)}px,0)`;
  if (coreLabel._tf !== tf) coreLabel.style.transform = coreLabel._tf = tf;
}

const scene = createScene({
  sky: document.getElementById("sky"),
  field: document.getElementById("field"),
  onFrame: positionLabels,
  colLeft: () => (innerWidth < 1060 ? 444 : 494),
});

const plan = [];
for (let i = 0; i < count; i++) {
  const kind = kinds[i % kinds.length];
  plan.push({ id: `comp-${i}`, kind, color: laneKindColor(kind) });
}
// Phases per lane for each set; rates in bytes per second.
const sets = {
  loadout: (i) => [
    { phase: "fetching", progress: 0.35, rate: 42e6 },
    { phase: "fetching", progress: 0.7, rate: 18e6 },
    { phase: "done", progress: 1 },
    { phase: "idle" },
    { phase: "fetching", progress: 0.12, rate: 60e6 },
    { phase: "idle", active: false },
    { phase: "idle" },
    { phase: "fetching", progress: 0.5, rate: 9e6 },
    { phase: "idle", active: false },
    { phase: "done", progress: 1 },
    { phase: "idle" },
    { phase: "idle", active: false },
  ][i % 12],
  install: (i) => [
    { phase: "installing" }, { phase: "fetching", progress: 0.4, rate: 30e6 }, { phase: "done" },
    { phase: "configuring" }, { phase: "verifying", progress: 0.8 }, { phase: "queued" },
    { phase: "error" }, { phase: "unpacking", progress: 0.3 }, { phase: "waiting" },
    { phase: "done" }, { phase: "skipped", active: false }, { phase: "queued" },
  ][i % 12],
  stress: () => ({ phase: "fetching", progress: 0.5, rate: 120e6 }),
  idle: () => ({ phase: "idle" }),
};
const phaseOf = sets[set] || sets.loadout;

scene.setLanes(plan.map((p, i) => ({ id: p.id, color: p.color, active: phaseOf(i).active !== false })));
for (const p of plan) {
  const el = document.createElement("div");
  el.className = "lane";
  el.style.setProperty("--lc", p.color);
  el.innerHTML = `<div class="nm">${p.kind} model</div><div class="meta">4.2 GB · download</div>`;
  lanesEl.append(el);
  labelOf.set(p.id, el);
}
scene.ignite();
plan.forEach((p, i) => {
  const { active, ...patch } = phaseOf(i);
  scene.update(p.id, patch);
});
if (layout !== "ignite") scene.setLayout(layout);
document.body.classList.toggle("mini", layout === "mini");
scene.setCore({ progress: set === "install" ? 0.46 : 0 });
// ready=1 turns the core mint with its burst, after `burst` ms (default at once).
if (q.get("ready") === "1") {
  setTimeout(() => {
    scene.setCore({ progress: 1, ready: true });
    scene.burst();
  }, Number(q.get("burst") || 0));
}

// Progress moves on so the rings and the core visibly advance.
setInterval(() => {
  plan.forEach((p, i) => {
    const ph = phaseOf(i);
    if (ph.phase === "fetching") scene.update(p.id, { progress: (ph.progress + performance.now() / 60000) % 1 });
  });
}, 250);

if (q.get("hud") === "1") {
  setInterval(() => {
    const s = scene.stats();
    hud.textContent = `q ${s.quality.toFixed(3)} · max ${s.maxParticles} · live ${s.particles} · avg ${s.avgMs.toFixed(2)} ms · ratio ${s.ratio.toFixed(2)}`;
  }, 500);
}

window.harness = {
  scene,
  stats,
  // Frames drawn in the last `ms` milliseconds.
  fps(ms = 1000) {
    const now = performance.now();
    return (stats.times.filter((t) => t > now - ms).length * 1000) / ms;
  },
  reset() { stats.frames = 0; stats.times = []; },
};
