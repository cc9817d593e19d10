#!/usr/bin/env node
'use strict';
// Local stand-in for the MET Norway Locationforecast 2.0 "compact" API.
//
//   node tools/standins/forecast.js --port 0 [--exit-on-stdin-close]
//
// Prints "listening 127.0.0.1:PORT" first. GET
// /weatherapi/locationforecast/2.0/compact?lat=..&lon=.. answers a document
// with 72 hourly entries from the current hour on, then six-hourly ones
// without "next_1_hours" as MET's own have, gzip-compressed when asked. Every
// place gets a day that varies: temperatures over the day, clouds that come
// and go, and a spell of showers each afternoon (all day on wet days).
// GET /__requests lists the requests received (DELETE clears the list);
// POST /__mode {"mode": ...} switches the behaviour:
//   ok                     normal answers
//   status  {status}       that status (default 500) with a JSON error document
//   html    {status}       an HTML error page (default 502)
//   notjson {status}       a plain-text body (default 200)
//   raw     {status, body} the given body verbatim
//   noseries {status}      a JSON document without "properties" (default 200)
//   emptyseries            a normal document whose "timeseries" is empty
//   hang                   accept and never answer
//   hold                   keep each request until the next mode is set,
//                          then answer it by that mode

const { start, send, sendJSON, failureAnswer } = require('./common');

// A small deterministic generator, so that one place and hour always gets the
// same weather.
function noise(...xs) {
  let h = 2166136261;
  for (const x of xs) {
    const s = String(x);
    for (let i = 0; i < s.length; i++) {
      h ^= s.charCodeAt(i);
      h = Math.imul(h, 16777619) >>> 0;
    }
  }
  return (h % 10000) / 10000;
}

const round1 = (x) => Math.round(x * 10) / 10;

function symbolFor(cloud, rain, isDay) {
  const suffix = isDay ? '_day' : '_night';
  if (rain >= 2) return 'heavyrain';
  if (rain >= 0.5) return 'rain';
  if (rain > 0) return cloud > 85 ? 'lightrain' : 'lightrainshowers' + suffix;
  if (cloud < 12) return 'clearsky' + suffix;
  if (cloud < 30) return 'fair' + suffix;
  if (cloud < 70) return 'partlycloudy' + suffix;
  return 'cloudy';
}

function forecast(lat, lon, now) {
  const start = Math.floor(now / 3600000) * 3600000;
  const hours = [];
  const wetDay = noise(lat, lon, new Date(start).toISOString().slice(0, 10)) < 0.35;
  for (let i = 0; i < 84 + 6 * 20; i++) {
    const t = start + i * 3600000;
    const d = new Date(t);
    const solar = ((d.getUTCHours() + lon / 15) % 24 + 24) % 24;
    const base = 30 - 0.38 * Math.abs(lat);
    const temp = base + 5 * Math.sin(((solar - 9) / 24) * 2 * Math.PI) + 2 * (noise(lat, lon, t, 't') - 0.5);
    const localDay = new Date(t + (lon / 15) * 3600000).toISOString().slice(0, 10);
    const showersAt = 12 + 6 * noise(lat, lon, localDay, 'showers');
    const inShowers = Math.abs(solar - showersAt) < 1.6;
    const drift = 35 * Math.sin(((solar + 24 * noise(lat, lon, localDay, 'drift')) / 8) * Math.PI);
    let cloud = Math.min(100, Math.max(0, (wetDay ? 70 : 30) + drift + 30 * (noise(lat, lon, t, 'c') - 0.5)));
    if (inShowers) cloud = Math.max(cloud, 88);
    let rain = wetDay && cloud > 75 ? round1(3 * noise(lat, lon, t, 'r')) : 0;
    if (inShowers) rain = Math.max(rain, round1(0.2 + 1.4 * noise(lat, lon, t, 'r')));
    hours.push({
      t, solar, isDay: solar >= 6 && solar < 20,
      details: {
        air_pressure_at_sea_level: round1(1013 + 10 * (noise(lat, lon, 'p') - 0.5) - (wetDay ? 6 : 0) + i * 0.02),
        air_temperature: round1(temp),
        cloud_area_fraction: round1(cloud),
        relative_humidity: round1(Math.min(100, 55 + (wetDay ? 30 : 0) - 10 * Math.sin(((solar - 9) / 24) * 2 * Math.PI))),
        wind_from_direction: round1((240 + 60 * (noise(lat, lon, 'w') - 0.5) + 20 * noise(lat, lon, t, 'w')) % 360),
        wind_speed: round1(2 + 4 * noise(lat, lon, t, 's') + (wetDay ? 3 : 0)),
      },
      rain,
      cloud,
    });
  }
  const windowRain = (i, n) => round1(hours.slice(i, i + n).reduce((s, h) => s + h.rain, 0));
  const windowCloud = (i, n) => {
    const w = hours.slice(i, i + n);
    return w.reduce((s, h) => s + h.cloud, 0) / w.length;
  };
  // Hourly entries for three days, then six-hourly ones without a next hour.
  const entry = (i, hourly) => {
    const h = hours[i];
    const data = {
      instant: { details: h.details },
      next_12_hours: { summary: { symbol_code: symbolFor(windowCloud(i, 12), windowRain(i, 12) / 12, h.isDay) }, details: {} },
    };
    if (hourly) data.next_1_hours = { summary: { symbol_code: symbolFor(h.cloud, h.rain, h.isDay) }, details: { precipitation_amount: h.rain } };
    data.next_6_hours = { summary: { symbol_code: symbolFor(windowCloud(i, 6), windowRain(i, 6) / 6, h.isDay) }, details: { precipitation_amount: windowRain(i, 6) } };
    return { time: new Date(h.t).toISOString().replace('.000Z', 'Z'), data };
  };
  const timeseries = [];
  for (let i = 0; i < 72; i++) timeseries.push(entry(i, true));
  for (let i = 72; i + 6 <= hours.length; i += 6) timeseries.push(entry(i, false));
  return {
    type: 'Feature',
    geometry: { type: 'Point', coordinates: [lon, lat, 20] },
    properties: {
      meta: {
        updated_at: new Date(start - 1800000).toISOString().replace(/\.\d+Z$/, 'Z'),
        units: {
          air_pressure_at_sea_level: 'hPa',
          air_temperature: 'celsius',
          cloud_area_fraction: '%',
          precipitation_amount: 'mm',
          relative_humidity: '%',
          wind_from_direction: 'degrees',
          wind_speed: 'm/s',
        },
      },
      timeseries,
    },
  };
}

start('forecast', (req, res, body, state, url) => {
  const mode = state.mode;
  if (mode.mode === 'status') {
    const status = mode.status || 500;
    return sendJSON(req, res, status, { status, message: status === 429 ? 'Too Many Requests' : 'Internal Server Error' });
  }
  if (mode.mode === 'noseries') {
    return sendJSON(req, res, mode.status || 200, { type: 'Feature', geometry: { type: 'Point', coordinates: [0, 0] } });
  }
  if (failureAnswer(req, res, mode)) return;
  if (url.pathname !== '/weatherapi/locationforecast/2.0/compact' || (req.method !== 'GET' && req.method !== 'HEAD')) {
    return send(req, res, 404, { 'Content-Type': 'text/plain' }, 'Not Found\n');
  }
  if (!req.headers['user-agent']) {
    return send(req, res, 403, { 'Content-Type': 'text/plain' }, 'Forbidden: identify your client with a User-Agent header\n');
  }
  const lat = Number(url.searchParams.get('lat'));
  const lon = Number(url.searchParams.get('lon'));
  if (!url.searchParams.has('lat') || !url.searchParams.has('lon') || !Number.isFinite(lat) || !Number.isFinite(lon) ||
      Math.abs(lat) > 90 || Math.abs(lon) > 180) {
    return send(req, res, 400, { 'Content-Type': 'text/plain' }, 'Bad Request: lat and lon are required\n');
  }
  const now = mode.now ? Date.parse(mode.now) : Date.now();
  const doc = forecast(lat, lon, now);
  if (mode.mode === 'emptyseries') doc.properties.timeseries = [];
  sendJSON(req, res, 200, doc, {
    'Last-Modified': new Date(Math.floor(now / 3600000) * 3600000).toUTCString(),
    Expires: new Date(now + 1800000).toUTCString(),
  });
});
