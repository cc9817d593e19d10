#!/usr/bin/env node
'use strict';
// Local stand-in for the Gemini API's generateContent.
//
//   node tools/standins/gemini.js --port 0 [--exit-on-stdin-close]
//
// Prints "listening 127.0.0.1:PORT" first. POST
// /v1beta/models/MODEL:generateContent answers a generation answer whose text
// is a short summary naming the city of the prompt, from the forecast entries
// of the second part, ending with a line feed. Requests without an
// x-goog-api-key header get 403. GET /__requests lists the requests received
// (DELETE clears the list); POST /__mode {"mode": ...} switches the behaviour:
//   ok      {delayMs}        normal answers, optionally late
//   status  {status}         an error object with that status (429 or 500)
//   html    {status}         an HTML error page (default 502)
//   notjson {status}         a plain-text body (default 200)
//   raw     {status, body}   the given body verbatim (a JSON value or a text)
//   empty   {kind}           a success answer without text: "nocandidates",
//                            "blocked" (the prompt refused), "nontext" (only
//                            a function call) or "blank" (white space only)
//   hang                     accept and never answer
//   hold                     keep each request until the next mode is set,
//                            then answer it by that mode

const { start, sendJSON, failureAnswer } = require('./common');

const ERRORS = {
  400: { status: 'INVALID_ARGUMENT', message: 'Request contains an invalid argument.' },
  403: { status: 'PERMISSION_DENIED', message: 'Method doesn\'t allow unregistered callers (callers without established identity). Please use API Key or other form of API consumer identity to call this API.' },
  429: { status: 'RESOURCE_EXHAUSTED', message: 'Resource has been exhausted (e.g. check quota).' },
  500: { status: 'INTERNAL', message: 'An internal error has occurred. Please retry or report the issue.' },
  503: { status: 'UNAVAILABLE', message: 'The model is overloaded. Please try again later.' },
};

function sendError(req, res, code) {
  const e = ERRORS[code] || { status: 'UNKNOWN', message: 'Unknown error.' };
  const error = { code, message: e.message, status: e.status };
  if (code === 429) {
    error.details = [{ '@type': 'type.googleapis.com/google.rpc.RetryInfo', retryDelay: '37s' }];
  }
  sendJSON(req, res, code, { error });
}

const f = (c) => Math.round(c * 9 / 5 + 32);

function summarize(city, entries) {
  const list = Array.isArray(entries) ? entries.filter((e) => e && e.data) : [];
  if (list.length === 0) {
    return `There is no forecast for ${city} today, so check the sky before you head out and keep a light jacket at hand.\n`;
  }
  const temps = list.map((e) => e.data.instant?.details?.air_temperature).filter((x) => typeof x === 'number');
  const winds = list.map((e) => e.data.instant?.details?.wind_speed).filter((x) => typeof x === 'number');
  const rain = list.reduce((s, e) => s + (e.data.next_1_hours?.details?.precipitation_amount || 0), 0);
  const clouds = list.map((e) => e.data.instant?.details?.cloud_area_fraction).filter((x) => typeof x === 'number');
  const lo = Math.round(Math.min(...temps));
  const hi = Math.round(Math.max(...temps));
  const cloud = clouds.reduce((s, x) => s + x, 0) / Math.max(1, clouds.length);
  const wind = Math.max(...winds, 0);
  const sky = rain >= 5 ? 'a wet day with rain on and off' : rain > 0 ? 'mostly cloudy skies with a few light showers'
    : cloud < 25 ? 'clear skies and plenty of sunshine' : cloud < 65 ? 'a mix of sun and cloud' : 'grey, overcast skies';
  const windText = wind >= 8 ? 'A strong breeze will make it feel cooler' : wind >= 4 ? 'A moderate breeze picks up during the afternoon' : 'Winds stay light';
  const advice = rain >= 1 ? 'Take an umbrella and a water-resistant jacket.'
    : rain > 0 ? 'A compact umbrella is worth carrying just in case.' : 'You can leave the umbrella at home.';
  const dress = hi < 10 ? ' Dress in warm layers.' : hi > 27 ? ' Light, breathable clothes are best.' : '';
  return `${city} can expect ${sky} today, with temperatures between ${lo}°C (${f(lo)}°F) and ${hi}°C (${f(hi)}°F). ` +
    `${windText}. ${advice}${dress}\n`;
}

const usage = { promptTokenCount: 11000, totalTokenCount: 11000 };
const EMPTY_ANSWERS = {
  nocandidates: { usageMetadata: usage, modelVersion: 'gemini-2.0-flash' },
  blocked: { promptFeedback: { blockReason: 'SAFETY', safetyRatings: [] }, usageMetadata: usage },
  nontext: {
    candidates: [{ content: { parts: [{ functionCall: { name: 'lookup', args: {} } }], role: 'model' }, finishReason: 'STOP' }],
    usageMetadata: usage,
  },
  blank: { candidates: [{ content: { parts: [{ text: ' \n\t ' }], role: 'model' }, finishReason: 'STOP' }], usageMetadata: usage },
};

start('gemini', (req, res, body, state, url) => {
  const mode = state.mode;
  if (mode.mode === 'status') return sendError(req, res, mode.status || 500);
  if (mode.mode === 'empty') return sendJSON(req, res, 200, EMPTY_ANSWERS[mode.kind] || EMPTY_ANSWERS.nocandidates);
  if (failureAnswer(req, res, mode)) return;
  const m = /^\/v1beta\/models\/([^/:]+):generateContent$/.exec(url.pathname);
  if (!m || req.method !== 'POST') {
    return sendJSON(req, res, 404, { error: { code: 404, message: `Method not found: ${req.method} ${url.pathname}`, status: 'NOT_FOUND' } });
  }
  if (!req.headers['x-goog-api-key']) return sendError(req, res, 403);
  let request;
  try {
    request = JSON.parse(body.toString('utf8'));
  } catch (e) {
    return sendJSON(req, res, 400, { error: { code: 400, message: `Invalid JSON payload received. ${e.message}`, status: 'INVALID_ARGUMENT' } });
  }
  const parts = request?.contents?.[0]?.parts;
  if (!Array.isArray(parts) || parts.length === 0) return sendError(req, res, 400);
  const prompt = String(parts[0].text || '');
  const city = (/Mention (.+?) in the summary/.exec(prompt) || [null, 'The city'])[1];
  let entries = null;
  try {
    entries = JSON.parse(String(parts[1]?.text ?? 'null'));
  } catch (e) {
    entries = null;
  }
  const text = summarize(city, entries);
  const answer = {
    candidates: [{
      content: { parts: [{ text }], role: 'model' },
      finishReason: 'STOP',
      avgLogprobs: -0.21,
    }],
    usageMetadata: {
      promptTokenCount: Math.ceil(body.length / 4),
      candidatesTokenCount: Math.ceil(text.length / 4),
      totalTokenCount: Math.ceil(body.length / 4) + Math.ceil(text.length / 4),
    },
    modelVersion: m[1],
    responseId: Buffer.from(String(Date.now())).toString('base64url'),
  };
  setTimeout(() => sendJSON(req, res, 200, answer), Number(mode.delayMs) || 0);
});
