# Shared by the scripts that run a Google Benchmark program of bench/ inside
# the test sandbox and print a table from its JSON output. Source it, then
#
#   gbench_run NAME TARGET "$@"
#
# with the script's own arguments ([BUILD_DIR] [-- extra benchmark flags],
# default BUILD_DIR build-bench). It checks for root and jq, finds
# BUILD_DIR/bench/TARGET, runs it with REPETITIONS repetitions (default 3)
# into a JSON file that is removed at exit, and reports the whole run's
# time. pick, median and fmt then read that file.

gbench_run() { # gbench_run NAME TARGET [BUILD_DIR] [-- flags...]
  local name=$1 target=$2
  shift 2
  if [[ $EUID -ne 0 ]]; then
    echo "$name: needs root (it works inside the test sandbox)" >&2
    exit 1
  fi
  command -v jq >/dev/null || {
    echo "$name: needs jq" >&2
    exit 1
  }
  local root build bin
  root=$(cd -- "$(dirname -- "$(readlink -f -- "${BASH_SOURCE[0]}")")/.." && pwd)
  build=${1:-build-bench}
  shift || true
  [[ ${1:-} == -- ]] && shift
  [[ -d $build || $build == /* ]] || build=$root/$build
  bin=$build/bench/$target
  if [[ ! -x $bin ]]; then
    echo "$name: $bin not built (ninja -C $build $target)" >&2
    exit 1
  fi
  # The sandbox has a /tmp of its own; the build tree is shared with it.
  gbench_out=$(mktemp "$build/bench/$name.XXXXXX")
  trap 'rm -f -- "$gbench_out"' EXIT
  local start
  start=$(date +%s)
  "$bin" --benchmark_repetitions="${REPETITIONS:-3}" --benchmark_report_aggregates_only=true \
    --benchmark_out="$gbench_out" --benchmark_out_format=json "$@"
  echo "$name: whole run $(($(date +%s) - start)) s"
}

# The rows of benchmark NAME ("<name>/<n>"): run names carry the min_time
# and real_time suffixes, hence the prefix match. With repetitions the
# aggregate row, else the single run's.
pick() { # pick NAME AGGREGATE FIELD
  jq -r --arg n "$1" --arg a "$2" --arg f "$3" '[.benchmarks[]
    | select(.run_name == $n or (.run_name | startswith($n + "/")))]
    | (map(select(.aggregate_name == $a)) + map(select(.run_type == "iteration")))
    | .[0][$f] // empty' "$gbench_out"
}
# Median wall time per call, in the benchmark's unit.
median() { pick "$1" median real_time; }
# A number with FMT_DIGITS decimals (default 1), or "-" when there is none.
fmt() { awk -v v="$1" -v d="${FMT_DIGITS:-1}" 'BEGIN { printf (v == "" ? "-" : "%." d "f"), v }'; }
# Counters are the same in every repetition; the mean row has them.
counter() { pick "$1" mean "$2"; }
# A / B with two decimals, or "-".
ratio() {
  awk -v a="$1" -v b="$2" 'BEGIN { if (a == "" || b == "" || b == 0) print "-"; else printf "%.2f", a / b }'
}
