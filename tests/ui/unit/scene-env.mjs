// A stand-in for the page facilities the stage uses (canvases that record their
// drawing calls, animation frames, a clock the test moves, page visibility, the
// size observer), so createScene runs under node.

function recordingContext(log) {
  const state = {};
  const gradient = { addColorStop() {} };
  return new Proxy(state, {
    get(target, key) {
      if (key in target) return target[key];
      if (key === "createRadialGradient" || key === "createLinearGradient") return () => gradient;
      if (typeof key !== "string") return undefined;
      return (...args) => {
        log.push([key, ...args]);
      };
    },
    set(target, key, value) {
      target[key] = value;
      return true;
    },
  });
}

export function fakeCanvas(size) {
  const calls = [];
  const canvas = {
    width: 300,
    height: 150,
    calls,
    getBoundingClientRect: () => ({ width: size.w, height: size.h }),
    getContext: () => ctx,
  };
  const ctx = recordingContext(calls);
  return canvas;
}

// Installs the fake page on globalThis; returns handles and a restore function.
export function installPage({ w = 1180, h = 720, dpr = 1, reduced = false } = {}) {
  const size = { w, h };
  const saved = {};
  const names = [
    "requestAnimationFrame", "cancelAnimationFrame", "matchMedia", "devicePixelRatio",
    "innerWidth", "innerHeight", "document", "ResizeObserver", "addEventListener", "performance",
    "setTimeout", "clearTimeout",
  ];
  for (const n of names) saved[n] = Object.getOwnPropertyDescriptor(globalThis, n);

  let now = 1000;
  let frames = new Map();
  let nextId = 1;
  const timers = new Map();
  // Timers run on the test's clock, before the refresh that comes at or after their time.
  const runTimers = () => {
    for (;;) {
      const due = [...timers].filter(([, t]) => t.at <= now).sort((a, b) => a[1].at - b[1].at)[0];
      if (!due) return;
      timers.delete(due[0]);
      due[1].fn();
    }
  };
  const listeners = {};
  const observers = [];
  const doc = {
    visibilityState: "visible",
    addEventListener(type, fn) {
      (listeners[type] ||= []).push(fn);
    },
    createElement: () => fakeCanvas({ w: 0, h: 0 }),
  };
  const define = (name, value) =>
    Object.defineProperty(globalThis, name, { value, configurable: true, writable: true });
  define("performance", { now: () => now });
  define("requestAnimationFrame", (cb) => {
    const id = nextId++;
    frames.set(id, cb);
    return id;
  });
  define("cancelAnimationFrame", (id) => frames.delete(id));
  define("setTimeout", (fn, ms = 0) => {
    const id = nextId++;
    timers.set(id, { fn, at: now + Math.max(0, ms) });
    return id;
  });
  define("clearTimeout", (id) => timers.delete(id));
  define("matchMedia", (q) => ({ matches: reduced && q.includes("reduce") }));
  define("devicePixelRatio", dpr);
  define("innerWidth", w);
  define("innerHeight", h);
  define("document", doc);
  define("addEventListener", () => {});
  define(
    "ResizeObserver",
    class {
      constructor(cb) {
        this.cb = cb;
        observers.push(this);
      }
      observe() {}
    },
  );

  const sky = fakeCanvas(size);
  const field = fakeCanvas(size);

  const page = {
    sky,
    field,
    get now() {
      return now;
    },
    advance(ms) {
      now += ms;
    },
    pendingFrames: () => frames.size,
    pendingTimers: () => timers.size,
    // Runs the callbacks queued for the next refresh, ms after the last one.
    frame(ms = 1000 / 60) {
      now += ms;
      runTimers();
      const due = frames;
      frames = new Map();
      for (const cb of due.values()) cb(now);
    },
    frames(n, ms) {
      for (let i = 0; i < n; i++) page.frame(ms);
    },
    resizeTo(nw, nh) {
      size.w = nw;
      size.h = nh;
      define("innerWidth", nw);
      define("innerHeight", nh);
      for (const o of observers) o.cb([]);
    },
    setHidden(hidden) {
      doc.visibilityState = hidden ? "hidden" : "visible";
      for (const fn of listeners.visibilitychange || []) fn();
    },
    restore() {
      for (const n of names) {
        if (saved[n]) Object.defineProperty(globalThis, n, saved[n]);
        else delete globalThis[n];
      }
    },
  };
  return page;
}

export function callsNamed(canvas, name) {
  return canvas.calls.filter((c) => c[0] === name);
}
