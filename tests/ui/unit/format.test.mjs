// The figures every screen writes: decimal units, halves rounded up, and escaping of outside text.

import assert from 'node:assert/strict';
import { test } from 'node:test';
import { clock, esc, eta, freeText, gb, rate } from '../../../ui/app.js';

const table = (fn, rows) => {
  for (const [input, want] of rows) assert.equal(fn(input), want, `${fn.name}(${input})`);
};

test('eta: seconds, then five-second steps of minutes, then whole minutes of hours, with carries', () => {
  table(eta, [
    [0.2, '1s'], [59.7, '60s'], [60, '1m 00s'], [119, '2m 00s'], [122.4, '2m 00s'], [122.5, '2m 05s'],
    [3598, '60m 00s'], [3600, '1h 0m'], [7170, '2h 0m'], [7169, '1h 59m'],
    [null, ''], [undefined, ''], [Infinity, ''], [NaN, ''],
  ]);
});

test('gb: kilobytes at least 1, megabytes rounded, gigabytes with one decimal below ten', () => {
  table(gb, [
    [999, '1 KB'], [400, '1 KB'], [1, '1 KB'], [1_500_000, '2 MB'], [999_600_000, '1000 MB'],
    [1e9, '1.0 GB'], [9_960_000_000, '10.0 GB'], [9_940_000_000, '9.9 GB'], [22_850_000_000, '23 GB'],
    [0, '0 MB'], [null, '0 MB'], [undefined, '0 MB'], [-5, '0 MB'],
  ]);
});

test('rate: megabytes per second, one decimal below 100', () => {
  table(rate, [
    [250_000, '0.3 MB/s'], [123_400_000, '123 MB/s'], [99_950_000, '100.0 MB/s'], [null, '0.0 MB/s'], [0, '0.0 MB/s'],
  ]);
});

test('clock: rounded seconds as minutes and seconds, minutes uncapped', () => {
  table(clock, [[59_499, '0:59'], [59_500, '1:00'], [0, '0:00'], [75 * 60_000, '75:00'], [3_725_400, '62:05']]);
});

test('freeText: a dash when unknown, terabytes from 1000 GB', () => {
  table(freeText, [[null, '—'], [undefined, '—'], [812, '812 GB'], [999.4, '999 GB'], [1863, '1.9 TB'], [1000, '1.0 TB'], [0, '0 GB']]);
});

test('esc: markup characters of outside text become entities, absent values empty', () => {
  table(esc, [
    [`<img src=x onerror="alert('1')">&`, '&lt;img src=x onerror=&quot;alert(&#39;1&#39;)&quot;&gt;&amp;'],
    [null, ''], [undefined, ''], [0, '0'], ['plain', 'plain'],
  ]);
});
