// Text from the manifest, the profile and the engine never becomes markup or script; colours
// reach the style only when they are colours; only web addresses are opened.

import assert from 'node:assert/strict';
import path from 'node:path';
import { after, before, test } from 'node:test';
import { launchBrowser, startAll, waitForAct, withPage, WAIT } from '../support/browser.mjs';
import { engineBoot, installFakeShell } from '../support/fake-shell.mjs';
import { FIXTURES, startServer } from '../support/server.mjs';

let server;
let browser;
let hostileBoot;
before(async () => {
  ({ server, browser, hostileBoot } = await startAll({
    server: startServer, browser: launchBrowser, hostileBoot: () => engineBoot(path.join(FIXTURES, 'platforms/hostile/manifest.json')) }));
  Object.assign(hostileBoot.profile, {
    hostname: `<img src=z onerror="window.__pwned='host'">`,
    cpu: `<script>window.__pwned='cpu'</script>`,
    gpus: [{ name: `<iframe src="javascript:window.__pwned='gpu'">`, vramGb: 8 }],
  });
});
after(async () => { await browser?.close(); await server?.close(); });

const ways = [
  ['the desktop back end', () => server.url('/app/ui/index.html'), () => ({ init: [[installFakeShell, { boot: hostileBoot }]] })],
  ['the mock', () => server.url('/app/ui/index.html?platform=hostile'), () => ({})],
];

for (const [name, url, options] of ways) {
  test(`markup in outside texts shows as text (${name})`, async () => {
    await withPage(browser, url(), options(), async (p) => {
      await p.waitForFunction(() => document.querySelectorAll('#telemetry li').length >= 3, null, WAIT);
      await waitForAct(p, 'loadout');
      const got = await p.evaluate(() => ({
        pwned: window.__pwned ?? null,
        injected: document.querySelectorAll('img, iframe, script:not([src]), svg[onload], [onerror], [onmouseover], u, em:not(#lo-headline > em), i').length,
        title: document.title,
        pill: document.getElementById('pill').textContent,
        edition: document.getElementById('ignite-ed').textContent,
        eyebrow: document.getElementById('lo-eyebrow').textContent,
        headline: document.getElementById('lo-headline').textContent,
        lead: document.getElementById('lo-lead').textContent,
        cta: document.getElementById('cta-label').textContent,
        verdict: document.getElementById('m-verdict').textContent,
        telemetry: document.getElementById('telemetry').textContent,
        lane: document.querySelector('#lanes .lane[data-id="core"] .nm').textContent,
        laneColour: document.querySelector('#lanes .lane[data-id="core"]').style.getPropertyValue('--lc'),
        item: document.querySelector('#dlist .ditem[data-id="model"] .dn').textContent,
      }));
      assert.equal(got.pwned, null);
      assert.equal(got.injected, 0);
      assert.equal(got.title, "</title><script>window.__pwned='title'</script>");
      assert.equal(got.pill, `<svg onload="window.__pwned='pill'">`);
      assert.equal(got.edition, `<IMG SRC=X ONERROR="WINDOW.__PWNED='EDITION'">EDITION`);
      assert.equal(got.eyebrow, `<img src=x onerror="window.__pwned='edition'">Edition · <b>2026.1</b>`);
      assert.equal(got.headline, `<img src=x onerror="window.__pwned='h1'"> <script>window.__pwned='h2'</script>`);
      assert.equal(got.lead, `<b onmouseover="window.__pwned='lead'">lead</b>`);
      assert.equal(got.cta, '<u>Go</u>');
      assert.equal(got.verdict, `✓ Runs <img src=y onerror="window.__pwned='model'"> locally`);
      assert.match(got.telemetry, /FITRuns <img src=y onerror="window.__pwned='model'"> locally$/);
      assert.equal(got.lane, `CORE <IMG SRC=X ONERROR="WINDOW.__PWNED='CORE'">`);
      assert.equal(got.laneColour, '#E9C46A', 'the lane kind "constructor" is no table entry');
      assert.equal(got.item, `<img src=y onerror="window.__pwned='model'">`);
      if (name === 'the desktop back end') {
        assert.equal(await p.locator('#m-title').textContent(), `<em>Rig</em> · <img src=z onerror="window.__pwned='host'">`);
        const { freeText } = await import('../../../ui/app.js');
        const { ramGb, diskFreeGb } = hostileBoot.profile;
        assert.equal(await p.locator('#m-spec').innerText(), `<script>window.__pwned='cpu'</script>\n`
          + `<iframe src="javascript:window.__pwned='gpu'">·8 GB\n${Math.floor(ramGb + 0.5)} GB RAM·${freeText(diskFreeGb)} free`);
      }
    });
  });
}

test('brand colours: one that is not a colour is dropped, one that is recolours the accent and nothing else', async () => {
  await withPage(browser, server.url('/app/ui/index.html?platform=hostile'), {}, async (p) => {
    await waitForAct(p, 'loadout');
    const got = await p.evaluate(() => {
      const root = getComputedStyle(document.documentElement);
      return [root.getPropertyValue('--accent').trim(), root.getPropertyValue('--accent-2').trim(), document.documentElement.getAttribute('style')];
    });
    assert.deepEqual(got, ['#8b7bff', 'rgb(1 2 3)', '--accent-2: rgb(1 2 3);']);
    assert.equal(server.requests.some((r) => r === '/x.png'), false);
  });
  const boot = structuredClone(hostileBoot);
  boot.manifest.brand.accent = '#ff0066';
  boot.manifest.brand.accent2 = 'red; background: url(http://127.0.0.1:9/y.png)';
  await withPage(browser, server.url('/app/ui/index.html'), { init: [[installFakeShell, { boot }]] }, async (p) => {
    await waitForAct(p, 'loadout');
    const got = await p.evaluate(() => ({
      style: document.documentElement.getAttribute('style'),
      eyebrowLine: getComputedStyle(document.getElementById('lo-eyebrow'), '::before').backgroundColor,
      icon: getComputedStyle(document.querySelector('.m-icon')).color,
      cta: getComputedStyle(document.getElementById('cta')).backgroundImage,
    }));
    assert.equal(got.style, '--accent: #ff0066;');
    assert.equal(got.eyebrowLine, 'rgb(255, 0, 102)');
    assert.equal(got.icon, 'rgb(255, 0, 102)');
    assert.match(got.cta, /rgb\(123, 98, 255\)/, 'the main button keeps its own gradient');
  });
});

// Escaped forms of var(), env() and url() pass a check that reads the raw text, and the web view
// takes anything holding var() or env() for a colour: a feed's own image would reach the eyebrow
// line, the tab underline and the key swatches.
test('brand and key colours in escaped forms never reach the page\'s style', async () => {
  const image = `url("data:image/svg+xml,<svg xmlns='http://www.w3.org/2000/svg'><rect fill='red' width='9' height='9'/></svg>")`;
  const boot = structuredClone(hostileBoot);
  boot.manifest.brand.accent = `v\\61r(--x, ${image})`;
  boot.manifest.brand.accent2 = '\\76 ar(--y, red)';
  boot.manifest.keys = { providers: [{ id: 'acme', label: 'Acme', color: `e\\6ev(safe-area-inset-top, ${image})` }], stores: [] };
  await withPage(browser, server.url('/app/ui/index.html'), { init: [[installFakeShell, { boot }]] }, async (p) => {
    await waitForAct(p, 'loadout');
    assert.equal(await p.evaluate(() => CSS.supports('color', 'v\\61r(--x, red)')), true, 'the web view takes the escaped form for a colour');
    await p.keyboard.press('Enter');
    await waitForAct(p, 'install');
    await p.locator('.tab[data-tab="keys"]').click();
    const got = await p.evaluate(() => ({
      style: document.documentElement.getAttribute('style'),
      eyebrowLine: getComputedStyle(document.getElementById('in-eyebrow'), '::before').backgroundImage,
      eyebrowColour: getComputedStyle(document.getElementById('in-eyebrow'), '::before').backgroundColor,
      swatch: document.querySelector('#keys .key').style.getPropertyValue('--kc'),
      swatchImage: getComputedStyle(document.querySelector('#keys .key .sw')).backgroundImage,
    }));
    assert.deepEqual(got, { style: null, eyebrowLine: 'none', eyebrowColour: 'rgb(139, 123, 255)', swatch: '#7f899c', swatchImage: 'none' });
  });
});

test('the preview opens only web addresses, in a new context without an opener', async () => {
  const recordOpen = () => {
    window.__opened = [];
    window.open = (...args) => { window.__opened.push(args); return null; };
  };
  await withPage(browser, server.url('/app/ui/index.html'), { init: [[recordOpen]] }, async (p) => {
    await waitForAct(p, 'loadout');
    const opened = await p.evaluate(async () => {
      const { S } = await import('/app/ui/app.js');
      for (const target of ['javascript:window.__pwned=1', 'file:///etc/passwd', 'C:\\Users\\you\\models',
        'data:text/html,<script>1</script>', 'https://installers.ostravane.com/duskharbor/MAC/']) {
        await S.be.openPath(target);
      }
      return window.__opened;
    });
    assert.deepEqual(opened, [['https://installers.ostravane.com/duskharbor/MAC/', '_blank', 'noopener']]);
  });
});
