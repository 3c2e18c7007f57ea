#!/usr/bin/env bash
# Protocol overhead of the daemon against a minimal server on the same socket
# kind and framing (bench_echo_server), plus the daemon's resident memory.
#
#   bench/protocol_bench.sh [BUILD_DIR]     (default: build-bench)
#
# Builds nothing: BUILD_DIR must hold vsk, bench/bench_echo_server and
# bench/bench_loadgen (configure with -DVSK_BENCH=ON, the default). Needs
# root, because everything runs in a private network and mount namespace:
# abstract unix socket names belong to the network namespace, so neither
# server is reachable from, or collides with, anything on the host, and both
# die with the namespace.
#
# Tunables (environment): ROUNDS (3), RUN_SECONDS (3), IDLE_CONNS (1000).
#
# The machine is shared, so echo and daemon runs are interleaved, the order
# flips every round, and the table shows medians over the rounds. Exits 0
# whether or not the goals are met; each goal is printed as PASS or MISS.
set -euo pipefail

if [[ "${VSK_BENCH_IN_NS:-}" != 1 ]]; then
  if [[ $EUID -ne 0 ]]; then
    echo "protocol_bench: needs root (for a private network namespace)" >&2
    exit 1
  fi
  self=$(readlink -f -- "$0")
  exec env VSK_BENCH_IN_NS=1 unshare --net --mount -- bash "$self" "$@"
fi

root=$(cd -- "$(dirname -- "$(readlink -f -- "$0")")/.." && pwd)
build=${1:-build-bench}
[[ -d $build || $build == /* ]] || build=$root/$build
vsk=$build/vsk
echo_server=$build/bench/bench_echo_server
loadgen=$build/bench/bench_loadgen
for bin in "$vsk" "$echo_server" "$loadgen"; do
  if [[ ! -x $bin ]]; then
    echo "protocol_bench: $bin not built (ninja -C $build vsk bench_echo_server bench_loadgen)" >&2
    exit 1
  fi
done

rounds=${ROUNDS:-3}
run_seconds=${RUN_SECONDS:-3}
idle_conns=${IDLE_CONNS:-1000}

# Not needed by unix sockets, but a namespace without lo up surprises anyone
# who later adds something that talks over loopback.
ip link set lo up 2>/dev/null || true
# Room for the idle connections on both ends (the limit is per process, and
# the namespace's processes are all ours).
if (($(ulimit -n) < idle_conns + 256)); then ulimit -n $((idle_conns + 256)); fi

work=$(mktemp -d /tmp/vsk-protocol-bench.XXXXXX)
pids=()
# shellcheck disable=SC2317 # runs from the exit trap
cleanup() {
  local pid
  for pid in "${pids[@]}"; do kill "$pid" 2>/dev/null || true; done
  for pid in "${pids[@]}"; do wait "$pid" 2>/dev/null || true; done
  rm -rf -- "$work"
}
trap cleanup EXIT

# Stops one process started here and forgets it, so that the exit trap never
# signals a process id the system may have handed out again.
stop() {
  local pid=$1 keep=() p
  kill "$pid" 2>/dev/null || true
  wait "$pid" 2>/dev/null || true
  for p in "${pids[@]}"; do [[ $p == "$pid" ]] || keep+=("$p"); done
  pids=("${keep[@]}")
}
trap 'exit 130' INT TERM

# Waits until something listens on the abstract NAME in this namespace.
wait_listening() {
  local name=$1 pid=$2 i
  for ((i = 0; i < 100; i++)); do
    # Flags 00010000 marks a listening socket.
    if awk -v n="@$name" '$NF == n && $4 == "00010000" { found = 1 } END { exit !found }' \
      /proc/net/unix; then
      return 0
    fi
    kill -0 "$pid" 2>/dev/null || break
    sleep 0.05
  done
  echo "protocol_bench: nothing listens on @$name" >&2
  return 1
}

start_daemon() {
  local name=$1
  "$vsk" daemon start --sock "@$name" 2>"$work/$name.log" &
  started=$!
  pids+=("$started")
  if ! wait_listening "$name" "$started"; then
    cat "$work/$name.log" >&2
    exit 1
  fi
}

start_echo() {
  local name=$1
  "$echo_server" --sock "@$name" 2>"$work/$name.log" &
  started=$!
  pids+=("$started")
  if ! wait_listening "$name" "$started"; then
    cat "$work/$name.log" >&2
    exit 1
  fi
}

field() { # field KEY LINE
  local kv
  for kv in $2; do
    if [[ $kv == "$1="* ]]; then
      echo "${kv#*=}"
      return
    fi
  done
}

median() { printf '%s\n' "$@" | sort -g | awk '{ v[NR] = $1 } END { print (NR % 2) ? v[(NR + 1) / 2] : (v[NR / 2] + v[NR / 2 + 1]) / 2 }'; }

rss_kib() { awk '/^VmRSS:/ { print $2 }' "/proc/$1/status"; }
# Where the resident memory is: heap and stacks versus mapped files
# (mostly the shared libraries, shared with other processes).
rss_split() { awk '/^RssAnon:/ { a = $2 } /^RssFile:/ { f = $2 } END { printf "anon %.1f, file %.1f MiB", a / 1024, f / 1024 }' "/proc/$1/status"; }
threads_of() { awk '/^Threads:/ { print $2 }' "/proc/$1/status"; }

echo_name=vsk-bench-echo-$$
daemon_name=vsk-bench-daemon-$$
start_echo "$echo_name"
echo_pid=$started
start_daemon "$daemon_name"
daemon_pid=$started

echo "protocol_bench: $(nproc) cores, $rounds rounds of ${run_seconds}s per target and connection count"
declare -A p50 p99 rps
for ((round = 1; round <= rounds; round++)); do
  if ((round % 2)); then order=(echo daemon); else order=(daemon echo); fi
  for conns in 1 16; do
    for target in "${order[@]}"; do
      if [[ $target == echo ]]; then name=$echo_name; else name=$daemon_name; fi
      line=$("$loadgen" --sock "@$name" --conns "$conns" --seconds "$run_seconds") || {
        echo "protocol_bench: load generator failed against $target: $line" >&2
        exit 1
      }
      printf 'round=%d target=%-6s %s\n' "$round" "$target" "$line"
      p50[$target,$conns]+=" $(field p50_us "$line")"
      p99[$target,$conns]+=" $(field p99_us "$line")"
      rps[$target,$conns]+=" $(field rps "$line")"
    done
  done
done
loaded_rss=$(rss_kib "$daemon_pid")
loaded_threads=$(threads_of "$daemon_pid")
stop "$echo_pid"
stop "$daemon_pid"

# Memory on a fresh daemon, so the figure does not depend on how many
# workers the load above left behind.
mem_name=vsk-bench-mem-$$
start_daemon "$mem_name"
mem_pid=$started
sleep 1
idle_rss=$(rss_kib "$mem_pid")
idle_split=$(rss_split "$mem_pid")

mkfifo "$work/hold"
exec 3<>"$work/hold" # keeps the idle connections open until closed below
"$loadgen" --sock "@$mem_name" --idle "$idle_conns" <"$work/hold" >"$work/idle.out" &
pids+=("$!")
idle_gen=$!
for ((i = 0; i < 200; i++)); do
  grep -q "^idle=" "$work/idle.out" 2>/dev/null && break
  kill -0 "$idle_gen" 2>/dev/null || break
  sleep 0.05
done
if ! grep -q "^idle=" "$work/idle.out"; then
  echo "protocol_bench: could not open $idle_conns idle connections" >&2
  exit 1
fi
# connect() returns once the kernel queued the connection; wait until the
# daemon has accepted (and so allocated for) every one of them.
for ((i = 0; i < 200; i++)); do
  sockets=$(find "/proc/$mem_pid/fd" -lname 'socket:*' 2>/dev/null | wc -l)
  ((sockets > idle_conns)) && break
  sleep 0.05
done
sleep 0.5
conns_rss=$(rss_kib "$mem_pid")
conns_split=$(rss_split "$mem_pid")
conns_threads=$(threads_of "$mem_pid")
exec 3>&-
stop "$idle_gen"
stop "$mem_pid"

# ---- report ----
declare -A med
for key in "${!p50[@]}"; do
  # shellcheck disable=SC2086 # the lists are space-separated numbers
  med[p50,$key]=$(median ${p50[$key]})
  # shellcheck disable=SC2086
  med[p99,$key]=$(median ${p99[$key]})
  # shellcheck disable=SC2086
  med[rps,$key]=$(median ${rps[$key]})
done
ratio() { awk -v a="$1" -v b="$2" 'BEGIN { printf "%.2f", (b > 0) ? a / b : 0 }'; }
verdict() { awk -v v="$1" -v op="$2" -v g="$3" 'BEGIN { ok = (op == "<=") ? v <= g : v >= g; print ok ? "PASS" : "MISS" }'; }

echo
echo "medians over $rounds rounds"
printf '%-18s %12s %12s %8s   %s\n' measure echo daemon ratio goal
for conns in 1 16; do
  for m in p50 p99 rps; do
    e=${med[$m,echo,$conns]} d=${med[$m,daemon,$conns]} r=$(ratio "$d" "$e") goal=
    if [[ $m == p50 && $conns == 1 ]]; then goal="<= 1.5  $(verdict "$r" "<=" 1.5)"; fi
    if [[ $m == rps && $conns == 16 ]]; then goal=">= 0.7  $(verdict "$r" ">=" 0.7)"; fi
    unit=us
    [[ $m == rps ]] && unit=req/s
    printf '%-18s %12s %12s %8s   %s\n' "$m $unit, $conns conn" "$e" "$d" "$r" "$goal"
  done
done

mib() { awk -v k="$1" 'BEGIN { printf "%.1f", k / 1024 }'; }
echo
echo "daemon resident memory (VmRSS)"
printf '%-34s %8s MiB   %-16s (%s)\n' "fresh, idle" "$(mib "$idle_rss")" \
  "< 10 MiB  $(verdict "$idle_rss" "<=" 10239)" "$idle_split"
printf '%-34s %8s MiB   %-16s (%s)\n' "fresh, $idle_conns idle connections" "$(mib "$conns_rss")" \
  "< 40 MiB  $(verdict "$conns_rss" "<=" 40959)" "$conns_split"
printf '%-34s %8s MiB   (threads: %s)\n' "after the load runs" "$(mib "$loaded_rss")" "$loaded_threads"
printf '%-34s %8s       (threads with %s idle connections: %s)\n' "" "" "$idle_conns" "$conns_threads"
exit 0
