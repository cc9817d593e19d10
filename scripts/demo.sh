#!/usr/bin/env bash
# Runs Sunup against local stand-ins for the forecast and Gemini services, in
# a scratch folder (demo/) with fresh VAPID keys, so the pages show real
# summaries at once. Ctrl-C stops everything. PORT and ADMIN_PORT choose the
# public and the operator's port.
set -euo pipefail
cd "$(dirname "$0")/.."
root=$(pwd)
port=${PORT:-8080}
admin_port=${ADMIN_PORT:-9464}
work="$root/demo"
mkdir -p "$work"

pids=()
cleanup() { for p in "${pids[@]}"; do kill "$p" 2>/dev/null || true; done; }
trap cleanup EXIT INT TERM

start_standin() {  # name → prints the port it listens on
  local log="$work/$1.log"
  node "$root/tools/standins/$1.js" --port 0 >"$log" 2>&1 &
  pids+=($!)
  for _ in $(seq 100); do
    if grep -q '^listening ' "$log"; then sed -n 's/^listening .*:\([0-9]*\)$/\1/p' "$log" | head -n1; return; fi
    sleep 0.05
  done
  echo "the $1 stand-in did not start; see $log" >&2
  exit 1
}
forecast_port=$(start_standin forecast)
gemini_port=$(start_standin gemini)

keys=$("$root/build/sunup" -generate-vapid-keys)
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

echo "Sunup demo: open http://127.0.0.1:$port/ (stand-ins on ports $forecast_port and $gemini_port; data in demo/)"
echo "Subscribe on a city's page, then see its notification now instead of at 07:00:"
echo "  curl -X POST http://127.0.0.1:$admin_port/push/london"
echo "Health and metrics: http://127.0.0.1:$admin_port/healthz  http://127.0.0.1:$admin_port/metrics"
cd "$work"
"$root/build/sunup" -port "$port" &
pids+=($!)
wait "${pids[-1]}"
