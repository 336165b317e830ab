'use strict';
// How late a process's event loop runs: a 100 ms timer's overshoot, kept as p50/p99/max.

const STEP_MS = 100;

function watchLag() {
  const lags = [];
  let last = Date.now();
  const timer = setInterval(() => {
    const now = Date.now();
    lags.push(Math.max(0, now - last - STEP_MS));
    last = now;
  }, STEP_MS);
  timer.unref();
  return () => {
    const sorted = [...lags].sort((a, b) => a - b);
    const at = (q) => (sorted.length ? sorted[Math.min(sorted.length - 1, Math.floor(q * sorted.length))] : null);
    return { p50: at(0.5), p99: at(0.99), max: sorted.length ? sorted[sorted.length - 1] : null };
  };
}

module.exports = { watchLag };
