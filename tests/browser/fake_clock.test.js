'use strict';

// The faked start of the service's clock: the wall-clock text chosen before
// a daily time, and what libfaketime makes of it in the zone (checked with
// date(1) under the same variables).

const test = require('node:test');
const assert = require('node:assert/strict');
const { execFileSync } = require('node:child_process');
const { fakeClockBefore, fakeClockEnv } = require('./support/service');

const cases = [
  { name: 'winter, the same morning', zone: 'Europe/London', now: '2026-01-15T12:00:00Z', text: '2026-01-15 06:59:50', at: '2026-01-15T06:59:50Z' },
  { name: 'summer time', zone: 'Europe/London', now: '2026-07-01T01:00:00Z', text: '2026-07-01 06:59:50', at: '2026-07-01T05:59:50Z' },
  { name: 'evening: the next morning is nearer', zone: 'Europe/London', now: '2026-07-01T20:00:00Z', text: '2026-07-02 06:59:50', at: '2026-07-02T05:59:50Z' },
  { name: 'the day clocks go forward', zone: 'Europe/London', now: '2026-03-29T03:00:00Z', text: '2026-03-29 06:59:50', at: '2026-03-29T05:59:50Z' },
  { name: 'another zone', zone: 'America/New_York', now: '2026-12-20T06:30:00Z', text: '2026-12-20 06:59:50', at: '2026-12-20T11:59:50Z' },
  { name: 'the lead crosses midnight', zone: 'Asia/Tokyo', time: '00:00:05', now: '2026-12-20T06:30:00Z', text: '2026-12-20 23:59:55', at: '2026-12-20T14:59:55Z' },
];

test('fake clock start before a daily time', async (t) => {
  for (const c of cases) {
    await t.test(c.name, () => {
      const text = fakeClockBefore(c.time, { zone: c.zone, now: Date.parse(c.now) });
      assert.equal(text, c.text);
      const seen = Number(execFileSync('date', ['+%s'], { env: { PATH: '/usr/bin:/bin', TZ: c.zone, ...fakeClockEnv(text) }, encoding: 'utf8' }));
      assert.ok(Math.abs(seen * 1000 - Date.parse(c.at)) <= 2000, `date saw ${new Date(seen * 1000).toISOString()}`);
    });
  }
  assert.throws(() => fakeClockEnv('2026-12-20T06:59:50'), /not "YYYY-MM-DD HH:MM:SS"/);
});
