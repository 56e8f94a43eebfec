// The browser edition's driver against a fake browser: what it probes, how it warms the model
// caches (hits are neither fetched nor counted), and that it only ever navigates to web addresses.

import assert from 'node:assert/strict';
import { test } from 'node:test';
import { webDriver } from '../../../ui/bridge.js';

function fakeBrowser(files) {
  const fetched = [];
  const stores = new Map();
  const caches = {
    async open(name) {
      if (!stores.has(name)) stores.set(name, new Map());
      const store = stores.get(name);
      return {
        match: async (key) => store.get(key)?.clone(),
        put: async (key, res) => { store.set(key, res); },
      };
    },
  };
  const fetch = async (url) => {
    fetched.push(url);
    if (!Object.hasOwn(files, url)) return new Response('missing', { status: 404 });
    return new Response(files[url], { headers: { 'content-type': 'application/x-test' } });
  };
  const navigated = [];
  const location = { href: 'https://try.example/app/', assign: (u) => navigated.push(u) };
  return { env: { caches, fetch, location, navigator: {} }, fetched, stores, navigated };
}

const BASE = 'https://models.example/org/tiny/resolve/main/';
const FILES = {
  [`${BASE}mlc-chat-config.json`]: JSON.stringify({ tokenizer_files: ['tokenizer.json'] }),
  [`${BASE}tensor-cache.json`]: JSON.stringify({ records: [{ dataPath: 'params_0.bin', nbytes: 6 }, { dataPath: 'params_1.bin', nbytes: 4 }] }),
  [`${BASE}params_0.bin`]: 'abcdef',
  [`${BASE}params_1.bin`]: 'ghij',
  [`${BASE}tokenizer.json`]: '{}',
  'https://models.example/lib/tiny.wasm': 'WASM',
};

const job = () => ({ art: { method: 'webllm', url: 'https://models.example/org/tiny/', args: ['https://models.example/lib/tiny.wasm'] }, done: 0, total: 0, cancel: false });

test('warming the model caches: every listed file once, bytes counted, the runtime library uncounted; a second run fetches nothing', async () => {
  const b = fakeBrowser(FILES);
  const first = job();
  await webDriver(b.env).fetch(first);
  assert.deepEqual(new Set(b.fetched), new Set(Object.keys(FILES)));
  assert.equal(b.fetched.length, Object.keys(FILES).length);
  assert.equal(first.total, 10, 'the total is the tensor records\' bytes');
  const counted = Object.entries(FILES).filter(([u]) => !u.endsWith('.wasm')).reduce((s, [, v]) => s + v.length, 0);
  assert.equal(first.done, counted);
  assert.deepEqual([...b.stores.get('webllm/model').keys()].sort(),
    ['params_0.bin', 'params_1.bin', 'tensor-cache.json', 'tokenizer.json'].map((f) => BASE + f).sort());
  assert.equal(await b.stores.get('webllm/model').get(`${BASE}params_1.bin`).clone().text(), 'ghij');
  assert.equal((await b.stores.get('webllm/wasm').get('https://models.example/lib/tiny.wasm')).headers.get('content-type'), 'application/x-test');

  b.fetched.length = 0;
  const again = job();
  await webDriver(b.env).fetch(again);
  assert.deepEqual(b.fetched, []);
  assert.equal(again.done, 0);
});

test('a missing file fails the job with its status and address; a cancelled job stops before fetching', async () => {
  const files = { ...FILES };
  delete files[`${BASE}params_1.bin`];
  await assert.rejects(webDriver(fakeBrowser(files).env).fetch(job()), { message: `HTTP 404 for ${BASE}params_1.bin` });
  const b = fakeBrowser(FILES);
  const j = job();
  j.cancel = true;
  await assert.rejects(webDriver(b.env).fetch(j), { message: 'cancelled' });
  assert.deepEqual(b.fetched, []);
});

test('without cache storage (a page that is not secure) the job fails with a clear text and fetches nothing', async () => {
  for (const caches of [undefined, {}]) {
    const b = fakeBrowser(FILES);
    await assert.rejects(webDriver({ ...b.env, caches }).fetch(job()), { message: 'No cache storage in this browser here (the page needs https)' });
    assert.deepEqual(b.fetched, []);
  }
});

test('launch navigates only to an http or https address', async () => {
  const engine = (url) => ({ m: { launch: { url } } });
  const b = fakeBrowser({});
  assert.equal(await webDriver(b.env).launch(engine('https://app.example/chat')), 'https://app.example/chat');
  assert.equal(await webDriver(b.env).launch(engine('../chat/')), 'https://try.example/chat/');
  for (const bad of ['javascript:alert(document.domain)', 'data:text/html,hi', 'file:///etc/passwd', undefined]) {
    await assert.rejects(webDriver(b.env).launch(engine(bad)), /Not a web address/);
  }
  assert.deepEqual(b.navigated, ['https://app.example/chat', 'https://try.example/chat/']);
});

test('probe: threads, memory, WebGPU adapter name, storage and browser brand; failures are ignored', async () => {
  const navigator = {
    hardwareConcurrency: 12,
    deviceMemory: 16,
    gpu: { requestAdapter: async () => ({ info: { vendor: 'apple', architecture: 'metal-3' } }) },
    storage: { estimate: async () => ({ quota: 60_000_000_000, usage: 1_250_000_000 }) },
    userAgentData: { brands: [{ brand: 'Not)A;Brand', version: '99' }, { brand: 'Chromium', version: '138' }] },
  };
  assert.deepEqual(await webDriver({ navigator }).probe(), {
    cores: 12, ramGb: 16, cpu: '12 threads', webgpu: true, gpus: [{ name: 'apple · metal-3', vramGb: null }],
    diskFreeGb: 58.8, osVersion: 'Chromium 138',
  });
  const broken = {
    gpu: { requestAdapter: async () => { throw new Error('denied'); } },
    storage: { estimate: async () => { throw new Error('no'); } },
  };
  assert.deepEqual(await webDriver({ navigator: broken }).probe(),
    { cores: 0, ramGb: 8, cpu: '0 threads', webgpu: false, gpus: [], osVersion: 'Web browser' });
  const bare = await webDriver({ navigator: { gpu: { requestAdapter: async () => ({ info: {} }) } } }).probe();
  assert.deepEqual(bare.gpus, [{ name: 'WebGPU adapter', vramGb: null }]);
});
