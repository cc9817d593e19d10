#!/usr/bin/env bash
# Every bench in turn: pages and files against nginx, registrations and
# start-up on both stores, the push fan-out, removals of refused registrations,
# one delivery shared by replicas on PostgreSQL.
set -euo pipefail
cd "$(dirname "$0")"
status=0
./http_bench.sh || status=1
echo
./registration_bench.sh || status=1
echo
./startup_bench.sh || status=1
echo
./fanout_bench.sh || status=1
echo
./latency_bench.sh || status=1
echo
./removal_bench.sh || status=1
echo
./replica_bench.sh || status=1
exit $status
