// Reads URLs and writes how Node's WHATWG URL parser reads each, for the C++
// endpoint parse to be compared with an independent one.
// Usage: node url_parts_check.js <input.json> with {"urls": [...]}; writes
// {"results": [...]} to stdout, one {"ok": false} or the URL's parts per URL.
'use strict';
const fs = require('fs');

const input = JSON.parse(fs.readFileSync(process.argv[2], 'utf8'));
const results = input.urls.map((text) => {
  let u;
  try {
    u = new URL(text);
  } catch {
    return { ok: false };
  }
  return {
    ok: true,
    protocol: u.protocol,
    hostname: u.hostname,
    port: u.port,
    origin: u.origin,
    pathAndQuery: u.pathname + u.search,
    hash: u.hash,
    username: u.username,
    password: u.password,
  };
});
process.stdout.write(JSON.stringify({ results }));
