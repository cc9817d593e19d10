#!/usr/bin/env bash
# Every registration of one city refused by its push service and removed, as
# a fan-out does: the time per removal in each quarter of the run, which stays
# flat when a removal does not depend on how many registrations remain.
set -euo pipefail
source "$(dirname "$0")/lib.sh"
root=$BENCH_ROOT
n=${REGISTRATIONS:-1000000}
cmake --build "$root/build" -j 4 --target sunup_removal_bench >/dev/null
echo "removal: $n registrations of one city, every one refused"
"$root/build/sunup_removal_bench" "$n"
