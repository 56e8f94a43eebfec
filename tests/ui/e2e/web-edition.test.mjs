// The browser edition's back end in a real browser: it probes the browser, warms the model
// runtime's caches from the page's own site, fetches nothing twice, and never navigates to an
// address that is not a web address.

import assert from 'node:assert/strict';
import { readFile } from 'node:fs/promises';
import path from 'node:path';
import { after, before, test } from 'node:test';
import { launchBrowser, startAll, waitForAct, waitForApp, withPage } from '../support/browser.mjs';
import { FIXTURES, startServer } from '../support/server.mjs';

let server;
let browser;
const MODEL = {
  'mlc-chat-config.json': JSON.stringify({ tokenizer_files: ['tokenizer.json'] }),
  'tensor-cache.json': JSON.stringify({ records: [{ dataPath: 'params_shard_0.bin', nbytes: 300000 }, { dataPath: 'params_shard_1.bin', nbytes: 200000 }] }),
  'params_shard_0.bin': 'a'.repeat(300000),
  'params_shard_1.bin': 'b'.repeat(200000),
  'tokenizer.json': '{"version":"1.0"}',
};

before(async () => {
  ({ server, browser } = await startAll({ server: startServer, browser: launchBrowser }));
  const manifest = await readFile(path.join(FIXTURES, 'web/manifest.json'));
  server.route('/app/ui/manifest.json', (req, res) => res.writeHead(200, { 'content-type': 'application/json' }).end(manifest));
  for (const [name, body] of Object.entries(MODEL)) {
    server.route(`/models/tiny/resolve/main/${name}`, (req, res) => res.writeHead(200, { 'content-type': 'application/octet-stream' }).end(body));
  }
  server.route('/models/lib/tiny.wasm', (req, res) => res.writeHead(200, { 'content-type': 'application/wasm' }).end('WASM'));
});
after(async () => { await browser?.close(); await server?.close(); });

test('the browser edition boots, shows the browser as the machine and warms its model caches once', async () => {
  const url = server.url('/app/ui/index.html?live');
  await withPage(browser, url, {}, async (p, h) => {
    await waitForAct(p, 'loadout');
    const got = await p.evaluate(async () => {
      const { S } = await import('/app/ui/app.js');
      return { kind: S.be.kind, supports: S.be.supports, os: document.body.dataset.os, sel: [...S.sel], webgpu: S.prof.webgpu };
    });
    assert.deepEqual(got, {
      kind: 'web', supports: { library: false, keys: false, window: false }, os: 'web',
      sel: ['duskharbor-web', 'tiny-brain'], webgpu: false,
    });
    assert.equal(await p.locator('.winbtns').isVisible(), false);
    assert.equal(await p.locator('#pill').textContent(), 'BROWSER');
    assert.equal(await p.locator('#m-verdict').textContent(), '! No WebGPU here — cloud lanes still work');
    assert.match(await p.locator('#m-spec').innerText(), /^No WebGPU adapter\n\d+ threads/);
    const threads = await p.evaluate(() => navigator.hardwareConcurrency);
    assert.deepEqual(await p.locator('#telemetry li').allTextContents(), [
      `CPU${threads} threads`, 'FITNo WebGPU here — cloud lanes still work']);

    await waitForApp(p, ({ S }) => {
      const s = S.snap?.comps.find((c) => c.id === 'tiny-brain');
      return s && s.total === 500000 && s.done === 500000;
    });
    const cached = await p.evaluate(async () => {
      const keys = async (n) => (await (await caches.open(n)).keys()).map((r) => new URL(r.url).pathname).sort();
      return { config: await keys('webllm/config'), model: await keys('webllm/model'), wasm: await keys('webllm/wasm') };
    });
    const base = '/models/tiny/resolve/main/';
    assert.deepEqual(cached, {
      config: [`${base}mlc-chat-config.json`],
      model: ['params_shard_0.bin', 'params_shard_1.bin', 'tensor-cache.json', 'tokenizer.json'].map((f) => base + f),
      wasm: ['/models/lib/tiny.wasm'],
    });
    assert.equal(server.requests.filter((r) => r.startsWith('/models/')).length, 6);

    // A second visit finds everything in the caches and downloads nothing.
    server.requests.length = 0;
    await p.reload();
    await waitForAct(p, 'loadout');
    await waitForApp(p, ({ S }) => S.snap?.comps.find((c) => c.id === 'tiny-brain')?.done === 500000);
    assert.deepEqual(server.requests.filter((r) => r.startsWith('/models/')), []);
    assert.equal(h.problems.length, 0);
  });
});

test('launch refuses a launch address that is not a web address and stays on the page', async () => {
  const recordOpen = () => {
    window.__opened = [];
    window.open = (...args) => { window.__opened.push(args); return null; };
  };
  await withPage(browser, server.url('/app/ui/index.html?live'), { init: [[recordOpen]] }, async (p) => {
    await waitForAct(p, 'loadout');
    const result = await p.evaluate(async () => {
      const { S } = await import('/app/ui/app.js');
      try {
        await S.be.launch();
        return 'launched';
      } catch (e) {
        return e.message;
      }
    });
    assert.equal(result, "Not a web address: javascript:window.__pwned='launch'");
    // Refused before anything was opened.
    assert.deepEqual(await p.evaluate(() => window.__opened), []);
    assert.equal(await p.evaluate(() => window.__pwned ?? null), null);
    assert.match(p.url(), /\/app\/ui\/index\.html\?live$/);
  });
});
