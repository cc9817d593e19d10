'use strict';

// A network namespace of the test's own, joined to this one by a veth pair
// (a /30 of 10.231.0.0/16: the root side is the test's host address, the
// other the namespace's), and a partition made in it with nftables: what it
// sends to an address and port, and what comes back from there, is dropped.
// Everything made here goes when the test ends, or when this process exits.

const { execFileSync } = require('node:child_process');
const crypto = require('node:crypto');
const fs = require('node:fs');

const IP = '/usr/sbin/ip';
const NFT = '/usr/sbin/nft';
const TABLE = 'sunup_partition';

const live = new Set();
process.on('exit', () => {
  for (const ns of live) ns.removeNow();
});

const run = (file, args, input) => execFileSync(file, args,
  { input, stdio: [input === undefined ? 'ignore' : 'pipe', 'pipe', 'pipe'], timeout: 30000 }).toString('utf8');

// Why namespaces cannot be made here, or null when they can.
function unavailable() {
  if (process.getuid() !== 0) return 'network namespaces need root';
  if (!fs.existsSync(IP)) return `${IP} is missing (Debian's iproute2)`;
  if (!fs.existsSync(NFT)) return `${NFT} is missing (Debian's nftables; scripts/install-deps.sh installs it)`;
  try {
    run(IP, ['netns', 'list']);
  } catch (e) {
    return `ip netns does not work here: ${e.message}`;
  }
  return null;
}

// A /30 that no interface of this namespace uses yet.
function freeBlock() {
  const used = run(IP, ['-4', '-o', 'addr', 'show']);
  for (let tries = 0; tries < 100; tries++) {
    const third = crypto.randomInt(0, 256);
    const fourth = crypto.randomInt(0, 64) * 4;
    const prefix = `10.231.${third}.`;
    const taken = [0, 1, 2, 3].some((i) => used.includes(` ${prefix}${fourth + i}/`));
    if (!taken) return { network: `${prefix}${fourth}/30`, host: `${prefix}${fourth + 1}`, inside: `${prefix}${fourth + 2}` };
  }
  throw new Error('no free /30 in 10.231.0.0/16');
}

// Makes the namespace; removed after test `t`. Its default route goes
// through the veth pair, so every address of this namespace (those of other
// test namespaces' pairs too) is reached from it. Returns {name, hostAddress,
// address (inside it), network, partition(address, port), heal()}.
function makeNamespace(t) {
  const tag = crypto.randomBytes(4).toString('hex');
  const name = `sunup-test-${tag}`;
  const outside = `svo${tag}`;
  const inside = `svi${tag}`;
  const block = freeBlock();
  let made = false;
  const ns = {
    name,
    hostAddress: block.host,
    address: block.inside,
    network: block.network,
    removeNow() {
      if (!made) return;
      made = false;
      live.delete(ns);
      for (const args of [['netns', 'delete', name], ['link', 'delete', outside]]) {
        try { run(IP, args); } catch { /* already gone with the namespace */ }
      }
    },
    // Drops this namespace's traffic to address:port and the answers from it.
    partition(address, port) {
      run(IP, ['netns', 'exec', name, NFT, '-f', '-'], `table inet ${TABLE} {
  chain out { type filter hook output priority 0; policy accept; ip daddr ${address} tcp dport ${port} drop; }
  chain in { type filter hook input priority 0; policy accept; ip saddr ${address} tcp sport ${port} drop; }
}
`);
    },
    heal() {
      run(IP, ['netns', 'exec', name, NFT, 'delete', 'table', 'inet', TABLE]);
    },
  };
  live.add(ns);
  made = true;
  try {
    run(IP, ['netns', 'add', name]);
    run(IP, ['link', 'add', outside, 'type', 'veth', 'peer', 'name', inside]);
    run(IP, ['link', 'set', inside, 'netns', name]);
    run(IP, ['addr', 'add', `${block.host}/30`, 'dev', outside]);
    run(IP, ['link', 'set', outside, 'up']);
    run(IP, ['-n', name, 'addr', 'add', `${block.inside}/30`, 'dev', inside]);
    run(IP, ['-n', name, 'link', 'set', inside, 'up']);
    run(IP, ['-n', name, 'link', 'set', 'lo', 'up']);
    run(IP, ['-n', name, 'route', 'add', 'default', 'via', block.host]);
  } catch (e) {
    ns.removeNow();
    throw new Error(`could not make network namespace ${name}: ${e.message}`);
  }
  t.after(() => ns.removeNow());
  return ns;
}

module.exports = { makeNamespace, unavailable };
