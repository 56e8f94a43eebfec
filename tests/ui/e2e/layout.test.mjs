// The page's layout by measured boxes, on every screen at the window's normal and minimum sizes
// and in the corner pill: nothing that must stay readable overlaps another such thing, runs out
// of the window or is cut; a separator never ends a line; the lane labels keep clear of the
// column, the core's caption, the ready card and the window's edges all the way round the ring;
// long texts from the manifest wrap or end in an ellipsis and keep every action in view.

import assert from 'node:assert/strict';
import path from 'node:path';
import { after, before, test } from 'node:test';
import { WAIT, eventually, launchBrowser, pauseClock, settled, startAll, waitForAct, withPage } from '../support/browser.mjs';
import { engineBoot, installFakeShell } from '../support/fake-shell.mjs';
import { FIXTURES, startServer } from '../support/server.mjs';

const SIZES = [[1180, 720], [940, 620]];
const CORE = ['duskharbor', 'starter-brain', 'memory-index'];
const BACKGROUND = ['workhorse-3b', 'voice-pack'];

let server;
let browser;
let boots;
before(async () => {
  ({ server, browser, boots } = await startAll({
    server: startServer,
    browser: launchBrowser,
    boots: async () => {
      const [plain, long] = await Promise.all([engineBoot(), engineBoot(path.join(FIXTURES, 'platforms/long/manifest.json'))]);
      // A fixed recommendation, so the screens read alike on any machine.
      plain.components = plain.components.map((c) => ({ ...c, recommended: [...CORE, ...BACKGROUND].includes(c.id) }));
      long.components = long.components.map((c) => ({ ...c, fits: true, recommended: true }));
      // The lanes' meta lines at their longest: chosen packs that may not fit.
      const misfit = { ...long, components: long.components.map((c) => ({ ...c, fits: c.id === 'core' })) };
      return { plain, long, misfit };
    },
  }));
});
after(async () => { await browser?.close(); await server?.close(); });

// Runs in the page: measures what is shown and answers the faults found, as readable lines.
//   apart:   selectors whose shown elements must not overlap those of any other entry;
//   inside:  shown elements that must lie inside the window;
//   within:  [child, box] pairs: every shown child inside the first shown box;
//   whole:   elements (and what they hold) whose text is not cut, unless it ends in an ellipsis
//            by design;
//   dots:    texts where no separator ends a line;
//   aline:   [element, mates] pairs: the element shares its line with one of the mates;
//   lines:   [element, n] pairs: the element's text takes at most n lines.
function layoutProbe() {
  const shown = (el) => {
    for (let e = el; e; e = e.parentElement) {
      const cs = getComputedStyle(e);
      if (cs.display === 'none' || cs.visibility === 'hidden' || Number(cs.opacity) === 0) return false;
    }
    const r = el.getBoundingClientRect();
    return r.width > 0 && r.height > 0;
  };
  const all = (sel) => [...document.querySelectorAll(sel)].filter(shown);
  const name = (el) => `${el.tagName.toLowerCase()}${el.id ? `#${el.id}` : ''}${el.classList.length ? `.${[...el.classList].join('.')}` : ''}`
    + (el.dataset.id ? `[${el.dataset.id}]` : '');
  const round = (r) => [r.left, r.top, r.right, r.bottom].map((v) => Math.round(v)).join(',');
  const cross = (a, b) => Math.min(a.right, b.right) - Math.max(a.left, b.left) > 0.5 && Math.min(a.bottom, b.bottom) - Math.max(a.top, b.top) > 0.5;
  const ellipsis = (el) => {
    const cs = getComputedStyle(el);
    return cs.textOverflow === 'ellipsis' || cs.webkitLineClamp !== 'none';
  };

  // Every drawn character and mark of an element, in order, each with its box.
  function marks(root) {
    const out = [];
    const walk = (node) => {
      for (const n of node.childNodes) {
        if (n.nodeType === Node.TEXT_NODE) {
          for (let i = 0; i < n.data.length; i++) {
            if (/\s/.test(n.data[i])) continue;
            const range = document.createRange();
            range.setStart(n, i);
            range.setEnd(n, i + 1);
            const r = [...range.getClientRects()].find((x) => x.width > 0);
            if (r) out.push({ r, sep: n.data[i] === '·' });
          }
        } else if (n.nodeType === Node.ELEMENT_NODE && shown(n)) {
          // An empty element that draws something is a mark of its own: a separator dot.
          if (n.childNodes.length === 0) out.push({ r: n.getBoundingClientRect(), sep: true });
          else walk(n);
        }
      }
    };
    walk(root);
    return out;
  }

  function lines(root) {
    const out = [];
    for (const m of marks(root)) {
      const line = out[out.length - 1];
      const last = line?.[line.length - 1];
      if (last && m.r.top < last.r.bottom - 2 && m.r.left >= last.r.left - 1) line.push(m);
      else out.push([m]);
    }
    return out;
  }

  window.__layout = {
    check({ apart = [], inside = [], within = [], whole = [], dots = [], aline = [], lines: most = [] } = {}) {
      const faults = [];
      const groups = apart.map((sel) => all(sel).map((el) => ({ el, r: el.getBoundingClientRect() })));
      for (let i = 0; i < groups.length; i++) {
        for (let j = i + 1; j < groups.length; j++) {
          for (const a of groups[i]) {
            for (const b of groups[j]) {
              if (a.el.contains(b.el) || b.el.contains(a.el)) continue;
              if (cross(a.r, b.r)) faults.push(`${name(a.el)} [${round(a.r)}] overlaps ${name(b.el)} [${round(b.r)}]`);
            }
          }
        }
      }
      for (const el of inside.flatMap(all)) {
        const r = el.getBoundingClientRect();
        if (r.left < -0.5 || r.top < -0.5 || r.right > innerWidth + 0.5 || r.bottom > innerHeight + 0.5) {
          faults.push(`${name(el)} [${round(r)}] leaves the ${innerWidth}x${innerHeight} window`);
        }
      }
      for (const [child, boxSel] of within) {
        const box = all(boxSel)[0];
        if (!box) continue;
        const b = box.getBoundingClientRect();
        for (const el of all(child)) {
          const r = el.getBoundingClientRect();
          if (r.left < b.left - 0.5 || r.top < b.top - 0.5 || r.right > b.right + 0.5 || r.bottom > b.bottom + 0.5) {
            faults.push(`${name(el)} [${round(r)}] leaves ${name(box)} [${round(b)}]`);
          }
        }
      }
      for (const el of whole.flatMap(all)) {
        // Fields scroll their text; a primary button's sheen sweeps past its clipped edges, and
        // its label is measured on its own.
        if (el.matches('input, textarea, .btn.primary') || ellipsis(el)) continue;
        if (el.scrollWidth > el.clientWidth + 1 && getComputedStyle(el).display !== 'inline') {
          faults.push(`${name(el)} is cut or spills: ${el.scrollWidth}px of text in ${el.clientWidth}px`);
        }
      }
      for (const el of dots.flatMap(all)) {
        for (const line of lines(el)) {
          if (line.length > 0 && line[line.length - 1].sep) faults.push(`a separator ends a line of ${name(el)}: "${el.textContent}"`);
        }
      }
      for (const [sel, n] of most) {
        for (const el of all(sel)) {
          const cs = getComputedStyle(el);
          const line = parseFloat(cs.lineHeight) || parseFloat(cs.fontSize) * 1.2;
          const text = el.getBoundingClientRect().height - parseFloat(cs.paddingTop) - parseFloat(cs.paddingBottom);
          if (text > n * line + 1) faults.push(`${name(el)} takes ${Math.round(text / line)} lines, more than ${n}`);
        }
      }
      for (const [sel, matesSel] of aline) {
        for (const el of all(sel)) {
          const r = el.getBoundingClientRect();
          const mates = all(matesSel).filter((x) => !x.contains(el) && !el.contains(x)).map((x) => x.getBoundingClientRect());
          if (!mates.some((m) => m.top < r.bottom && m.bottom > r.top)) faults.push(`${name(el)} stands alone on its line`);
        }
      }
      return faults;
    },
  };
}

const shell = (boot, answers = {}) => [[installFakeShell, { boot, answers: { launch: 'started', ...answers } }]];
const emit = (p, event, payload) => p.evaluate(([e, x]) => window.__fakeShell.emit(e, x), [event, payload]);
// The install's components, all or only those that come after the core.
const resolved = (p, background = false) => p.evaluate(async (bg) => {
  const m = await import('/app/ui/app.js');
  return m.selectionResolved().filter((id) => !bg || m.comp(id).background);
}, background);
const entry = (id, phase, more = {}) => ({ id, phase, msg: '', done: 0, total: 0, verified: 0, rate: null, eta: null, elapsedMs: null, ...more });
const tick = (p, comps, rate = 0) => emit(p, 'engine:tick', {
  t: 1, sig: String(Math.random()), comps, committed: true,
  totals: { done: 0, total: 0, rate, eta: null }, core: { done: 4e8, total: 1e9, rate, eta: 20 },
});
// Entrances and fades have landed.
const settle = settled;

async function toInstall(p) {
  await waitForAct(p, 'loadout');
  await p.keyboard.press('Enter');
  await waitForAct(p, 'install');
}

// Every resolved component downloading at once, the background ones behind the core.
async function downloading(p) {
  const ids = await resolved(p);
  await tick(p, ids.map((id, i) => entry(id, 'fetching', { done: 4e8 * (i + 1), total: 2e10 * (i + 1), rate: 30.1e6, eta: 75 })), 30.1e6);
}

async function toReady(p) {
  await toInstall(p);
  const ids = await resolved(p);
  const bg = await resolved(p, true);
  await tick(p, ids.map((id) => (bg.includes(id)
    ? entry(id, 'fetching', { done: 4e9, total: 2.4e10, rate: 30.1e6, eta: 75 })
    : entry(id, 'done', { msg: 'Ready', done: 1e8, total: 1e8, verified: 1e8 }))), 30.1e6);
  await emit(p, 'engine:milestone', { kind: 'core-ready', ok: true, failed: [], t: 2 });
  await p.waitForSelector('#ready.on', WAIT);
}

async function toDone(p) {
  await toInstall(p);
  const ids = await resolved(p);
  await tick(p, ids.map((id) => entry(id, 'done', { msg: 'Ready', done: 1e9, total: 1e9, verified: 1e9 })));
  await emit(p, 'engine:milestone', { kind: 'all-done', ok: true, failed: [], t: 3 });
  await waitForAct(p, 'done');
}

// A run with failures, as the engine words them: two digests that do not match and a missing
// file; the rest downloading, or in place once all is done.
const DIGEST_FAILURE = `checksum mismatch for starter-brain.gguf (expected ${'a'.repeat(64)}, got ${'b'.repeat(64)})`;
const FAILED = {
  'starter-brain': DIGEST_FAILURE,
  'memory-index': `checksum mismatch for memory-index.bin (expected ${'c'.repeat(64)}, got ${'d'.repeat(64)})`,
  'voice-pack': 'GET https://feed.example/voice-pack.tar: HTTP 404',
};
async function failing(p, allDone = false) {
  const ids = await resolved(p);
  await tick(p, ids.map((id) => (FAILED[id]
    ? entry(id, 'error', { msg: FAILED[id], done: 1e8, total: 1e8 })
    : entry(id, allDone ? 'done' : 'fetching', allDone ? { msg: 'Ready', done: 1e9, total: 1e9, verified: 1e9 } : { done: 6e8, total: 1e9, rate: 6e5, eta: 660 }))), allDone ? 0 : 6e5);
  const failed = ids.filter((id) => FAILED[id]);
  await emit(p, 'engine:milestone', { kind: 'core-ready', ok: false, failed, t: 2 });
  if (allDone) {
    await emit(p, 'engine:milestone', { kind: 'all-done', ok: false, failed, t: 3 });
    await waitForAct(p, 'done');
  }
}

// A notice the engine raises, for screens where one may show.
const failNotice = (p, id) => emit(p, 'engine:phase', { id, phase: 'error', msg: 'GET https://feed.example/pack.bin: HTTP 503', t: 4 });

const LOADOUT = {
  apart: ['#loadout .col', '#fleetbar', '#hint-pick', '#chrome'],
  inside: ['#loadout .col > *', '#fleetbar .seg', '#cta', '#customize'],
  within: [['#loadout .col > *', '#loadout .col'], ['#machine *', '#machine']],
  whole: ['#loadout .col > *', '#machine *', '#cta *', '#fleetbar .seg'],
  dots: ['#fine', '#fleetbar', '#m-spec'],
};
const INSTALL = {
  apart: ['#install .col > *', '#chrome'],
  inside: ['#install .col > *', '#engage button'],
  within: [['#install .col > *', '#install .col'], ['#engage *', '#engage']],
  whole: ['#engage *', '#rows .row *', '#in-sub'],
  dots: ['#in-sub'],
};
const READY = {
  apart: ['#ready', '#toast'],
  inside: ['#ready', '#ready-launch', '#ready-stay'],
  within: [['#ready *', '#ready']],
  whole: ['#ready *'],
  dots: ['#ready-bg'],
};
const DONE = {
  apart: ['#done .col > *', '#chrome'],
  inside: ['#done .col > *', '#done-launch', '#done-models', '#done-close'],
  within: [['#done .col *', '#done .col']],
  whole: ['#done .col *'],
  aline: [['#done-close', '#done .col button']],
};

// Screens: how to reach each, what to measure there, and at which sizes.
const SCREENS = [
  ['loadout', 'plain', async () => {}, LOADOUT],
  ['the drawer with a notice', 'plain', async (p) => {
    await p.locator('#customize').click();
    await p.waitForSelector('#drawer.on');
    await p.locator('#dlist .ditem[data-id="duskharbor"]').click();
  }, { apart: ['#drawer', '#toast'], inside: ['#drawer', '#toast'], whole: ['#dlist .ditem *'] }],
  ['install, everything downloading', 'plain', async (p) => { await toInstall(p); await downloading(p); await failNotice(p, 'voice-pack'); }, INSTALL],
  ['the ready card with a notice', 'plain', async (p) => { await toReady(p); await failNotice(p, 'voice-pack'); }, READY],
  ['done', 'plain', toDone, DONE],
  // A failed row shows two lines of its message at most, so it pushes no other row away.
  ['install with failed components', 'plain', async (p) => { await toInstall(p); await failing(p); },
    { ...INSTALL, lines: [['#rows .row.error .rstat', 2]] }],
  ['done with failed components', 'plain', async (p) => { await toInstall(p); await failing(p, true); }, DONE],
  ['loadout, long texts', 'long', async () => {}, LOADOUT],
  ['the drawer, long texts', 'long', async (p) => {
    await p.evaluate(() => document.getElementById('customize').click());
    await p.waitForSelector('#drawer.on');
  }, { inside: ['#drawer', '#dlist .ditem'], within: [['#dlist .ditem *', '#drawer'], ['#dloc *', '#drawer']], whole: ['#dlist .ditem *', '#dloc *'] }],
  ['install, long texts', 'long', async (p) => { await toInstall(p); await downloading(p); }, INSTALL],
  ['the keys tab, long texts', 'long', async (p) => {
    await toInstall(p);
    await p.locator('.tab[data-tab="keys"]').click();
  }, INSTALL],
  ['the ready card, long texts', 'long', toReady, READY],
  ['done, long texts', 'long', toDone, DONE],
];

for (const [screen, boot, reach, spec] of SCREENS) {
  for (const [width, height] of SIZES) {
    test(`${screen} at ${width}x${height}: nothing overlaps, leaves the window or is cut`, async () => {
      await withPage(browser, server.url('/app/ui/index.html'), { viewport: { width, height }, init: [[layoutProbe], ...shell(boots[boot])] }, async (p) => {
        await waitForAct(p, 'loadout');
        await reach(p);
        await settle(p);
        assert.deepEqual(await p.evaluate((s) => window.__layout.check(s), spec), []);
      });
    });
  }
}

test('the fleet bar says its figures with their words, spaced, also to assistive technology', async () => {
  await withPage(browser, server.url('/app/ui/index.html'), { init: shell(boots.plain) }, async (p) => {
    await waitForAct(p, 'loadout');
    const said = await p.locator('#fleetbar').evaluate((el) => el.textContent.replace(/\s+/g, ' ').trim());
    assert.match(said, /^5 components 4 model lanes [\d.]+ GB total models → \S/);
  });
});

test('the rows that do not fit at the minimum size are named by a cue that brings them into view', async () => {
  await withPage(browser, server.url('/app/ui/index.html'), { viewport: { width: 940, height: 620 }, init: [[layoutProbe], ...shell(boots.plain)] }, async (p) => {
    await toInstall(p);
    await downloading(p);
    await settle(p);
    const hidden = () => p.evaluate(() => {
      const list = document.getElementById('rows').getBoundingClientRect();
      return [...document.querySelectorAll('#rows .row')].filter((r) => {
        const b = r.getBoundingClientRect();
        return b.top < list.top - 1 || b.bottom > list.bottom + 1;
      }).map((r) => r.dataset.id);
    });
    const out = await hidden();
    assert.ok(out.length > 0, 'every row fits: this size no longer shows the case');
    assert.deepEqual(out.slice(-2), BACKGROUND);
    const cue = p.locator('#rows-more');
    assert.equal(await cue.isVisible(), true);
    assert.match(await cue.textContent(), new RegExp(`\\b${out.length} more\\b`));
    assert.deepEqual(await p.evaluate(() => window.__layout.check({ apart: ['#rows', '#rows-more', '#engage'], inside: ['#rows-more'] })), []);
    await cue.click();
    await p.waitForFunction(() => {
      const list = document.getElementById('rows').getBoundingClientRect();
      return document.querySelector('#rows .row:last-child').getBoundingClientRect().bottom <= list.bottom + 0.5;
    }, null, WAIT);
  });
});

test('an engage card with no tabs and no facts leaves no empty outline; the rows take its room', async () => {
  await withPage(browser, server.url('/app/ui/index.html?platform=plain&speed=0.01'), { viewport: { width: 940, height: 620 } }, async (p) => {
    await toInstall(p);
    await settle(p);
    const got = await p.evaluate(() => ({
      engage: document.getElementById('engage').getBoundingClientRect().height,
      // The rows, and the line of their cue under them.
      rows: (document.getElementById('rows-more') ?? document.getElementById('rows')).getBoundingClientRect().bottom,
      col: document.querySelector('#install .col').getBoundingClientRect().bottom,
    }));
    assert.equal(got.engage, 0);
    assert.equal(got.rows, got.col);
  });
});

// The pill: a launch before everything is in, then the window is the 400 × 104 corner pill.
test('the pill at 400x104, streaming with a notice and all done: title, sub-line, bar and button clear of each other and of the notice, the sub-line whole', async () => {
  await withPage(browser, server.url('/app/ui/index.html'), { init: [[layoutProbe], ...shell(boots.plain)] }, async (p) => {
    await toReady(p);
    await p.keyboard.press('Enter');
    await p.waitForFunction(() => document.body.classList.contains('mini'), null, WAIT);
    await p.setViewportSize({ width: 400, height: 104 });
    await failNotice(p, 'voice-pack');
    // The figures keep to one line: those that do not fit are left out from its end, whole, and
    // the pill's tooltip tells them all.
    await eventually(() => p.locator('.mini-text').getAttribute('title'), /^\d+% · [\d.]+ GB left · ~1m 15s · 30\.1 MB\/s$/);
    await settle(p);
    const told = await p.locator('.mini-text').getAttribute('title');
    const shown = await p.locator('#mini-sub').textContent();
    assert.ok(told.startsWith(shown) && shown.split(' · ').length >= 3, shown);
    const pill = ['#mini-title', '#mini-sub', '.mini-track', '#mini-open', '#toast'];
    const spec = { apart: pill, inside: pill, whole: ['#mini-sub', '#mini-open'], dots: ['#mini-sub'] };
    assert.deepEqual(await p.evaluate((s) => window.__layout.check(s), { ...spec, lines: [['#mini-sub', 1]] }), []);
    // Everything in: the longest sub-line the pill shows, until the window closes.
    const ids = await resolved(p);
    await tick(p, ids.map((id) => entry(id, 'done', { msg: 'Ready', done: 1e9, total: 1e9, verified: 1e9 })));
    await emit(p, 'engine:milestone', { kind: 'all-done', ok: true, failed: [], t: 5 });
    await p.waitForFunction(() => document.getElementById('mini-sub').textContent.startsWith('You can close this'), null, WAIT);
    assert.deepEqual(await p.evaluate((s) => window.__layout.check(s), spec), []);
  });
});

test('a failed row at 940x620 shows two lines of its message, ending in an ellipsis, and the whole of it on hover', async () => {
  await withPage(browser, server.url('/app/ui/index.html'), { viewport: { width: 940, height: 620 }, init: [[layoutProbe], ...shell(boots.plain)] }, async (p) => {
    await toInstall(p);
    await failing(p);
    const stat = p.locator('#rows .row[data-id="starter-brain"] .rstat');
    await p.waitForFunction(() => document.querySelector('#rows .row[data-id="starter-brain"]')?.classList.contains('error'), null, WAIT);
    assert.equal(await stat.getAttribute('title'), DIGEST_FAILURE);
    const shown = await stat.textContent();
    assert.ok(shown.endsWith('…') && DIGEST_FAILURE.startsWith(shown.slice(0, -1).trimEnd()), shown);
    assert.deepEqual(await p.evaluate(() => window.__layout.check({ lines: [['#rows .row.error .rstat', 2]] })), []);
  });
});

// The pixels of a box of the page, shown as it is and again with `hide` hidden: the same when
// nothing of what is hidden shows through the box. The box is taken `inset` pixels in from the
// element's edges, clear of its rounded corners.
async function showsThrough(p, selector, hide, inset) {
  const r = await p.locator(selector).evaluate((el) => {
    const b = el.getBoundingClientRect();
    return { x: b.x, y: b.y, width: b.width, height: b.height };
  });
  const clip = { x: Math.ceil(r.x + inset), y: Math.ceil(r.y + inset), width: Math.floor(r.width - 2 * inset), height: Math.floor(r.height - 2 * inset) };
  const before = await p.screenshot({ clip });
  await p.evaluate((sel) => { for (const el of document.querySelectorAll(sel)) el.style.visibility = 'hidden'; }, hide);
  const after = await p.screenshot({ clip });
  await p.evaluate((sel) => { for (const el of document.querySelectorAll(sel)) el.style.visibility = ''; }, hide);
  return !before.equals(after);
}

const STAGE = '#sky, #field, .dots, .vignette';

// At the smallest window the ring's lower arc runs through the core's caption: the caption's
// plate keeps the lanes' nodes and lines from crossing its text, whatever turn the ring is at.
test('the core\'s caption at 940x620 with failed components: nothing the stage draws crosses its text', async () => {
  await withPage(browser, server.url('/app/ui/index.html'), { viewport: { width: 940, height: 620 }, clock: true, init: shell(boots.plain) }, async (p) => {
    await waitForAct(p, 'loadout');
    await toInstall(p);
    await failing(p, true);
    await settle(p);
    await pauseClock(p);
    assert.match(await p.locator('.core-label').innerText(), /\n2 OF 5 LANES ONLINE$/);
    assert.equal(await showsThrough(p, '.core-label', STAGE, 3), false);
  });
});

// A notice over the loadout's fleet bar (the models folder refused at the commit) reads as it does
// over the bare night: nothing under it shows through.
test('a notice over the fleet bar at 940x620 reads on its own: nothing under it shows through', async () => {
  const refusal = 'Models folder /opt/models: it cannot be created: Permission denied (os error 13)';
  const init = [[installFakeShell, { boot: boots.plain, rejects: { commit: refusal } }]];
  await withPage(browser, server.url('/app/ui/index.html'), { viewport: { width: 940, height: 620 }, clock: true, init }, async (p) => {
    await waitForAct(p, 'loadout');
    await settle(p);
    await p.keyboard.press('Enter');
    await p.waitForSelector('#toast.on', WAIT);
    // Held on screen: its timer stands still from here.
    await pauseClock(p);
    const asked = Date.now();
    // Faded in and risen into place: no transition of it still runs.
    while (!await p.locator('#toast').evaluate((el) => getComputedStyle(el).opacity === '1' && el.getAnimations().length === 0)) {
      assert.ok(Date.now() - asked < WAIT.timeout, 'the notice never settled');
      await p.waitForTimeout(20);
    }
    assert.equal(await p.locator('#toast').textContent(), refusal);
    const covers = await p.evaluate(() => {
      const t = document.getElementById('toast').getBoundingClientRect();
      const f = document.getElementById('fleetbar').getBoundingClientRect();
      return t.right > f.left && t.left < f.right && t.bottom > f.top && t.top < f.bottom;
    });
    assert.ok(covers, 'the notice no longer lies over the fleet bar: this size no longer shows the case');
    assert.equal(await showsThrough(p, '#toast', `#fleetbar, #lanes, ${STAGE}`, 4), false);
  });
});

// The ring turns: the labels are placed, as every frame places them, for lanes all the way round.
const RING = [
  ['the loadout', 'plain', async () => {}],
  ['the install', 'plain', async (p) => { await toInstall(p); await downloading(p); }],
  ['the ready card', 'plain', toReady],
  ['the done act', 'plain', toDone],
  ['the done act with failed components', 'plain', async (p) => { await toInstall(p); await failing(p, true); }],
  ['the loadout, long texts', 'long', async () => {}],
  ['the install, long texts', 'long', async (p) => { await toInstall(p); await downloading(p); }],
  ['the loadout, packs that may not fit', 'misfit', async () => {}],
  // A face that arrives after the labels were first laid out sets them wider, texts unchanged.
  ['the loadout, its face swapped in late', 'long', (p) => p.addStyleTag({ content: '.lane, .lane .meta { letter-spacing: 0.16em; }' })],
];
for (const [screen, boot, reach] of RING) {
  for (const [width, height] of SIZES) {
    test(`lane labels on ${screen} at ${width}x${height}: clear of the column, the core and its caption, the ready card and the edges at every turn`, async () => {
      await withPage(browser, server.url('/app/ui/index.html'), { viewport: { width, height }, clock: true, init: [[layoutProbe], ...shell(boots[boot])] }, async (p) => {
        await waitForAct(p, 'loadout');
        await reach(p);
        await settle(p);
        // The stage stands still from here; the labels move only as the test places them.
        await pauseClock(p);
        const spec = { apart: ['#lanes .lane', '.core-label', 'section.act.on .col', '#ready', '#chrome'], inside: ['#lanes .lane', '.core-label'] };
        const faults = [];
        for (let k = 0; k < 48; k++) {
          // The core's ring is drawn on the stage: a label over it is told here.
          const onCore = await p.evaluate(async (turn) => {
            const { positionLabels, view } = await import('/app/ui/app.js');
            const { layoutTarget, placeOnRing } = await import('/app/ui/scene.js');
            const g = layoutTarget('side', innerWidth, innerHeight, innerWidth < 1060 ? 444 : 494);
            const ids = [...view.labels.keys()];
            const lanes = ids.map((id, i) => ({ id, ...placeOnRing({}, i, ids.length, turn, g) }));
            const r = 30 * g.s + 4;
            positionLabels({ lanes, core: { x: g.cx, y: g.cy, r }, layout: 'side' });
            return ids.filter((id) => {
              const b = view.labels.get(id).getBoundingClientRect();
              return b.left < g.cx + r && b.right > g.cx - r && b.top < g.cy + r && b.bottom > g.cy - r;
            });
          }, (k / 48) * 2 * Math.PI);
          for (const id of onCore) faults.push(`turn ${k}/48: the label of ${id} covers the core`);
          for (const f of await p.evaluate((s) => window.__layout.check(s), spec)) faults.push(`turn ${k}/48: ${f}`);
        }
        assert.deepEqual(faults, []);
      });
    });
  }
}
