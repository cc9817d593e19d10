#!/usr/bin/env bash
# Fan-out of one summary to 10,000 registrations, against nginx on loopback
# answering 201 like a push service, compared with what OpenSSL says one core
# can do for the per-message crypto (a key pair, an ECDH, an ECDSA signature).
set -euo pipefail
cd "$(dirname "$0")/.."
root=$(pwd)
n=${REGISTRATIONS:-10000}

command -v nginx >/dev/null 2>&1 || { apt-get update -q && apt-get install -y -q nginx; }
cmake --build build -j "$(nproc)" --target sunup_fanout_bench >/dev/null

work=$(mktemp -d)
trap 'kill $(cat "$work/nginx.pid" 2>/dev/null) 2>/dev/null || true; rm -rf "$work"' EXIT
port=$(python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1",0)); print(s.getsockname()[1])')
cat >"$work/nginx.conf" <<CONF
worker_processes 2;
pid $work/nginx.pid;
error_log $work/error.log;
events { worker_connections 4096; }
http {
  access_log off;
  keepalive_requests 100000;
  client_body_buffer_size 8k;
  server {
    listen 127.0.0.1:$port;
    location / { return 201; }
  }
}
CONF
nginx -c "$work/nginx.conf"
sleep 0.3

cores=$(nproc)
echo "cores: $cores"
"$root/build/sunup_fanout_bench" "http://127.0.0.1:$port/push" "$n" 64 | tee "$work/fanout.txt"
rate=$(sed -n 's/.*= \([0-9]*\) messages\/s.*/\1/p' "$work/fanout.txt")
busy=$(sed -n 's/.*, \([0-9.]*\) cores busy.*/\1/p' "$work/fanout.txt")

speed=$(openssl speed -seconds 2 ecdhp256 ecdsap256 2>/dev/null)
ecdh=$(awk '/256 bits ecdh \(nistp256\)/ {print $(NF)}' <<<"$speed")
sign=$(awk '/256 bits ecdsa \(nistp256\)/ {print $(NF-1)}' <<<"$speed")
python3 - "$rate" "$ecdh" "$sign" "$cores" "$busy" <<'PY'
import sys
rate, ecdh, sign, cores, busy = float(sys.argv[1]), float(sys.argv[2]), float(sys.argv[3]), int(sys.argv[4]), float(sys.argv[5])
# A key pair costs about one signature's scalar multiplication.
per_message = 1 / ecdh + 2 / sign
bound = 1 / per_message
print(f"openssl speed: ecdh {ecdh:.0f}/s, ecdsa sign {sign:.0f}/s -> {bound:.0f} messages/s per core")
print(f"fan-out {rate:.0f}/s = {rate / bound:.2f} cores' worth ({rate / (bound * cores) * 100:.0f}% of {cores} cores, "
      f"{rate / (bound * busy) * 100:.0f}% of the {busy:.2f} cores it kept busy)")
PY
