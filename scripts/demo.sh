#!/usr/bin/env bash
# Runs Sunup against local stand-ins for the forecast and Gemini services, in
# a scratch folder (demo/, or DEMO_DIR) with fresh VAPID keys, so the pages
# show real summaries at once. Ctrl-C stops everything. PORT picks the port
# (8080), ADMIN_PORT the operator's port (9464), SUNUP_BINARY another build
# (build/sunup).
set -euo pipefail
cd "$(dirname "$0")/.."
root=$(pwd)
port=${PORT:-8080}
admin_port=${ADMIN_PORT:-9464}
work=${DEMO_DIR:-$root/demo}
binary=${SUNUP_BINARY:-$root/build/sunup}
mkdir -p "$work"

# Every process started here ends when the script does, however it ends.
pids=()
cleanup() {
  for p in "${pids[@]}"; do kill "$p" 2>/dev/null || true; done
  for p in "${pids[@]}"; do wait "$p" 2>/dev/null || true; done
}
trap cleanup EXIT
trap 'exit 130' INT
trap 'exit 143' TERM

# Starts a stand-in and sets the variable named $2 to its port. Not in a
# command substitution: its pid must reach `pids` in this shell.
start_standin() {
  local log="$work/$1.log" found
  : >"$log"  # before the background job opens it, or the first look may find no file
  node "$root/tools/standins/$1.js" --port 0 >"$log" 2>&1 &
  pids+=($!)
  for _ in $(seq 200); do
    found=$(sed -n 's/^listening .*:\([0-9]*\)$/\1/p' "$log" | head -n1)
    if [ -n "$found" ]; then
      printf -v "$2" '%s' "$found"
      return
    fi
    kill -0 "${pids[-1]}" 2>/dev/null || break
    sleep 0.05
  done
  echo "the $1 stand-in did not start; see $log" >&2
  exit 1
}
start_standin forecast forecast_port
start_standin gemini gemini_port

keys=$("$binary" -generate-vapid-keys)
public=$(sed -n 's/^public key: //p' <<<"$keys")
private=$(sed -n 's/^private key: //p' <<<"$keys")
cat >"$work/.env" <<ENV
GEMINI_API_KEY=demo-key
MET_API_USER_AGENT="sunup-demo/1.0 demo@example.org"
VAPID_SUBJECT=demo@example.org
VAPID_PUBLIC_KEY_BASE64=$public
VAPID_PRIVATE_KEY_BASE64=$private
MET_API_BASE_URL=http://127.0.0.1:$forecast_port
GOOGLE_GEMINI_BASE_URL=http://127.0.0.1:$gemini_port
HTTP_LISTEN_ADDRESS=127.0.0.1
ADMIN_LISTEN_ADDRESS=127.0.0.1:$admin_port
ENV

# True once the port answers "/vapid" with this demo's key: another program
# holding the port does not count.
serves_demo_key() {
  node -e '
    const [url, key] = process.argv.slice(1);
    fetch(url, { signal: AbortSignal.timeout(2000) })
      .then((r) => r.text())
      .then((text) => process.exit(text === key ? 0 : 1), () => process.exit(1));
  ' "http://127.0.0.1:$port/vapid" "$public"
}

cd "$work"
"$binary" -port "$port" &
service=$!
pids+=("$service")
for _ in $(seq 600); do
  if ! kill -0 "$service" 2>/dev/null; then
    status=0
    wait "$service" || status=$?
    echo "the service ended before it listened (status $status)" >&2
    exit 1
  fi
  if serves_demo_key; then
    echo "Health and metrics: http://127.0.0.1:$admin_port/healthz  http://127.0.0.1:$admin_port/metrics"
    echo "Subscribe on a city's page, then see its notification now instead of at 07:00:"
    echo "  curl -X POST http://127.0.0.1:$admin_port/push/london"
    echo "Sunup demo: open http://127.0.0.1:$port/ (stand-ins on ports $forecast_port and $gemini_port; data in $work)"
    wait "$service"
    exit
  fi
  sleep 0.1
done
echo "the service did not answer on port $port in time" >&2
exit 1
