import { test } from "node:test";
import assert from "node:assert/strict";
import {
  LANE_COLORS, laneKindColor, parseHexColor, laneColorOf, rgbTextOr, backingSize, layoutTarget,
  placeOnRing, convergence, introEdgeAlpha, emissionRate, fadeAlpha, glideFraction, stepQuality,
  easeCore, particlePoint, scribePoint, rotationSpeed,
} from "../../../ui/scene.js";

const near = (a, b, eps = 1e-9, msg) => assert.ok(Math.abs(a - b) <= eps, msg ?? `${a} ≉ ${b}`);

test("lane kinds resolve through the table's own entries only", () => {
  assert.equal(LANE_COLORS.anchor, "#E9C46A");
  assert.equal(Object.keys(LANE_COLORS).length, 12);
  assert.ok(Object.isFrozen(LANE_COLORS));
  const cases = [
    ["swift", "#6FA8DC"], ["vision", "#D98E73"], ["anchor", "#E9C46A"],
    ["unknown", "#E9C46A"], [undefined, "#E9C46A"], [null, "#E9C46A"], [42, "#E9C46A"],
    // Inherited names must not reach Object.prototype.
    ["constructor", "#E9C46A"], ["__proto__", "#E9C46A"], ["toString", "#E9C46A"], ["hasOwnProperty", "#E9C46A"],
  ];
  for (const [kind, want] of cases) assert.equal(laneKindColor(kind), want, String(kind));
});

test("hex colours parse strictly", () => {
  const ok = [
    ["#E9C46A", [233, 196, 106]], ["#e9c46a", [233, 196, 106]], ["#fff", [255, 255, 255]], ["#0a3", [0, 170, 51]],
  ];
  for (const [text, rgb] of ok) assert.deepEqual(parseHexColor(text), rgb, text);
  const bad = [
    "E9C46A", "#E9C46", "#E9C46A0", "#ggg", "#12345g", " #fff", "#fff ", "#ff", "", "#", "rgb(1,2,3)",
    "#1234", "#12 456", "#+12345", "#0x1234", undefined, null, 0xffffff, ["#fff"], { toString: () => "#fff" },
  ];
  for (const text of bad) assert.equal(parseHexColor(text), null, String(text));
  assert.equal(laneColorOf("#6FA8DC"), "#6FA8DC");
  for (const text of ["#12345", "zzz", undefined]) assert.equal(laneColorOf(text), LANE_COLORS.anchor);
});

test("wave colours are three byte values or the fallback", () => {
  assert.equal(rgbTextOr("159,224,179", "x"), "159,224,179");
  assert.equal(rgbTextOr("1, 2, 3", "x"), "1,2,3");
  for (const bad of ["256,0,0", "1,2", "a,b,c", "1,2,3,4", undefined, "", "1;2;3"]) assert.equal(rgbTextOr(bad, "x"), "x", String(bad));
});

test("backing size caps the device ratio and the pixel count", () => {
  assert.equal(backingSize(0, 0, 1), null);
  assert.equal(backingSize(1180, 1, 1), null);
  assert.equal(backingSize(NaN, 720, 1), null);
  const d2 = backingSize(1180, 720, 2);
  near(d2.ratio, Math.sqrt(3200000 / 849600));
  near(d2.ratio, 1.9407, 1e-4);
  assert.deepEqual([d2.width, d2.height], [2290, 1397]);
  // A small window keeps ratio 2; the ratio never exceeds 2.
  assert.equal(backingSize(400, 104, 3).ratio, 2);
  assert.deepEqual([backingSize(400, 104, 3).width, backingSize(400, 104, 3).height], [800, 208]);
  for (const dpr of [undefined, 0, -1, NaN, "2"]) assert.equal(backingSize(800, 600, dpr).ratio, 1, String(dpr));
  // Lower quality lowers the ratio, but never below 1.
  near(backingSize(1180, 720, 2, 0.8).ratio, 1.9407 * 0.8, 1e-4);
  assert.equal(backingSize(1180, 720, 1, 0.512).ratio, 1);
  assert.equal(backingSize(1180, 720, 1.5, 0.512).ratio, 1);
});

test("layout targets", () => {
  // Side: the ring sits right of the column with room for labels on both sides.
  const wide = layoutTarget("side", 1180, 720, 494);
  near(wide.rx, 183);
  near(wide.cx, 494 + 150 + 183);
  near(wide.cy, 0.47 * 720);
  near(wide.ry, 0.62 * 183);
  assert.equal(wide.s, 1);
  const narrow = layoutTarget("side", 940, 620, 444);
  assert.equal(narrow.rx, 105); // clamped up from 88
  assert.equal(narrow.cx, 444 + 150 + 105);
  assert.equal(narrow.ry, 86); // 0.62 × 105 is below the floor
  assert.equal(narrow.s, 0.9);
  assert.equal(layoutTarget("side", 3000, 1000, 494).rx, 250);
  // Ignite and any other name.
  for (const name of ["ignite", "other", undefined]) {
    const g = layoutTarget(name, 1180, 720, 494);
    near(g.rx, 200.6);
    assert.deepEqual([g.cx, g.cy, g.s], [590, 288, 1]);
    near(g.ry, 0.62 * 200.6);
  }
  assert.equal(layoutTarget("ignite", 400, 300, 0).rx, 140);
  assert.equal(layoutTarget("ignite", 2000, 300, 0).rx, 230);
  assert.deepEqual(layoutTarget("mini", 400, 104, 494), { cx: 48, cy: 52, rx: 27, ry: 19, s: 0.42 });
  assert.equal(rotationSpeed("side"), 0.022);
  assert.equal(rotationSpeed("ignite"), 0.04);
  assert.equal(rotationSpeed("mini"), 0.04);
});

test("side layout scale drops below a 140 pixel ring", () => {
  const g = layoutTarget("side", 1180, 720, 620); // (1180 − 620 − 320) / 2 = 120
  assert.equal(g.rx, 120);
  assert.equal(g.s, 0.9);
});

test("ring placement: angle, position and depth", () => {
  const g = { cx: 100, cy: 50, rx: 40, ry: 20, s: 0.5 };
  const one = placeOnRing({}, 0, 1, 0.3, g);
  near(one.ang, 0.75 * Math.PI + 0.3);
  near(one.x, 100 + Math.cos(one.ang) * 40);
  near(one.y, 50 + Math.sin(one.ang) * 20);
  // An empty list still divides by one.
  near(placeOnRing({}, 0, 0, 0, g).ang, 0.75 * Math.PI);
  // Lane 1 of 4 is a quarter turn further.
  near(placeOnRing({}, 1, 4, 0, g).ang, 1.25 * Math.PI);
  // Lowest point of the ring (angle π/2) is nearest: full scale and brightness.
  const low = placeOnRing({}, 0, 1, -0.25 * Math.PI, g);
  near(low.scale, 1.16 * 0.5);
  near(low.alpha, 1);
  near(low.y, 70);
  const high = placeOnRing({}, 0, 1, 0.75 * Math.PI, g);
  near(high.scale, 0.82 * 0.5);
  near(high.alpha, 0.55);
});

test("intro convergence and edges over time", () => {
  assert.equal(convergence(0), 0);
  assert.equal(convergence(299), 0);
  near(convergence(750), 1 - 0.5 ** 3);
  assert.equal(convergence(1200), 1);
  assert.equal(convergence(5000), 1);
  const cases = [
    [0, 0, 0.22], [500, 110, 0.11], [1199, 220, 0], [1199, 230, 0],
    [1200, 60, 0.2], [1200, 150, 0], [1800, 60, 0.2], [2200, 60, 0.1], [2600, 10, 0], [9999, 0, 0],
  ];
  for (const [ms, d, want] of cases) near(introEdgeAlpha(ms, d), want, 1e-9, `${ms} ms, ${d} px`);
});

test("emission per phase", () => {
  const cases = [
    ["fetching", 0, "side", 5], ["fetching", null, "side", 5], ["fetching", 10e6, "side", 16],
    ["fetching", 1e9, "side", 95], ["fetching", -5e6, "side", 5], ["unpacking", 0, "side", 26],
    ["verifying", 0, "side", 8], ["done", 0, "side", 0.35], ["done", 0, "mini", 0.35],
    ["idle", 0, "side", 0.5], [undefined, 0, "ignite", 0.5], ["idle", 0, "mini", 0],
    ["installing", 0, "side", 0], ["queued", 0, "side", 0], ["error", 0, "side", 0],
  ];
  for (const [phase, rate, layout, want] of cases) near(emissionRate(phase, rate, layout), want, 1e-9, `${phase} ${rate} ${layout}`);
});

test("frame-rate independent fades and glides", () => {
  near(fadeAlpha(1 / 60, "side"), 0.17);
  near(fadeAlpha(1 / 60, "mini"), 0.3);
  near(fadeAlpha(2 / 60, "side"), 1 - 0.83 ** 2);
  assert.equal(fadeAlpha(0, "side"), 0);
  near(glideFraction(1 / 60), 0.075);
  // Two short frames glide as far as one long one.
  const two = 1 - (1 - glideFraction(1 / 60)) ** 2;
  near(two, glideFraction(2 / 60));
});

// The scene's quality state at its start.
const startQuality = () => ({ quality: 1, avg: 4, slow: 0, maxParticles: 700 });

test("slow drawing steps the quality down three times, then holds", () => {
  const q = startQuality();
  const seen = [];
  for (let i = 0; i < 2000; i++) {
    q.avg = 12; // stays slow
    if (stepQuality(q, 1 / 60)) seen.push([+q.quality.toFixed(3), q.maxParticles, q.avg, q.slow]);
  }
  assert.deepEqual(seen, [[0.8, 490, 6, 0], [0.64, 343, 6, 0], [0.512, 240, 6, 0]]);
  // It takes more than 1.5 s of slow frames for one step.
  const r = { ...startQuality(), avg: 10 };
  let frames = 0;
  while (!stepQuality(r, 0.125)) frames++;
  assert.equal(frames, 12); // 12 × 0.125 s is exactly 1.5 s, not past it
  // A fast frame resets the slow time.
  const f = { ...startQuality(), avg: 8, slow: 1.4 };
  assert.equal(stepQuality(f, 0.1), false);
  assert.equal(f.slow, 0);
  f.avg = 10;
  assert.equal(stepQuality(f, 0.1), false);
  near(f.slow, 0.1);
});

// Frames as the loop makes them: runs of [count, gap ms (or a function of the frame's number), drawing
// ms]; the step is the gap capped at 0.1 s, and the drawing time enters its average after the look,
// as at the end of a frame. Returns the state and the times (s) of the steps down.
function runFrames(runs) {
  const q = startQuality();
  const steps = [];
  let t = 0;
  for (const [count, gap, drawMs = 1] of runs) {
    for (let i = 0; i < count; i++) {
      const real = Math.min(1, (typeof gap === "function" ? gap(i) : gap) / 1000);
      t += real;
      if (stepQuality(q, Math.min(0.1, real))) steps.push(t);
      q.avg = 0.95 * q.avg + 0.05 * drawMs;
    }
  }
  return { q, steps };
}

test("only the drawing time inside the frame steps the quality down, never the gap between frames", () => {
  const minutes = (n, fps) => Math.round(n * 60 * fps);
  const cases = [
    // [what, runs, steps down]
    ["20 fps with 1 ms of drawing: the time goes outside the frame", [[minutes(10, 20), 50]], 0],
    ["3 fps, drawn quickly", [[minutes(10, 3), 333]], 0],
    ["throttled to one frame a second", [[600, 1000]], 0],
    ["a load spike: 10 s at 5 fps, then 60 fps", [[50, 200], [minutes(10, 60), 1000 / 60]], 0],
    ["a hidden page's pause and the restart", [[300, 1000 / 60], [1, 60000], [300, 1000 / 60]], 0],
    ["60 fps at 8 ms of drawing", [[minutes(10, 60), 1000 / 60, 8]], 0],
    ["60 fps at 12 ms of drawing", [[minutes(10, 60), 1000 / 60, 12]], 3],
    ["5 fps at 20 ms of drawing", [[minutes(10, 5), 200, 20]], 3],
    ["one slow second of drawing, then fast", [[60, 1000 / 60, 30], [minutes(10, 60), 1000 / 60]], 0],
  ];
  for (const [what, runs, want] of cases) {
    const { q, steps } = runFrames(runs);
    assert.equal(steps.length, want, what);
    // Never below the floor of three steps.
    assert.equal(q.quality, 0.8 ** want, what);
    assert.equal(q.maxParticles, [700, 490, 343, 240][want], what);
  }
  // The average starts over at 6 ms after each step, so the next step needs slow frames again.
  const { steps } = runFrames([[600, 1000 / 60, 12]]);
  assert.ok(steps[0] > 1.5 && steps[0] < 3, String(steps[0]));
  assert.ok(steps[1] - steps[0] > 1.5 && steps[1] - steps[0] < 3, String(steps));
});

test("core eases towards its targets", () => {
  const c = { progress: 1, shown: 0, ready: true, flash: 1, mint: 0 };
  easeCore(c, 1 / 60);
  near(c.shown, 0.08);
  near(c.flash, 0.94);
  near(c.mint, 0.04);
  const d = { progress: 0.5, shown: 0.5, ready: false, flash: 0, mint: 1 };
  easeCore(d, 2 / 60);
  near(d.shown, 0.5);
  near(d.mint, 0.96 ** 2);
  const e = { progress: NaN, shown: 0.4, ready: false, flash: 0, mint: 0 };
  easeCore(e, 1);
  assert.ok(Number.isFinite(e.shown) && e.shown < 0.01);
});

test("particle and scribe curves", () => {
  const p = {};
  assert.deepEqual(particlePoint(p, 10, 20, 110, 20, 0.3, 0), { x: 10, y: 20 });
  assert.deepEqual(particlePoint(p, 10, 20, 110, 20, 0.3, 1), { x: 110, y: 20 });
  // Halfway the curve is half the bend's offset off the straight line.
  particlePoint(p, 0, 0, 100, 0, 0.2, 0.5);
  near(p.x, 50);
  near(p.y, 0.5 * 100 * 0.2);
  const s = {};
  assert.deepEqual(scribePoint(s, 0, 0, 100, 0, 0), { x: 0, y: 0 });
  assert.deepEqual(scribePoint(s, 0, 0, 100, 0, 1), { x: 100, y: 0 });
  scribePoint(s, 0, 0, 100, 0, 2);
  near(s.x, 0);
  // Going out and coming back pass the same point.
  const out = { ...scribePoint({}, 0, 0, 100, 40, 0.3) };
  const back = scribePoint({}, 0, 0, 100, 40, 1.7);
  near(out.x, back.x, 1e-9);
  near(out.y, back.y, 1e-9);
  // The midpoint sits off the chord by half of 0.22 × the turned vector.
  scribePoint(s, 0, 0, 100, 0, 0.5);
  near(s.x, 50);
  near(s.y, 0.5 * 0.22 * 100);
});
