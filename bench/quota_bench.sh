#!/usr/bin/env bash
# Quota call latency of the btrfs drive manager with 10, 100 and 1000
# drives on one filesystem, and how it grows from 10 to 1000.
#
#   bench/quota_bench.sh [BUILD_DIR] [-- extra benchmark flags]
#                                            (default BUILD_DIR: build-bench)
#
# Builds nothing: BUILD_DIR must hold bench/bench_quota (configure with
# VSK_TESTS=ON and VSK_BENCH=ON, the defaults, with Google Benchmark
# installed). Needs root: the benchmark enters the test sandbox and makes a
# btrfs volume on a loop device there, which vanishes with it. Needs jq for
# the table.
#
# Columns: median wall time per call over REPETITIONS runs (default 3).
# "btrfs start" is /bin/btrfs --version, the process floor under each call;
# "list all" lists and parses every level-0 qgroup; "parse all" is the
# parser alone on that listing (CPU-bound, so also the least noisy column).
# Exits 0 whatever the figures.
set -euo pipefail

# shellcheck source=bench/gbench.sh
source "$(dirname -- "$(readlink -f -- "$0")")/gbench.sh"
gbench_run quota_bench bench_quota "$@"


echo
echo "btrfs start (floor per process): $(fmt "$(median BtrfsStart)") us"
echo
printf '%6s %12s %12s %12s %12s %10s %10s %10s %10s %10s\n' drives "GetQuota us" \
  "SetQuota us" "list all us" "parse all us" "get bytes" "all bytes" "get ioctl" "set ioctl" \
  "create s"
declare -A get set list parse
for n in 10 100 1000; do
  get[$n]=$(median "GetQuota/$n")
  set[$n]=$(median "SetQuota/$n")
  list[$n]=$(median "ListAll/$n")
  parse[$n]=$(median "ParseAll/$n")
  printf '%6s %12s %12s %12s %12s %10s %10s %10s %10s %10s\n' "$n" \
    "$(fmt "${get[$n]}")" "$(fmt "${set[$n]}")" "$(fmt "${list[$n]}")" "$(fmt "${parse[$n]}")" \
    "$(counter "ParseAll/$n" get_bytes)" "$(counter "ParseAll/$n" all_bytes)" \
    "$(counter "ParseAll/$n" get_ioctls)" "$(counter "ParseAll/$n" set_ioctls)" \
    "$(fmt "$(counter "GetQuota/$n" create_s)")"
done
printf '%6s %12s %12s %12s %12s\n' "1000/10" \
  "$(ratio "${get[1000]}" "${get[10]}")" "$(ratio "${set[1000]}" "${set[10]}")" \
  "$(ratio "${list[1000]}" "${list[10]}")" "$(ratio "${parse[1000]}" "${parse[10]}")"
echo "(drives grow 100x from 10 to 1000; bytes: qgroup show output parsed by one GetQuota"
echo " and by a full level-0 listing; ioctl: ioctl(2) calls of that one /bin/btrfs run, 0"
echo " without strace; create s: time to add the drives of that row through Create)"
exit 0
