#!/usr/bin/env bash
# Fan-out of one summary to 10,000 registrations, against nginx on loopback
# answering 201 like a push service, compared with what OpenSSL says one core
# can do for the per-message crypto (a key pair, an ECDH, an ECDSA signature).
set -euo pipefail
source "$(dirname "$0")/lib.sh"
root=$BENCH_ROOT
n=${REGISTRATIONS:-10000}

bench_need nginx:nginx openssl:openssl python3:python3
cmake --build "$root/build" -j "$CORES" --target sunup_fanout_bench >/dev/null

BENCH_TMP=$(mktemp -d /tmp/sunup-bench-XXXXXX)
work=$BENCH_TMP
port=$(bench_free_port)
cat >"$work/nginx.conf" <<CONF
worker_processes 2;
pid $work/nginx.pid;
error_log $work/error.log;
events { worker_connections 4096; }
http {
  access_log off;
  keepalive_requests 100000;
  client_body_buffer_size 8k;
  server {
    listen 127.0.0.1:$port;
    location / { return 201; }
  }
}
CONF
nginx -c "$work/nginx.conf"
sleep 0.3
BENCH_PIDS+=("$(cat "$work/nginx.pid")")

cores=$CORES
rounds=${ROUNDS:-5}
echo "cores: $cores, $rounds rounds"
# This machine's speed moves from second to second with its neighbours' load,
# so every round measures the fan-out and, right after, what one core does
# for the crypto; the rounds' ratios are compared, not their raw figures.
for round in $(seq "$rounds"); do
  "$root/build/sunup_fanout_bench" "http://127.0.0.1:$port/push" "$n" 64 >"$work/fanout.txt"
  speed=$(openssl speed -seconds 1 ecdhp256 ecdsap256 2>/dev/null)
  ecdh=$(awk '/256 bits ecdh \(nistp256\)/ {print $(NF)}' <<<"$speed")
  sign=$(awk '/256 bits ecdsa \(nistp256\)/ {print $(NF-1)}' <<<"$speed")
  rate=$(sed -n 's/.*= \([0-9]*\) messages\/s.*/\1/p' "$work/fanout.txt")
  cpu=$(sed -n 's/.*= \([0-9]*\) us per message.*/\1/p' "$work/fanout.txt")
  busy=$(sed -n 's/.*, \([0-9.]*\) cores busy.*/\1/p' "$work/fanout.txt")
  echo "$rate $cpu $busy $ecdh $sign" >>"$work/rounds.txt"
done

python3 - "$cores" "$n" "$work/rounds.txt" <<'PY'
import statistics, sys
cores, n = int(sys.argv[1]), int(sys.argv[2])
rows = []
print(f"{'round':>5} {'msgs/s':>8} {'us/msg':>7} {'busy':>6} {'ecdh/s':>8} {'sign/s':>8} {'bound/core':>10} {'of busy':>8}")
for i, line in enumerate(open(sys.argv[3]), 1):
    rate, cpu, busy, ecdh, sign = map(float, line.split())
    # One message's crypto: a key pair (about one signature's scalar
    # multiplication), an ECDH and an ECDSA signature.
    bound = 1 / (1 / ecdh + 2 / sign)
    share = rate / (bound * busy)
    rows.append((rate, cpu, busy, bound, share))
    print(f"{i:>5} {rate:>8.0f} {cpu:>7.0f} {busy:>6.2f} {ecdh:>8.0f} {sign:>8.0f} {bound:>10.0f} {share * 100:>7.0f}%")
med = lambda k: statistics.median(r[k] for r in rows)
print(f"median: {med(0):.0f} messages/s for {n} registrations at {med(1):.0f} us of CPU each, {med(2):.2f} of {cores} "
      f"cores busy; openssl speed bound {med(3):.0f} messages/s per core; fan-out at {med(4) * 100:.0f}% of the "
      f"bound times the cores it kept busy")
PY
