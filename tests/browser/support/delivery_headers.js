'use strict';

// The delivery headers of a push made by the 07:00 run in London, as the
// push stand-in received them.

const assert = require('node:assert/strict');

// 07:00 to midnight; the run starts within a minute of 07:00.
const MORNING_TTL = 17 * 3600;
const RUN_SLACK_SECONDS = 60;

function assertMorningDelivery(headers) {
  const ttl = Number(headers.ttl);
  assert.ok(ttl <= MORNING_TTL && ttl >= MORNING_TTL - RUN_SLACK_SECONDS,
    `TTL ${headers.ttl} is not the rest of London's day from 07:00`);
  assert.equal(headers.topic, 'london');
  assert.equal(headers.urgency, 'normal');
}

module.exports = { assertMorningDelivery };
