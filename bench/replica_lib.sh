# Helpers of the replica bench: replicas on one PostgreSQL database, their
# figures, and the CPU time of process trees. Source it after lib.sh.

# cpus_from FIRST COUNT: "FIRST-LAST" for taskset.
cpus_from() { echo "$1-$(( $1 + $2 - 1 ))"; }

# tree_ticks PID: user and system ticks of a process, its live children, and
# the children it has already reaped (a server's finished backends).
tree_ticks() {
  local pid=$1 total child
  total=$(awk '{print $14 + $15 + $16 + $17}' "/proc/$pid/stat" 2>/dev/null || echo 0)
  for child in $(pgrep -P "$pid" || true); do
    total=$(( total + $(awk '{print $14 + $15}' "/proc/$child/stat" 2>/dev/null || echo 0) ))
  done
  echo "$total"
}

# own_ticks PID: user and system ticks of one process, all its threads.
own_ticks() { awk '{print $14 + $15}' "/proc/$1/stat"; }

# The machine's busy and stolen ticks so far.
machine_ticks() { awk '/^cpu / {t = 0; for (i = 2; i <= 9; i++) t += $i; print t - $5 - $6, $9, t}' /proc/stat; }

# pin_tree CPUS PID: pins a running server and every process it has made.
pin_tree() {
  local cpus=$1 pid
  for pid in "$2" $(pgrep -P "$2" || true); do taskset -a -p -c "$cpus" "$pid" >/dev/null; done
}

# metric ADMIN NAME [FILTER]: the sum of a metric's samples on one replica
# whose labels match FILTER (a regular expression), 0 when it has none.
metric() {
  curl -s -m 5 "http://$1/metrics" | awk -v name="$2" -v filter="${3:-}" '
    ($1 == name || index($1, name "{") == 1) && $1 ~ filter { sum += $2 }
    END { printf "%.0f\n", sum }'
}

# metric_sum NAME [FILTER]: the same summed over every running replica.
metric_sum() {
  local admin total=0
  for admin in "${REPLICA_ADMINS[@]}"; do total=$(( total + $(metric "$admin" "$@") )); done
  echo "$total"
}

# sink_stats: "<answered> <sent twice>" of the push service. The Go sink
# counts both itself. The push stand-in's workers count apart, and a message
# sent twice likely reaches another worker, so only answers are summed (its
# repeats are "-"): each new connection to its plain port goes to the next
# worker in turn (Node's cluster hands them round-robin), so one request
# per worker reaches each once.
sink_stats() {
  if [ "$SINK" = go ]; then
    curl -s -m 5 "http://$SINK_CONTROL/stats" | python3 -c 'import json, sys; s = json.load(sys.stdin); print(s["answered"], s["repeats"])'
    return
  fi
  local total=0 i
  for i in $(seq "$SINK_CORES"); do
    total=$(( total + $(curl -s -m 5 -H 'Connection: close' "http://$SINK_CONTROL/__stats" |
      python3 -c 'import json, sys; print(json.load(sys.stdin)["answered"])') ))
  done
  echo "$total -"
}

# sink_reset: the Go sink forgets its counts, so that the next delivery's
# repeats are its own.
sink_reset() {
  [ "$SINK" = go ] || return 0
  curl -s -m 5 -X POST "http://$SINK_CONTROL/reset" >/dev/null
}

# snapshot FILE: the figures a delivery is measured by, one "name value" a
# line: the replicas' counters, the CPU ticks of each replica, of the
# database server and of the push service, and the machine's.
snapshot() {
  local pid
  {
    echo "time $(date +%s.%N)"
    echo "sent $(metric_sum sunup_push_messages_total 'result="sent"')"
    echo "claimed $(metric_sum sunup_shards_claimed_total)"
    echo "taken_over $(metric_sum sunup_shards_taken_over_total)"
    echo "sink $(sink_stats)"
    echo "pg_ticks $(tree_ticks "$BENCH_PG_PID")"
    echo "sink_ticks $(tree_ticks "$SINK_PID")"
    echo "machine $(machine_ticks)"
    for pid in "${REPLICA_PIDS[@]}"; do echo "replica_ticks $(own_ticks "$pid")"; done
  } >"$1"
}

# start_replica NAME CPUS: a Sunup on the bench database pinned to CPUS, its
# public and admin listeners on free loopback ports; appends its PID and
# admin address to REPLICA_PIDS and REPLICA_ADMINS once /healthz answers 200.
start_replica() {
  local name=$1 cpus=$2 dir=$BENCH_TMP/$1 port admin
  mkdir -p "$dir/data"
  port=$(bench_free_port)
  admin=127.0.0.1:$(bench_free_port)
  (
    cd "$dir" && exec env -i PATH=/usr/bin:/bin TZ=UTC \
      SSL_CERT_FILE="$BENCH_TMP/cert.pem" \
      GEMINI_API_KEY=bench MET_API_USER_AGENT="sunup-bench/1.0 bench@example.org" \
      VAPID_SUBJECT=bench@example.org VAPID_PUBLIC_KEY_BASE64="$VAPID_PUBLIC" VAPID_PRIVATE_KEY_BASE64="$VAPID_PRIVATE" \
      MET_API_BASE_URL="http://$FORECAST_ADDRESS" GOOGLE_GEMINI_BASE_URL="http://$GEMINI_ADDRESS" \
      PUSH_ALLOW_PRIVATE_ENDPOINTS=1 HTTP_LISTEN_ADDRESS=127.0.0.1 ADMIN_LISTEN_ADDRESS="$admin" \
      DATABASE_URL="$BENCH_PG_URL" ${CLAIM_LEASE_SECONDS:+CLAIM_LEASE_SECONDS="$CLAIM_LEASE_SECONDS"} \
      taskset -c "$cpus" "$SUNUP_BIN" -port "$port"
  ) >"$BENCH_TMP/$name.log" 2>&1 &
  REPLICA_PIDS+=($!)
  REPLICA_ADMINS+=("$admin")
  REPLICA_NAMES+=("$name")
  BENCH_PIDS+=($!)
  local i
  for i in $(seq 1 1200); do
    [ "$(curl -s -m 2 -o /dev/null -w '%{http_code}' "http://$admin/healthz")" = 200 ] && return 0
    kill -0 "${REPLICA_PIDS[-1]}" 2>/dev/null || break
    sleep 0.1
  done
  echo "replica $name did not become healthy" >&2
  tail -n 20 "$BENCH_TMP/$name.log" >&2
  return 1
}

# stop_replicas: SIGTERM to each, waited for (at most 60 s each), then forgotten.
stop_replicas() {
  local pid i
  for pid in "${REPLICA_PIDS[@]}"; do kill -TERM "$pid" 2>/dev/null || true; done
  for pid in "${REPLICA_PIDS[@]}"; do
    for i in $(seq 1 600); do kill -0 "$pid" 2>/dev/null || break; sleep 0.1; done
    kill -KILL "$pid" 2>/dev/null || true
    wait "$pid" 2>/dev/null || true
  done
  REPLICA_PIDS=() REPLICA_ADMINS=() REPLICA_NAMES=()
}
