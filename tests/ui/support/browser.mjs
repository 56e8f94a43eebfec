// Debian's Chromium driven by playwright-core. Every page opened here records page errors,
// policy violations and failed loads; a test fails when any of them happened.

import assert from 'node:assert/strict';
import { isDeepStrictEqual } from 'node:util';
import { chromium } from 'playwright-core';

export const CHROMIUM = process.env.DH_CHROMIUM || '/usr/bin/chromium';
export const CHROMIUM_ARGS = [
  '--no-sandbox', '--disable-gpu', '--disable-quic', '--no-first-run',
  '--disable-background-networking', '--disable-component-update', '--disable-sync',
];

export function launchBrowser() {
  return chromium.launch({ executablePath: CHROMIUM, headless: true, args: CHROMIUM_ARGS });
}

// Starts what a test file needs, all at once, and hands it back by name. When one of them cannot
// start, the others are closed again before its failure is thrown: the file then fails at once
// with that failure instead of waiting on a browser or a server that nobody closes.
export async function startAll(starters) {
  const names = Object.keys(starters);
  const results = await Promise.allSettled(names.map((n) => starters[n]()));
  const failed = results.find((r) => r.status === 'rejected');
  if (failed) {
    await Promise.allSettled(results.filter((r) => r.status === 'fulfilled' && typeof r.value?.close === 'function').map((r) => r.value.close()));
    throw failed.reason;
  }
  return Object.fromEntries(names.map((n, i) => [n, results[i].value]));
}

// Generous bounds: the machine may be loaded.
export const WAIT = { timeout: 30000 };

function reportViolations() {
  document.addEventListener('securitypolicyviolation', (e) => {
    console.error(`[csp-violation] ${e.violatedDirective} ${e.blockedURI} ${e.sourceFile}:${e.lineNumber}`);
  }, true);
}

// Opens a page in a fresh context. `init` is a list of [function, argument] run before the
// page's scripts; `allow` filters problems a test expects (a list of regular expressions); with
// `clock` the page's timers run on Playwright's clock (still moving until a test pauses it).
export async function openPage(browser, url, { viewport = { width: 1180, height: 720 }, deviceScaleFactor, reducedMotion, init = [], allow = [], clock = false } = {}) {
  const context = await browser.newContext({ viewport, deviceScaleFactor, reducedMotion, serviceWorkers: 'block' });
  if (clock) await context.clock.install();
  const page = await context.newPage();
  const problems = [];
  const consoleErrors = [];
  page.on('pageerror', (e) => problems.push(`page error: ${e.message}`));
  page.on('console', (msg) => {
    const text = msg.text();
    if (/\[csp-violation\]|Content Security Policy/.test(text)) problems.push(`policy: ${text}`);
    else if (msg.type() === 'error') consoleErrors.push(text);
  });
  page.on('requestfailed', (r) => problems.push(`load failed: ${r.url()} ${r.failure()?.errorText ?? ''}`));
  page.on('response', (r) => { if (r.status() >= 400) problems.push(`HTTP ${r.status()}: ${r.url()}`); });
  await page.addInitScript(reportViolations);
  for (const [fn, arg] of init) await page.addInitScript(fn, arg);
  await page.goto(url);
  return {
    page,
    context,
    problems,
    consoleErrors,
    async close() {
      await context.close();
      const left = problems.filter((p) => !allow.some((re) => re.test(p)));
      assert.deepEqual(left, [], 'the page reported problems');
    },
  };
}

// Runs fn with a page and checks the page's record afterwards, also when fn failed.
export async function withPage(browser, url, options, fn) {
  const h = await openPage(browser, url, options);
  try {
    await fn(h.page, h);
  } finally {
    await h.close();
  }
}

// Stops the page's clock (opened with `clock`); from here on only runFor moves the page's time.
export async function pauseClock(page) {
  // The page's time runs on while this asks for it: aim a little ahead, and again if it passed.
  for (let ahead = 200; ; ahead *= 2) {
    try {
      await page.clock.pauseAt(await page.evaluate(() => Date.now()) + ahead);
      return;
    } catch (e) {
      if (!/past/.test(e.message) || ahead > 20000) throw e;
    }
  }
}

export function waitForAct(page, act) {
  return page.waitForFunction((a) => document.getElementById(a)?.classList.contains('on'), act, WAIT);
}

// Waits until what `read` gives is `want` (deep-equal, or matching when `want` is a RegExp), then
// asserts it: a test waits for what it looks for, and a failure shows what was seen last.
export async function eventually(read, want, message) {
  const holds = (got) => (want instanceof RegExp ? typeof got === 'string' && want.test(got) : isDeepStrictEqual(got, want));
  const end = Date.now() + WAIT.timeout;
  let got = await read();
  while (!holds(got) && Date.now() < end) {
    await new Promise((resolve) => setTimeout(resolve, 25));
    got = await read();
  }
  if (want instanceof RegExp) assert.match(got, want, message);
  else assert.deepEqual(got, want, message);
}

// Resolves once the page has drawn what it was last told and its entrances and fades have landed:
// two frames, then no transition or animation that ends is still running, leaving out the
// progress bars, which follow every tick of a running install. (A waiting function's promise is
// not awaited by Playwright, so each look is an evaluation of its own.)
export async function settled(page) {
  const end = Date.now() + WAIT.timeout;
  for (;;) {
    const moving = await page.evaluate(() => new Promise((resolve) => {
      requestAnimationFrame(() => requestAnimationFrame(() => resolve(document.getAnimations().some((a) => a.playState === 'running'
        && a.effect?.getComputedTiming().iterations !== Infinity && !a.effect?.target?.matches?.('.rbar .fill, .mini-bar')))));
    }));
    if (!moving) return;
    if (Date.now() > end) throw new Error('the page\'s transitions and animations did not end');
  }
}

// Waits until check(app, arg) is true in the page, app being the page's controller module
// (app.js), imported once first: a waiting function may not be async.
export async function waitForApp(page, check, arg = null) {
  await page.evaluate(async () => { window.__appModule = await import('/app/ui/app.js'); });
  await page.waitForFunction(`(${check})(window.__appModule, ${JSON.stringify(arg)})`, null, WAIT);
}
