// The desktop back end over the shell's global object: command names, argument keys, dialog
// options, window operations and event subscriptions, each forwarded unchanged.

import assert from 'node:assert/strict';
import { test } from 'node:test';
import { desktopBackend } from '../../../ui/bridge.js';

function recordingShell() {
  const calls = [];
  const shell = {
    core: { invoke: async (name, args) => { calls.push(['invoke', name, args]); return { answered: name }; } },
    dialog: { open: async (options) => { calls.push(['dialog', options]); return null; } },
    window: {
      getCurrent: () => ({
        label: 'main',
        minimize: async () => { calls.push(['minimize']); },
        close: async () => { calls.push(['close']); },
      }),
    },
    event: {
      handlers: new Map(),
      listen(name, handler) { calls.push(['listen', name]); this.handlers.set(name, handler); return Promise.resolve(() => {}); },
    },
  };
  return { shell, calls };
}

test('each operation is one command with its arguments under their camel case keys', async () => {
  const { shell, calls } = recordingShell();
  const be = desktopBackend(shell);
  assert.equal(be.kind, 'desktop');
  assert.deepEqual(be.supports, { library: true, keys: true, window: true });
  const rows = [
    [() => be.boot(), 'boot', {}],
    [() => be.prefetch(['a', 'b']), 'prefetch', { ids: ['a', 'b'] }],
    [() => be.deselect('a'), 'deselect', { id: 'a' }],
    [() => be.commit(['a'], null), 'commit', { ids: ['a'], modelsDir: null }],
    [() => be.commit(['a'], 'D:\\models'), 'commit', { ids: ['a'], modelsDir: 'D:\\models' }],
    [() => be.snapshot(), 'snapshot', {}],
    [() => be.diskFor('C:\\x'), 'disk_for', { path: 'C:\\x' }],
    [() => be.saveKeys({ openai: 'sk-1' }, true), 'save_keys', { keys: { openai: 'sk-1' }, share: true }],
    [() => be.saveMission('Do it', 'now'), 'save_mission', { text: 'Do it', window: 'now' }],
    [() => be.importSkills(['s']), 'import_skills', { sources: ['s'] }],
    [() => be.importAgents(['a.md']), 'import_agents', { sources: ['a.md'] }],
    [() => be.launch(), 'launch', {}],
    [() => be.openPath('C:\\m'), 'open_path', { path: 'C:\\m' }],
    [() => be.setMini(true), 'set_mini', { on: true }],
  ];
  for (const [call, name, args] of rows) {
    calls.length = 0;
    assert.deepEqual(await call(), { answered: name }, 'the shell answer comes back unchanged');
    assert.deepEqual(calls, [['invoke', name, args]]);
  }
});

test('dialogs, window operations and events go to their members of the global object', async () => {
  const { shell, calls } = recordingShell();
  const be = desktopBackend(shell);
  assert.equal(await be.pickDir('Where?', 'C:\\m'), null);
  await be.pickFiles('Pick', false, [{ name: 'Agents', extensions: ['md'] }]);
  await be.pickFiles('Pick', true);
  await be.minimize();
  await be.close();
  const got = [];
  await be.on('tick', (p) => got.push(p));
  shell.event.handlers.get('engine:tick')({ event: 'engine:tick', payload: { t: 5 } });
  assert.deepEqual(calls, [
    ['dialog', { directory: true, multiple: false, title: 'Where?', defaultPath: 'C:\\m' }],
    ['dialog', { directory: false, multiple: true, title: 'Pick', filters: [{ name: 'Agents', extensions: ['md'] }] }],
    ['dialog', { directory: true, multiple: true, title: 'Pick' }],
    ['minimize'],
    ['close'],
    ['listen', 'engine:tick'],
  ]);
  assert.deepEqual(got, [{ t: 5 }], 'the callback gets the payload alone');
});

test('a rejected command keeps its text; a failed subscription stays quiet', async () => {
  const { shell } = recordingShell();
  shell.core.invoke = () => Promise.reject('Install already started');
  shell.event.listen = () => Promise.reject('Command event|listen not allowed by ACL');
  const be = desktopBackend(shell);
  await assert.rejects(be.commit(['a'], null), (e) => e === 'Install already started');
  let unhandled = 0;
  const count = () => { unhandled += 1; };
  process.on('unhandledRejection', count);
  be.on('phase', () => {});
  await new Promise((r) => setTimeout(r, 20));
  process.off('unhandledRejection', count);
  assert.equal(unhandled, 0);
});
