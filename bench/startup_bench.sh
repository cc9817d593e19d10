#!/usr/bin/env bash
# Start-up with many stored registrations on each store, alternating in one
# run: the time from launch until the service answers, and its peak RSS.
# PostgreSQL gets the same rows through sunup -copy-sqlite-to-database.
# Goals: at most 6 s on either; PostgreSQL's peak RSS within 1.2 times
# SQLite's of the same run.
#   ROWS=1000000   ROUNDS=2   SUNUP_BIN=build/sunup
set -euo pipefail
source "$(dirname "$0")/lib.sh"
ROWS=${ROWS:-1000000}
ROUNDS=${ROUNDS:-2}

bench_need sqlite3:sqlite3 psql:postgresql-client curl:curl python3:python3 openssl:openssl
BENCH_TMP=$(mktemp -d /tmp/sunup-bench-XXXXXX)
bench_start_postgres

b64url() { base64 -w0 | tr '+/' '-_' | tr -d '='; }
p256dh=$(openssl ecparam -name prime256v1 -genkey -noout 2>/dev/null |
  openssl ec -pubout -outform DER 2>/dev/null | tail -c 65 | b64url)
auth=$(openssl rand 16 | b64url)

# One file of ROWS registrations, a third of them for two cities.
mkdir -p "$BENCH_TMP/sqlite/data"
sqlite3 "$BENCH_TMP/sqlite/data/data.sqlite" <<SQL
CREATE TABLE subscriptions(id TEXT PRIMARY KEY, locations TEXT NOT NULL, subscription_json TEXT NOT NULL);
WITH RECURSIVE n(i) AS (SELECT 0 UNION ALL SELECT i + 1 FROM n WHERE i + 1 < $ROWS)
INSERT INTO subscriptions SELECT printf('0190a000-0000-7000-8000-%012d', i),
  CASE WHEN i % 3 = 0 THEN 'london,paris' ELSE 'london' END,
  '{"endpoint":"https://push.example.org/' || i || '","keys":{"p256dh":"$p256dh","auth":"$auth"}}' FROM n;
SQL
copy_started=$(date +%s.%N)
(cd "$BENCH_TMP/sqlite" && DATABASE_URL=$BENCH_PG_URL "$SUNUP_BIN" -copy-sqlite-to-database)
echo "copy of $ROWS rows took $(awk -v a="$copy_started" -v b="$(date +%s.%N)" 'BEGIN { printf "%.1f", b - a }') s" >&2

# One start: "<seconds until it answers> <peak RSS in MiB>".
start_once() {
  local engine=$1 started pid secs rss
  if [ "$engine" = postgresql ]; then BENCH_DATABASE_URL=$BENCH_PG_URL; else BENCH_DATABASE_URL=; fi
  started=$(date +%s.%N)
  bench_start_sunup "$SUNUP_BIN" sqlite
  secs=$(awk -v a="$started" -v b="$(date +%s.%N)" 'BEGIN { printf "%.2f", b - a }')
  pid=${BENCH_PIDS[-1]}
  rss=$(awk '/^VmHWM:/ { printf "%.0f", $2 / 1024 }' "/proc/$pid/status")
  kill "$pid"; wait "$pid" 2>/dev/null || true
  echo "$secs $rss"
}

results=()
for round in $(seq 1 "$ROUNDS"); do
  for engine in sqlite postgresql; do
    r=$(start_once "$engine")
    echo "$engine round $round: answering after $(cut -d' ' -f1 <<<"$r") s, peak RSS $(cut -d' ' -f2 <<<"$r") MiB" >&2
    results+=("$engine $r")
  done
done
printf '%s\n' "${results[@]}" | awk -v rows="$ROWS" '
  { n[$1]++; t[$1] += $2; m[$1] += $3; if ($2 > worst[$1]) worst[$1] = $2 }
  END {
    ts = t["sqlite"] / n["sqlite"]; tp = t["postgresql"] / n["postgresql"]
    ms = m["sqlite"] / n["sqlite"]; mp = m["postgresql"] / n["postgresql"]
    printf "start-up with %d registrations: SQLite %.2f s, %.0f MiB; PostgreSQL %.2f s, %.0f MiB\n", rows, ts, ms, tp, mp
    printf "PostgreSQL / SQLite, same run: time %.2f, peak RSS %.2f\n", tp / ts, mp / ms
    ok = (worst["sqlite"] <= 6 && worst["postgresql"] <= 6 && mp <= 1.2 * ms)
    print (ok ? "goal met" : "GOAL MISSED") ": <= 6 s on either, PostgreSQL RSS <= 1.2x SQLite"
    exit !ok
  }'
