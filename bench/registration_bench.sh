#!/usr/bin/env bash
# POST /registrations with a valid subscription over 64 connections, on each
# store in one run: SQLite (data/data.sqlite), then PostgreSQL, ROUNDS times
# alternating. PostgreSQL is DATABASE_URL when set (an empty database), else
# a local server with its default settings started for the run. Prints
# requests/s, p99 latency and the count of answers that were not 200 of each
# run, and PostgreSQL's rate over SQLite's from the same run.
# Goals: SQLite at least 5,000/s; PostgreSQL at least 10,000/s with a p99 of
# at most 20 ms; no errors on either.
#   DURATION=10 (seconds)   CONNECTIONS=64   ROUNDS=2   SUNUP_BIN=build/sunup
set -euo pipefail
source "$(dirname "$0")/lib.sh"
DURATION=${DURATION:-10}
CONNECTIONS=${CONNECTIONS:-64}
ROUNDS=${ROUNDS:-2}

bench_need wrk:wrk sqlite3:sqlite3 psql:postgresql-client curl:curl python3:python3 openssl:openssl
BENCH_TMP=$(mktemp -d /tmp/sunup-bench-XXXXXX)
PG_URL=${DATABASE_URL:-}
if [ -z "$PG_URL" ]; then
  bench_start_postgres
  PG_URL=$BENCH_PG_URL
fi

b64url() { base64 -w0 | tr '+/' '-_' | tr -d '='; }
# The last 65 bytes of the SubjectPublicKeyInfo are the uncompressed point.
export BENCH_P256DH=$(openssl ecparam -name prime256v1 -genkey -noout 2>/dev/null |
  openssl ec -pubout -outform DER 2>/dev/null | tail -c 65 | b64url)
export BENCH_AUTH=$(openssl rand 16 | b64url)
[ ${#BENCH_P256DH} -eq 87 ] || { echo "could not make a P-256 key" >&2; exit 1; }

# One run on one store: "<requests/s> <p99 in ms> <non-200> <rows stored>".
run_engine() {
  local engine=$1 name=$1-$2 out rps p99 non200 sockerr rows total
  if [ "$engine" = postgresql ]; then BENCH_DATABASE_URL=$PG_URL; else BENCH_DATABASE_URL=; fi
  bench_start_sunup "$SUNUP_BIN" "$name"
  out=$(wrk -t"$(( CORES < CONNECTIONS ? CORES : CONNECTIONS ))" -c"$CONNECTIONS" -d"${DURATION}s" --latency \
    -s "$(dirname "$0")/registration.lua" "http://127.0.0.1:$SUNUP_PORT/registrations")
  echo "$out" >"$BENCH_TMP/wrk-$name.log"
  local pid=${BENCH_PIDS[-1]}
  kill "$pid"; wait "$pid" 2>/dev/null || true
  rps=$(awk '/Requests\/sec:/ { print $2 }' <<<"$out")
  p99=$(awk '/^ +99% / { v = $2; u = v; sub(/[0-9.]+/, "", u); sub(/[a-z]+$/, "", v);
    print (u == "us") ? v / 1000 : (u == "s") ? v * 1000 : v }' <<<"$out")
  non200=$(awk '/non-200 answers:/ { print $3 }' <<<"$out")
  sockerr=$(sed -n 's/.*Socket errors: *//p' <<<"$out")
  total=$(awk '/requests in/ { print $1 }' <<<"$out")
  if [ "$engine" = postgresql ]; then
    rows=$(psql -X -A -t "$PG_URL" -c 'SELECT count(*) FROM subscriptions')
  else
    rows=$(sqlite3 "$BENCH_TMP/$name/data/data.sqlite" 'SELECT count(*) FROM subscriptions')
  fi
  printf '%-10s round %d: %.0f requests/s, p99 %.2f ms, %d non-200 answers, socket errors: %s; rows stored in all: %d, answers counted by wrk: %d\n' \
    "$engine" "$2" "$rps" "$p99" "$non200" "${sockerr:-none}" "$rows" "$total" >&2
  echo "$rps $p99 $non200"
}

echo "POST /registrations, $CONNECTIONS connections, ${DURATION}s a run, $ROUNDS rounds alternating (requests in flight when wrk stops are stored, not counted)" >&2
results=()
for round in $(seq 1 "$ROUNDS"); do
  results+=("sqlite $(run_engine sqlite "$round")")
  results+=("postgresql $(run_engine postgresql "$round")")
done

printf '%s\n' "${results[@]}" | awk '
  { n[$1]++; rps[$1] += $2; if ($3 > p99[$1]) p99[$1] = $3; bad[$1] += $4 }
  END {
    s = rps["sqlite"] / n["sqlite"]; p = rps["postgresql"] / n["postgresql"]
    printf "SQLite: %.0f requests/s on average, worst p99 %.2f ms, %d non-200\n", s, p99["sqlite"], bad["sqlite"]
    printf "PostgreSQL: %.0f requests/s on average, worst p99 %.2f ms, %d non-200\n", p, p99["postgresql"], bad["postgresql"]
    printf "PostgreSQL / SQLite, same run: %.2f\n", p / s
    okS = (s >= 5000 && bad["sqlite"] == 0)
    okP = (p >= 10000 && bad["postgresql"] == 0 && p99["postgresql"] <= 20)
    print (okS ? "goal met" : "GOAL MISSED") ": SQLite >= 5000/s, no errors"
    print (okP ? "goal met" : "GOAL MISSED") ": PostgreSQL >= 10000/s, p99 <= 20 ms, no errors"
    exit !(okS && okP)
  }'
