#!/usr/bin/env bash
# Sunup against nginx serving the same bytes from loopback: GET /london and
# GET /style.css at 64 and 1000 connections. Prints requests/s, p99 latency
# and the ratios Sunup/nginx. The two take turns, ROUNDS times per case, and
# the medians are shown, so that load from elsewhere on the host hits both.
#   DURATION=10 (seconds per run)   ROUNDS=3   SUNUP_BIN=build/sunup
set -euo pipefail
source "$(dirname "$0")/lib.sh"
DURATION=${DURATION:-10}
ROUNDS=${ROUNDS:-3}

bench_need nginx:nginx wrk:wrk sqlite3:sqlite3 curl:curl python3:python3
BENCH_TMP=$(mktemp -d /tmp/sunup-bench-XXXXXX)
chmod 755 "$BENCH_TMP"
ulimit -n 65536 2>/dev/null || true

bench_start_sunup
sunup=http://127.0.0.1:$SUNUP_PORT

# nginx serves the exact bytes Sunup answers.
ngx=$BENCH_TMP/nginx
mkdir -p "$ngx/root" "$ngx/temp"
curl -sf "$sunup/london" -o "$ngx/root/london" || { echo "Sunup has no London page" >&2; exit 1; }
curl -sf "$sunup/style.css" -o "$ngx/root/style.css"
chmod -R a+rX "$ngx"
NGINX_PORT=$(bench_free_port)
cat >"$ngx/nginx.conf" <<CONF
worker_processes $CORES;
daemon off;
pid $ngx/nginx.pid;
error_log $ngx/error.log warn;
events { worker_connections 8192; }
http {
  access_log off;
  sendfile on;
  tcp_nopush on;
  tcp_nodelay on;
  keepalive_timeout 120s;
  keepalive_requests 10000000;
  open_file_cache max=16 inactive=600s;
  open_file_cache_valid 600s;
  client_body_temp_path $ngx/temp/body;
  proxy_temp_path $ngx/temp/proxy;
  fastcgi_temp_path $ngx/temp/fastcgi;
  uwsgi_temp_path $ngx/temp/uwsgi;
  scgi_temp_path $ngx/temp/scgi;
  types { text/css css; }
  charset utf-8;
  charset_types text/css;
  server {
    listen 127.0.0.1:$NGINX_PORT;
    root $ngx/root;
    location = /london { default_type "text/html; charset=utf-8"; }
  }
}
CONF
nginx -c "$ngx/nginx.conf" -p "$ngx/" 2>>"$ngx/error.log" &
BENCH_PIDS+=($!)
nginxURL=http://127.0.0.1:$NGINX_PORT
bench_wait_for "$nginxURL/london" || { cat "$ngx/error.log" >&2; exit 1; }
for path in /london /style.css; do
  cmp -s <(curl -s "$sunup$path") <(curl -s "$nginxURL$path") || { echo "bodies of $path differ" >&2; exit 1; }
done

median() { sort -g | awk '{ v[NR] = $1 } END { print (NR % 2 ? v[(NR + 1) / 2] : (v[NR / 2] + v[NR / 2 + 1]) / 2) }'; }

echo "wrk: $CORES threads (at most one per connection), ${DURATION}s per run, medians of $ROUNDS alternating rounds, $CORES cores"
echo "Sunup ${SUNUP_BIN#$BENCH_ROOT/}, nginx $(nginx -v 2>&1 | sed 's/.*\///'), load average before: $(cut -d' ' -f1-3 /proc/loadavg)"
printf '%-11s %5s | %10s %10s %6s | %9s %9s %6s | %s\n' path conns "sunup r/s" "nginx r/s" ratio "sunup p99" "nginx p99" ratio "non-2xx, socket errors"
for path in /london /style.css; do
  for conns in 64 1000; do
    : >"$BENCH_TMP/sunup.runs"
    : >"$BENCH_TMP/nginx.runs"
    for round in $(seq 1 "$ROUNDS"); do
      bench_wrk "$conns" "$DURATION" "$sunup$path" >>"$BENCH_TMP/sunup.runs"
      bench_wrk "$conns" "$DURATION" "$nginxURL$path" >>"$BENCH_TMP/nginx.runs"
    done
    s_rps=$(cut -d' ' -f1 "$BENCH_TMP/sunup.runs" | median)
    n_rps=$(cut -d' ' -f1 "$BENCH_TMP/nginx.runs" | median)
    s_p99=$(cut -d' ' -f2 "$BENCH_TMP/sunup.runs" | median)
    n_p99=$(cut -d' ' -f2 "$BENCH_TMP/nginx.runs" | median)
    errors() { awk '{ bad += $3; if ($4 != "none") sock = sock " " $4 } END { printf "%d%s", bad, (sock == "" ? "" : sock) }' "$1"; }
    printf '%-11s %5d | %10.0f %10.0f %6.2f | %7.0fus %7.0fus %6.2f | sunup %s, nginx %s\n' \
      "$path" "$conns" "$s_rps" "$n_rps" "$(awk -v a="$s_rps" -v b="$n_rps" 'BEGIN{print a/b}')" \
      "$s_p99" "$n_p99" "$(awk -v a="$s_p99" -v b="$n_p99" 'BEGIN{print (b > 0 ? a/b : 0)}')" \
      "$(errors "$BENCH_TMP/sunup.runs")" "$(errors "$BENCH_TMP/nginx.runs")"
  done
done
echo "(ratios are Sunup/nginx: above 1 for r/s and below 1 for p99 favour Sunup)"
echo "load average after: $(cut -d' ' -f1-3 /proc/loadavg)"
