#!/usr/bin/env bash
# Holding connections against GET /london at 64 connections: requests/s and
# p99 without an attack, with 1,000 idle keep-alive, 1,000 silent and 1,000
# slow-head attackers, all under a limit of 1,024 open files set before the
# service starts (as a unit's LimitNOFILE= does); then p99 with
# 5,000 attackers (half of each kind) under a usual limit of 65,536. During
# each attack 20 new connections, one after the other, must each be answered
# within 10 s ("new connections"). Each attack row under 1,024 files says
# whether it meets the goal: p99 at most 3x and requests/s at least 0.8x.
# Loopback only; every run ends by itself.
#   DURATION=10 (seconds of wrk per case)   SUNUP_BIN=build/sunup
set -euo pipefail
source "$(dirname "$0")/lib.sh"
DURATION=${DURATION:-10}
RAMP=${RAMP:-3}  # seconds the attackers get to take their slots first

bench_need wrk:wrk sqlite3:sqlite3 curl:curl python3:python3 prlimit:util-linux
BENCH_TMP=$(mktemp -d /tmp/sunup-attack-XXXXXX)
ulimit -n 65536 2>/dev/null || true
attackers=$BENCH_ROOT/bench/attackers.py

# Runs wrk while the attackers given as "MODE COUNT" pairs hold connections.
under_attack() {
  local pids=() mode count
  while [ $# -ge 2 ]; do
    mode=$1 count=$2
    shift 2
    python3 "$attackers" "$SUNUP_PORT" "$mode" "$count" $((RAMP + DURATION + 2)) >>"$BENCH_TMP/attack.log" &
    pids+=($!)
  done
  [ ${#pids[@]} -gt 0 ] && sleep "$RAMP"
  new_connections >"$BENCH_TMP/new.txt" &
  bench_wrk 64 "$DURATION" "http://127.0.0.1:$SUNUP_PORT/london"
  wait $!
  for pid in "${pids[@]}"; do wait "$pid"; done
}

# 20 requests, each on a new connection: how many were answered, the slowest.
new_connections() {
  local i t answered=0 slowest=0
  for i in $(seq 20); do
    if t=$(curl -s -o /dev/null -w '%{http_code} %{time_total}' --max-time 10 "http://127.0.0.1:$SUNUP_PORT/london") &&
      [ "${t% *}" = 200 ]; then
      answered=$((answered + 1))
      slowest=$(awk -v a="$slowest" -v b="${t#* }" 'BEGIN{print (b > a ? b : a)}')
    fi
  done
  echo "$answered/20 new connections answered, slowest ${slowest}s"
}

report() {  # label, wrk line, baseline wrk line, "goal" to judge the row
  read -r rps p99 bad errs <<<"$2"
  read -r brps bp99 _ <<<"$3"
  local verdict=""
  [ "${4:-}" = goal ] && verdict=$(awk -v r="$rps" -v br="$brps" -v p="$p99" -v bp="$bp99" \
    'BEGIN{print (p <= 3 * bp && r >= 0.8 * br) ? "; goal met" : "; GOAL MISSED"}')
  printf '%-34s %9.0f r/s (%3.0f%%)  p99 %7.0fus (%4.2fx)  non-2xx %s, socket errors %s; %s%s\n' "$1" "$rps" \
    "$(awk -v a="$rps" -v b="$brps" 'BEGIN{print 100*a/b}')" "$p99" \
    "$(awk -v a="$p99" -v b="$bp99" 'BEGIN{print (b > 0 ? a/b : 0)}')" "$bad" "$errs" "$(cat "$BENCH_TMP/new.txt")" \
    "$verdict"
}

echo "Sunup ${SUNUP_BIN#$BENCH_ROOT/}, $CORES cores, ${DURATION}s per case, load average $(cut -d' ' -f1-3 /proc/loadavg)"
SUNUP_WRAP="prlimit --nofile=1024:1024" bench_start_sunup
base=$(under_attack)
report "no attack (nofile 1024)" "$base" "$base"
report "1000 idle keep-alive (nofile 1024)" "$(under_attack idle 1000)" "$base" goal
report "1000 silent (nofile 1024)" "$(under_attack silent 1000)" "$base" goal
report "1000 slow heads (nofile 1024)" "$(under_attack slowhead 1000)" "$base" goal
echo "\"http accept failed\" log lines: $(grep -c "accept failed" "$BENCH_TMP/sunup.log" || true)"
kill "${BENCH_PIDS[-1]}"; wait "${BENCH_PIDS[-1]}" 2>/dev/null || true

bench_start_sunup "$SUNUP_BIN" sunup-wide  # a fresh directory: the first was migrated
base=$(under_attack)
report "no attack (nofile 65536)" "$base" "$base"
report "5000 idle + slow (nofile 65536)" "$(under_attack idle 2500 slowhead 2500)" "$base"
cat "$BENCH_TMP/attack.log"
