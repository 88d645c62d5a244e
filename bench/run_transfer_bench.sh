#!/usr/bin/env bash
# Measures the two transfer kinds against curl, wget and a bare client: a
# local nginx serves one 1 GiB file of random bytes on a loopback port, and
# each tool downloads it in every round. The served file and the outputs
# are kept in RAM (/dev/shm when it has room), so the disk is not what is
# measured.
#
# Cases: the bare read/write client (bench/bare_get.c) asking for a 4 MiB
# receive buffer ("bare-4mib") and leaving the buffer to the kernel's
# tuning ("bare-auto"), curl, wget, the single-connection transfer
# ("single"), the ranged transfer with its default chunk ("ranged") and
# with 1 MB chunks ("ranged-1mb"). Rounds are interleaved, each in a
# rotated order. Prints, per case, the median throughput (MB/s, 1 MB = 10^6
# bytes) and CPU time (user + system) per GiB, each beside its ratios to
# the faster bare client's median (the floor, marked *) and to curl's from
# the same run, the peak resident set size, and the load of the machine
# (/proc/loadavg) before, during and after the run.
#
# A program that asks for a receive buffer gets at most net.core.rmem_max,
# and the kernel then stops tuning that socket's buffer; desktops keep the
# stock cap (212992), development machines often allow 4 MiB. So the whole
# set of rounds runs once per cap, one table each: the script sets
# net.core.rmem_max for its run (as root, or through sudo) and puts the
# original value back on every exit. TIDEMARK_BENCH_CAPS="N ..." chooses
# the caps (default "212992 4194304"); a cap that cannot be set is skipped
# with a note.
#
#   bench/run_transfer_bench.sh [RUNS]      (default 5)
#
# Uses $TIDEMARK_BENCH_BUILD/bench/transfer_bench and bare_get (default
# build/release), building them first. TIDEMARK_BENCH_COMPARE="NAME=PATH
# ..." adds the three transfer cases once more for each other
# transfer_bench binary (a build of another revision, say), in the same
# interleaved rounds. Not part of the tests.
#
# TIDEMARK_BENCH_HOST=NAME puts NAME, which must lead to 127.0.0.1, into
# the URL in place of the address (localhost, say: then every connection
# of every tool starts with a name lookup).
set -euo pipefail
cd "$(dirname "$0")/.."

runs=${1:-5}
size=$((1024 * 1024 * 1024))
# About 35 seconds of a 5 Mbit/s stream per range.
chunk=$((35 * 625000))
small_chunk=1000000

source bench/bench_common.sh
install_missing

build_dir=${TIDEMARK_BENCH_BUILD:-build/release}
cmake -S . -B "$build_dir" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
cmake --build "$build_dir" --target transfer_bench bare_get -j 4 >/dev/null
bench_bin=$(cd "$build_dir" && pwd)/bench/transfer_bench
bare_bin=$(cd "$build_dir" && pwd)/bench/bare_get

cap_file=/proc/sys/net/core/rmem_max
original_cap=$(cat "$cap_file")
caps=${TIDEMARK_BENCH_CAPS:-212992 4194304}
# set_cap VALUE: sets net.core.rmem_max; fails when it cannot.
set_cap() {
  [ "$(cat "$cap_file")" = "$1" ] && return 0
  if [ -w "$cap_file" ]; then
    echo "$1" >"$cap_file" 2>/dev/null || true
  else
    sudo -n sh -c "echo $1 >$cap_file" 2>/dev/null || true
  fi
  [ "$(cat "$cap_file")" = "$1" ]
}

# The served file and one output at a time, with room to spare.
make_work_dir tidemark-bench $((size * 2 / 1024 + 512 * 1024))
in_ram=0
[ "$(stat -f -c %T "$work")" = tmpfs ] && in_ram=1
cleanup() {
  stop_nginx
  rm -rf "$work"
  if [ "$(cat "$cap_file")" != "$original_cap" ]; then
    set_cap "$original_cap" || echo "could not put net.core.rmem_max back to $original_cap" >&2
  fi
}
# Interrupted or failed, the script still ends through the EXIT trap, which
# stops nginx and puts the cap back.
trap cleanup EXIT
trap 'exit 130' INT
trap 'exit 143' TERM
trap 'exit 129' HUP

make_served_file "$size" "1 GiB"

pick_port
start_nginx 64 "  server {
    listen 127.0.0.1:$port;
    root $work/www;
  }"
url="http://${TIDEMARK_BENCH_HOST:-127.0.0.1}:$port/big.bin"
curl -sfI "$url" >/dev/null || { echo "nginx does not answer" >&2; exit 1; }

# run_one COMMAND... : one download into $work/out/file; prints
# "MB/s CPU_s_per_GiB RSS_kB".
run_one() {
  local out="$work/out/file"
  rm -f "$out"
  # On a disk, start each run without dirty pages of the one before
  # waiting for writeback.
  [ "$in_ram" -eq 1 ] || sync
  local t0 t1
  t0=$(date +%s.%N)
  /usr/bin/time -v -o "$work/time.txt" "$@" >/dev/null 2>"$work/stderr.txt" || {
    echo "failed: $*" >&2; cat "$work/stderr.txt" >&2; exit 1; }
  t1=$(date +%s.%N)
  local got
  got=$(stat -c %s "$out")
  [ "$got" -eq "$size" ] || { echo "wrong size $got from: $*" >&2; exit 1; }
  cmp -s "$out" "$work/www/big.bin" || { echo "content differs from: $*" >&2; exit 1; }
  rm -f "$out"
  local rss
  rss=$(awk -F': ' '/Maximum resident set size/ {print $2}' "$work/time.txt")
  local cpu
  cpu=$(awk -F': ' '/User time \(seconds\)|System time \(seconds\)/ {t += $2} END {print t}' "$work/time.txt")
  awk -v s="$size" -v a="$t0" -v b="$t1" -v r="$rss" -v c="$cpu" \
    'BEGIN { printf "%.1f %.3f %d\n", s / (b - a) / 1e6, c / (s / 1073741824), r }'
}

host=${TIDEMARK_BENCH_HOST:-127.0.0.1}
declare -A cmds=(
  [bare-4mib]="$bare_bin $host $port /big.bin $work/out/file 4194304"
  [bare-auto]="$bare_bin $host $port /big.bin $work/out/file"
  [curl]="curl -sS -o $work/out/file $url"
  [wget]="wget -q -O $work/out/file $url"
)
order=(bare-4mib bare-auto curl wget)
# add_transfers SUFFIX BINARY: the three transfer cases of one build.
add_transfers() {
  cmds[single$1]="$2 simple $url $work/out/file"
  cmds[ranged$1]="$2 multi $url $work/out/file $chunk"
  cmds[ranged-1mb$1]="$2 multi $url $work/out/file $small_chunk"
  order+=("single$1" "ranged$1" "ranged-1mb$1")
}
add_transfers "" "$bench_bin"
for build_entry in ${TIDEMARK_BENCH_COMPARE:-}; do
  [ -x "${build_entry#*=}" ] || { echo "not a program: ${build_entry#*=}" >&2; exit 1; }
  add_transfers "@${build_entry%%=*}" "${build_entry#*=}"
done

load_now() { awk '{ print $1 }' /proc/loadavg; }

# median VALUES...: the middle value (the mean of the two middle ones).
median() {
  printf '%s\n' "$@" | sort -g | awk '{ v[NR] = $1 } END { printf "%.3f", NR % 2 ? v[(NR + 1) / 2] : (v[NR / 2] + v[NR / 2 + 1]) / 2 }'
}

# ratio A B: A / B with two decimals (0 when B is 0).
ratio() {
  awk -v a="$1" -v b="$2" 'BEGIN { printf "%.2f", (b > 0 ? a / b : 0) }'
}

# run_rounds CAP: every case in each of $runs interleaved rounds with
# net.core.rmem_max at CAP, then its table.
run_rounds() {
  local cap=$1
  declare -A peak all cpuall med cpumed
  local name i k result mbs cpu rss loads="" load_start load_end
  for name in "${order[@]}"; do peak[$name]=0; all[$name]=""; cpuall[$name]=""; done
  load_start=$(cat /proc/loadavg)

  # Round by round, each round in a rotated order, so that no tool
  # profits from its place.
  for i in $(seq "$runs"); do
    for k in "${!order[@]}"; do
      name=${order[$(( (k + i - 1) % ${#order[@]} ))]}
      loads="$loads $(load_now)"
      # shellcheck disable=SC2086
      result=$(run_one ${cmds[$name]})
      read -r mbs cpu rss <<<"$result"
      all[$name]="${all[$name]} $mbs"
      cpuall[$name]="${cpuall[$name]} $cpu"
      [ "$rss" -gt "${peak[$name]}" ] && peak[$name]=$rss
    done
  done
  load_end=$(cat /proc/loadavg)

  # On a shared machine one disturbed run moves a mean a lot, and the load
  # moves every tool alike: the figures are medians, compared with those
  # of the bare client and of curl from the same rounds.
  for name in "${order[@]}"; do
    # shellcheck disable=SC2086
    med[$name]=$(median ${all[$name]})
    # shellcheck disable=SC2086
    cpumed[$name]=$(median ${cpuall[$name]})
  done
  # The floor: the faster of the two bare clients.
  local floor=bare-4mib
  if awk -v a="${med[bare-auto]}" -v b="${med[bare-4mib]}" 'BEGIN { exit !(a > b) }'; then floor=bare-auto; fi

  echo
  echo "net.core.rmem_max $cap: $runs interleaved rounds of 1 GiB from nginx on loopback; files in $work ($( [ "$in_ram" -eq 1 ] && echo RAM || echo disk))"
  printf '%-16s %-36s %8s %7s %7s %8s %7s %7s %9s\n' case "runs (MB/s)" median "vs bare" "vs curl" "CPU med" "vs bare" "vs curl" "peak RSS"
  printf '%-16s %-36s %8s %7s %7s %8s %7s %7s\n' "" "" "MB/s" "" "" "s/GiB" "" ""
  for name in "${order[@]}"; do
    local mark=" "
    [ "$name" = "$floor" ] && mark="*"
    printf '%-16s %-36s %8.1f %6sx %6sx %8.3f %6sx %6sx %6.1f MB\n' "$name$mark" "${all[$name]# }" "${med[$name]}" \
      "$(ratio "${med[$name]}" "${med[$floor]}")" "$(ratio "${med[$name]}" "${med[curl]}")" \
      "${cpumed[$name]}" "$(ratio "${cpumed[$name]}" "${cpumed[$floor]}")" \
      "$(ratio "${cpumed[$name]}" "${cpumed[curl]}")" "$(awk -v k="${peak[$name]}" 'BEGIN { print k / 1024 }')"
  done
  # shellcheck disable=SC2086
  echo "load (/proc/loadavg): at start $load_start; 1-minute load at each run: median $(median $loads), max $(printf '%s\n' $loads | sort -g | tail -1); at end $load_end"
}

for cap in $caps; do
  if ! set_cap "$cap"; then
    echo
    echo "net.core.rmem_max cannot be set to $cap here (it is $(cat "$cap_file")): no table for that cap"
    continue
  fi
  run_rounds "$cap"
done
set_cap "$original_cap" || true
echo
echo "goals, against the faster bare client (*) of the same table: single and ranged >= 0.9x its MB/s, ranged-1mb >= 0.8x;"
echo "none behind curl; CPU s/GiB <= 1.3x its own (ranged-1mb: 1.6x); peak RSS < 25 MB"
