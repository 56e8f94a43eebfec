import { test } from "node:test";
import assert from "node:assert/strict";
import { createScene, placeOnRing, layoutTarget, LANE_COLORS } from "../../../ui/scene.js";
import { installPage, callsNamed } from "./scene-env.mjs";

const near = (a, b, eps = 1e-6, msg) => assert.ok(Math.abs(a - b) <= eps, msg ?? `${a} ≉ ${b}`);

// A scene on a fake page; `last` holds the latest onFrame argument.
function setup(opts = {}) {
  const page = installPage(opts);
  const seen = { frames: 0, last: null };
  const scene = createScene({
    sky: page.sky,
    field: page.field,
    colLeft: opts.colLeft,
    onFrame: (f) => {
      seen.frames++;
      seen.last = f;
      if (opts.slowMs) page.advance(opts.slowMs);
    },
  });
  return { page, scene, seen };
}

function withScene(opts, body) {
  const s = setup(opts);
  try {
    body(s);
  } finally {
    s.page.restore();
  }
}

const lanesOf = (n, extra = {}) =>
  Array.from({ length: n }, (_, i) => ({ id: `c${i}`, color: LANE_COLORS.swift, active: true, ...extra }));

test("a 0 × 0 window draws nothing until it gets a size", () =>
  withScene({ w: 0, h: 0 }, ({ page, scene, seen }) => {
    scene.setLanes(lanesOf(3));
    page.frames(5);
    assert.equal(seen.frames, 0);
    assert.equal(page.field.calls.length, 0);
    assert.equal(page.pendingFrames(), 1, "the loop keeps asking for frames");
    page.resizeTo(1180, 720);
    page.frame(); // the folded resize runs on this refresh
    page.frame();
    assert.ok(seen.frames >= 1);
    assert.deepEqual([page.field.width, page.field.height], [1180, 720]);
    assert.deepEqual([page.sky.width, page.sky.height], [1180, 720]);
  }));

test("a ratio-2 display at 1180 × 720 draws at about 1.94", () =>
  withScene({ dpr: 2 }, ({ page, scene }) => {
    assert.deepEqual([page.field.width, page.field.height], [2290, 1397]);
    assert.equal(scene.stats().ratio.toFixed(4), "1.9407");
    // The field draws in CSS pixels through a scale by the ratio.
    const t = callsNamed(page.field, "setTransform").at(-1);
    near(t[1], 1.9407, 1e-4);
  }));

test("several size notifications fold into one resize on the next refresh", () =>
  withScene({}, ({ page }) => {
    const before = callsNamed(page.field, "setTransform").length;
    page.resizeTo(1000, 700);
    page.resizeTo(1100, 700);
    page.resizeTo(1200, 700);
    page.frame();
    assert.equal(callsNamed(page.field, "setTransform").length - before, 1);
    assert.equal(page.field.width, 1200);
  }));

test("lanes: unknown ids, reordering, colours", () =>
  withScene({}, ({ page, scene, seen }) => {
    scene.setLanes([
      { id: "a", color: "#6FA8DC", active: true },
      { id: "b", color: "#12345", active: true },
      { id: "c", active: false },
      { id: "d", color: "constructor", active: true },
    ]);
    scene.update("nope", { phase: "done", progress: 1 });
    scene.update("a", { phase: "fetching", progress: 0.4, rate: 5e6, x: 999, color: "#fff" });
    page.frames(100);
    const [a, b, c, d] = seen.last.lanes;
    assert.deepEqual(seen.last.lanes.map((l) => l.id), ["a", "b", "c", "d"]);
    assert.deepEqual(a.rgb, [0x6f, 0xa8, 0xdc]);
    assert.equal(a.color, "#6FA8DC", "update does not touch the colour");
    for (const l of [b, c, d]) {
      assert.equal(l.color, LANE_COLORS.anchor);
      assert.deepEqual(l.rgb, [0xe9, 0xc4, 0x6a]);
    }
    assert.equal(a.phase, "fetching");
    assert.notEqual(a.x, 999);
    // Same ids in another order: state stays, places move.
    const angA = a.ang;
    scene.setLanes([
      { id: "d", color: "#E9C46A", active: true },
      { id: "a", color: "#6FA8DC", active: true },
      { id: "c", active: false },
      { id: "b", color: "#12345", active: true },
    ]);
    page.frame();
    const again = seen.last.lanes;
    assert.deepEqual(again.map((l) => l.id), ["d", "a", "c", "b"]);
    assert.equal(again[1], a, "the record itself is kept");
    assert.equal(a.phase, "fetching");
    assert.equal(a.progress, 0.4);
    assert.equal(a.rate, 5e6);
    near(a.ang - angA, 0.5 * Math.PI, 0.01); // lane 0 of 4 → lane 1 of 4
  }));

test("one lane sits at 0.75π plus the rotation", () =>
  withScene({}, ({ page, scene, seen }) => {
    scene.setLanes(lanesOf(1));
    page.frames(120); // 2 s in the ignite layout turns 0.04 rad/s
    const [l] = seen.last.lanes;
    near(l.ang, 0.75 * Math.PI + 0.04 * 120 / 60, 1e-6);
  }));

test("a lane that turns done twice pulses once", () =>
  withScene({}, ({ page, scene, seen }) => {
    scene.setLanes(lanesOf(1));
    page.frame();
    const lane = seen.last.lanes[0];
    scene.update("c0", { phase: "done" });
    assert.equal(lane.pulse, 1);
    page.frames(30);
    const settled = lane.pulse;
    assert.ok(settled < 0.3);
    near(settled, 0.95 ** 30, 1e-6);
    scene.update("c0", { phase: "done" });
    assert.equal(lane.pulse, settled);
    scene.update("c0", { phase: "installing" });
    scene.update("c0", { phase: "done" });
    assert.equal(lane.pulse, 1);
  }));

test("mini drops every particle and idle lanes stop emitting there", () =>
  withScene({}, ({ page, scene }) => {
    scene.setLanes([...lanesOf(3, { active: true }), { id: "i", active: true }]);
    for (let i = 0; i < 3; i++) scene.update(`c${i}`, { phase: "fetching", rate: 50e6 });
    page.frames(60);
    assert.ok(scene.stats().particles > 20);
    scene.setLayout("mini");
    assert.equal(scene.stats().particles, 0);
    for (let i = 0; i < 3; i++) scene.update(`c${i}`, { phase: "idle" });
    page.frames(600); // 10 s at 0.5 per second would be 5 per idle lane
    assert.equal(scene.stats().particles, 0);
    scene.setLayout("side");
    page.frames(600);
    assert.ok(scene.stats().particles > 0);
  }));

test("particles never exceed the cap and come from the pool", () =>
  withScene({}, ({ page, scene }) => {
    scene.setLanes(lanesOf(12));
    for (let i = 0; i < 12; i++) scene.update(`c${i}`, { phase: "fetching", rate: 500e6 });
    let most = 0;
    for (let i = 0; i < 300; i++) {
      page.frame();
      most = Math.max(most, scene.stats().particles);
    }
    assert.equal(most, 700);
    // One stroke per lane colour for all particles, not one per particle.
    const strokes = callsNamed(page.field, "stroke").length;
    assert.ok(strokes < 300 * 40, `${strokes} strokes`);
  }));

test("two quick bursts draw four waves, each gone after 1100 ms", () =>
  withScene({}, ({ page, scene }) => {
    scene.setLanes(lanesOf(2));
    page.frame();
    const ellipses = () => callsNamed(page.field, "ellipse").length;
    scene.burst();
    page.advance(50);
    scene.burst("1,2,3");
    assert.equal(scene.stats().waves, 4);
    let before = ellipses();
    page.frame(50); // 100 ms after the first: the two bone waves lie ahead
    assert.equal(ellipses() - before, 2);
    before = ellipses();
    page.frame(200); // 300 ms: all four run
    assert.equal(ellipses() - before, 4);
    page.frame(900); // 1200 ms: the first two are over
    assert.equal(scene.stats().waves, 2);
    page.frame(200); // 1400 ms: the last one (from 250 ms) ended at 1350 ms
    assert.equal(scene.stats().waves, 0);
    assert.equal(ellipses(), 2 + 4 + 2);
  }));

test("hidden, the loop sleeps; visible, it resumes with a small first step", () =>
  withScene({}, ({ page, scene, seen }) => {
    scene.setLanes(lanesOf(1));
    page.frames(10);
    const frames = seen.frames;
    page.setHidden(true);
    page.frame(); // the frame already asked for runs, draws nothing and stops the loop
    assert.equal(page.pendingFrames(), 0);
    page.advance(60000);
    page.frames(10);
    assert.equal(seen.frames, frames);
    const ang = seen.last.lanes[0].ang;
    page.setHidden(false);
    page.setHidden(false);
    assert.equal(page.pendingFrames(), 1, "one loop, not two");
    page.frame(16);
    assert.equal(seen.frames, frames + 1);
    near(seen.last.lanes[0].ang - ang, 0.04 * 0.016, 1e-9);
  }));

test("hiding and showing before the pending frame runs keeps one loop", () =>
  withScene({}, ({ page }) => {
    page.frame();
    page.setHidden(true);
    page.setHidden(false);
    assert.equal(page.pendingFrames(), 1);
    page.frames(3);
    assert.equal(page.pendingFrames(), 1);
  }));

test("slow drawing steps the quality down and resizes the canvases", () =>
  withScene({ dpr: 2, slowMs: 20 }, ({ page, scene }) => {
    assert.equal(page.field.width, 2290);
    page.frames(60 * 20);
    const s = scene.stats();
    assert.equal(s.quality.toFixed(3), "0.512");
    assert.equal(s.maxParticles, 240);
    // Each step resized: the last at ratio max(1, 1.94 × 0.512).
    assert.equal(page.field.width, Math.round(1180 * Math.max(1, 1.9407 * 0.512)));
  }));

test("frames that come slowly but draw fast keep the quality, throttled or not", () => {
  withScene({ dpr: 2 }, ({ page, scene }) => {
    page.frames(60 * 20, 40); // 25 fps: the time goes outside the frame
    page.frames(600, 1000); // then a window throttled to a frame a second
    for (let i = 0; i < 20; i++) {
      page.frames(60); // then a second at 60 fps, hidden for a minute, shown again
      page.setHidden(true);
      page.frame();
      page.advance(60000);
      page.setHidden(false);
    }
    assert.equal(scene.stats().quality, 1);
    assert.equal(page.field.width, 2290);
  });
});

test("layouts glide; the core report follows the ring", () =>
  withScene({ colLeft: () => 494 }, ({ page, scene, seen }) => {
    scene.setLanes(lanesOf(4));
    page.frame();
    near(seen.last.core.x, 590, 1e-9);
    near(seen.last.core.r, 34, 1e-9);
    assert.equal(seen.last.layout, "ignite");
    scene.setLayout("side");
    page.frame();
    const side = layoutTarget("side", 1180, 720, 494);
    assert.ok(seen.last.core.x > 590 && seen.last.core.x < side.cx, "on its way");
    page.frames(300);
    near(seen.last.core.x, side.cx, 1e-3);
    near(seen.last.core.y, side.cy, 1e-3);
    assert.equal(seen.last.layout, "side");
    scene.setLayout("mini");
    page.frames(300);
    near(seen.last.core.x, 48, 1e-3);
    near(seen.last.core.r, 30 * 0.42 + 4, 1e-3);
    scene.setLayout("bogus");
    page.frames(300);
    assert.equal(seen.last.layout, "bogus");
    near(seen.last.core.x, 590, 1e-3); // the intro's geometry
  }));

test("a sparse frame glides by wall-clock time", () =>
  withScene({}, ({ page, scene, seen }) => {
    page.frame();
    scene.setLayout("side");
    page.frame(500); // one half-second frame
    const side = layoutTarget("side", 1180, 720, 524);
    const k = 1 - 0.925 ** 30;
    near(seen.last.core.x, 590 + (side.cx - 590) * k, 1e-6);
  }));

test("colLeft as a function is asked every frame", () => {
  let L = 494;
  withScene({ colLeft: () => L }, ({ page, scene, seen }) => {
    scene.setLayout("side");
    page.frames(300);
    const wide = seen.last.core.x;
    L = 444;
    page.frames(300);
    // cx = L + 150 + (W − L − 320) / 2 moves by half the change.
    near(wide - seen.last.core.x, 25, 1e-3);
  });
});

test("the intro: lanes converge from their scatter points; ignite restarts it", () =>
  withScene({}, ({ page, scene, seen }) => {
    scene.setLanes(lanesOf(6));
    page.frame();
    // Distance of each lane from its own place on the ring (its angle is the ring's).
    const g = layoutTarget("ignite", 1180, 720, 524);
    const off = () =>
      seen.last.lanes.map((l) => Math.hypot(l.x - (g.cx + Math.cos(l.ang) * g.rx), l.y - (g.cy + Math.sin(l.ang) * g.ry)));
    assert.ok(off().every((d) => d > 1), "scattered at first");
    page.frames(60); // 1.0 s: most of the way
    assert.ok(off().every((d) => d < 5));
    page.frames(30); // 1.5 s: arrived
    assert.ok(off().every((d) => d < 1e-9), "on the ring");
    const lines = callsNamed(page.field, "lineTo").length;
    assert.ok(lines > 0);
    scene.ignite();
    page.frame();
    assert.ok(off().some((d) => d > 5), "scattered again");
  }));

test("reduced motion: lanes stand on the ring, no particles, no scribes, full core", () =>
  withScene({ reduced: true }, ({ page, scene, seen }) => {
    scene.setLanes(lanesOf(5));
    for (let i = 0; i < 5; i++) scene.update(`c${i}`, { phase: i ? "fetching" : "installing", rate: 80e6 });
    page.frame();
    const g = layoutTarget("ignite", 1180, 720, 524);
    seen.last.lanes.forEach((l, i) => {
      const r = placeOnRing({}, i, 5, 0, g);
      near(l.x, r.x, 1e-9);
      near(l.y, r.y, 1e-9);
    });
    // The core's centre disc has its full radius from the first frame (no grow-in, no breathing).
    assert.ok(callsNamed(page.field, "arc").some((c) => c[1] === 590 && c[2] === 288 && c[3] === 5.5));
    page.frames(300);
    assert.equal(scene.stats().particles, 0);
    near(seen.last.lanes[0].ang, 0.75 * Math.PI, 1e-12, "the ring does not turn");
    // No scribe diamonds: closePath only draws them.
    assert.equal(callsNamed(page.field, "closePath").length, 0);
    // A finished lane's pulse still settles.
    scene.update("c1", { phase: "done" });
    page.frames(120);
    assert.ok(seen.last.lanes[1].pulse < 0.01);
  }));

test("motion: scribes run for installing lanes, the core grows in", () =>
  withScene({}, ({ page, scene }) => {
    scene.setLanes(lanesOf(2));
    scene.update("c0", { phase: "installing" });
    scene.update("c1", { phase: "configuring", active: false });
    // The core's centre disc: an arc around the ring's centre smaller than any ring.
    const disc = () => callsNamed(page.field, "arc").filter((c) => c[1] === 590 && c[2] === 288 && c[3] < 20).at(-1)[3];
    page.frame();
    assert.equal(disc(), 0, "not grown in yet");
    page.frames(119);
    // One diamond per frame: the inactive lane sends none.
    assert.equal(callsNamed(page.field, "closePath").length, 120);
    const r = disc();
    assert.ok(r > 5.5 * 0.96 - 1e-9 && r < 5.5 * 1.04 + 1e-9, `grown in and breathing: ${r}`);
  }));

test("setCore merges progress and ready; the ring shows once progress starts in ignite", () =>
  withScene({}, ({ page, scene }) => {
    page.frames(2);
    const arcR = () => callsNamed(page.field, "arc").filter((c) => Math.abs(c[3] - 34) < 1e-9).length;
    page.frames(5);
    assert.equal(arcR(), 0, "no core ring in the intro at zero progress");
    scene.setCore({ progress: 0.5, ready: false, bogus: 1 });
    page.frames(5);
    assert.ok(arcR() >= 10, "track and arc");
  }));

// The extent of what one stretch of recorded drawing calls reached, in the field's CSS pixels.
function drawnExtent(calls) {
  const box = { l: Infinity, t: Infinity, r: -Infinity, b: -Infinity };
  const grow = (x, y, m = 0) => {
    box.l = Math.min(box.l, x - m);
    box.t = Math.min(box.t, y - m);
    box.r = Math.max(box.r, x + m);
    box.b = Math.max(box.b, y + m);
  };
  for (const [name, ...a] of calls) {
    if (name === "arc") grow(a[0], a[1], a[2]);
    else if (name === "moveTo" || name === "lineTo") grow(a[0], a[1]);
    else if (name === "ellipse") {
      grow(a[0] - a[2], a[1] - a[3]);
      grow(a[0] + a[2], a[1] + a[3]);
    }
    else if (name === "drawImage") {
      grow(a[1], a[2]);
      grow(a[1] + a[3], a[2] + a[4]);
    }
  }
  return box;
}

test("the field is faded only inside the box it has drawn into, and cleared where it drew no more", () =>
  withScene({}, ({ page, scene }) => {
    scene.setLanes(lanesOf(6));
    for (const [i, phase] of ["fetching", "installing", "done", "idle", "error", "verifying"].entries()) {
      scene.update(`c${i}`, { phase, progress: 0.5, rate: 40e6 });
    }
    scene.setLayout("side");
    page.frames(120);
    scene.burst();
    const calls = page.field.calls;
    let checked = 0;
    let biggest = 0;
    for (let f = 0; f < 200; f++) {
      const from = calls.length;
      page.frame();
      const mine = calls.slice(from);
      const fade = mine.find((c) => c[0] === "fillRect");
      const next = calls.length;
      page.frame();
      const nextFade = calls.slice(next).find((c) => c[0] === "fillRect");
      // Everything this frame drew lies in the box the next frame fades.
      const drawn = drawnExtent(mine.slice(mine.indexOf(fade) + 1));
      const [x, y, w, h] = nextFade.slice(1);
      const clip = (v, lo, hi) => Math.min(Math.max(v, lo), hi);
      assert.ok(x <= clip(drawn.l, 0, 1180) && y <= clip(drawn.t, 0, 720), `frame ${f}: ${JSON.stringify(drawn)} in ${nextFade}`);
      assert.ok(x + w >= clip(drawn.r, 0, 1180) && y + h >= clip(drawn.b, 0, 720), `frame ${f}: ${JSON.stringify(drawn)} in ${nextFade}`);
      biggest = Math.max(biggest, w * h);
      checked++;
    }
    assert.equal(checked, 200);
    // Once the waves are gone the box shrinks to the ring, and what it left is cleared.
    page.frames(120);
    const [, , , w, h] = callsNamed(page.field, "fillRect").at(-1);
    assert.ok(w * h < 0.2 * 1180 * 720, `${w} × ${h}`);
    assert.ok(biggest > 3 * w * h, "the waves of a burst reach far beyond the ring");
    assert.ok(callsNamed(page.field, "clearRect").length > 0);
    // No lanes and no core drawing: nothing left to fade after the ink's life, and all cleared.
    scene.setLanes([]);
    scene.setLayout("mini");
    page.frames(200);
    const box = scene.stats().faded;
    assert.ok(box && box.r - box.l < 200 && box.b - box.t < 200, JSON.stringify(box));
  }));

test("a rest holds the stage still and wakes it by a timer, with a small first step", () =>
  withScene({}, ({ page, scene, seen }) => {
    scene.setLanes(lanesOf(2));
    page.frames(10);
    const drawn = seen.frames;
    const ang = seen.last.lanes[0].ang;
    scene.rest(1000);
    scene.rest(200); // a shorter rest does not cut the first one short
    page.frames(30); // half a second: nothing drawn, and no frames asked for while resting
    assert.equal(seen.frames, drawn);
    assert.equal(page.pendingFrames(), 0);
    assert.equal(page.pendingTimers(), 1);
    assert.equal(scene.stats().resting, true);
    page.advance(600);
    page.frame(16); // the timer is due: it asks for this refresh's frame
    assert.equal(seen.frames, drawn + 1);
    near(seen.last.lanes[0].ang - ang, 0, 1e-9, "the first frame after the rest steps by 0");
    page.frame(16);
    near(seen.last.lanes[0].ang - ang, 0.04 * 0.016, 1e-9);
    assert.equal(page.pendingTimers(), 0);
  }));
