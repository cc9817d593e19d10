'use strict';

// What the forecast and Gemini stand-ins were asked, and their modes.

async function json(origin, method, route, body) {
  const res = await fetch(origin + route, {
    method,
    headers: body === undefined ? {} : { 'Content-Type': 'application/json' },
    body: body === undefined ? undefined : JSON.stringify(body),
    signal: AbortSignal.timeout(10000),
  });
  const text = await res.text();
  if (res.status !== 200) throw new Error(`${method} ${origin}${route}: status ${res.status}: ${text}`);
  return JSON.parse(text);
}

const setMode = (standin, mode) => json(standin.origin, 'POST', '/__mode', mode);
const clearRequests = (standin) => json(standin.origin, 'DELETE', '/__requests');
const requests = (standin) => json(standin.origin, 'GET', '/__requests');

// The generation requests for `city` (its name as the prompt gives it).
async function generations(gemini, city) {
  const all = (await requests(gemini)).filter((r) => r.method === 'POST' && /:generateContent$/.test(r.url.split('?')[0]));
  return city === undefined ? all : all.filter((r) => r.body.includes(`Mention ${city} in the summary`));
}

// The forecast requests for the point at `lat` (as the service writes it).
async function forecasts(forecast, lat) {
  const all = (await requests(forecast)).filter((r) => r.url.startsWith('/weatherapi/locationforecast/2.0/compact?'));
  if (lat === undefined) return all;
  return all.filter((r) => Math.abs(Number(new URL(r.url, 'http://x').searchParams.get('lat')) - lat) < 0.01);
}

// An answer of Gemini's with exactly `text`.
const geminiText = (text) => ({
  mode: 'raw',
  status: 200,
  body: { candidates: [{ content: { parts: [{ text }], role: 'model' }, finishReason: 'STOP' }], modelVersion: 'gemini-2.0-flash' },
});

const LONDON_LAT = 51.50735;

module.exports = { setMode, clearRequests, requests, generations, forecasts, geminiText, LONDON_LAT };
