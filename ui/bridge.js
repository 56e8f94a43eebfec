// The page's one way to the engine, the file dialog and its window. In the installer's window the
// shell's global object carries every call; in a plain browser a local engine stands in for it,
// simulating the install (mock) or warming the browser edition's model caches (web).

// Read once: the shell places its object before any page script runs.
const SHELL = globalThis.window?.__OSTRAVANE__;

export function createBridge() {
  if (SHELL && typeof SHELL.core?.invoke === 'function') return Promise.resolve(desktopBackend(SHELL));
  return previewBridge(globalThis.location);
}

// ---------------------------------------------------------------------------------------------
// Desktop: every operation forwards to the shell unchanged and hands back the shell's promise.

export function desktopBackend(shell) {
  const invoke = (name, args = {}) => shell.core.invoke(name, args);
  const win = () => shell.window.getCurrent();
  return {
    kind: 'desktop',
    supports: { library: true, keys: true, window: true },
    boot: () => invoke('boot'),
    prefetch: (ids) => invoke('prefetch', { ids }),
    deselect: (id) => invoke('deselect', { id }),
    commit: (ids, modelsDir) => invoke('commit', { ids, modelsDir }),
    saveChoice: (ids, modelsDir) => invoke('save_choice', { ids, modelsDir }),
    snapshot: () => invoke('snapshot'),
    diskFor: (path) => invoke('disk_for', { path }),
    saveKeys: (keys, share) => invoke('save_keys', { keys, share }),
    saveMission: (text, window) => invoke('save_mission', { text, window }),
    importSkills: (sources) => invoke('import_skills', { sources }),
    importAgents: (sources) => invoke('import_agents', { sources }),
    launch: () => invoke('launch'),
    openPath: (path) => invoke('open_path', { path }),
    setMini: (on) => invoke('set_mini', { on }),
    pickDir: (title, defaultPath) => shell.dialog.open({ directory: true, multiple: false, title, defaultPath }),
    pickFiles: (title, directory, filters) =>
      shell.dialog.open({ directory, multiple: true, title, ...(filters ? { filters } : {}) }),
    minimize: () => win().minimize(),
    close: () => win().close(),
    // True once the page has every key the window had handed it by the time of the call, false
    // where the window cannot tell.
    keysIn: async () => (await win().keysIn?.()) === true,
    on(name, callback) {
      const sub = shell.event.listen(`engine:${name}`, (event) => callback(event.payload));
      // A failed subscription stays quiet; the caller drops the promise.
      sub.catch(() => {});
      return sub;
    },
  };
}

// ---------------------------------------------------------------------------------------------
// Small shared rules.

const sleep = (ms) => new Promise((resolve) => setTimeout(resolve, ms));
const now = () => performance.now();
const round = (x) => Math.floor(x + 0.5);
const list = (v) => (Array.isArray(v) ? v : []);
const TERMINAL = new Set(['done', 'error', 'skipped']);

// The message of an error object, else the rejection value itself. Never throws: it is what the
// page's last catch calls.
export function errText(e) {
  try {
    if (e instanceof Error) return e.message;
    if (typeof e === 'string') return e;
    return typeof e?.message === 'string' ? e.message : String(e);
  } catch {
    return 'Something went wrong';
  }
}

// An address that may be opened or navigated to: only http and https, never script or file schemes.
export function webAddress(text, base) {
  if (typeof text !== 'string' || text.trim() === '') return null;
  let url;
  try {
    url = base === undefined ? new URL(text) : new URL(text, base);
  } catch {
    return null;
  }
  return url.protocol === 'http:' || url.protocol === 'https:' ? url.href : null;
}

// Memory and graphics memory of a component against a machine; unified memory counts 70% as video memory.
export function fits(c, p) {
  const ram = Number(p?.ramGb) || 0;
  if (c.minRamGb != null && !(ram + 0.5 >= c.minRamGb)) return false;
  if (c.minVramGb == null) return true;
  if (p?.appleGen != null || p?.isDgx) return 0.7 * ram >= c.minVramGb;
  const vram = Math.max(0, ...list(p?.gpus).map((g) => Number(g?.vramGb) || 0));
  return vram + 0.3 >= c.minVramGb;
}

export function eligibility(m, p) {
  const r = m.requirements ?? {};
  const ram = Number(p?.ramGb) || 0;
  const issues = [];
  let suggest = null;
  if (p?.appleGen != null && ((r.appleGenMin && p.appleGen < r.appleGenMin) || (r.appleGenMax && p.appleGen > r.appleGenMax))) {
    issues.push(`This edition is tuned for a different Apple chip than your ${p.appleChip}`);
    suggest = r.otherwiseSuggest ?? null;
  }
  if (r.gpu === 'nvidia' && !list(p?.gpus).some((g) => /nvidia|gb10/i.test(String(g?.name ?? '')))) {
    issues.push('No NVIDIA GPU detected');
  }
  if (r.minRamGb && r.minRamGb > ram + 0.5) issues.push(`${round(ram)} GB memory detected; ${r.minRamGb} GB is the minimum`);
  return { ok: issues.length === 0, issues, suggest };
}

// Required components and the wanted ids with everything they need, in install order.
export function resolveSelection(m, wanted) {
  const comps = list(m.components);
  const index = new Map();
  comps.forEach((c, i) => { if (!index.has(c.id)) index.set(c.id, i); });
  const needed = new Set();
  const visit = (id, depth) => {
    if (depth > 32 || !index.has(id) || needed.has(id)) return;
    needed.add(id);
    for (const r of list(comps[index.get(id)].requires)) visit(r, depth + 1);
  };
  for (const c of comps) if (c.required) visit(c.id, 0);
  for (const id of list(wanted)) visit(id, 0);
  const prio = (id) => comps[index.get(id)].priority ?? 50;
  const left = [...needed].sort((a, b) => prio(a) - prio(b) || index.get(a) - index.get(b));
  const placed = [];
  const done = new Set();
  while (left.length) {
    let at = left.findIndex((id) => list(comps[index.get(id)].requires).every((r) => done.has(r) || !needed.has(r)));
    if (at < 0) at = 0; // a cycle: take the first one left
    const [id] = left.splice(at, 1);
    placed.push(id);
    done.add(id);
  }
  return placed;
}

// ---------------------------------------------------------------------------------------------
// The local engine of the preview back ends.

export class Bus {
  constructor() { this.subs = new Map(); }
  on(name, callback) {
    if (!this.subs.has(name)) this.subs.set(name, []);
    this.subs.get(name).push(callback);
  }
  emit(name, payload) {
    for (const callback of this.subs.get(name) ?? []) {
      // One failing listener must not stop the engine or the listeners after it.
      try { callback(payload); } catch (e) { queueMicrotask(() => { throw e; }); }
    }
  }
}

const INSTALL_MSG = { store: 'Placing model files', dmg: 'Copying to Applications', deb: 'Installing package' };

export class LocalEngine {
  constructor({ manifest, profile, driver, kind }) {
    this.m = manifest;
    this.profile = profile;
    this.driver = driver;
    this.kind = kind;
    this.bus = new Bus();
    this.jobs = new Map();
    this.runs = new Map();
    this.committed = false;
    this.coreReady = false;
    this.allDone = false;
    this.committedAt = 0;
    this.coreReadyAt = 0;
    this.order = [];
    this.core = new Set();
    this.t0 = now();
    // Rate samples belong to the job they measure: a job made anew (a lane turned off and on
    // again) starts from its own bytes at rate 0, and a removed job takes its sample with it.
    this.samples = new WeakMap();
    this.slots = 0;
    this.pending = null;
    this.ticker = setInterval(() => this.bus.emit('tick', this.snapshot()), 100);
    this.ticker.unref?.();
  }

  t() { return round(now() - this.t0); }
  comp(id) { return list(this.m.components).find((c) => c.id === id); }
  log(level, comp, text) { this.bus.emit('log', { t: this.t(), level, comp, text }); }

  setPhase(id, phase, msg) {
    const run = this.runs.get(id) ?? { phase: 'idle', msg: '', start: null, finish: null };
    run.phase = phase;
    run.msg = msg;
    if (run.start == null && !['idle', 'queued', 'skipped'].includes(phase)) run.start = now();
    if (TERMINAL.has(phase)) run.finish = now();
    this.runs.set(id, run);
    this.bus.emit('phase', { id, phase, msg, t: this.t() });
  }

  phaseOf(id) { return this.runs.get(id)?.phase ?? 'idle'; }

  async boot() {
    if (this.kind === 'mock') await sleep(650);
    if (this.driver.probe) Object.assign(this.profile, await this.driver.probe());
    const m = this.m;
    const comps = list(m.components);
    const fit = (c) => (this.driver.fits ? this.driver.fits(c, this.profile) : fits(c, this.profile));
    const firstOfGroup = new Map();
    for (const c of comps) {
      if (c.group != null && !firstOfGroup.has(c.group) && c.default !== false && fit(c)) firstOfGroup.set(c.group, c.id);
    }
    const components = comps.map((c) => {
      let download = 0;
      let bundled = 0;
      const sources = list(c.artifacts).map((a) => {
        const isBundled = !!this.driver.bundled?.(c, a);
        const size = a.size ?? a.approxSize ?? 0;
        if (isBundled) bundled += size; else download += size;
        const source = isBundled ? 'bundled' : this.driver.cachedSource?.(c, a) ?? 'remote';
        return { file: a.file, label: a.label ?? null, source, size };
      });
      const fitsIt = fit(c);
      const recommended = c.group != null ? firstOfGroup.get(c.group) === c.id : !!c.required || (c.default !== false && fitsIt);
      return { id: c.id, download, bundled, sources, fits: fitsIt, recommended, installed: false };
    });
    const os = this.profile.os;
    const home = { windows: 'C:\\Users\\you', macos: '/Users/you', linux: '/home/you' }[os] ?? '~';
    const locations = m.locations ?? {};
    const models = String(locations[`models.${os}`] ?? locations.models ?? '{data}/models')
      .replace('{localAppData}', () => 'C:\\Users\\you\\AppData\\Local')
      .replace('{home}', () => home)
      .replace('{data}', () => `${home}/.local/share/Ostravane`);
    return {
      manifest: m,
      profile: this.profile,
      components,
      dirs: { home, models, data: home, claude: `${home}/.claude` },
      eligibility: eligibility(m, this.profile),
      platformId: m.platform?.id,
      version: '1.0.0',
      payload: this.kind,
    };
  }

  jobsOf(c, background) {
    const arts = c.pick === 'first' ? list(c.artifacts).slice(0, 1) : list(c.artifacts);
    return arts.map((art) => {
      const key = `${c.id}/${art.file}`;
      let job = this.jobs.get(key);
      if (!job) {
        let resolve;
        const done = new Promise((r) => { resolve = r; });
        job = {
          key, id: c.id, art, comp: c, background: !!background,
          bundled: !!this.driver.bundled?.(c, art),
          total: art.size ?? art.approxSize ?? 0, done: 0, verified: 0,
          phase: 'idle', started: false, settled: false, cancel: false,
          completion: done, resolve,
        };
        this.jobs.set(key, job);
      }
      return job;
    });
  }

  foregroundBusy() {
    for (const j of this.jobs.values()) if (j.started && !j.bundled && !j.background && !j.settled) return true;
    return false;
  }

  start(job) {
    if (job.started) return;
    job.started = true;
    this.run(job);
  }

  async run(job) {
    try {
      if (job.bundled) {
        job.phase = 'unpacking';
        await this.driver.unpack?.(job, this);
      } else {
        if (job.background) while (this.foregroundBusy() && !job.cancel) await sleep(200);
        while (this.slots >= 2) await sleep(60);
        this.slots += 1;
        job.phase = 'fetching';
        try { await this.driver.fetch?.(job, this); } finally { this.slots -= 1; }
      }
      job.done = job.total;
      job.phase = 'ready';
      job.settled = true;
      job.resolve({ ok: true });
    } catch (e) {
      const msg = errText(e);
      job.phase = 'error';
      job.settled = true;
      if (msg !== 'cancelled') this.log('error', job.id, `${job.art.file}: ${msg}`);
      job.resolve({ ok: false, msg });
    }
  }

  prefetch(ids) {
    for (const id of resolveSelection(this.m, ids)) {
      const c = this.comp(id);
      if (!c?.prefetch) continue;
      for (const job of this.jobsOf(c, c.background)) if (!job.bundled) this.start(job);
    }
  }

  deselect(id) {
    for (const [key, job] of this.jobs) {
      if (job.id === id && job.started) {
        job.cancel = true;
        this.jobs.delete(key);
      }
    }
  }

  commit(ids) {
    if (this.committed) throw new Error('Install already started');
    this.committed = true;
    this.committedAt = now();
    const sel = resolveSelection(this.m, ids);
    const chosen = new Set(sel);
    for (const job of [...this.jobs.values()]) if (!chosen.has(job.id)) this.deselect(job.id);
    const addCore = (id, depth = 0) => {
      if (this.core.has(id) || depth > 32) return;
      this.core.add(id);
      for (const r of list(this.comp(id)?.requires)) addCore(r, depth + 1);
    };
    for (const id of sel) if (!this.comp(id).background) addCore(id);
    this.order = [...sel.filter((id) => this.core.has(id)), ...sel.filter((id) => !this.core.has(id))];
    const ordered = new Set(this.order);
    for (const c of list(this.m.components)) {
      if (ordered.has(c.id)) this.setPhase(c.id, 'queued', 'Queued');
      else this.setPhase(c.id, 'skipped', 'Not selected');
    }
    for (const id of this.order) for (const job of this.jobsOf(this.comp(id), !this.core.has(id))) this.start(job);
    this.work();
  }

  async work() {
    for (const id of this.order) {
      const c = this.comp(id);
      const unmet = list(c.requires).find((r) => this.phaseOf(r) !== 'done');
      if (unmet !== undefined) {
        this.setPhase(id, 'skipped', `Needs ${unmet}`);
      } else {
        try {
          this.setPhase(id, 'waiting', 'Waiting for download');
          const jobs = this.jobsOf(c, !this.core.has(id));
          for (const job of jobs) this.start(job);
          for (const job of jobs) {
            const r = await job.completion;
            if (!r.ok) throw new Error(r.msg);
          }
          for (const job of jobs) {
            this.setPhase(id, 'installing', INSTALL_MSG[job.art.method] ?? 'Installing');
            job.phase = 'installing';
            await this.driver.install?.(job, this);
            job.verified = job.total;
            this.log('ok', id, `${job.art.label || job.art.file} — installed`);
          }
          for (const step of list(c.post)) {
            this.setPhase(id, 'configuring', step.label);
            if (this.kind === 'mock') await sleep(1400);
          }
          this.setPhase(id, 'done', c.kind === 'models' ? 'Ready' : 'Installed');
        } catch (e) {
          this.setPhase(id, 'error', errText(e));
        }
      }
      this.milestones();
    }
    this.milestones();
  }

  milestones() {
    const final = (id) => TERMINAL.has(this.phaseOf(id));
    const failed = this.order.filter((id) => this.phaseOf(id) === 'error');
    if (!this.coreReady && this.order.filter((id) => this.core.has(id)).every(final)) {
      this.coreReady = true;
      this.coreReadyAt = now();
      this.bus.emit('milestone', { kind: 'core-ready', ok: !failed.some((id) => this.core.has(id)), failed, t: this.t() });
      if (this.pending) this.queueMission();
    }
    if (!this.allDone && this.order.every(final)) {
      this.allDone = true;
      this.bus.emit('milestone', { kind: 'all-done', ok: failed.length === 0, failed, t: this.t() });
    }
  }

  async queueMission() {
    if (!this.driver.queueMission || !this.pending) return;
    const pending = this.pending;
    const result = await this.driver.queueMission(pending, this);
    if (result) this.bus.emit('milestone', { kind: 'mission-queued', ...result, t: this.t() });
    if (this.pending === pending) this.pending = null;
  }

  saveMission(text, window) {
    if (String(text ?? '').trim() === '') throw new Error('Write a mission first');
    this.pending = { text, window };
    if (this.coreReady) this.queueMission();
    return { file: null, willQueue: this.m.mission?.api != null && this.m.mission.api !== '' };
  }

  snapshot() {
    const at = now();
    const perComp = new Map();
    for (const job of this.jobs.values()) {
      let s = this.samples.get(job);
      if (!s) { s = { at, done: job.done, rate: 0 }; this.samples.set(job, s); }
      if (at - s.at >= 200) {
        const inst = Math.max(0, job.done - s.done) / ((at - s.at) / 1000);
        s.rate = s.rate === 0 ? inst : 0.75 * s.rate + 0.25 * inst;
        s.at = at;
        s.done = job.done;
      }
      if (job.total > 0 && job.done >= job.total) s.rate /= 2;
      const agg = perComp.get(job.id) ?? { done: 0, total: 0, verified: 0, rate: 0, fetching: false, unpacking: false };
      agg.done += job.done;
      agg.total += Math.max(job.total, job.done);
      agg.verified += job.verified;
      agg.rate += s.rate;
      if (job.phase === 'fetching' && job.done < job.total) agg.fetching = true;
      if (job.phase === 'unpacking') agg.unpacking = true;
      perComp.set(job.id, agg);
    }
    const etaOf = (done, total, rate) => (rate > 1 && total > done ? round((total - done) / rate) : null);
    const comps = list(this.m.components).map((c) => {
      const run = this.runs.get(c.id);
      const agg = perComp.get(c.id) ?? { done: 0, total: 0, verified: 0, rate: 0 };
      let phase = run?.phase ?? 'idle';
      if (phase === 'idle' || phase === 'queued' || phase === 'waiting') {
        if (agg.fetching) phase = 'fetching';
        else if (agg.unpacking) phase = 'unpacking';
      }
      return {
        id: c.id, phase, msg: run?.msg ?? '',
        done: agg.done, total: agg.total, verified: agg.verified,
        rate: round(agg.rate), eta: etaOf(agg.done, agg.total, agg.rate),
        elapsedMs: run?.start == null ? null : round((run.finish ?? at) - run.start),
      };
    });
    const sum = (entries) => {
      const s = { done: 0, total: 0, rate: 0 };
      for (const e of entries) { s.done += e.done; s.total += e.total; s.rate += e.rate; }
      return { ...s, eta: etaOf(s.done, s.total, s.rate) };
    };
    const counted = comps.filter((e) => e.phase !== 'skipped');
    const inCore = (e) => (this.committed ? this.core.has(e.id) : !this.comp(e.id)?.background);
    return {
      t: this.t(), comps, totals: sum(counted), core: sum(counted.filter(inCore)),
      committed: this.committed, coreReady: this.coreReady, allDone: this.allDone,
      // The core's own time, as the desktop engine keeps it.
      coreReadyMs: this.coreReady ? round(this.coreReadyAt - this.committedAt) : null,
    };
  }
}

// The bridge interface over a local engine.
export function localBridge(engine) {
  const kind = engine.kind;
  const doc = () => globalThis.document;
  return {
    kind,
    supports: { library: false, keys: kind === 'mock', window: false },
    boot: async () => engine.boot(),
    prefetch: async (ids) => { engine.prefetch(ids); },
    deselect: async (id) => { engine.deselect(id); },
    commit: async (ids) => { engine.commit(ids); },
    // A page loaded again starts a new local engine: nothing to keep the choice for.
    saveChoice: async () => {},
    snapshot: async () => engine.snapshot(),
    diskFor: async () => ({ freeGb: engine.profile.diskFreeGb ?? null, totalGb: engine.profile.diskTotalGb ?? null }),
    // Keys never leave this call: there is nowhere to seal them in a browser.
    saveKeys: async () => ({ deferred: !engine.coreReady, log: [] }),
    saveMission: async (text, window) => engine.saveMission(text, window),
    importSkills: async (sources) => [...list(sources)],
    importAgents: async (sources) => [...list(sources)],
    launch: async () => engine.driver.launch?.(engine),
    openPath: async (path) => {
      const url = webAddress(path);
      if (url) globalThis.open?.(url, '_blank', 'noopener');
    },
    setMini: async (on) => { doc()?.documentElement.classList.toggle('mini-sim', !!on); },
    pickDir: async () => null,
    pickFiles: async () => null,
    minimize: async () => {},
    close: async () => { if (kind === 'mock') globalThis.location?.reload(); },
    keysIn: async () => false,
    on: (name, callback) => { engine.bus.on(name, callback); return Promise.resolve(); },
  };
}

// ---------------------------------------------------------------------------------------------
// Drivers.

const INSTALL_MS = { nsis: 4200, msi: 4500, dmg: 2600, store: 350, webllm: 300, persist: 400, none: 200 };

export function mockDriver(params = new URLSearchParams()) {
  const speed = Number(params.get('speed') ?? 1) || 1;
  const mbps = Number(params.get('mbps') ?? 95) || 95;
  const noBundle = params.get('bundled') === '0';
  return {
    bundled: (c, a) => !noBundle && (c.kind ?? 'app') === 'app' && a.method !== 'none',
    async unpack(job) {
      while (job.done < job.total) {
        await sleep(90);
        job.done = Math.min(job.total, job.done + job.total / 14);
      }
    },
    async fetch(job, engine) {
      while (job.done < job.total) {
        await sleep(100);
        if (job.cancel) throw new Error('cancelled');
        const step = (mbps * 1e6 / Math.max(1, engine.slots)) * 0.1 * speed * (0.82 + Math.random() * 0.36);
        job.done = Math.min(job.total, job.done + step);
      }
      if (job.art.sha256) {
        job.phase = 'verifying';
        await sleep(500);
      }
    },
    async install(job) {
      const m = job.art.method;
      const ms = m === 'deb' ? (job.total > 1e9 ? 7000 : 4200) : INSTALL_MS[m] ?? 1500;
      const t0 = now();
      for (;;) {
        const f = Math.min(1, (now() - t0) / ms);
        job.verified = job.total * f;
        if (f >= 1) return;
        await sleep(80);
      }
    },
    async queueMission(pending) {
      await sleep(1800);
      const id = Math.random().toString(36).slice(2, 10);
      return {
        jobId: `job_${id}`, status: 'queued', window: pending.window,
        estimatedStart: pending.window === 'now' ? null : 'tonight 22:00',
      };
    },
    launch: async () => 'Duskharbor (preview)',
  };
}

export function webDriver(env = globalThis) {
  const nav = env.navigator ?? {};
  return {
    async probe() {
      const out = { cores: Number(nav.hardwareConcurrency) || 0, ramGb: Number(nav.deviceMemory) || 8, webgpu: false, gpus: [] };
      out.cpu = `${out.cores} threads`;
      try {
        const adapter = await nav.gpu?.requestAdapter?.();
        if (adapter) {
          const info = adapter.info ?? (await adapter.requestAdapterInfo?.()) ?? {};
          const name = [info.vendor, info.architecture || info.description].filter(Boolean).join(' · ');
          out.webgpu = true;
          out.gpus = [{ name: name || 'WebGPU adapter', vramGb: null }];
        }
      } catch { /* no adapter */ }
      try {
        const est = await nav.storage?.estimate?.();
        if (est?.quota != null) out.diskFreeGb = round((est.quota - (est.usage ?? 0)) / 1e8) / 10;
      } catch { /* unknown quota */ }
      const brand = list(nav.userAgentData?.brands).find((b) => !String(b.brand).includes('Not'));
      out.osVersion = brand ? `${brand.brand} ${brand.version}` : 'Web browser';
      return out;
    },
    fits: (c, profile) => (c.ui?.needs === 'webgpu' ? profile.webgpu === true : true),
    async fetch(job) {
      const method = job.art.method;
      if (method === 'persist') {
        try { await nav.storage?.persist?.(); } catch { /* refused */ }
        return;
      }
      if (method !== 'webllm') return;
      // Cache storage exists only on secure pages and not in every browser; without it there is
      // nothing to warm.
      if (typeof env.caches?.open !== 'function') throw new Error('No cache storage in this browser here (the page needs https)');
      const base = new URL(`${String(job.art.url ?? '').replace(/\/$/, '')}/resolve/main/`, env.location?.href);
      const [config, model, wasm] = await Promise.all(
        ['webllm/config', 'webllm/model', 'webllm/wasm'].map((n) => env.caches.open(n)));
      const get = async (cache, rel, count) => {
        const key = new URL(rel, base).href;
        const hit = await cache.match(key);
        if (hit) return hit;
        if (job.cancel) throw new Error('cancelled');
        const res = await env.fetch(key);
        if (!res.ok) throw new Error(`HTTP ${res.status} for ${key}`);
        const chunks = [];
        const reader = res.body.getReader();
        for (;;) {
          const { done, value } = await reader.read();
          if (done) break;
          chunks.push(value);
          if (count) job.done += value.byteLength;
        }
        const type = res.headers.get('content-type') || 'application/octet-stream';
        const stored = new Response(new Blob(chunks, { type }), { headers: { 'content-type': type } });
        await cache.put(key, stored.clone());
        return stored;
      };
      const chat = await (await get(config, 'mlc-chat-config.json', true)).json();
      const tensors = await (await get(model, 'tensor-cache.json', true)).json();
      const records = list(tensors?.records);
      const sum = records.reduce((s, r) => s + (Number(r?.nbytes) || 0), 0);
      if (sum > 0) job.total = sum;
      const files = [...records.map((r) => r?.dataPath), ...list(chat?.tokenizer_files)].filter((f) => typeof f === 'string');
      let next = 0;
      const worker = async () => { while (next < files.length) await get(model, files[next++], true); };
      await Promise.all([worker(), worker(), worker(), worker()]);
      const args = list(job.art.args);
      if (args.length) await get(wasm, String(args[0]), false);
    },
    async launch(engine) {
      const raw = engine.m.launch?.url;
      const url = webAddress(raw, env.location?.href);
      if (!url) throw new Error(`Not a web address: ${raw ?? ''}`);
      env.location.assign(url);
      return url;
    },
  };
}

// ---------------------------------------------------------------------------------------------
// Invented machines of the preview, one per edition.

const NO_APPLE = { appleGen: null, appleChip: null, isDgx: false };

export const MOCK_PROFILES = Object.freeze({
  win: {
    os: 'windows', osVersion: 'Windows 11 Pro 24H2', arch: 'x86_64', hostname: 'DESKTOP-PREVIEW',
    cpu: 'AMD Ryzen 9 7950X 16-Core', cores: 32, ramGb: 63.9,
    gpus: [{ name: 'NVIDIA GeForce RTX 4090', vramGb: 24 }], ...NO_APPLE, diskFreeGb: 812, diskTotalGb: 1863,
  },
  'linux-arm64': {
    os: 'linux', osVersion: 'DGX OS 7 (Ubuntu 24.04)', arch: 'aarch64', hostname: 'spark-preview',
    cpu: 'NVIDIA Grace 20-core', cores: 20, ramGb: 119.7,
    gpus: [{ name: 'NVIDIA GB10', vramGb: null }], appleGen: null, appleChip: null, isDgx: true,
    diskFreeGb: 3412, diskTotalGb: 3724,
  },
  macos: {
    os: 'macos', osVersion: 'macOS 15.5', arch: 'aarch64', hostname: 'Studio-Preview',
    cpu: 'Apple M4 Max', cores: 16, ramGb: 64,
    gpus: [{ name: 'Apple M4 Max', vramGb: null }], appleGen: 4, appleChip: 'Apple M4 Max', isDgx: false,
    diskFreeGb: 1210, diskTotalGb: 1995,
  },
  'macos-legacy': {
    os: 'macos', osVersion: 'macOS 14.7', arch: 'aarch64', hostname: 'MacBook-Air-Preview',
    cpu: 'Apple M1', cores: 8, ramGb: 16,
    gpus: [{ name: 'Apple M1', vramGb: null }], appleGen: 1, appleChip: 'Apple M1', isDgx: false,
    diskFreeGb: 188, diskTotalGb: 494,
  },
  web: {
    os: 'web', osVersion: 'Chromium 138', arch: '', hostname: 'this browser',
    cpu: '8 threads', cores: 8, ramGb: 8, webgpu: true,
    gpus: [{ name: 'apple · metal-3', vramGb: null }], ...NO_APPLE, diskFreeGb: 48.2, diskTotalGb: null,
  },
});

// ---------------------------------------------------------------------------------------------
// Which preview to run, from the page's address.

export function previewChoice(href) {
  const url = new URL(href);
  const platform = url.searchParams.get('platform');
  const local = url.protocol === 'file:' || ['localhost', '127.', '[::1]'].some((p) => url.hostname.startsWith(p));
  if (platform != null || (local && !url.searchParams.has('live'))) {
    const id = platform ?? 'win';
    // The id names one path segment, never a way out of the platforms folder.
    const manifestUrl = new URL(`../../platforms/${encodeURIComponent(id)}/manifest.json`, url).href;
    return { kind: 'mock', id, manifestUrl };
  }
  return { kind: 'web', manifestUrl: new URL('manifest.json', url).href };
}

async function fetchManifest(url, init) {
  const res = await fetch(url, init);
  if (!res.ok) throw new Error(`GET ${url}: HTTP ${res.status}`);
  return res.json();
}

async function previewBridge(location) {
  const choice = previewChoice(location.href);
  if (choice.kind === 'mock') {
    const manifest = await fetchManifest(choice.manifestUrl);
    const base = Object.hasOwn(MOCK_PROFILES, choice.id) ? MOCK_PROFILES[choice.id] : MOCK_PROFILES.win;
    const params = new URL(location.href).searchParams;
    return localBridge(new LocalEngine({ manifest, profile: structuredClone(base), driver: mockDriver(params), kind: 'mock' }));
  }
  const manifest = await fetchManifest(choice.manifestUrl, { cache: 'no-cache' });
  const profile = { os: 'web', hostname: 'this browser', cores: 0, ramGb: 8, gpus: [], osVersion: '', arch: '', cpu: '' };
  return localBridge(new LocalEngine({ manifest, profile, driver: webDriver(), kind: 'web' }));
}
