#!/usr/bin/env bash
# Fan-out bound by the push service's round trip: one summary to N
# registrations against the push stand-in over TLS, answering every message
# after DELAY_MS, once over HTTP/2 and once over HTTP/1.1 only. Reports
# messages/s, connections, CPU per message and peak RSS.
set -euo pipefail
source "$(dirname "$0")/lib.sh"
root=$BENCH_ROOT
n=${REGISTRATIONS:-100000}
delay=${DELAY_MS:-50}
in_flight=${IN_FLIGHT:-2048}

bench_need node:nodejs openssl:openssl
cmake --build "$root/build" -j 4 --target sunup_fanout_bench >/dev/null

BENCH_TMP=$(mktemp -d /tmp/sunup-bench-XXXXXX)
work=$BENCH_TMP
openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes -keyout "$work/key.pem" -out "$work/cert.pem" \
  -days 2 -subj /CN=localhost -addext subjectAltName=DNS:localhost 2>/dev/null

echo "cores: $CORES, $n registrations, answers after $delay ms, $in_flight in flight"
for proto in h2 http1; do
  extra=()
  [ "$proto" = http1 ] && extra=(--http1-only)
  node "$root/tools/standins/push.js" --port 0 --tls-cert "$work/cert.pem" --tls-key "$work/key.pem" \
    --delay-ms "$delay" --no-checks "${extra[@]}" >"$work/standin.txt" 2>&1 &
  BENCH_PIDS+=($!)
  for _ in $(seq 100); do grep -q '^tls ' "$work/standin.txt" && break; sleep 0.1; done
  tls=$(sed -n 's/^tls //p' "$work/standin.txt")
  echo "== $proto"
  "$root/build/sunup_fanout_bench" "https://$tls/push" "$n" "$in_flight" "$work/cert.pem" || true
  kill "${BENCH_PIDS[-1]}" 2>/dev/null || true
  wait "${BENCH_PIDS[-1]}" 2>/dev/null || true
done
