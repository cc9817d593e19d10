#!/usr/bin/env node
'use strict';
// Writes src/summaries/prompt.txt: the instructions and the four worked
// examples the model sees with every forecast. The example weather is made
// here from a few key points per day, so it stays consistent (hourly amounts
// add up to the 6-hour ones, symbols follow cloud, rain and daylight).
//
//   node tools/make_prompt.js            rewrite the file
//   node tools/make_prompt.js --check    fail if the file is out of date

const fs = require('fs');
const path = require('path');

const INSTRUCTIONS = [
  'The current date and time is %v 7:00am. Provide a short summary of the weather forecast only for today in JSON in %v below.',
  'Keep it concise. Suggest how to deal with the weather, such as how to dress for the weather, and whether they need an umbrella.',
  'Use celsius and fahrenheit but not Kelvin for temperature.',
  'Mention %v in the summary, but don\'t add anything else, as the summary will be displayed on a website.',
  'Do not mention today\'s date or time in the summary.',
  'The summary should be in plaintext for humans. Assume the units are hPa for pressure, celsius for temperature, mm for precipitation, m/s for wind speed. Do not output in JSON.',
];

// Deterministic jitter in [-1, 1].
function jitter(...keys) {
  let h = 2166136261;
  for (const ch of keys.join('|')) {
    h ^= ch.charCodeAt(0);
    h = Math.imul(h, 16777619) >>> 0;
  }
  return ((h % 20001) / 10000) - 1;
}

// Smooth interpolation through [hour, value] points; flat outside them.
function curve(points) {
  return (h) => {
    if (h <= points[0][0]) return points[0][1];
    for (let i = 1; i < points.length; i++) {
      const [h1, v1] = points[i];
      const [h0, v0] = points[i - 1];
      if (h <= h1) {
        const t = (h - h0) / (h1 - h0);
        return v0 + (v1 - v0) * (1 - Math.cos(Math.PI * t)) / 2;
      }
    }
    return points[points.length - 1][1];
  };
}

const round1 = (x) => {
  const r = Math.round(x * 10) / 10;
  return r === 0 ? 0 : r;  // never -0
};
const clamp = (x, lo, hi) => Math.min(hi, Math.max(lo, x));

function symbol(w, period) {
  const suffix = period ? '_' + period : '';
  if (w.rain > 0) {
    const strength = w.rain >= 2.5 ? 'heavy' : w.rain < 0.5 ? 'light' : '';
    const kind = w.temp <= 0 ? 'snow' : 'rain';
    if (w.showers && period) return `${strength}${kind}showers${suffix}`;
    return strength + kind;
  }
  if (w.fog) return 'fog';
  if (w.cloud < 13) return 'clearsky' + suffix;
  if (w.cloud < 38) return 'fair' + suffix;
  if (w.cloud < 75) return 'partlycloudy' + suffix;
  return 'cloudy';
}

// The weather of one example: hour i (0-based from the first entry).
function makeEntries(ex) {
  const firstMs = Date.parse(ex.first);
  const at = (i) => {
    const local = ((ex.localHourOfFirst + i) % 24 + 24) % 24;
    return {
      local,
      temp: ex.temp(i) + 0.4 * jitter(ex.name, i, 't'),
      cloud: clamp(ex.cloud(i) + 4 * jitter(ex.name, i, 'c'), 0, 100),
      rain: Math.max(0, round1(ex.rain(i) * (1 + 0.25 * jitter(ex.name, i, 'r')))),
      wind: Math.max(0.2, ex.wind(i) + 0.5 * jitter(ex.name, i, 'w')),
      dir: ((ex.dir(i) + 12 * jitter(ex.name, i, 'd')) % 360 + 360) % 360,
      pressure: ex.pressure(i) + 0.1 * jitter(ex.name, i, 'p'),
      humidity: ex.humidity(i) + 2 * jitter(ex.name, i, 'h'),
      fog: ex.fog ? ex.fog(i) : false,
      showers: ex.showers ? ex.showers(i) : false,
    };
  };
  const period = (w) => (ex.polar ? null : (w.local >= ex.sunrise && w.local < ex.sunset ? 'day' : 'night'));
  const window = (i, n) => {
    const ws = [];
    for (let k = i; k < i + n; k++) ws.push(at(k));
    const rain = ws.reduce((s, w) => s + w.rain, 0);
    const wettest = ws.reduce((a, w) => (w.rain > a.rain ? w : a), ws[0]);
    const mid = ws[Math.floor(n / 2)];
    return {
      rain: round1(rain),
      sym: {
        rain: wettest.rain > 0 ? rain / ws.filter((w) => w.rain > 0).length : 0,
        temp: wettest.temp,
        cloud: ws.reduce((s, w) => s + w.cloud, 0) / n,
        fog: ws.filter((w) => w.fog).length * 2 > n,
        showers: wettest.showers,
      },
      period: period(mid),
    };
  };
  const entries = [];
  for (let i = 0; i < ex.count; i++) {
    const w = at(i);
    const six = window(i, 6);
    const twelve = window(i, 12);
    entries.push({
      time: new Date(firstMs + i * 3600000).toISOString().replace('.000Z', 'Z'),
      data: {
        instant: {
          details: {
            air_pressure_at_sea_level: round1(w.pressure),
            air_temperature: round1(w.temp),
            cloud_area_fraction: round1(w.cloud),
            relative_humidity: round1(clamp(w.humidity, 5, 100)),
            wind_from_direction: round1(w.dir),
            wind_speed: round1(w.wind),
          },
        },
        next_12_hours: { summary: { symbol_code: symbol(twelve.sym, twelve.period) }, details: {} },
        next_1_hours: { summary: { symbol_code: symbol(w, period(w)) }, details: { precipitation_amount: w.rain } },
        next_6_hours: { summary: { symbol_code: symbol(six.sym, six.period) }, details: { precipitation_amount: six.rain } },
      },
    });
  }
  return entries;
}

// Hours below count from the first entry; `localHourOfFirst` places them in
// the place's day for the daylight and the curves.
const EXAMPLES = [
  {
    name: 'Berlin', count: 24, first: '2025-05-12T22:00:00Z', localHourOfFirst: 0, sunrise: 5, sunset: 21,
    temp: curve([[0, 11.6], [5, 8.1], [9, 14.2], [16, 20.9], [20, 17.5], [23, 13.4], [30, 10]]),
    cloud: curve([[0, 3], [9, 5], [12, 28], [15, 48], [19, 42], [23, 30], [36, 40]]),
    rain: () => 0,
    wind: curve([[0, 1.6], [6, 1.4], [12, 3.3], [16, 3.8], [21, 2.1], [35, 1.8]]),
    dir: curve([[0, 95], [12, 105], [20, 120], [35, 130]]),
    pressure: curve([[0, 1024.1], [23, 1021.3], [35, 1020.2]]),
    humidity: curve([[0, 68], [5, 82], [16, 38], [23, 60], [35, 75]]),
  },
  {
    name: 'San Francisco', count: 24, first: '2025-05-13T07:00:00Z', localHourOfFirst: 0, sunrise: 6, sunset: 20,
    temp: curve([[0, 12.1], [6, 10.9], [10, 13.4], [14, 17.3], [18, 15.2], [23, 12.2], [35, 11]]),
    cloud: curve([[0, 35], [4, 62], [7, 70], [10, 30], [13, 12], [18, 14], [23, 32], [35, 55]]),
    fog: (i) => i >= 5 && i <= 7,
    rain: () => 0,
    wind: curve([[0, 2.6], [8, 2.3], [12, 5.4], [15, 7.4], [18, 6.8], [23, 4.1], [35, 3]]),
    dir: curve([[0, 265], [10, 270], [15, 285], [23, 280], [35, 270]]),
    pressure: curve([[0, 1016.2], [10, 1016.9], [23, 1015.6], [35, 1015.2]]),
    humidity: curve([[0, 86], [6, 93], [14, 66], [23, 84], [35, 88]]),
  },
  {
    name: 'Miami', count: 24, first: '2025-05-12T00:00:00Z', localHourOfFirst: 20, sunrise: 7, sunset: 20,
    temp: curve([[0, 26.8], [9, 25.1], [14, 26.3], [18, 28.7], [20, 28.4], [23, 27.2], [35, 25.6]]),
    cloud: curve([[0, 88], [3, 99], [18, 100], [21, 94], [23, 86], [35, 80]]),
    rain: curve([[0, 0.3], [2, 0.6], [4, 3.8], [8, 6.2], [12, 8.4], [15, 5.1], [18, 3.4], [20, 1.2], [23, 0.4], [30, 0.1], [35, 0]]),
    showers: (i) => i >= 19,
    wind: curve([[0, 5.2], [6, 7.4], [12, 9.1], [17, 8.2], [23, 5.6], [35, 4.4]]),
    dir: curve([[0, 125], [12, 140], [23, 150], [35, 155]]),
    pressure: curve([[0, 1011.2], [12, 1008.9], [23, 1010.1], [35, 1010.8]]),
    humidity: curve([[0, 90], [10, 97], [18, 88], [23, 91], [35, 92]]),
  },
  {
    name: 'Ross Island', count: 18, first: '2025-05-12T18:00:00Z', localHourOfFirst: 6, polar: true,
    temp: curve([[0, -28.6], [4, -27.4], [8, -25.1], [11, -24.3], [15, -26.2], [17, -27.8], [29, -29]]),
    cloud: curve([[0, 96], [6, 100], [12, 100], [17, 97], [29, 95]]),
    rain: curve([[0, 0], [2, 0], [3, 0.1], [5, 0.2], [7, 0.1], [8, 0], [29, 0]]),
    wind: curve([[0, 6.4], [5, 7.2], [9, 7.5], [14, 6.9], [17, 6.2], [29, 5.5]]),
    dir: curve([[0, 188], [8, 195], [17, 205], [29, 210]]),
    pressure: curve([[0, 987.6], [9, 985.2], [17, 986.4], [29, 988]]),
    humidity: curve([[0, 72], [5, 80], [10, 77], [17, 71], [29, 70]]),
  },
];

const SUMMARIES = [
  'Berlin stays dry today, with clear skies this morning turning partly cloudy from midday. ' +
    'It is a mild day, warming from a cool 8°C (46°F) around dawn to a high of 21°C (70°F) in the late afternoon. ' +
    'Winds stay light, coming from the east. ' +
    'No rain is expected, so leave the umbrella at home, but bring a light jacket for the cool morning and evening.',
  'San Francisco will be dry and mostly fair today, with some low cloud and patchy fog early on giving way to sunshine by late morning. ' +
    'It stays cool, with temperatures from 11°C (52°F) in the early morning to a high of 17°C (63°F) in the afternoon. ' +
    'A moderate westerly breeze picks up after midday and makes it feel cooler, especially near the water. ' +
    'You won\'t need an umbrella, but a warm layer or a light jacket is a good idea.',
  'Miami is in for a very wet day, with heavy rain for most of the day and the downpours only slowly easing into showers towards evening. ' +
    'It stays warm and humid, with temperatures between 25°C (77°F) and 29°C (84°F). ' +
    'A fresh southeasterly wind brings stronger gusts during the heaviest rain. ' +
    'An umbrella is essential today, together with a raincoat, so wear breathable, water-resistant clothes and shoes that can cope with puddles.',
  'Ross Island stays overcast all day under thick grey cloud, with a little light snow around midday. ' +
    'It is extremely cold, with temperatures between -29°C (-20°F) and -24°C (-11°F), and a moderate southerly wind makes it feel even colder. ' +
    'Only a trace of snow is expected, so an umbrella is not needed. ' +
    'Dress in several warm layers with an insulated, windproof outer layer, and cover all exposed skin.',
];

function promptText() {
  const lines = [...INSTRUCTIONS, '', 'Here are some examples:', ''];
  EXAMPLES.forEach((ex, k) => {
    if (k > 0) lines.push('');
    lines.push(`Example ${k + 1}:`, '', 'JSON: ' + JSON.stringify(makeEntries(ex)), 'Summary: ' + SUMMARIES[k]);
  });
  return lines.join('\n') + '\n';
}

const target = path.join(__dirname, '..', 'src', 'summaries', 'prompt.txt');
const text = promptText();
if ((text.match(/%/g) || []).length !== 3) throw new Error('the prompt must hold exactly three %v and no other %');
if (process.argv.includes('--check')) {
  if (fs.readFileSync(target, 'utf8') !== text) {
    process.stderr.write(`${target} is out of date: run node tools/make_prompt.js\n`);
    process.exit(1);
  }
} else {
  fs.writeFileSync(target, text);
  process.stdout.write(`wrote ${target} (${Buffer.byteLength(text)} bytes)\n`);
}
