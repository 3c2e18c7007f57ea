#!/usr/bin/env bash
# Removal of large trees: `vsk rm` syncing only at the end (--sync-every 0)
# and every 10000 entries (the default) against GNU `rm -rf`, on trees of
# 200000 entries in three shapes (see bench/make_tree.cpp), on btrfs and on
# tmpfs.
#
#   bench/rm_bench.sh [BUILD_DIR]     (default: build-bench)
#
# Builds nothing: BUILD_DIR must hold vsk, vsk-sandbox and
# bench/bench_make_tree (ninja -C BUILD_DIR vsk vsk-sandbox bench_make_tree).
# Needs root and hyperfine (scripts/setup installs it) and jq: everything
# runs in the test sandbox, which gets a btrfs volume on an autoclear loop
# device and a tmpfs, both gone with its mount namespace. The btrfs image is
# a sparse file in BUILD_DIR/bench, so that syncs reach a real disk; it is
# deleted at exit.
#
# Tunables (environment): RUNS (rounds, 3), SHAPES ("flat wide deep"),
# FILESYSTEMS ("btrfs tmpfs").
#
# hyperfine rebuilds the tree before every run and syncs its filesystem (not
# timed), so no run writes out what an earlier one left dirty. `rm -rf`
# leaves its own deletions dirty in memory while `vsk rm` always syncs once
# at the end, so the "rm+sync" column (`rm -rf` followed by `sync -f`) is
# the like-for-like figure for that final sync (left out on tmpfs, where a
# sync has nothing to write). Ratios are vsk / rm: wall
# time (median) and CPU time (user + system, mean); below 1.00 is faster.
# On a loaded machine the wall figures drift, the CPU ones much less.
# Exits 0 whatever the figures.
set -euo pipefail

if [[ ${VSK_RM_BENCH_IN_SANDBOX:-} != 1 ]]; then
  if [[ $EUID -ne 0 ]]; then
    echo "rm_bench: needs root (sandbox with loop devices)" >&2
    exit 1
  fi
  for tool in hyperfine jq; do
    command -v "$tool" >/dev/null || {
      echo "rm_bench: needs $tool (scripts/setup installs it)" >&2
      exit 1
    }
  done
  root=$(cd -- "$(dirname -- "$(readlink -f -- "$0")")/.." && pwd)
  build=${1:-build-bench}
  [[ -d $build || $build == /* ]] || build=$root/$build
  build=$(cd -- "$build" && pwd)
  for bin in "$build/vsk" "$build/vsk-sandbox" "$build/bench/bench_make_tree"; do
    if [[ ! -x $bin ]]; then
      echo "rm_bench: $bin not built (ninja -C $build vsk vsk-sandbox bench_make_tree)" >&2
      exit 1
    fi
  done
  exec "$build/vsk-sandbox" -- env VSK_RM_BENCH_IN_SANDBOX=1 \
    bash "$(readlink -f -- "$0")" "$build"
fi
# Everything below mounts: only ever inside the sandbox.
[[ -e /etc/.vsk-sandbox ]] || {
  echo "rm_bench: not inside the sandbox" >&2
  exit 1
}

build=$1
vsk=$build/vsk
make_tree=$build/bench/bench_make_tree
runs=${RUNS:-3}
read -r -a shapes <<<"${SHAPES:-flat wide deep}"
read -r -a filesystems <<<"${FILESYSTEMS:-btrfs tmpfs}"

work=$(mktemp -d /tmp/vsk-rm-bench.XXXXXX) # the sandbox's own /tmp
image=$(mktemp "$build/bench/rm-bench.XXXXXX.img")
# shellcheck disable=SC2317 # runs from the exit trap
cleanup() {
  umount "$work/btrfs" 2>/dev/null || true
  umount "$work/tmpfs" 2>/dev/null || true
  rm -f -- "$image"
}
trap cleanup EXIT
trap 'exit 130' INT TERM

mkdir -p "$work/btrfs" "$work/tmpfs" "$work/json"
truncate -s 4G "$image"
mkfs.btrfs -q -f "$image"
# util-linux gives a loop device it sets up for a mount the autoclear flag.
mount -o loop "$image" "$work/btrfs"
mount -t tmpfs -o size=4g tmpfs "$work/tmpfs"

start=$(date +%s)
echo "rm_bench: $(nproc) cores, load $(cut -d' ' -f1-3 /proc/loadavg), $runs rounds," \
  "trees of 200000 entries"
for fs in "${filesystems[@]}"; do
  dir=$work/$fs
  tree=$dir/tree
  for shape in "${shapes[@]}"; do
    names=("vsk rm --sync-every 0" "vsk rm" "rm -rf")
    cmds=("$vsk rm --sync-every 0 $tree" "$vsk rm $tree" "rm -rf -- $tree")
    # On tmpfs a sync has nothing to write.
    if [[ $fs != tmpfs ]]; then
      names+=("rm -rf; sync -f")
      cmds+=("rm -rf -- $tree && sync -f $dir")
    fi
    echo
    echo "== $shape on $fs =="
    # The machine may be shared: one run of each command per round, the
    # order reversed every other round, so that a change of load does not
    # fall on one command only.
    for ((round = 1; round <= runs; round++)); do
      args=()
      for ((i = 0; i < ${#names[@]}; i++)); do
        j=$((round % 2 ? i : ${#names[@]} - 1 - i))
        args+=(-n "${names[j]}" "${cmds[j]}")
      done
      json=$work/json/$fs-$shape-$round.json
      hyperfine --runs 1 --style none --export-json "$json" \
        --prepare "rm -rf -- $tree; $make_tree $shape $tree && sync -f $dir" "${args[@]}"
      [[ ! -e $tree ]] || {
        echo "rm_bench: $tree still there after the runs" >&2
        exit 1
      }
      echo "round $round: $(jq -r '[.results[] | "\(.command) \(.mean * 1000 | floor) ms"] | join(", ")' "$json")"
    done
  done
done

# ---- report ----
# Median wall time and mean CPU time (user + system) of COMMAND over the
# rounds of one shape and filesystem, in seconds; empty if it did not run.
wall_of() { # wall_of FS SHAPE COMMAND
  jq -rs --arg c "$3" '[.[].results[] | select(.command == $c) | .mean] | sort
    | if length == 0 then empty elif length % 2 == 1 then .[length / 2 | floor]
      else (.[length / 2 - 1] + .[length / 2]) / 2 end' "$work/json/$1-$2-"*.json
}
cpu_of() { # cpu_of FS SHAPE COMMAND
  jq -rs --arg c "$3" '[.[].results[] | select(.command == $c) | .user + .system]
    | if length == 0 then empty else add / length end' "$work/json/$1-$2-"*.json
}
ratio() {
  awk -v a="$1" -v b="$2" 'BEGIN { if (a == "" || b == "" || b == 0) print "-"; else printf "%.2f", a / b }'
}
ms() { awk -v v="$1" 'BEGIN { if (v == "") print "-"; else printf "%.0f", v * 1000 }'; }

echo
echo "Wall time, median ms (CPU = user + system, mean ms); ratios vsk / rm -rf,"
echo "and vsk --sync-every 0 / (rm -rf; sync -f)"
printf '%-6s %-6s %16s %16s %16s %16s | %7s %7s %7s %7s | %9s\n' fs shape \
  "vsk 0" "vsk 10000" "rm -rf" "rm+sync" "wall 0" "cpu 0" "wall 1e4" "cpu 1e4" "0/rm+sync"
for fs in "${filesystems[@]}"; do
  for shape in "${shapes[@]}"; do
    declare -A wall=() cpu=()
    for c in "vsk rm --sync-every 0" "vsk rm" "rm -rf" "rm -rf; sync -f"; do
      wall[$c]=$(wall_of "$fs" "$shape" "$c")
      cpu[$c]=$(cpu_of "$fs" "$shape" "$c")
    done
    cell() {
      if [[ -z ${wall[$1]} ]]; then echo -; else printf '%s (%s)' "$(ms "${wall[$1]}")" "$(ms "${cpu[$1]}")"; fi
    }
    printf '%-6s %-6s %16s %16s %16s %16s | %7s %7s %7s %7s | %9s\n' "$fs" "$shape" \
      "$(cell "vsk rm --sync-every 0")" "$(cell "vsk rm")" "$(cell "rm -rf")" \
      "$(cell "rm -rf; sync -f")" \
      "$(ratio "${wall["vsk rm --sync-every 0"]}" "${wall["rm -rf"]}")" \
      "$(ratio "${cpu["vsk rm --sync-every 0"]}" "${cpu["rm -rf"]}")" \
      "$(ratio "${wall["vsk rm"]}" "${wall["rm -rf"]}")" \
      "$(ratio "${cpu["vsk rm"]}" "${cpu["rm -rf"]}")" \
      "$(ratio "${wall["vsk rm --sync-every 0"]}" "${wall["rm -rf; sync -f"]}")"
  done
done
echo "rm_bench: whole run $(($(date +%s) - start)) s"
exit 0
