# Shared by the benches: tools, a seeded Sunup on loopback, cleanup.
# Source it; it sets BENCH_TMP and kills what it started on exit.

BENCH_ROOT=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
SUNUP_BIN=${SUNUP_BIN:-$BENCH_ROOT/build/sunup}
CORES=$(nproc)
BENCH_PIDS=()

bench_cleanup() {
  set +e
  local pid
  for pid in "${BENCH_PIDS[@]}"; do
    kill "$pid" 2>/dev/null
    wait "$pid" 2>/dev/null
  done
  [ -n "${BENCH_PG_PID:-}" ] && bench_stop_postgres
  if [ -n "${BENCH_TMP:-}" ] && [ -z "${BENCH_KEEP:-}" ]; then rm -rf "$BENCH_TMP"; fi
}
trap bench_cleanup EXIT
trap 'exit 130' INT TERM

# Installs the Debian packages for the given commands when any is missing.
bench_need() {
  local missing=() cmd pkg
  for pair in "$@"; do
    cmd=${pair%%:*} pkg=${pair#*:}
    command -v "$cmd" >/dev/null 2>&1 || missing+=("$pkg")
  done
  [ ${#missing[@]} -eq 0 ] && return 0
  echo "installing ${missing[*]}" >&2
  local sudo=""
  [ "$(id -u)" -ne 0 ] && sudo=sudo
  $sudo apt-get update -qq && DEBIAN_FRONTEND=noninteractive $sudo apt-get install -y -qq "${missing[@]}" >/dev/null
}

# A self-signed P-256 certificate for localhost: $1/cert.pem and $1/key.pem.
bench_localhost_cert() {
  openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes -keyout "$1/key.pem" -out "$1/cert.pem" \
    -days 2 -subj /CN=localhost -addext subjectAltName=DNS:localhost 2>/dev/null
}

# A TCP port on 127.0.0.1 that is free now.
bench_free_port() {
  python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1",0)); print(s.getsockname()[1]); s.close()'
}

# Waits until a URL answers 200.
bench_wait_for() {
  local url=$1 i
  for i in $(seq 1 300); do
    [ "$(curl -s -o /dev/null -w '%{http_code}' "$url")" = 200 ] && return 0
    sleep 0.1
  done
  echo "no answer from $url" >&2
  return 1
}

# Starts Sunup ($1, default $SUNUP_BIN) on 127.0.0.1:$SUNUP_PORT in
# $BENCH_TMP/$2 (default sunup), with a stored London summary and the
# outside services on a closed port, and no registration rate limit that one
# bench client would meet. SUNUP_WRAP runs it under a command
# ("prlimit --nofile=1024:1024").
bench_start_sunup() {
  local bin=${1:-$SUNUP_BIN} name=${2:-sunup}
  [ -x "$bin" ] || { echo "no service binary at $bin (make build)" >&2; return 1; }
  local dir=$BENCH_TMP/$name keys
  mkdir -p "$dir/data"
  local seed="CREATE TABLE IF NOT EXISTS subscriptions(id TEXT PRIMARY KEY, locations TEXT NOT NULL, subscription_json TEXT NOT NULL);
CREATE TABLE IF NOT EXISTS summaries(location TEXT PRIMARY KEY, summary TEXT NOT NULL);
DELETE FROM summaries WHERE location = 'london';
INSERT INTO summaries (location, summary) VALUES('london', 'A grey start with light drizzle until mid-morning, then bright spells. Highs of 17°C, a gentle westerly breeze, and a dry, mild evening.');"
  if [ -n "${BENCH_DATABASE_URL:-}" ]; then
    psql -X -q -v ON_ERROR_STOP=1 "$BENCH_DATABASE_URL" -c "$seed" >/dev/null || return 1
  else
    sqlite3 "$dir/data/data.sqlite" <<<"$seed"
  fi
  keys=$("$bin" -generate-vapid-keys) || return 1
  SUNUP_PORT=$(bench_free_port)
  (
    cd "$dir" && exec env -i PATH=/usr/bin:/bin TZ=UTC \
      GEMINI_API_KEY=bench MET_API_USER_AGENT="sunup-bench/1.0 bench@example.org" \
      VAPID_SUBJECT=bench@example.org \
      VAPID_PUBLIC_KEY_BASE64="$(sed -n 's/^public key: //p' <<<"$keys")" \
      VAPID_PRIVATE_KEY_BASE64="$(sed -n 's/^private key: //p' <<<"$keys")" \
      MET_API_BASE_URL=http://127.0.0.1:9 GOOGLE_GEMINI_BASE_URL=http://127.0.0.1:9 \
      PUSH_ALLOW_PRIVATE_ENDPOINTS=1 HTTP_LISTEN_ADDRESS=127.0.0.1 \
      REGISTRATION_BURST=1000000000 ${BENCH_DATABASE_URL:+DATABASE_URL="$BENCH_DATABASE_URL"} \
      ${SUNUP_WRAP:-} "$bin" -port "$SUNUP_PORT"
  ) 2>"$BENCH_TMP/$name.log" &
  BENCH_PIDS+=($!)
  bench_wait_for "http://127.0.0.1:$SUNUP_PORT/vapid" || { cat "$BENCH_TMP/$name.log" >&2; return 1; }
}

# A PostgreSQL server of Debian's with its default settings (fsync and
# synchronous_commit on) in $BENCH_TMP/pg, on a Unix socket there and a free
# loopback port, as the postgres user when we are root. Sets BENCH_PG_URL to
# its database "bench". Stopped by PID on exit.
bench_start_postgres() {
  local bin pg=$BENCH_TMP/pg as=()
  bin=$(ls -d /usr/lib/postgresql/*/bin 2>/dev/null | sort -V | tail -1)
  [ -x "$bin/pg_ctl" ] || { echo "no PostgreSQL server (scripts/install-deps.sh installs it)" >&2; return 1; }
  mkdir -p "$pg"
  # The server user walks through $BENCH_TMP (mode 0700 from mktemp) to its folder.
  if [ "$(id -u)" -eq 0 ]; then chmod o+x "$BENCH_TMP"; chown postgres: "$pg"; as=(runuser -u postgres --); fi
  "${as[@]}" "$bin/initdb" -D "$pg/data" -U postgres -A trust -E UTF8 --locale=C.UTF-8 >"$pg/initdb.log" 2>&1 ||
    { cat "$pg/initdb.log" >&2; return 1; }
  local port; port=$(bench_free_port)
  "${as[@]}" "$bin/pg_ctl" -D "$pg/data" -w -s -l "$pg/server.log" \
    -o "-k $pg -p $port -c listen_addresses=127.0.0.1 -c max_connections=200" start ||
    { cat "$pg/server.log" >&2; return 1; }
  BENCH_PG_PID=$(head -1 "$pg/data/postmaster.pid")
  "${as[@]}" "$bin/psql" -X -q -h "$pg" -p "$port" -U postgres -c 'CREATE DATABASE bench' postgres
  BENCH_PG_URL="postgresql://postgres@127.0.0.1:$port/bench"
}

bench_stop_postgres() {
  kill -INT "$BENCH_PG_PID" 2>/dev/null || return 0
  local i
  for i in $(seq 1 300); do kill -0 "$BENCH_PG_PID" 2>/dev/null || break; sleep 0.1; done
  BENCH_PG_PID=
}

# Runs wrk and prints "<requests/s> <p99 in µs> <non-2xx/3xx count> <socket errors>".
bench_wrk() {
  local conns=$1 duration=$2 url=$3 script=${4:-} header=${5:-}
  local threads=$(( CORES < conns ? CORES : conns ))
  wrk -t"$threads" -c"$conns" -d"${duration}s" --latency ${script:+-s "$script"} ${header:+-H "$header"} "$url" | awk '
    /Requests\/sec:/ { rps = $2 }
    /^ +99% / {
      v = $2; u = v; sub(/[0-9.]+/, "", u); sub(/[a-z]+$/, "", v)
      p99 = (u == "us") ? v : (u == "ms") ? v * 1000 : (u == "s") ? v * 1000000 : (u == "m") ? v * 60000000 : v
    }
    /Non-2xx or 3xx responses:/ { bad = $NF }
    /Socket errors:/ { errs = $0; sub(/.*Socket errors: */, "", errs); gsub(/ /, "", errs) }
    { print > "/dev/stderr" }
    END { printf "%s %.0f %d %s\n", rps, p99, bad, (errs == "" ? "none" : errs) }' 2>>"$BENCH_TMP/wrk.log"
}
