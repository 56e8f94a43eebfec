// The test kit itself: a browser test file whose engine boot cannot be had (no test driver built)
// ends on its own with that reason, instead of waiting on the browser and server it started.

import assert from 'node:assert/strict';
import { spawn } from 'node:child_process';
import path from 'node:path';
import { test } from 'node:test';
import { fileURLToPath } from 'node:url';

const here = path.dirname(fileURLToPath(import.meta.url));

test('without the test driver, a file that needs the engine\'s boot fails with the reason and ends', async () => {
  // A runner of its own, not a child of this one.
  const { NODE_TEST_CONTEXT, ...env } = process.env;
  const child = spawn(process.execPath, ['--test', path.join(here, 'desktop-bridge.test.mjs')], {
    env: { ...env, DH_TESTDRIVE: path.join(here, 'no-such-driver') },
    stdio: ['ignore', 'pipe', 'pipe'],
    // Its own process group, so that a hung run goes down with the browser it started.
    detached: true,
  });
  let out = '';
  child.stdout.on('data', (d) => { out += d; });
  child.stderr.on('data', (d) => { out += d; });
  // A bound for a hang only, generous for a loaded machine: the file ends in seconds.
  const limit = setTimeout(() => process.kill(-child.pid, 'SIGKILL'), 180000);
  const [code, signal] = await new Promise((resolve) => child.on('exit', (c, s) => resolve([c, s])));
  clearTimeout(limit);
  assert.equal(signal, null, `the file did not end on its own:\n${out}`);
  assert.notEqual(code, 0);
  assert.match(out, /no test driver at .*no-such-driver: build the tests first/);
});
