#!/usr/bin/env bash
# Replicas sharing one delivery: SUBSCRIBERS London registrations stored in
# one PostgreSQL server, sent to by one replica (run A), then by three (run
# B), in one run on the same setup. The operator's push-now on the first
# replica makes the delivery; every replica claims its shards. Each replica
# is pinned to REPLICA_CORES cores of its own, PostgreSQL and the push
# service to others. The push service answers after DELAY_MS over TLS and
# HTTP/2: bench/replica_sink.go on SINK_CORES cores, or with SINK=standin
# the push stand-in on that many processes (which costs more CPU per message
# than a replica). Timed from the request until the replicas' sent messages
# reach SUBSCRIBERS. Reports messages/s and three over one, peak RSS per
# replica, the CPU of the replicas, of PostgreSQL and of the push service,
# shard claims per second, and messages sent twice. ROUNDS alternate the
# order (A B, then B A) on this machine, whose speed moves with its
# neighbours' load; the ratio is of the rounds' medians.
# Goals: three replicas >= 2.5x one; each replica's peak RSS <= 150 MiB.
#   SUBSCRIBERS=1000000 DELAY_MS=50 REPLICAS=3 REPLICA_CORES=2 PG_CORES=2
#   SINK=go SINK_CORES=5 ROUNDS=2 RUNS="A B" DELIVERY_SECONDS=600 BENCH_SECONDS=1800
#   SUNUP_BIN=build/sunup
set -euo pipefail
# The whole bench ends within BENCH_SECONDS, cleaning up, whatever hangs.
if [ -z "${REPLICA_BENCH_TIMED:-}" ]; then
  REPLICA_BENCH_TIMED=1 exec timeout --foreground -k 120 "${BENCH_SECONDS:-1800}" "$0" "$@"
fi
source "$(dirname "$0")/lib.sh"
source "$(dirname "$0")/replica_lib.sh"
root=$BENCH_ROOT
n=${SUBSCRIBERS:-1000000}
delay=${DELAY_MS:-50}
replicas=${REPLICAS:-3}
per_replica=${REPLICA_CORES:-2}
pg_cores=${PG_CORES:-2}
SINK=${SINK:-go}
SINK_CORES=${SINK_CORES:-5}
rounds=${ROUNDS:-2}
delivery_seconds=${DELIVERY_SECONDS:-600}
REPLICA_PIDS=() REPLICA_ADMINS=() REPLICA_NAMES=()

bench_need node:nodejs openssl:openssl python3:python3 psql:postgresql-client curl:curl taskset:util-linux
[ "$SINK" = go ] && bench_need go:golang-go
[ -x "$SUNUP_BIN" ] || { echo "no service binary at $SUNUP_BIN (make build)" >&2; exit 1; }

BENCH_TMP=$(mktemp -d /tmp/sunup-replicas-XXXXXX)
work=$BENCH_TMP
bench_localhost_cert "$work"

# Cores: the replicas first, then PostgreSQL, then the push service; the rest
# (this script, its polling, the forecast and Gemini stand-ins) after them.
first_pg=$(( replicas * per_replica ))
first_sink=$(( first_pg + pg_cores ))
rest=$(( first_sink + SINK_CORES ))
if (( rest < CORES )); then
  rest_cpus=$(cpus_from "$rest" $(( CORES - rest )))
  taskset -p -c "$rest_cpus" $$ >/dev/null
else
  echo "only $CORES cores: nothing is pinned" >&2
  rest_cpus=0-$(( CORES - 1 ))
fi
pinned() { (( rest < CORES )) && echo "$(cpus_from "$@")" || echo "$rest_cpus"; }
replica_cpus() { pinned $(( $1 * per_replica )) "$per_replica"; }

bench_start_postgres
pin_tree "$(pinned "$first_pg" "$pg_cores")" "$BENCH_PG_PID"

# start_standin NAME VARIABLE CPUS [options...]: VARIABLE is set to its last address line.
start_standin() {
  local name=$1 var=$2 cpus=$3 lines=1
  shift 3
  [[ " $* " == *" --tls-cert "* ]] && lines=2
  : >"$work/$name.txt"
  taskset -c "$cpus" node "$root/tools/standins/$name.js" --port 0 --host 127.0.0.1 "$@" >"$work/$name.txt" 2>&1 &
  BENCH_PIDS+=($!)
  for _ in $(seq 200); do [ "$(wc -l <"$work/$name.txt")" -ge "$lines" ] && break; sleep 0.05; done
  printf -v "$var" '%s' "$(sed -n "${lines}p" "$work/$name.txt" | sed 's/^[a-z]* //')"
  [ -n "${!var}" ] || { echo "the $name stand-in did not start" >&2; cat "$work/$name.txt" >&2; exit 1; }
}
start_standin forecast FORECAST_ADDRESS "$rest_cpus"
start_standin gemini GEMINI_ADDRESS "$rest_cpus"
sink_cpus=$(pinned "$first_sink" "$SINK_CORES")
if [ "$SINK" = go ]; then
  : >"$work/sink.txt"
  GOTOOLCHAIN=local GOCACHE=$work/go-cache go build -o "$work/replica_sink" "$root/bench/replica_sink.go"
  taskset -c "$sink_cpus" "$work/replica_sink" -cert "$work/cert.pem" -key "$work/key.pem" -registrations "$n" \
    -delay-ms "$delay" >"$work/sink.txt" 2>&1 &
  BENCH_PIDS+=($!)
  for _ in $(seq 100); do [ "$(wc -l <"$work/sink.txt")" -ge 2 ] && break; sleep 0.05; done
  push_tls=$(sed -n 's/^tls //p' "$work/sink.txt")
  SINK_CONTROL=$(sed -n 's/^control //p' "$work/sink.txt")
  [ -n "$push_tls" ] || { echo "the sink did not start" >&2; cat "$work/sink.txt" >&2; exit 1; }
else
  start_standin push push_tls "$sink_cpus" --tls-cert "$work/cert.pem" --tls-key "$work/key.pem" \
    --delay-ms "$delay" --no-checks --workers "$SINK_CORES" --window 16777216 --max-streams 250
  SINK_CONTROL=$(sed -n '1s/^listening //p' "$work/push.txt")
fi
SINK_PID=${BENCH_PIDS[-1]}

keys=$("$SUNUP_BIN" -generate-vapid-keys)
VAPID_PUBLIC=$(sed -n 's/^public key: //p' <<<"$keys")
VAPID_PRIVATE=$(sed -n 's/^private key: //p' <<<"$keys")

# The schema and the 13 cities' summaries from a first start on the empty
# database, so that the replicas measured make none.
start_replica schema "$(replica_cpus 0)"
stop_replicas

# The registrations, straight into the table: browser keys of their own,
# 256 taken in turn (the sender's cost is the same as with a million), an
# endpoint each at the stand-in.
seed_started=$(date +%s.%N)
node - "$n" "https://$push_tls/push" <<'JS' |
const crypto = require('node:crypto');
const [n, endpoint] = [Number(process.argv[2]), process.argv[3]];
const keys = Array.from({ length: 256 }, () => {
  const ecdh = crypto.createECDH('prime256v1');
  ecdh.generateKeys();
  return [ecdh.getPublicKey().toString('base64url'), crypto.randomBytes(16).toString('base64url')];
});
// Written as psql takes them: the pipe's buffer, not this process, holds
// what is not read yet.
(async () => {
  for (let start = 0; start < n; start += 10000) {
    const chunk = [];
    for (let i = start; i < Math.min(n, start + 10000); i++) {
      const [p256dh, auth] = keys[i % 256];
      const id = `00000000-0000-7000-8000-${i.toString(16).padStart(12, '0')}`;
      chunk.push(`${id}\tlondon\t{"endpoint":"${endpoint}/${i}","keys":{"p256dh":"${p256dh}","auth":"${auth}"}}\n`);
    }
    if (!process.stdout.write(chunk.join(''))) await new Promise((resolve) => process.stdout.once('drain', resolve));
  }
})();
JS
  psql -X -q -v ON_ERROR_STOP=1 "$BENCH_PG_URL" -c 'COPY subscriptions (id, locations, subscription_json) FROM STDIN'
psql -X -q -v ON_ERROR_STOP=1 "$BENCH_PG_URL" -c 'VACUUM ANALYZE subscriptions'
table_mib=$(psql -X -At "$BENCH_PG_URL" -c "SELECT pg_total_relation_size('subscriptions') / 1048576")
echo "seeded $n registrations in $(awk -v a="$seed_started" -v b="$(date +%s.%N)" 'BEGIN { printf "%.1f", b - a }') s;" \
  "the table and its indexes take $table_mib MiB" >&2

# deliver LABEL: one push-now on the first running replica, timed until the
# replicas have sent SUBSCRIBERS messages; prints the run's figures.
deliver() {
  local label=$1 i now sent sent0 first_at=0 done_at=0 last_sent=0 last_change=$SECONDS rss=()
  sink_reset
  snapshot "$work/$label.before"
  sent0=$(sed -n 's/^sent //p' "$work/$label.before")
  curl -s -m 120 -X POST "http://${REPLICA_ADMINS[0]}/push/london" >"$work/$label.push.txt" 2>&1 &
  local push_job=$! since=$SECONDS
  while :; do
    now=$(date +%s.%N)
    sent=$(( $(metric_sum sunup_push_messages_total 'result="sent"') - sent0 ))
    [ "$first_at" = 0 ] && (( sent > 0 )) && first_at=$now
    (( sent >= n )) && { done_at=$now; break; }
    (( sent != last_sent )) && { last_sent=$sent; last_change=$SECONDS; }
    if (( SECONDS - last_change > 60 || SECONDS - since > delivery_seconds )); then
      echo "$label: stuck at $sent of $n messages" >&2
      break
    fi
    sleep 0.1
  done
  wait "$push_job" || true
  # The last shard's holder logs the delivery's end after its last answer.
  local logs=("${REPLICA_NAMES[@]/#/$work/}")
  for _ in $(seq 100); do grep -q 'INFO pushed weather summary to subscribers' "${logs[@]/%/.log}" && break; sleep 0.1; done
  snapshot "$work/$label.after"
  for i in "${!REPLICA_PIDS[@]}"; do rss+=("$(awk '/^VmHWM:/ { printf "%.0f", $2 / 1024 }' "/proc/${REPLICA_PIDS[$i]}/status")"); done
  echo "== $label: ${#REPLICA_PIDS[@]} replica(s) on $per_replica cores each;" \
    "push-now answered: $(tr -d '\n' <"$work/$label.push.txt")"
  for i in "${!REPLICA_NAMES[@]}"; do
    echo "   ${REPLICA_NAMES[$i]}: $(metric "${REPLICA_ADMINS[$i]}" sunup_push_messages_total 'result="sent"') sent," \
      "$(metric "${REPLICA_ADMINS[$i]}" sunup_shards_claimed_total) shards claimed, peak RSS ${rss[$i]} MiB"
    grep -h 'INFO push\(ing\|ed\) weather summary to subscribers' "$work/${REPLICA_NAMES[$i]}.log" | sed 's/^/      /' || true
  done
  python3 "$root/bench/replica_report.py" "$label" "$n" "$work/$label.before" "$work/$label.after" \
    "$first_at" "$done_at" "$SINK_CORES" "${rss[@]}" | tee -a "$work/results.txt" | grep -v '^RESULT'
}

# one_round ROUND ORDER...: runs A (one replica) and B (REPLICAS) in that order.
one_round() {
  local round=$1 run i
  shift
  for run in "$@"; do
    local count=1
    [ "$run" = B ] && count=$replicas
    for i in $(seq 1 "$count"); do start_replica "$run$round-replica-$i" "$(replica_cpus $(( i - 1 )))"; done
    deliver "$run$round"
    stop_replicas
  done
}

echo "cores: $CORES; $n registrations; answers after $delay ms from the $SINK push service on $SINK_CORES cores;" \
  "load average before: $(cut -d' ' -f1-3 /proc/loadavg)"
read -r -a runs <<<"${RUNS:-A B}"
for round in $(seq 1 "$rounds"); do
  if (( round % 2 )); then one_round "$round" "${runs[@]}"; else one_round "$round" $(printf '%s\n' "${runs[@]}" | tac); fi
done
echo "load average after: $(cut -d' ' -f1-3 /proc/loadavg)"

python3 - "$replicas" "$work/results.txt" <<'PY'
import statistics, sys
replicas, rows = int(sys.argv[1]), [l.split()[1:] for l in open(sys.argv[2]) if l.startswith("RESULT")]
rate = {run: statistics.median([float(r[1]) for r in rows if r[0][0] == run] or [0]) for run in "AB"}
pairs = [float(b[1]) / float(a[1]) for a in rows for b in rows
         if a[0][0] == "A" and b[0][0] == "B" and a[0][1:] == b[0][1:] and float(a[1])]
rss = max(int(r[2]) for r in rows)
if not rate["A"] or not rate["B"]:
    print(f"messages/s: one replica {rate['A']:.0f}, {replicas} replicas {rate['B']:.0f}; highest peak RSS {rss} MiB")
    sys.exit(0 if rss <= 150 else 1)
ratio = rate["B"] / rate["A"] if rate["A"] else 0
print(f"median messages/s: one replica {rate['A']:.0f}, {replicas} replicas {rate['B']:.0f}: {ratio:.2f}x "
      f"(rounds: {', '.join(f'{p:.2f}x' for p in pairs)}); highest peak RSS {rss} MiB; "
      f"database CPU per delivery {', '.join(r[3] for r in rows)} s; shard claims/s {', '.join(r[4] for r in rows)}; "
      f"sent twice {', '.join(r[5] for r in rows)}")
ok = ratio >= 2.5 and rss <= 150
print(("goals met" if ok else "GOAL MISSED") + ": three >= 2.5x one, peak RSS <= 150 MiB per replica")
sys.exit(0 if ok else 1)
PY
