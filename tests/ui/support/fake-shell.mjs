// The window shell's global object, faked for the page: it records every call and subscription
// and answers from a table, as the shell's injected script would. Boot records come from the
// engine itself (the test driver's boot), so the page sees exactly what the window sends.

import { execFile } from 'node:child_process';
import { mkdtemp, rm, access } from 'node:fs/promises';
import os from 'node:os';
import path from 'node:path';
import { promisify } from 'node:util';
import { ROOT } from './server.mjs';

export const TESTDRIVE = process.env.DH_TESTDRIVE || path.join(ROOT, 'build-test/tests/testdrive');

// The engine's boot record for a manifest file (the embedded one without a file), measured in a
// fresh sandbox, offline.
export async function engineBoot(manifestFile) {
  await access(TESTDRIVE).catch(() => {
    throw new Error(`no test driver at ${TESTDRIVE}: build the tests first (scripts/test) or set DH_TESTDRIVE`);
  });
  const sandbox = await mkdtemp(path.join(os.tmpdir(), 'dh-ui-boot-'));
  try {
    const args = manifestFile ? ['boot', manifestFile] : ['boot'];
    const { stdout } = await promisify(execFile)(TESTDRIVE, args, {
      env: { ...process.env, OSTRAVANE_SANDBOX: sandbox, OSTRAVANE_OFFLINE: '1', ASAN_OPTIONS: 'detect_leaks=0' },
      timeout: 120000,
      maxBuffer: 16 << 20,
    });
    return JSON.parse(stdout);
  } finally {
    await rm(sandbox, { recursive: true, force: true });
  }
}

// Runs in the page before its scripts. cfg: { boot, answers: {name: value}, rejects: {name: text},
// bootDelayMs, hold: [name] (answers held back until the test calls release(name)) }.
export function installFakeShell(cfg) {
  const COMMANDS = ['boot', 'prefetch', 'deselect', 'commit', 'snapshot', 'disk_for', 'save_keys', 'save_mission',
    'import_skills', 'import_agents', 'launch', 'open_path', 'set_mini', 'save_choice'];
  const GRANTED = ['window|minimize', 'window|close', 'window|start_dragging', 'window|toggle_maximize', 'window|mark_keys',
    'event|listen', 'event|unlisten', 'dialog|open'];
  const KNOWN = ['window|set_size', 'window|set_position', 'dialog|save', 'dialog|message', 'dialog|ask', 'dialog|confirm'];
  const calls = [];
  const listeners = new Map();
  let nextId = 1;
  const answers = cfg.answers ?? {};
  const rejects = cfg.rejects ?? {};
  const held = new Map((cfg.hold ?? []).map((name) => [name, []]));
  const later = (name, value) => {
    if (!held.has(name)) return Promise.resolve(value());
    return new Promise((resolve) => held.get(name).push(resolve)).then(value);
  };
  const invoke = (name, args = {}) => {
    calls.push({ name, args: JSON.parse(JSON.stringify(args ?? {})) });
    if (KNOWN.includes(name)) return Promise.reject(`Command ${name} not allowed by ACL`);
    if (!COMMANDS.includes(name) && !GRANTED.includes(name)) return Promise.reject(`Command ${name} not found`);
    if (name === 'boot') {
      if (Object.hasOwn(rejects, name)) return Promise.reject(rejects[name]);
      return new Promise((resolve) => setTimeout(() => resolve(JSON.parse(JSON.stringify(cfg.boot))), cfg.bootDelayMs ?? 0));
    }
    return later(name, () => {
      if (Object.hasOwn(rejects, name)) return Promise.reject(rejects[name]);
      return Object.hasOwn(answers, name) ? answers[name] : null;
    });
  };
  const listen = (event, handler) => {
    const id = nextId++;
    return invoke('event|listen', { event }).then(() => {
      if (!listeners.has(event)) listeners.set(event, new Map());
      listeners.get(event).set(id, handler);
      return () => { listeners.get(event).delete(id); return invoke('event|unlisten', { event, id }); };
    });
  };
  // The window's mark behind the keys it has handed the page. By default the window cannot tell
  // (its view takes no keys); with `marks.until` set, a mark asked for comes once the page has seen
  // that many key presses, as the web view hands over the keys it holds before the mark; with
  // `marks.lost`, it never comes.
  const marks = { until: null, lost: false, seen: 0, waiting: [] };
  addEventListener('keydown', () => {
    marks.seen += 1;
    for (const w of marks.waiting.filter((x) => marks.seen >= x.at)) {
      marks.waiting.splice(marks.waiting.indexOf(w), 1);
      // After the key's own handling, as the mark follows it.
      setTimeout(() => w.resolve(true), 0);
    }
  }, true);
  const keysIn = () => invoke('window|mark_keys').then(() => {
    if (marks.until == null) return false;
    if (marks.lost) return new Promise(() => {});
    const at = Math.max(marks.seen, marks.until);
    if (marks.seen >= at) return true;
    return new Promise((resolve) => marks.waiting.push({ at, resolve }));
  });
  const current = Object.freeze({
    label: 'main',
    minimize: () => invoke('window|minimize').then(() => undefined),
    close: () => invoke('window|close').then(() => undefined),
    keysIn,
  });
  Object.defineProperty(window, '__OSTRAVANE__', {
    value: Object.freeze({
      core: Object.freeze({ invoke }),
      event: Object.freeze({ listen }),
      window: Object.freeze({ getCurrent: () => current }),
      dialog: Object.freeze({ open: (options) => invoke('dialog|open', options) }),
    }),
    writable: false,
    configurable: false,
  });
  // The test's side: what was called, the answer tables (a test may change them as it goes),
  // and a way to deliver an event as the shell does.
  window.__fakeShell = {
    calls,
    answers,
    rejects,
    marks,
    emit(event, payload) {
      for (const handler of listeners.get(event)?.values() ?? []) handler({ event, payload });
    },
    // Lets the held answers to a command go, and every later one at once.
    release(name) {
      const waiting = held.get(name) ?? [];
      held.delete(name);
      for (const resolve of waiting) resolve();
    },
  };
}
