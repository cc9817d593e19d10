#!/usr/bin/env bash
# Sunup against nginx serving the same bytes from loopback: GET /london and
# GET /style.css, each without and with "Accept-Encoding: gzip", at 64 and
# 1000 connections. nginx gets Sunup's settings: its precompressed gzip
# bytes (gzip_static), ETags, Vary, Cache-Control and the security headers.
# Prints requests/s, p99 latency and the ratios Sunup/nginx. The servers take
# turns, ROUNDS times per case, and the medians are shown, so that load from
# elsewhere on the host hits all of them.
#   DURATION=10 (seconds per run)   ROUNDS=3   SUNUP_BIN=build/sunup
#   SUNUP_OLD_BIN=path   an earlier build, run in the same turns: its ratios to
#                        the same nginx show what the change did
set -euo pipefail
source "$(dirname "$0")/lib.sh"
DURATION=${DURATION:-10}
ROUNDS=${ROUNDS:-3}
OLD_BIN=${SUNUP_OLD_BIN:-}

bench_need nginx:nginx wrk:wrk sqlite3:sqlite3 curl:curl python3:python3
BENCH_TMP=$(mktemp -d /tmp/sunup-bench-XXXXXX)
chmod 755 "$BENCH_TMP"
ulimit -n 65536 2>/dev/null || true

bench_start_sunup
sunup=http://127.0.0.1:$SUNUP_PORT
servers=(sunup)
declare -A url=([sunup]=$sunup)
if [ -n "$OLD_BIN" ]; then
  bench_start_sunup "$OLD_BIN" old
  url[old]=http://127.0.0.1:$SUNUP_PORT
  servers+=(old)
fi

# nginx serves the exact bytes Sunup answers, in both forms.
ngx=$BENCH_TMP/nginx
mkdir -p "$ngx/root" "$ngx/temp"
curl -sf "$sunup/london" -o "$ngx/root/london" || { echo "Sunup has no London page" >&2; exit 1; }
curl -sf "$sunup/style.css" -o "$ngx/root/style.css"
for f in london style.css; do
  curl -sf -H "Accept-Encoding: gzip" "$sunup/$f" -o "$ngx/root/$f.gz"
done
chmod -R a+rX "$ngx"
# Sunup's own headers, so that both answers are about the same size.
security=$(curl -sI "$sunup/style.css" | tr -d '\r' | grep -iE '^(content-security-policy|x-content-type-options|referrer-policy):' |
  sed -E 's/^([^:]+): (.*)$/add_header \1 "\2" always;/' | tr '\n' ' ')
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
  open_file_cache_errors on;
  client_body_temp_path $ngx/temp/body;
  proxy_temp_path $ngx/temp/proxy;
  fastcgi_temp_path $ngx/temp/fastcgi;
  uwsgi_temp_path $ngx/temp/uwsgi;
  scgi_temp_path $ngx/temp/scgi;
  types { text/css css; }
  charset utf-8;
  charset_types text/css;
  gzip_static on;
  gzip_vary on;
  etag on;
  server {
    listen 127.0.0.1:$NGINX_PORT;
    root $ngx/root;
    # add_header is not inherited by a block that has its own.
    location = /london { default_type "text/html; charset=utf-8"; add_header Cache-Control "no-cache"; $security }
    location = /style.css { add_header Cache-Control "max-age=600"; $security }
  }
}
CONF
nginx -c "$ngx/nginx.conf" -p "$ngx/" 2>>"$ngx/error.log" &
BENCH_PIDS+=($!)
url[nginx]=http://127.0.0.1:$NGINX_PORT
servers+=(nginx)
bench_wait_for "${url[nginx]}/london" || { cat "$ngx/error.log" >&2; exit 1; }
for path in /london /style.css; do
  for ask in "Accept-Encoding: identity" "Accept-Encoding: gzip"; do
    cmp -s <(curl -s -H "$ask" "$sunup$path") <(curl -s -H "$ask" "${url[nginx]}$path") ||
      { echo "bodies of $path with $ask differ" >&2; exit 1; }
  done
done

median() { sort -g | awk '{ v[NR] = $1 } END { print (NR % 2 ? v[(NR + 1) / 2] : (v[NR / 2] + v[NR / 2 + 1]) / 2) }'; }
ratio() { awk -v a="$1" -v b="$2" 'BEGIN { printf "%.2f", (b > 0 ? a / b : 0) }'; }

echo "wrk: $CORES threads (at most one per connection), ${DURATION}s per run, medians of $ROUNDS alternating rounds, $CORES cores"
echo "Sunup ${SUNUP_BIN#$BENCH_ROOT/}${OLD_BIN:+, old Sunup $OLD_BIN}, nginx $(nginx -v 2>&1 | sed 's/.*\///'), load average before: $(cut -d' ' -f1-3 /proc/loadavg)"
header="path        gzip conns |  sunup r/s  nginx r/s  ratio | sunup p99 nginx p99  ratio"
[ -n "$OLD_BIN" ] && header+=" |   old r/s  ratio   old p99  ratio"
echo "$header | non-2xx, socket errors"
for path in /london /style.css; do
  for gzip in no yes; do
    ask=""
    [ "$gzip" = yes ] && ask="Accept-Encoding: gzip"
    for conns in 64 1000; do
      declare -A rps=() p99=()
      for s in "${servers[@]}"; do : >"$BENCH_TMP/$s.runs"; done
      for round in $(seq 1 "$ROUNDS"); do
        for s in "${servers[@]}"; do
          bench_wrk "$conns" "$DURATION" "${url[$s]}$path" "" "$ask" >>"$BENCH_TMP/$s.runs"
        done
      done
      errors=""
      for s in "${servers[@]}"; do
        rps[$s]=$(cut -d' ' -f1 "$BENCH_TMP/$s.runs" | median)
        p99[$s]=$(cut -d' ' -f2 "$BENCH_TMP/$s.runs" | median)
        errors+="$s $(awk '{ bad += $3; if ($4 != "none") sock = sock " " $4 } END { printf "%d%s", bad, (sock == "" ? "" : sock) }' "$BENCH_TMP/$s.runs") "
      done
      line=$(printf '%-11s %4s %5d | %10.0f %10.0f %6s | %7.0fus %7.0fus %6s' "$path" "$gzip" "$conns" \
        "${rps[sunup]}" "${rps[nginx]}" "$(ratio "${rps[sunup]}" "${rps[nginx]}")" \
        "${p99[sunup]}" "${p99[nginx]}" "$(ratio "${p99[sunup]}" "${p99[nginx]}")")
      if [ -n "$OLD_BIN" ]; then
        line+=$(printf ' | %9.0f %6s %7.0fus %6s' "${rps[old]}" "$(ratio "${rps[old]}" "${rps[nginx]}")" \
          "${p99[old]}" "$(ratio "${p99[old]}" "${p99[nginx]}")")
      fi
      echo "$line | $errors"
    done
  done
done
echo "(ratios are to nginx: above 1 for r/s and below 1 for p99 favour Sunup; the old build sends no gzip)"
echo "load average after: $(cut -d' ' -f1-3 /proc/loadavg)"
