// Runs every *.test.mjs under tests/ui with node's test runner: the unit tests of the page's
// modules and the browser tests. Extra arguments go to the runner (--test-name-pattern=...).

import { spawnSync } from 'node:child_process';
import { readdirSync } from 'node:fs';
import os from 'node:os';
import path from 'node:path';
import { fileURLToPath } from 'node:url';

const here = path.dirname(fileURLToPath(import.meta.url));
const files = readdirSync(here, { recursive: true })
  .filter((f) => f.endsWith('.test.mjs') && !f.split(path.sep).includes('node_modules'))
  .sort()
  .map((f) => path.join(here, f));
if (files.length === 0) {
  console.error('no tests found under', here);
  process.exit(1);
}
// Each browser test file starts its own Chromium; a few at a time keep a small machine responsive.
// They spend most of their time waiting on the page, so two run side by side even on two cores.
const jobs = Math.max(2, Math.min(4, os.availableParallelism() - 1));
const run = spawnSync(process.execPath, ['--test', `--test-concurrency=${jobs}`, ...process.argv.slice(2), ...files], { stdio: 'inherit' });
process.exit(run.status ?? 1);
