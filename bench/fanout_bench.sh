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
echo "cores: $cores"
"$root/build/sunup_fanout_bench" "http://127.0.0.1:$port/push" "$n" 64 | tee "$work/fanout.txt"
rate=$(sed -n 's/.*= \([0-9]*\) messages\/s.*/\1/p' "$work/fanout.txt")
busy=$(sed -n 's/.*, \([0-9.]*\) cores busy.*/\1/p' "$work/fanout.txt")

speed=$(openssl speed -seconds 2 ecdhp256 ecdsap256 2>/dev/null)
ecdh=$(awk '/256 bits ecdh \(nistp256\)/ {print $(NF)}' <<<"$speed")
sign=$(awk '/256 bits ecdsa \(nistp256\)/ {print $(NF-1)}' <<<"$speed")
python3 - "$rate" "$ecdh" "$sign" "$cores" "$busy" <<'PY'
import sys
rate, ecdh, sign, cores, busy = float(sys.argv[1]), float(sys.argv[2]), float(sys.argv[3]), int(sys.argv[4]), float(sys.argv[5])
# A key pair costs about one signature's scalar multiplication.
per_message = 1 / ecdh + 2 / sign
bound = 1 / per_message
print(f"openssl speed: ecdh {ecdh:.0f}/s, ecdsa sign {sign:.0f}/s -> {bound:.0f} messages/s per core")
print(f"fan-out {rate:.0f}/s = {rate / bound:.2f} cores' worth ({rate / (bound * cores) * 100:.0f}% of {cores} cores, "
      f"{rate / (bound * busy) * 100:.0f}% of the {busy:.2f} cores it kept busy)")
PY
