'use strict';

// Waiting on a condition with a deadline, never on time alone.

const pause = (ms) => new Promise((resolve) => setTimeout(resolve, ms));

// Calls `check` until it returns something other than undefined, null or
// false, and resolves with that. Past `timeoutMs` it fails with `what`, the
// last error `check` threw and `context()` (logs, say).
async function until(check, { timeoutMs = 30000, intervalMs = 100, what = 'the condition', context = () => '' } = {}) {
  const deadline = Date.now() + timeoutMs;
  let lastError = null;
  for (;;) {
    try {
      const value = await check();
      if (value !== undefined && value !== null && value !== false) return value;
      lastError = null;
    } catch (e) {
      lastError = e;
    }
    if (Date.now() > deadline) {
      const why = lastError ? `: ${lastError.message}` : '';
      throw new Error(`${what} did not come within ${timeoutMs} ms${why}\n${context()}`);
    }
    await pause(intervalMs);
  }
}

module.exports = { until };
