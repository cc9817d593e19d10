#!/usr/bin/env bash
# Fan-outs against the push stand-in over TLS, in one run:
#   - bound by the round trip: one summary to N registrations, every answer
#     after DELAY_MS, over HTTP/2 and over HTTP/1.1 only;
#   - bound by the CPU, answers at once over HTTP/2: one city of ZERO_N, then
#     six cities at the same instant with SIX_N between them (their share of
#     a million over 13 cities), next to what OpenSSL says one core does for
#     a message's crypto.
# Reports messages/s, the connections opened over the whole run (and why any
# ended), CPU per message, cores busy and peak RSS against the RSS before the
# fan-out. The round-trip runs go to the push stand-in, on WORKERS processes
# with a 16 MiB window per connection, advertising 250 streams per
# connection (Go's default), then 100 (nghttp2's and most others'). The
# zero-delay runs go to nghttpd (nghttp2's own server) on SINK_THREADS
# threads: the stand-in costs more CPU per message than the sender, so it,
# not the sender, would set the rate. nghttpd serves a file, so every
# endpoint's path is that file's and the registration's own part is a query.
# OLD_BENCH names another build's sunup_fanout_bench (the previous main):
# each case then runs with both, in turns, so that the two meet the same
# machine. CASES picks cases by name (h2-250 h2-100 http1 zero six).
set -euo pipefail
source "$(dirname "$0")/lib.sh"
root=$BENCH_ROOT
n=${REGISTRATIONS:-100000}
delay=${DELAY_MS:-50}
zero_n=${ZERO_N:-1000000}
six_n=${SIX_N:-461538}
per_city=$(( (six_n + 5) / 6 ))
in_flight=${IN_FLIGHT:-8192}
cases=" ${CASES:-h2-250 h2-100 http1 zero six} "
sink_streams=${SINK_STREAMS:-100}
workers=${WORKERS:-$(( CORES / 3 > 2 ? CORES / 3 : 2 ))}
sink_threads=${SINK_THREADS:-3}

bench_need node:nodejs openssl:openssl python3:python3 nghttpd:nghttp2-server
cmake --build "$root/build" -j 4 --target sunup_fanout_bench >/dev/null

BENCH_TMP=$(mktemp -d /tmp/sunup-bench-XXXXXX)
work=$BENCH_TMP
bench_localhost_cert "$work"

# The builds to run, by label; with OLD_BENCH, each case alternates which
# goes first. The old build runs at its own default bound (OLD_IN_FLIGHT).
declare -A benches=([new]="$root/build/sunup_fanout_bench") bounds=([new]=$in_flight [old]=${OLD_IN_FLIGHT:-2048})
[ -n "${OLD_BENCH:-}" ] && benches[old]=$OLD_BENCH
turn=0
# Sets `order` to the builds of the next case.
next_order() {
  turn=$(( turn + 1 ))
  if [ -z "${OLD_BENCH:-}" ]; then order=(new)
  elif (( turn % 2 )); then order=(new old)
  else order=(old new)
  fi
}

# fanout NAME URL REGISTRATIONS CITIES: the bench of build $label against a
# push service that is already listening.
fanout() {
  echo "== $1 ($label)"
  "${benches[$label]}" "$2" "$3" "${bounds[$label]}" "$work/cert.pem" "$4" | tee "$work/$1, $label.txt" || true
}

# run NAME DELAY_MS REGISTRATIONS CITIES [stand-in options...], for each build.
run() {
  next_order
  for label in "${order[@]}"; do run_one "$@"; done
}

run_one() {
  local name=$1 ms=$2 count=$3 cities=$4
  shift 4
  node "$root/tools/standins/push.js" --port 0 --tls-cert "$work/cert.pem" --tls-key "$work/key.pem" \
    --delay-ms "$ms" --no-checks --workers "$workers" --window 16777216 "$@" >"$work/standin.txt" 2>&1 &
  BENCH_PIDS+=($!)
  for _ in $(seq 100); do grep -q '^tls ' "$work/standin.txt" && break; sleep 0.1; done
  local tls
  tls=$(sed -n 's/^tls //p' "$work/standin.txt")
  fanout "$name" "https://$tls/push" "$count" "$cities"
  kill "${BENCH_PIDS[-1]}" 2>/dev/null || true
  wait "${BENCH_PIDS[-1]}" 2>/dev/null || true
}

# cpu_ticks PID: the user and system time of a process so far.
cpu_ticks() { awk '{print $14 + $15}' "/proc/$1/stat"; }
# The machine's total and stolen time so far: on a shared VM the host may
# take a third of the cores in the middle of a run, which only this shows.
machine_ticks() { awk '/^cpu / {t = 0; for (i = 2; i <= 9; i++) t += $i; print t, $9}' /proc/stat; }

# sink_run NAME REGISTRATIONS CITIES: answers at once, from nghttpd, for each
# build; the crypto bound measured right after each.
sink_run() {
  next_order
  for label in "${order[@]}"; do
    sink_run_one "$@"
    openssl speed -seconds 1 ecdhp256 ecdsap256 2>/dev/null >"$work/$1, $label.speed"
  done
}

sink_run_one() {
  local name=$1 count=$2 cities=$3 port pid before after
  mkdir -p "$work/htdocs"
  : >"$work/htdocs/push"
  port=$(bench_free_port)
  nghttpd --htdocs="$work/htdocs" --workers="$sink_threads" --max-concurrent-streams="$sink_streams" \
    --window-bits=24 --connection-window-bits=24 "$port" "$work/key.pem" "$work/cert.pem" >"$work/sink.txt" 2>&1 &
  pid=$!
  BENCH_PIDS+=("$pid")
  for _ in $(seq 100); do (exec 3<>"/dev/tcp/127.0.0.1/$port") 2>/dev/null && break; sleep 0.1; done
  before=$(cpu_ticks "$pid")
  machine_before=$(machine_ticks)
  fanout "$name" "https://localhost:$port/push?" "$count" "$cities"
  after=$(cpu_ticks "$pid")
  machine_after=$(machine_ticks)
  python3 - "$before" "$after" "$(getconf CLK_TCK)" "$(( count * cities ))" "$sink_threads" \
    $machine_before $machine_after <<'PY'
import sys
before, after, tck, n, threads, total0, steal0, total1, steal1 = map(float, sys.argv[1:])
cpu = (after - before) / tck
print(f"sink: nghttpd {cpu:.2f} s CPU = {cpu / n * 1e6:.0f} us per message on {threads:.0f} threads")
# Includes the bench's own set-up of the registrations, before the fan-out.
print(f"host steal: {(steal1 - steal0) / max(1.0, total1 - total0) * 100:.0f}% of this machine's CPU time during the run")
PY
  kill "$pid" 2>/dev/null || true
  wait "$pid" 2>/dev/null || true
}

echo "cores: $CORES, $in_flight in flight, stand-in on $workers processes, nghttpd on $sink_threads threads" \
  "with $sink_streams streams; builds: ${!benches[*]}"
[[ $cases == *" h2-250 "* ]] && run "h2, $delay ms, 250 streams" "$delay" "$n" 1 --max-streams 250
[[ $cases == *" h2-100 "* ]] && run "h2, $delay ms, 100 streams" "$delay" "$n" 1 --max-streams 100
[[ $cases == *" http1 "* ]] && run "http1, $delay ms" "$delay" "$n" 1 --http1-only
[[ $cases == *" zero "* ]] && sink_run "h2, 0 ms, one city" "$zero_n" 1
[[ $cases == *" six "* ]] && sink_run "h2, 0 ms, six cities" "$per_city" 6

# The crypto bound, measured right after each CPU-bound run: this machine's
# speed moves with its neighbours' load.
ratio() {
  local file=$1 speed=$2 ecdh sign rate busy
  ecdh=$(awk '/256 bits ecdh \(nistp256\)/ {print $(NF)}' <<<"$speed")
  sign=$(awk '/256 bits ecdsa \(nistp256\)/ {print $(NF-1)}' <<<"$speed")
  rate=$(sed -n 's/.*= \([0-9]*\) messages\/s.*/\1/p' "$file")
  busy=$(sed -n 's/.*, \([0-9.]*\) cores busy.*/\1/p' "$file")
  python3 - "$ecdh" "$sign" "$rate" "$busy" <<'PY'
import sys
ecdh, sign, rate, busy = map(float, sys.argv[1:])
# One message's crypto: a key pair (about one signature's scalar
# multiplication), an ECDH and an ECDSA signature, the bound the earlier
# figures were given against. The VAPID token is signed once per origin,
# so the message's own crypto is only the key pair and the ECDH: the
# tighter bound.
bound = 1 / (1 / ecdh + 2 / sign)
tight = 1 / (1 / ecdh + 1 / sign)
print(f"   openssl speed bound {bound:.0f} messages/s per core; {rate:.0f} messages/s on {busy:.2f} busy cores "
      f"is {rate / (bound * busy) * 100:.0f}% of the bound times those cores, "
      f"{rate / (tight * busy) * 100:.0f}% of the key pair and ECDH alone ({tight:.0f}/s per core)")
PY
}
echo "== crypto bound"
for f in "$work"/*.speed; do
  [ -e "$f" ] || continue
  echo "   $(basename "$f" .speed):"
  ratio "${f%.speed}.txt" "$(cat "$f")"
done
