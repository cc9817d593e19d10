'use strict';
// Shared plumbing of the local stand-ins: command line, request log, modes
// and a few routes for testing HTTP clients. Plain Node, no dependencies.

const http = require('http');
const zlib = require('zlib');

function parseArgs(argv) {
  const args = { port: 0, host: '127.0.0.1', exitOnStdinClose: false };
  for (let i = 0; i < argv.length; i++) {
    const a = argv[i];
    if (a === '--port') args.port = Number(argv[++i]);
    else if (a.startsWith('--port=')) args.port = Number(a.slice(7));
    else if (a === '--host') args.host = argv[++i];
    else if (a.startsWith('--host=')) args.host = a.slice(7);
    else if (a === '--exit-on-stdin-close') args.exitOnStdinClose = true;
    else throw new Error(`unknown argument ${a}`);
  }
  if (args.host !== '127.0.0.1' && args.host !== '::1' && args.host !== 'localhost') {
    throw new Error('stand-ins listen on loopback only');
  }
  return args;
}

// Sends `body` (string or Buffer), gzip-compressed when the client asked.
function send(req, res, status, headers, body) {
  let data = Buffer.isBuffer(body) ? body : Buffer.from(body, 'utf8');
  const h = Object.assign({}, headers);
  const accept = String(req.headers['accept-encoding'] || '');
  if (/\bgzip\b/.test(accept) && data.length > 0) {
    data = zlib.gzipSync(data);
    h['Content-Encoding'] = 'gzip';
    h['Vary'] = 'Accept-Encoding';
  }
  h['Content-Length'] = data.length;
  res.writeHead(status, h);
  res.end(req.method === 'HEAD' ? undefined : data);
}

function sendJSON(req, res, status, value, extraHeaders) {
  send(req, res, status, Object.assign({ 'Content-Type': 'application/json' }, extraHeaders || {}),
    JSON.stringify(value));
}

const MAX_RECORDED = 1000;
const MAX_BODY = 32 * 1024 * 1024;

// Starts a stand-in. `handle(req, res, body, state)` answers the service's
// own routes; `state.mode` holds what POST /__mode set.
function start(name, handle) {
  const args = parseArgs(process.argv.slice(2));
  const state = { mode: { mode: 'ok' }, requests: [] };
  const hanging = new Set();
  // Requests that came in "hold" mode, answered by the next mode set.
  let held = [];

  const server = http.createServer((req, res) => {
    const chunks = [];
    let size = 0;
    req.on('data', (c) => {
      size += c.length;
      if (size > MAX_BODY) { req.destroy(); return; }
      chunks.push(c);
    });
    req.on('end', () => {
      const body = Buffer.concat(chunks);
      const url = new URL(req.url, 'http://stand-in');
      if (url.pathname === '/__requests') {
        if (req.method === 'DELETE') { state.requests = []; return sendJSON(req, res, 200, []); }
        return sendJSON(req, res, 200, state.requests);
      }
      if (url.pathname === '/__mode' && req.method === 'POST') {
        try {
          state.mode = JSON.parse(body.toString('utf8') || '{"mode":"ok"}');
        } catch (e) {
          return sendJSON(req, res, 400, { error: String(e) });
        }
        sendJSON(req, res, 200, state.mode);
        if (state.mode.mode !== 'hold') {
          const waiting = held;
          held = [];
          for (const h of waiting) if (!h.res.destroyed) dispatch(h.req, h.res, h.body, h.url);
        }
        return undefined;
      }
      if (state.requests.length >= MAX_RECORDED) state.requests.shift();
      state.requests.push({
        method: req.method,
        url: req.url,
        headers: req.headers,
        body: body.toString('utf8'),
      });

      // Routes for testing clients.
      let m = /^\/__redirect\/(\d+)$/.exec(url.pathname);
      if (m) {
        const n = Number(m[1]);
        if (n === 0) return send(req, res, 200, { 'Content-Type': 'text/plain' }, 'arrived');
        res.writeHead(302, { Location: `/__redirect/${n - 1}`, 'Content-Length': 0 });
        return res.end();
      }
      if (url.pathname === '/__hang') return hang(res);
      if (url.pathname === '/__echo') {
        return sendJSON(req, res, 200, { method: req.method, headers: req.headers, body: body.toString('utf8') });
      }
      m = /^\/__bytes\/(\d+)$/.exec(url.pathname);
      if (m) return send(req, res, 200, { 'Content-Type': 'text/plain' }, Buffer.alloc(Number(m[1]), 'x'));

      if (state.mode.mode === 'hold') {
        if (held.length >= MAX_RECORDED) return sendJSON(req, res, 503, { error: 'too many held requests' });
        held.push({ req, res, body, url });
        return undefined;
      }
      return dispatch(req, res, body, url);
    });
  });

  function dispatch(req, res, body, url) {
    if (state.mode.mode === 'hang') return hang(res);
    return handle(req, res, body, state, url);
  }

  // Accepts and never answers; the socket is closed when the client gives up.
  function hang(res) {
    hanging.add(res);
    res.on('close', () => hanging.delete(res));
  }

  serve(server, args, name, {
    cleanup: () => {
      for (const res of hanging) res.destroy();
      for (const h of held) h.res.destroy();
    },
  });
  return server;
}

// Listens on the loopback address of `args`, prints "listening HOST:PORT"
// (then calls `onListening(host, port)`), and exits on SIGTERM, SIGINT or,
// with --exit-on-stdin-close, the end of standard input, after `cleanup`.
function serve(server, args, name, { onListening, cleanup } = {}) {
  server.listen(args.port, args.host, () => {
    const addr = server.address();
    const host = addr.family === 'IPv6' ? `[${addr.address}]` : addr.address;
    if (onListening) onListening(host, addr.port);
    process.stdout.write(`listening ${host}:${addr.port}\n`);
  });
  server.on('error', (e) => {
    process.stderr.write(`${name}: ${e.message}\n`);
    process.exit(1);
  });

  const stop = () => {
    if (cleanup) cleanup();
    server.close();
    process.exit(0);
  };
  process.on('SIGTERM', stop);
  process.on('SIGINT', stop);
  if (args.exitOnStdinClose) {
    process.stdin.on('end', stop);
    process.stdin.on('error', stop);
    process.stdin.resume();
  }
}

// Answers for the failure modes both stand-ins share. Returns true when the
// mode handled the request.
function failureAnswer(req, res, mode) {
  switch (mode.mode) {
    case 'html':
      send(req, res, mode.status || 502, { 'Content-Type': 'text/html; charset=utf-8' },
        '<!DOCTYPE html>\n<html><head><title>502 Bad Gateway</title></head>' +
        '<body><h1>Bad Gateway</h1><p>The upstream server is not responding.</p></body></html>\n');
      return true;
    case 'notjson':
      send(req, res, mode.status || 200, { 'Content-Type': 'text/plain; charset=utf-8' },
        'Service temporarily unavailable, please try again later.\n');
      return true;
    case 'raw':
      // A body given verbatim, for answers the normal route never gives.
      send(req, res, mode.status || 200, { 'Content-Type': mode.contentType || 'application/json' },
        typeof mode.body === 'string' ? mode.body : JSON.stringify(mode.body));
      return true;
    default:
      return false;
  }
}

module.exports = { parseArgs, serve, start, send, sendJSON, failureAnswer };
