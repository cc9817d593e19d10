'use strict';

// scripts/demo.sh as `make run` starts it: it prints the address only once
// the service answers, and however it ends no process it started is left.
// The script runs in a process group of its own; whatever is still in that
// group after it has ended outlived it.

const test = require('node:test');
const assert = require('node:assert/strict');
const fs = require('node:fs');
const net = require('node:net');
const path = require('node:path');
const { REPO_ROOT, tempDir, freePort, spawnOwned } = require('../browser/support/processes');
const { serviceBinary } = require('../browser/support/service');

const SCRIPT = path.join(REPO_ROOT, 'scripts', 'demo.sh');

// Pids and command names of the processes in process group `pgid`.
function groupMembers(pgid) {
  const members = [];
  for (const name of fs.readdirSync('/proc')) {
    if (!/^\d+$/.test(name)) continue;
    let stat;
    try {
      stat = fs.readFileSync(`/proc/${name}/stat`, 'utf8');
    } catch {
      continue; // ended while we looked
    }
    // Fields after "(comm)": state, ppid, pgrp, ...
    const close = stat.lastIndexOf(')');
    const [state, , pgrp] = stat.slice(close + 2).split(' ');
    if (Number(pgrp) === pgid && state !== 'Z') members.push(`${name} ${stat.slice(stat.indexOf('(') + 1, close)}`);
  }
  return members;
}

// Starts the demo on `port` (the operator's on `adminPort`) with its output
// (both streams, in order) on one pipe.
function startDemo(tt, port, adminPort) {
  const work = tempDir('demo');
  tt.after(() => work.remove());
  const demo = spawnOwned('bash', ['-c', 'exec "$0" 2>&1', SCRIPT], {
    cwd: REPO_ROOT,
    detached: true,
    env: { ...process.env, PORT: String(port), ADMIN_PORT: String(adminPort), DEMO_DIR: work.path, SUNUP_BINARY: serviceBinary() },
  });
  const pgid = demo.child.pid;
  // A failing check must not leave the group running either.
  tt.after(() => { try { process.kill(-pgid, 'SIGKILL'); } catch { /* none left */ } });
  return { demo, pgid, output: () => demo.stdout.text };
}

function occupy() {
  return new Promise((resolve, reject) => {
    const server = net.createServer();
    server.on('error', reject);
    server.listen(0, '127.0.0.1', () => resolve(server));
  });
}

test('demo script', async (t) => {
  await t.test('on a taken port it fails and leaves no process behind', async (tt) => {
    const holder = await occupy();
    tt.after(() => holder.close());
    const { demo, pgid, output } = startDemo(tt, holder.address().port, await freePort());

    const { code } = await demo.exited;
    assert.notEqual(code, 0, output());
    assert.match(output(), /failed to start http server/);
    assert.doesNotMatch(output(), /Sunup demo: open/);
    assert.deepEqual(groupMembers(pgid), [], output());
  });

  for (const signal of ['SIGINT', 'SIGTERM']) {
    await t.test(`it prints the address once the service answers, and ${signal} ends everything`, async (tt) => {
      const port = await freePort();
      const { demo, pgid, output } = startDemo(tt, port, await freePort());
      const line = await demo.stdout.waitFor(/^Sunup demo: open /, { timeoutMs: 60000, child: demo.child, what: 'output' })
        .catch((e) => { throw new Error(`${e.message}\n${output()}`); });
      assert.ok(line.startsWith(`Sunup demo: open http://127.0.0.1:${port}/ `), line);
      const lines = output().trimEnd().split('\n');
      assert.equal(lines[lines.length - 1], line, 'the address is the last line');
      assert.ok(lines.findIndex((l) => / INFO server starting\b/.test(l)) < lines.length - 1, output());
      const answer = await fetch(`http://127.0.0.1:${port}/london`, { signal: AbortSignal.timeout(10000) });
      assert.equal(answer.status, 200);
      // The push-now command it prints works as printed.
      const command = /^ {2}curl -X POST (http:\/\/127\.0\.0\.1:\d+\/push\/london)$/m.exec(output());
      assert.ok(command, output());
      const pushed = await fetch(command[1], { method: 'POST', signal: AbortSignal.timeout(10000) });
      assert.deepEqual([pushed.status, await pushed.text()], [200, 'pushed the london summary to 0 subscribers\n']);
      // Three of its own: the service and two stand-ins, besides the script.
      assert.equal(groupMembers(pgid).length, 4, groupMembers(pgid).join('\n'));

      process.kill(demo.child.pid, signal);
      const { code } = await demo.exited;
      assert.notEqual(code, 0);
      assert.deepEqual(groupMembers(pgid), [], output());
    });
  }
});
