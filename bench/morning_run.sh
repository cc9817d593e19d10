#!/usr/bin/env bash
# The service as a whole at 07:00 in London: the binary, its clock started
# just before 07:00 by faketime, REGISTRATIONS stored London registrations
# pointing at the push stand-in over TLS and HTTP/2 (answers after DELAY_MS),
# and the forecast and Gemini stand-ins. Passes when every registration gets
# exactly one message, the log says count=REGISTRATIONS, and GET /london
# keeps a p99 under P99_MS for 16 clients during the fan-out. STARTUP_ONLY=1
# stops after the start-up line (time to the first page, RSS). SINK=nghttpd
# sends the messages to nghttpd instead, answering at once on SINK_THREADS
# threads, so that the fan-out, not the stand-in, takes the cores: the
# stand-in's per-registration checks are then left out. SUNUP_BIN picks
# the binary (another build, to compare).
set -euo pipefail
source "$(dirname "$0")/lib.sh"
root=$BENCH_ROOT
n=${REGISTRATIONS:-100000}
delay=${DELAY_MS:-50}
p99_limit_ms=${P99_MS:-10}
lead=${LEAD_SECONDS:-20}
wrk_seconds=${WRK_SECONDS:-5}

bench_need node:nodejs openssl:openssl python3:python3 sqlite3:sqlite3 wrk:wrk faketime:faketime
[ -x "$SUNUP_BIN" ] || { echo "no service binary at $SUNUP_BIN (make build)" >&2; exit 1; }
libfaketime=$(find /usr/lib -name libfaketimeMT.so.1 | head -n1)
[ -n "$libfaketime" ] || { echo "libfaketime is missing" >&2; exit 1; }

BENCH_TMP=$(mktemp -d /tmp/sunup-morning-XXXXXX)
work=$BENCH_TMP
bench_localhost_cert "$work"

# start_standin NAME VARIABLE [options...]: sets VARIABLE to its last address line.
start_standin() {
  local name=$1 var=$2 lines=1
  shift 2
  [[ " $* " == *" --tls-cert "* ]] && lines=2
  : >"$work/$name.txt"
  node "$root/tools/standins/$name.js" --port 0 "$@" >"$work/$name.txt" 2>&1 &
  BENCH_PIDS+=($!)
  for _ in $(seq 200); do [ "$(wc -l <"$work/$name.txt")" -ge "$lines" ] && break; sleep 0.05; done
  printf -v "$var" '%s' "$(sed -n "${lines}p" "$work/$name.txt" | sed 's/^[a-z]* //')"
  [ -n "${!var}" ] || { echo "the $name stand-in did not start" >&2; cat "$work/$name.txt" >&2; exit 1; }
}
start_standin forecast forecast
start_standin gemini gemini
sink=${SINK:-standin}
if [ "$sink" = nghttpd ]; then
  bench_need nghttpd:nghttp2-server
  mkdir -p "$work/htdocs"
  : >"$work/htdocs/push"
  sink_port=$(bench_free_port)
  nghttpd --htdocs="$work/htdocs" --workers="${SINK_THREADS:-3}" --max-concurrent-streams="${SINK_STREAMS:-250}" \
    --window-bits=24 --connection-window-bits=24 "$sink_port" "$work/key.pem" "$work/cert.pem" >"$work/sink.txt" 2>&1 &
  BENCH_PIDS+=($!)
  for _ in $(seq 100); do (exec 3<>"/dev/tcp/127.0.0.1/$sink_port") 2>/dev/null && break; sleep 0.1; done
  # nghttpd serves a file: the registration's own part is a query.
  push="localhost:$sink_port"
  push_path="push?"
else
  start_standin push push --tls-cert "$work/cert.pem" --tls-key "$work/key.pem" --delay-ms "$delay" --no-checks --count-ids --window 16777216
  push_control=$(sed -n '1s/^listening //p' "$work/push.txt")
  push_path="push"
fi

# The registrations: browser keys of their own, a few hundred in turn; node
# makes the keys, SQLite the rows (a million in a few seconds).
mkdir -p "$work/sunup/data"
seed_started=$SECONDS
node - "$n" "https://$push/$push_path" >"$work/seed.sql" <<'JS'
const crypto = require('node:crypto');
const [n, endpoint] = [Number(process.argv[2]), process.argv[3]];
const keys = Array.from({ length: 256 }, (_, i) => {
  const ecdh = crypto.createECDH('prime256v1');
  ecdh.generateKeys();
  return `(${i},'${ecdh.getPublicKey().toString('base64url')}','${crypto.randomBytes(16).toString('base64url')}')`;
});
process.stdout.write(`BEGIN;
CREATE TABLE subscriptions(id TEXT PRIMARY KEY, locations TEXT NOT NULL, subscription_json TEXT NOT NULL);
CREATE TEMP TABLE browser(k INTEGER PRIMARY KEY, p256dh TEXT, auth TEXT);
INSERT INTO browser VALUES ${keys.join(',')};
WITH RECURSIVE seq(i) AS (SELECT 0 WHERE ${n} > 0 UNION ALL SELECT i + 1 FROM seq WHERE i + 1 < ${n})
INSERT INTO subscriptions SELECT printf('00000000-0000-7000-8000-%012x', i), 'london',
  '{"endpoint":"${endpoint}/' || i || '","keys":{"p256dh":"' || p256dh || '","auth":"' || auth || '"}}'
  FROM seq JOIN browser ON k = i % 256;
COMMIT;
`);
JS
sqlite3 "$work/sunup/data/data.sqlite" <"$work/seed.sql"
echo "seeded in $(( SECONDS - seed_started )) s" >&2

# LEAD seconds before the next 07:00 in London, as UTC: later than the
# stand-in's certificate, made just now, begins.
fake=$(python3 - "$lead" <<'PY'
import sys, datetime, zoneinfo
lead = int(sys.argv[1])
london = zoneinfo.ZoneInfo("Europe/London")
now = datetime.datetime.now(datetime.timezone.utc)
today = now.astimezone(london).date()
cands = [datetime.datetime.combine(today + datetime.timedelta(days=d), datetime.time(7), london) for d in (0, 1, 2)]
at = min(c for c in cands if c - datetime.timedelta(seconds=lead) > now) - datetime.timedelta(seconds=lead)
print(at.astimezone(datetime.timezone.utc).strftime("%Y-%m-%d %H:%M:%S"))
PY
)
keys=$("$SUNUP_BIN" -generate-vapid-keys)
SUNUP_PORT=$(bench_free_port)
started=$(date +%s.%N)
(
  cd "$work/sunup" && exec env -i PATH=/usr/bin:/bin TZ=UTC \
    LD_PRELOAD="$libfaketime" FAKETIME="@$fake" FAKETIME_DONT_FAKE_MONOTONIC=1 \
    SSL_CERT_FILE="$work/cert.pem" \
    GEMINI_API_KEY=bench MET_API_USER_AGENT="sunup-bench/1.0 bench@example.org" \
    VAPID_SUBJECT=bench@example.org \
    VAPID_PUBLIC_KEY_BASE64="$(sed -n 's/^public key: //p' <<<"$keys")" \
    VAPID_PRIVATE_KEY_BASE64="$(sed -n 's/^private key: //p' <<<"$keys")" \
    MET_API_BASE_URL="http://$forecast" GOOGLE_GEMINI_BASE_URL="http://$gemini" \
    PUSH_ALLOW_PRIVATE_ENDPOINTS=1 HTTP_LISTEN_ADDRESS=127.0.0.1 \
    "$SUNUP_BIN" -port "$SUNUP_PORT"
) >"$work/sunup.log" 2>&1 &
BENCH_PIDS+=($!)
log=$work/sunup.log
bench_wait_for "http://127.0.0.1:$SUNUP_PORT/london" || { cat "$log" >&2; exit 1; }
ready=$(date +%s.%N)
rss=$(awk '/VmRSS/ {print int($2 / 1024)}' "/proc/${BENCH_PIDS[-1]}/status" 2>/dev/null || echo "?")
echo "$n registrations; answers after $delay ms; faked clock from $fake UTC; cores: $CORES"
echo "start-up: $(python3 -c "print(f'{$ready - $started:.2f}')") s to the first page, RSS $rss MiB"
[ "${STARTUP_ONLY:-0}" = 1 ] && exit 0

# Waits up to $2 s for a log line matching $1.
wait_for_log() {
  for _ in $(seq $(( $2 * 10 ))); do grep -q "$1" "$log" && return 0; sleep 0.1; done
  echo "no log line \"$1\" within $2 s" >&2
  tail -n 20 "$log" >&2
  return 1
}
wait_for_log 'INFO pushing weather summary to subscribers.*location=london' $(( lead + 60 ))
fanout_start=$(date +%s.%N)
bench_wrk 16 "$wrk_seconds" "http://127.0.0.1:$SUNUP_PORT/london" >"$work/wrk.txt" &
wrk_job=$!
wait_for_log 'INFO pushed weather summary to subscribers.*location=london' 600
fanout_end=$(date +%s.%N)
wait "$wrk_job"
read -r rps p99 bad errs <"$work/wrk.txt"
pushed=$(grep 'INFO pushed weather summary to subscribers.*location=london' "$log" | head -n1)
if [ "$sink" = nghttpd ]; then
  stats='{"sink": "nghttpd"}'
else
  stats=$(curl -s "http://$push_control/__stats")
fi

echo "fan-out: $pushed"
echo "         about $(python3 -c "print(f'{$fanout_end - $fanout_start:.1f}')") s from the first line to the last"
echo "push stand-in: $stats"
echo "GET /london, 16 clients, $wrk_seconds s from the fan-out's start: $rps requests/s, p99 $p99 us, $bad non-2xx, socket errors $errs"
echo "warnings in the log: $(grep -c WARN "$log" || true)"
grep -m1 WARN "$log" | sed 's/^/  first: /' || true
grep 'connections to push service' "$log" | sed 's/^/  /' || true

python3 - "$n" "$stats" "$pushed" "$p99" "$p99_limit_ms" "$bad" "$(grep -c WARN "$log" || true)" <<'PY'
import json, sys
n, stats, pushed, p99, limit, bad = int(sys.argv[1]), json.loads(sys.argv[2]), sys.argv[3], float(sys.argv[4]), float(sys.argv[5]), int(sys.argv[6])
warnings = int(sys.argv[7])
faults = []
if warnings: faults.append(f"{warnings} warnings in the log")
if f"count={n}" not in pushed: faults.append(f"the log does not say count={n}")
if "sink" not in stats:
    if stats.get("ids") != n: faults.append(f"{stats.get('ids')} registrations got a message, not {n}")
    if stats.get("repeats"): faults.append(f"{stats['repeats']} messages went to a registration a second time")
if p99 >= limit * 1000: faults.append(f"p99 of GET /london is {p99 / 1000:.1f} ms, not under {limit:g} ms")
if bad: faults.append(f"{bad} pages did not answer 2xx")
print("PASS" if not faults else "FAIL: " + "; ".join(faults))
sys.exit(1 if faults else 0)
PY
