'use strict';

// A TCP relay from an address of the test's own (the root side of its veth
// pair) to a stand-in on loopback, which listens there alone; it notes when
// each HTTP/1.1 request line of a chosen method and path prefix begins, by the
// peer's address, so that a test can tell which replica sent what.

const net = require('node:net');

const MAX_NOTED = 200000;

// Resolves with {origin, port, noted(fromAddress) -> [ms], stop()}.
function startForwarder({ host, targetPort, marker = 'POST /push/' }) {
  const sockets = new Set();
  const noted = new Map();
  let count = 0;
  const pattern = Buffer.from(marker);
  const note = (address) => {
    if (count >= MAX_NOTED) return;
    count++;
    if (!noted.has(address)) noted.set(address, []);
    noted.get(address).push(Date.now());
  };
  const server = net.createServer((client) => {
    const upstream = net.connect(targetPort, '127.0.0.1');
    sockets.add(client);
    sockets.add(upstream);
    const from = client.remoteAddress.replace(/^::ffff:/, '');
    // The tail of the last chunk, so that a marker split across chunks counts once.
    let tail = Buffer.alloc(0);
    client.on('data', (chunk) => {
      const joined = Buffer.concat([tail, chunk]);
      for (let at = joined.indexOf(pattern); at >= 0; at = joined.indexOf(pattern, at + 1)) note(from);
      tail = joined.subarray(Math.max(0, joined.length - pattern.length + 1));
    });
    client.pipe(upstream);
    upstream.pipe(client);
    const end = () => { client.destroy(); upstream.destroy(); sockets.delete(client); sockets.delete(upstream); };
    client.on('error', end);
    upstream.on('error', end);
    client.on('close', end);
    upstream.on('close', end);
  });
  return new Promise((resolve, reject) => {
    server.once('error', reject);
    server.listen(0, host, () => {
      const { port } = server.address();
      resolve({
        origin: `http://${host}:${port}`,
        port,
        noted: (address) => [...(noted.get(address) || [])],
        stop: () => new Promise((done) => {
          for (const s of sockets) s.destroy();
          server.close(() => done());
        }),
      });
    });
  });
}

module.exports = { startForwarder };
