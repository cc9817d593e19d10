#!/usr/bin/env bash
# POST /registrations with a valid subscription over 64 connections. Prints
# requests/s, p99 latency and the count of answers that were not 200.
# Goal: at least 5,000/s and no errors.
#   DURATION=10 (seconds)   CONNECTIONS=64   SUNUP_BIN=build/sunup
set -euo pipefail
source "$(dirname "$0")/lib.sh"
DURATION=${DURATION:-10}
CONNECTIONS=${CONNECTIONS:-64}

bench_need wrk:wrk sqlite3:sqlite3 curl:curl python3:python3 openssl:openssl
BENCH_TMP=$(mktemp -d /tmp/sunup-bench-XXXXXX)
bench_start_sunup

b64url() { base64 -w0 | tr '+/' '-_' | tr -d '='; }
# The last 65 bytes of the SubjectPublicKeyInfo are the uncompressed point.
export BENCH_P256DH=$(openssl ecparam -name prime256v1 -genkey -noout 2>/dev/null |
  openssl ec -pubout -outform DER 2>/dev/null | tail -c 65 | b64url)
export BENCH_AUTH=$(openssl rand 16 | b64url)
[ ${#BENCH_P256DH} -eq 87 ] || { echo "could not make a P-256 key" >&2; exit 1; }

out=$(wrk -t"$(( CORES < CONNECTIONS ? CORES : CONNECTIONS ))" -c"$CONNECTIONS" -d"${DURATION}s" --latency \
  -s "$(dirname "$0")/registration.lua" "http://127.0.0.1:$SUNUP_PORT/registrations")
echo "$out" >"$BENCH_TMP/wrk.log"
rps=$(awk '/Requests\/sec:/ { print $2 }' <<<"$out")
p99=$(awk '/^ +99% / { print $2 }' <<<"$out")
non200=$(awk '/non-200 answers:/ { print $3 }' <<<"$out")
sockerr=$(sed -n 's/.*Socket errors: *//p' <<<"$out")
rows=$(sqlite3 "$BENCH_TMP/sunup/data/data.sqlite" 'SELECT count(*) FROM subscriptions')
total=$(awk '/requests in/ { print $1 }' <<<"$out")

printf 'POST /registrations, %d connections, %ss: %.0f requests/s, p99 %s, %d non-200 answers, socket errors: %s\n' \
  "$CONNECTIONS" "$DURATION" "$rps" "$p99" "$non200" "${sockerr:-none}"
printf 'rows stored: %d; answers counted by wrk: %d (requests in flight when it stops are stored, not counted)\n' "$rows" "$total"
awk -v r="$rps" -v n="$non200" 'BEGIN { ok = (r >= 5000 && n == 0); print (ok ? "goal met" : "GOAL MISSED") ": >= 5000/s, no errors"; exit !ok }'
