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

if [[ $EUID -ne 0 ]]; then
  echo "accounts_bench: needs root (sandbox)" >&2
  exit 1
fi
command -v jq >/dev/null || {
  echo "accounts_bench: needs jq" >&2
  exit 1
}

root=$(cd -- "$(dirname -- "$(readlink -f -- "$0")")/.." && pwd)
build=${1:-build-bench}
shift || true
[[ ${1:-} == -- ]] && shift
[[ -d $build || $build == /* ]] || build=$root/$build
bin=$build/bench/bench_accounts
if [[ ! -x $bin ]]; then
  echo "accounts_bench: $bin not built (ninja -C $build bench_accounts)" >&2
  exit 1
fi

reps=${REPETITIONS:-3}
# The sandbox has a /tmp of its own; the build tree is shared with it.
out=$(mktemp "$build/bench/accounts-bench.XXXXXX")
trap 'rm -f -- "$out"' EXIT

start=$(date +%s)
"$bin" --benchmark_repetitions="$reps" --benchmark_report_aggregates_only=true \
  --benchmark_out="$out" --benchmark_out_format=json "$@"
echo "accounts_bench: whole run $(($(date +%s) - start)) s"

# The rows of benchmark NAME ("<name>/<n>"): run names carry the min_time
# and real_time suffixes, hence the prefix match. With repetitions the
# aggregate row, else the single run's.
pick() { # pick NAME AGGREGATE FIELD
  jq -r --arg n "$1" --arg a "$2" --arg f "$3" '[.benchmarks[]
    | select(.run_name == $n or (.run_name | startswith($n + "/")))]
    | (map(select(.aggregate_name == $a)) + map(select(.run_type == "iteration")))
    | .[0][$f] // empty' "$out"
}
median() { pick "$1" median real_time; }
counter() { pick "$1" mean "$2"; }
fmt() { awk -v v="$1" 'BEGIN { printf (v == "" ? "-" : "%.2f"), v }'; }
ratio() {
  awk -v a="$1" -v b="$2" 'BEGIN { if (a == "" || b == "" || b == 0) print "-"; else printf "%.2f", a / b }'
}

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
