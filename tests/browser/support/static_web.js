'use strict';

// The files of web/ served as they are, for the harness's own tests, which
// need a page and its service worker but not the service: "/" is index.html,
// "/<name>" a file of web/, any other "/<key>" summary.html unrendered.

const fs = require('node:fs');
const http = require('node:http');
const path = require('node:path');
const { REPO_ROOT } = require('./processes');

const WEB = path.join(REPO_ROOT, 'web');
const TYPES = { '.html': 'text/html; charset=utf-8', '.js': 'text/javascript; charset=utf-8', '.css': 'text/css; charset=utf-8', '.json': 'application/json', '.png': 'image/png' };

// Returns {origin, requests (paths asked for), stop()}.
function serveWeb() {
  const files = new Set(fs.readdirSync(WEB));
  const requests = [];
  const server = http.createServer((req, res) => {
    const { pathname } = new URL(req.url, 'http://127.0.0.1');
    requests.push(pathname);
    const name = pathname === '/' ? 'index.html' : pathname.slice(1);
    const file = files.has(name) ? name : /^[a-z]+$/.test(name) ? 'summary.html' : null;
    if (file === null) {
      res.writeHead(404, { 'Content-Type': 'text/plain' });
      return res.end('not found\n');
    }
    const body = fs.readFileSync(path.join(WEB, file));
    res.writeHead(200, { 'Content-Type': TYPES[path.extname(file)] || 'application/octet-stream', 'Content-Length': body.length });
    return res.end(body);
  });
  return new Promise((resolve, reject) => {
    server.on('error', reject);
    server.listen(0, '127.0.0.1', () => {
      resolve({
        origin: `http://127.0.0.1:${server.address().port}`,
        requests,
        stop: () => new Promise((r) => { server.closeAllConnections(); server.close(() => r()); }),
      });
    });
  });
}

module.exports = { serveWeb };
