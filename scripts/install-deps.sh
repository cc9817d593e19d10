#!/usr/bin/env bash
# Installs the Debian and npm packages Sunup needs to build, run and test.
# With --demo only what `make run` needs: the build (GoogleTest included, as
# configuring the project asks for it) and Node for the stand-ins.
# Safe to run again: it installs only what is missing.
set -euo pipefail
cd "$(dirname "$0")/.."

demo_only=0
case "${1:-}" in
  --demo) demo_only=1 ;;
  "") ;;
  *) echo "usage: $0 [--demo]" >&2; exit 2 ;;
esac

packages=(
  g++ make cmake pkg-config
  libboost1.81-dev nlohmann-json3-dev libcurl4-openssl-dev libssl-dev libsqlite3-dev
  libhowardhinnant-date-dev libnghttp2-dev libgoogle-perftools-dev tzdata ca-certificates prometheus-cpp-dev
  libgtest-dev libgmock-dev libexpat1-dev
)
command -v node >/dev/null 2>&1 || packages+=(nodejs)
if [ "$demo_only" -eq 0 ]; then
  packages+=(openssl chromium dbus-daemon faketime)
  # the lock-rule check (make lockcheck); Debian's default clang (14) sees
  # an empty <expected> in libstdc++ 12, as its concepts are too old
  packages+=(clang-19)
  # the PostgreSQL store's client library, and a server for its tests
  packages+=(libpq-dev postgresql)
  # network namespaces and the partitions made in them, for the replica tests
  packages+=(iproute2 nftables)
  # an independent reader of the metrics' text format, for the tests
  packages+=(python3 python3-prometheus-client)
  # the package (make deb) and the tests of contrib/: unit checks, both reverse proxies
  packages+=(dpkg-dev file binutils systemd nginx caddy)
  command -v npm >/dev/null 2>&1 || packages+=(npm)
fi

missing=()
for p in "${packages[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed' || missing+=("$p")
done

sudo=()
[ "$(id -u)" -eq 0 ] || sudo=(sudo)

if [ "${#missing[@]}" -gt 0 ]; then
  echo "installing: ${missing[*]}"
  "${sudo[@]}" apt-get update -q
  DEBIAN_FRONTEND=noninteractive "${sudo[@]}" apt-get -o DPkg::Lock::Timeout=600 install -y -q --no-install-recommends "${missing[@]}"
fi

# Node packages for the browser and interoperability tests (versions pinned in package.json).
if [ "$demo_only" -eq 0 ] && [ -f package.json ] && { [ ! -d node_modules ] || [ package.json -nt node_modules ]; }; then
  npm install --no-audit --no-fund --loglevel=error
  touch node_modules
fi
