#!/usr/bin/env bash
# Cost of the account commands, backup and restore with 100, 1000 and 10000
# users in the account files, and how each grows from 100 to 10000.
#
#   bench/accounts_bench.sh [BUILD_DIR] [-- extra benchmark flags]
#                                            (default BUILD_DIR: build-bench)
#
# Builds nothing: BUILD_DIR must hold bench/bench_accounts (configure with
# VSK_TESTS=ON and VSK_BENCH=ON, the defaults, with Google Benchmark
# installed). Needs root: the benchmark enters the test sandbox and works on
# its private /etc, which vanishes with it. Needs jq for the table.
#
# Columns: median wall time per call in milliseconds over REPETITIONS runs
# (default 3). AddUser and Passwd include one yescrypt hash each, shown on
# its own first. Exits 0 whatever the figures.
set -euo pipefail

# shellcheck source=bench/gbench.sh
source "$(dirname -- "$(readlink -f -- "$0")")/gbench.sh"
gbench_run accounts_bench bench_accounts "$@"
FMT_DIGITS=2


echo
echo "Yescrypt (one hash): $(fmt "$(median Yescrypt)") ms"
echo
names=(AddUser Passwd DeleteUser Backup Restore)
printf '%6s' users
for name in "${names[@]}"; do printf ' %13s' "$name ms"; done
printf ' %8s\n' "grow s"
declare -A t
for n in 100 1000 10000; do
  printf '%6s' "$n"
  for name in "${names[@]}"; do
    t[$name/$n]=$(median "$name/$n")
    printf ' %13s' "$(fmt "${t[$name/$n]}")"
  done
  printf ' %8s\n' "$(fmt "$(counter "AddUser/$n" grow_s)")"
done
printf '%6s' "x/100"
for name in "${names[@]}"; do printf ' %13s' "$(ratio "${t[$name/10000]}" "${t[$name/100]}")"; done
echo
echo "(users grow 100x from 100 to 10000; grow s: time to append the users of that row)"
exit 0
