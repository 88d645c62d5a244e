#!/usr/bin/env bash
# Measures the two transfer kinds on real round trips: a local nginx
# serves one 256 MiB file of random bytes, and every tool downloads it
# through an emulated access link (bench/link_relay.c: a one-way delay
# each way, a rate cap shared by all connections, the handshake's round
# trip, slow start per connection and the receiver's window; its head
# comment says how). The served file and the outputs are kept in RAM
# (/dev/shm when it has room).
#
# Links, one table each:
#   100m      100 Mbit/s, 40 ms round trip
#   1g        1 Gbit/s, 10 ms round trip
#   throttle  100 Mbit/s, 40 ms, to a server that sends each request's
#             first 24 MiB at full speed and the rest at 1 Mbit/s (nginx's
#             limit_rate_after / limit_rate: per request, as video CDNs
#             throttle; keep-alive and Range allowed). A run there is cut
#             after TIDEMARK_BENCH_CUT seconds (default 30), and reported
#             by the rate it reached: the bytes the link handed to the
#             client in that time. A run on the other links is cut only
#             when it takes very much longer than the link needs.
# Cases: curl, wget, aria2c -x4 -s4 -k1M (installed when missing; left
# out with a note when it cannot be had), the single-connection transfer
# ("single"), the ranged transfer with its default range ("ranged": 35 s
# of a 5 Mbit/s stream) and with 1 MB ranges ("ranged-1mb"), each through
# bench/transfer_bench. Rounds are interleaved, each in a rotated order.
# Prints, per link, a markdown table: per case the runs' and the median
# throughput (MB/s, 1 MB = 10^6 bytes), the median's ratio to the link's
# limit (its rate: the size over the rate is the shortest possible time)
# and to curl's median from the same rounds, and the peak resident set
# size; then the load of the machine (/proc/loadavg) before, during and
# after the rounds. On a shared machine the 100 Mbit/s figures hold up
# well; the 1 Gbit/s ones move with the load.
#
# First the relay's own check: with no delay and no cap it must carry at
# least 3x the fastest tested link's rate (375 MB/s for 1 Gbit/s) with
# the bare client (bench/bare_get.c), or the table would measure the relay;
# the script prints that figure and stops when the relay is too slow here.
#
#   bench/run_link_bench.sh [RUNS]      (default 3)
#
# Takes about 18 minutes at 3 rounds (100m about 8, throttle about 9, 1g
# about 1), half as long again for each build TIDEMARK_BENCH_COMPARE adds.
#
# Uses $TIDEMARK_BENCH_BUILD/bench/transfer_bench, bare_get and link_relay
# (default build/release), building them first. TIDEMARK_BENCH_COMPARE=
# "NAME=PATH ..." adds the three transfer cases once more for each other
# transfer_bench binary (a build of another revision, say), in the same
# interleaved rounds. TIDEMARK_BENCH_LINKS="100m 1g throttle" chooses the
# links. Not part of the tests.
set -euo pipefail
cd "$(dirname "$0")/.."

runs=${1:-3}
size=$((256 * 1024 * 1024))
# About 35 seconds of a 5 Mbit/s stream per range.
chunk=$((35 * 625000))
small_chunk=1000000
cut_seconds=${TIDEMARK_BENCH_CUT:-30}
links=${TIDEMARK_BENCH_LINKS:-100m 1g throttle}

declare -A link_label=([100m]="100 Mbit/s, 40 ms" [1g]="1 Gbit/s, 10 ms"
  [throttle]="throttling server (24 MiB at full speed, then 1 Mbit/s per request) on 100 Mbit/s, 40 ms")
declare -A link_rate=([100m]=100 [1g]=1000 [throttle]=100)
declare -A link_delay=([100m]=20 [1g]=5 [throttle]=20)
declare -A link_server=([100m]=plain [1g]=plain [throttle]=throttled)
fastest=0
for link in $links; do
  [ -n "${link_rate[$link]:-}" ] || { echo "unknown link: $link (known: 100m 1g throttle)" >&2; exit 2; }
  [ "${link_rate[$link]}" -gt "$fastest" ] && fastest=${link_rate[$link]}
done

source bench/bench_common.sh
install_missing
# aria2c only adds a case: without it the rest still runs.
command -v aria2c >/dev/null 2>&1 || install_packages aria2 || true
have_aria2=0
command -v aria2c >/dev/null 2>&1 && have_aria2=1

build_dir=${TIDEMARK_BENCH_BUILD:-build/release}
cmake -S . -B "$build_dir" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
cmake --build "$build_dir" --target transfer_bench bare_get link_relay -j 4 >/dev/null
bench_bin=$(cd "$build_dir" && pwd)/bench/transfer_bench
bare_bin=$(cd "$build_dir" && pwd)/bench/bare_get
relay_bin=$(cd "$build_dir" && pwd)/bench/link_relay

# The served file and one output at a time, with room to spare.
make_work_dir tidemark-link-bench $((size * 2 / 1024 + 256 * 1024))
relay_pids=()
# stop_pid PID: asks a process this script started to end, then makes it.
stop_pid() {
  kill -0 "$1" 2>/dev/null || return 0
  kill -TERM "$1" 2>/dev/null || true
  for _ in $(seq 50); do kill -0 "$1" 2>/dev/null || return 0; sleep 0.1; done
  kill -KILL "$1" 2>/dev/null || true
}
cleanup() {
  local pid
  for pid in "${relay_pids[@]}"; do stop_pid "$pid"; done
  stop_nginx
  rm -rf "$work"
}
# Interrupted or failed, the script still ends through the EXIT trap, which
# stops the relays and nginx.
trap cleanup EXIT
trap 'exit 130' INT
trap 'exit 143' TERM
trap 'exit 129' HUP

make_served_file "$size" "256 MiB"

next_port=18280
pick_port
plain_port=$port
pick_port
throttled_port=$port
start_nginx 256 "  server {
    listen 127.0.0.1:$plain_port;
    root $work/www;
  }
  server {
    listen 127.0.0.1:$throttled_port;
    root $work/www;
    limit_rate_after 24m;
    limit_rate 125000;
  }"
curl -sfI "http://127.0.0.1:$plain_port/big.bin" >/dev/null || { echo "nginx does not answer" >&2; exit 1; }
declare -A server_port=([plain]=$plain_port [throttled]=$throttled_port)

# start_relay NAME UPSTREAM_PORT RELAY_ARGS...: a relay on a free port in
# front of nginx; sets relay_port[NAME] and relay_pid[NAME].
declare -A relay_port relay_pid
start_relay() {
  local name=$1 upstream=$2
  shift 2
  pick_port
  "$relay_bin" --listen "127.0.0.1:$port" --upstream "127.0.0.1:$upstream" --stats "$work/relay-$name.stats" "$@" \
    2>>"$work/logs/relay-$name.log" &
  relay_pid[$name]=$!
  relay_pids+=("$!")
  relay_port[$name]=$port
  for _ in $(seq 50); do
    curl -sfI "http://127.0.0.1:$port/big.bin" >/dev/null 2>&1 && return 0
    kill -0 "${relay_pid[$name]}" 2>/dev/null || break
    sleep 0.1
  done
  echo "the link relay does not answer:" >&2
  cat "$work/logs/relay-$name.log" >&2
  exit 1
}

# relay_stats NAME: "BYTES_DOWN BYTES_UP OPEN CONNECTIONS" from that relay.
relay_stats() {
  local file="$work/relay-$1.stats"
  rm -f "$file"
  kill -USR1 "${relay_pid[$1]}"
  for _ in $(seq 200); do [ -s "$file" ] && break; sleep 0.01; done
  cat "$file"
}

# wait_idle NAME: until the relay holds no connection (the last run's
# closing), at most about 10 s.
wait_idle() {
  local open
  for _ in $(seq 100); do
    read -r _ _ open _ <<<"$(relay_stats "$1")"
    [ "$open" -eq 0 ] && return 0
    sleep 0.1
  done
  echo "note: the link still held $open connections 10 s after a run" >&2
}

median() {
  printf '%s\n' "$@" | sort -g | awk '{ v[NR] = $1 } END { printf "%.3f", NR % 2 ? v[(NR + 1) / 2] : (v[NR / 2] + v[NR / 2 + 1]) / 2 }'
}

# ratio A B: A / B with two decimals (0 when B is 0).
ratio() {
  awk -v a="$1" -v b="$2" 'BEGIN { printf "%.2f", (b > 0 ? a / b : 0) }'
}

load_now() { awk '{ print $1 }' /proc/loadavg; }

# ---- the relay's own check ----
# bare_mbs PORT: one bare download from that port, in MB/s.
bare_mbs() {
  local t0 t1
  t0=$(date +%s.%N)
  "$bare_bin" 127.0.0.1 "$1" /big.bin "$work/out/file" || { echo "bare_get failed on port $1" >&2; exit 1; }
  t1=$(date +%s.%N)
  [ "$(stat -c %s "$work/out/file")" -eq "$size" ] || { echo "bare_get: wrong size through port $1" >&2; exit 1; }
  rm -f "$work/out/file"
  awk -v s="$size" -v a="$t0" -v b="$t1" 'BEGIN { printf "%.1f", s / (b - a) / 1e6 }'
}
start_relay check "$plain_port"
direct=()
relayed=()
for _ in 1 2 3; do
  direct+=("$(bare_mbs "$plain_port")")
  relayed+=("$(bare_mbs "${relay_port[check]}")")
done
stop_pid "${relay_pid[check]}"
need_mbs=$(awk -v r="$fastest" 'BEGIN { printf "%.1f", 3 * r / 8 }')
relayed_median=$(median "${relayed[@]}")
direct_median=$(median "${direct[@]}")
echo
echo "link relay check: bare_get through the relay with no delay and no cap: $(printf '%.1f' "$relayed_median") MB/s" \
  "(runs ${relayed[*]}; straight from nginx: $(printf '%.1f' "$direct_median") MB/s); needs at least $need_mbs MB/s" \
  "(3x $fastest Mbit/s)"
if ! awk -v a="$relayed_median" -v b="$need_mbs" 'BEGIN { exit !(a >= b) }'; then
  echo "The relay carries less than 3x the fastest link's rate on this machine (load $(cat /proc/loadavg)):" \
    "its tables would measure the relay, not the transfers. Stopping." >&2
  exit 1
fi

# ---- the cases ----
url_path=/big.bin
declare -A cmds
order=(curl wget)
# set_cases PORT: the command of every case for a relay on PORT.
set_cases() {
  local url="http://127.0.0.1:$1$url_path" out="$work/out/file" build_entry
  cmds=(
    [curl]="curl -sS -o $out $url"
    [wget]="wget -q -O $out $url"
  )
  if [ "$have_aria2" -eq 1 ]; then
    cmds[aria2c]="aria2c -x4 -s4 -k1M -q --allow-overwrite=true --auto-file-renaming=false --file-allocation=none --summary-interval=0 -d $work/out -o file $url"
  fi
  add_transfers "" "$bench_bin" "$url" "$out"
  for build_entry in ${TIDEMARK_BENCH_COMPARE:-}; do
    add_transfers "@${build_entry%%=*}" "${build_entry#*=}" "$url" "$out"
  done
}
# add_transfers SUFFIX BINARY URL OUTPUT: the three transfer cases of one build.
add_transfers() {
  cmds[single$1]="$2 simple $3 $4"
  cmds[ranged$1]="$2 multi $3 $4 $chunk"
  cmds[ranged-1mb$1]="$2 multi $3 $4 $small_chunk"
}
[ "$have_aria2" -eq 1 ] && order+=(aria2c)
order+=(single ranged ranged-1mb)
for build_entry in ${TIDEMARK_BENCH_COMPARE:-}; do
  [ -x "${build_entry#*=}" ] || { echo "not a program: ${build_entry#*=}" >&2; exit 1; }
  order+=("single@${build_entry%%=*}" "ranged@${build_entry%%=*}" "ranged-1mb@${build_entry%%=*}")
done

# run_one LINK LIMIT COMMAND...: one download through that link's relay
# into $work/out/file, cut after LIMIT seconds; prints "MB/s RSS_kB CUT".
run_one() {
  local link=$1 limit=$2
  shift 2
  rm -f "$work/out/file" "$work/out/file.aria2"
  local before t0 t1 status=0
  read -r before _ <<<"$(relay_stats "$link")"
  t0=$(date +%s.%N)
  /usr/bin/time -v -o "$work/time.txt" timeout -k 5 "$limit" "$@" >/dev/null 2>"$work/stderr.txt" || status=$?
  t1=$(date +%s.%N)
  local bytes cut=0
  if [ "$status" -eq 124 ]; then
    # Cut: the bytes the link handed to the client until then.
    local after
    read -r after _ <<<"$(relay_stats "$link")"
    bytes=$((after - before))
    cut=1
  elif [ "$status" -ne 0 ]; then
    echo "failed ($status): $*" >&2
    cat "$work/stderr.txt" >&2
    exit 1
  else
    local got
    got=$(stat -c %s "$work/out/file")
    [ "$got" -eq "$size" ] || { echo "wrong size $got from: $*" >&2; exit 1; }
    cmp -s "$work/out/file" "$work/www/big.bin" || { echo "content differs from: $*" >&2; exit 1; }
    bytes=$size
  fi
  rm -f "$work/out/file" "$work/out/file.aria2"
  local rss
  rss=$(awk -F': ' '/Maximum resident set size/ {print $2}' "$work/time.txt")
  wait_idle "$link"
  awk -v s="$bytes" -v a="$t0" -v b="$t1" -v r="$rss" -v c="$cut" 'BEGIN { printf "%.2f %d %d\n", s / (b - a) / 1e6, r, c }'
}

# run_link LINK: every case in each of $runs interleaved rounds through
# that link, then its table.
run_link() {
  local link=$1
  local rate=${link_rate[$link]} delay=${link_delay[$link]}
  local limit_mbs seconds limit
  limit_mbs=$(awk -v r="$rate" 'BEGIN { printf "%.3f", r / 8 }')
  seconds=$(awk -v s="$size" -v m="$limit_mbs" 'BEGIN { printf "%.1f", s / (m * 1e6) }')
  if [ "$link" = throttle ]; then
    limit=$cut_seconds
  else
    # Only a run gone wrong takes this long.
    limit=$(awk -v t="$seconds" 'BEGIN { printf "%d", (t * 8 > 60 ? t * 8 : 60) }')
  fi
  start_relay "$link" "${server_port[${link_server[$link]}]}" --delay "$delay" --rate "$rate"
  set_cases "${relay_port[$link]}"

  declare -A peak all cuts
  local name i k result mbs rss cut loads="" load_start load_end any_cut=0
  for name in "${order[@]}"; do peak[$name]=0; all[$name]=""; cuts[$name]=""; done
  load_start=$(cat /proc/loadavg)
  # Round by round, each round in a rotated order, so that no tool
  # profits from its place.
  for i in $(seq "$runs"); do
    for k in "${!order[@]}"; do
      name=${order[$(( (k + i - 1) % ${#order[@]} ))]}
      loads="$loads $(load_now)"
      # shellcheck disable=SC2086
      result=$(run_one "$link" "$limit" ${cmds[$name]})
      read -r mbs rss cut <<<"$result"
      all[$name]="${all[$name]} $mbs"
      if [ "$cut" -eq 1 ]; then cuts[$name]="${cuts[$name]} ${mbs}†"; any_cut=1; else cuts[$name]="${cuts[$name]} $mbs"; fi
      [ "$rss" -gt "${peak[$name]}" ] && peak[$name]=$rss
    done
  done
  load_end=$(cat /proc/loadavg)
  stop_pid "${relay_pid[$link]}"

  declare -A med
  for name in "${order[@]}"; do
    # shellcheck disable=SC2086
    med[$name]=$(median ${all[$name]})
  done
  echo
  echo "### ${link_label[$link]}"
  echo
  echo "Limit $limit_mbs MB/s (256 MiB in $seconds s); $runs interleaved rounds through the link relay" \
    "(queue one round trip); files in $work."
  echo
  echo "| case | runs (MB/s) | median MB/s | vs link | vs curl | peak RSS |"
  echo "|---|---|---|---|---|---|"
  for name in "${order[@]}"; do
    printf '| %s | %s | %.2f | %sx | %sx | %.1f MB |\n' "$name" "${cuts[$name]# }" "${med[$name]}" \
      "$(ratio "${med[$name]}" "$limit_mbs")" "$(ratio "${med[$name]}" "${med[curl]}")" \
      "$(awk -v k="${peak[$name]}" 'BEGIN { print k / 1024 }')"
  done
  echo
  if [ "$any_cut" -eq 1 ]; then
    echo "† cut after $limit s: the rate it reached (the bytes the link handed to the client in that time)."
  fi
  # shellcheck disable=SC2086
  echo "Load (/proc/loadavg): at start $load_start; 1-minute load at each run: median $(median $loads)," \
    "max $(printf '%s\n' $loads | sort -g | tail -1); at end $load_end."
}

started=$(date +%s)
[ "$have_aria2" -eq 1 ] || echo "aria2c cannot be had here: no aria2c case"
echo "kernel $(uname -r), $(nproc) cores; net.ipv4.tcp_rmem $(tr '\t' ' ' </proc/sys/net/ipv4/tcp_rmem)," \
  "net.core.rmem_max $(cat /proc/sys/net/core/rmem_max)"
for link in $links; do
  run_link "$link"
done
echo
echo "goals: single, ranged and ranged-1mb >= 0.95x the link's limit on 100m and 1g (where curl stays below 0.97x," \
  "at most 0.02 below curl); ranged >= 0.95x behind the throttling server; peak RSS < 25 MB"
echo "whole run: $(( ($(date +%s) - started) / 60 )) min $(( ($(date +%s) - started) % 60 )) s after the relay check"
