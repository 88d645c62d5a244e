#!/usr/bin/env bash
# Measures the two transfer kinds on real round trips: a local nginx
# serves files of random bytes, and every tool downloads one through an
# emulated access link (bench/link_relay.c: a one-way delay each way, a
# rate cap shared by all connections, the handshake's round trip, slow
# start per connection and the receiver's window; its head comment says
# how). The served files and the outputs are kept in RAM (/dev/shm when
# it has room).
#
# Links, one table each (TIDEMARK_BENCH_LINKS chooses them by name; "slow"
# stands for the six slow-server rows, fb4s to queue5s; default
# "100m 1g throttle"):
#   100m      100 Mbit/s, 40 ms round trip, 256 MiB
#   1g        1 Gbit/s, 10 ms round trip, 256 MiB
#   1g-alt    the same link with the relay's other model of the sender and
#             the receiver (--window-model client-buffer
#             --no-slow-start-restart: the client's own socket buffers are
#             the receive window, and slow start is never restarted after
#             idle), as a sender whose congestion control keeps its window
#             over idle times (BBR, or tcp_slow_start_after_idle=0) sees it
#   throttle  100 Mbit/s, 40 ms, to a server that sends each request's
#             first 24 MiB at full speed and the rest at 1 Mbit/s (nginx's
#             limit_rate_after / limit_rate: per request, as video CDNs
#             throttle; keep-alive and Range allowed), 256 MiB
# Slow servers and full queues; the relay holds each request (--hold) so
# that every answer's first byte comes that much later, as from a CDN that
# fetches from its origin. The rates are those that give the times curl
# took on the links these rows stand for (32 MiB at 20 Mbit/s behind a
# 4 s first byte: 17.7 s):
#   fb4s      first byte after 4 s, 20 Mbit/s, 40 ms, 32 MiB
#   fb8s      first byte after 8 s, 20 Mbit/s, 40 ms, 32 MiB
#   fb6s-100m first byte after 6 s, 100 Mbit/s, 40 ms, 64 MiB
#   fb-random first byte after 0-5 s, drawn evenly for each request, 20
#             Mbit/s, 40 ms, 32 MiB; one round more than the others. The
#             draws come from a generator seeded per round (the relay is
#             started afresh before each run), so every case of a round
#             meets the same draws in the order of its requests
#   queue3s   a 3 s queue kept full by another download, 8 Mbit/s, 40 ms,
#             8 MiB
#   queue5s   a 5 s queue kept full by another download, 8 Mbit/s, 40 ms,
#             8 MiB
#   On the queue rows a curl of the 256 MiB file through the same relay
#   runs from a few seconds before each measured download (its queue full
#   by then) to its end, so the measured requests' answers wait behind
#   the queue, and the measured download gets about half the link.
#
# A run on throttle is cut after TIDEMARK_BENCH_CUT seconds (default 30),
# a run on a slow-server row after 2.5 times the row's shortest time (the
# size at the link's rate plus the first byte; on the queue rows the size
# at half the rate plus ten round trips of slow start through the full
# queue; at least 30 s), one on the other links only when it takes very
# much longer than
# the link needs. A cut run is reported by the rate it reached: the bytes
# the link handed to the client in that time (with a second download on
# the link, the bytes the output file holds by then).
#
# Cases: curl, wget and aria2c -x4 -s4 -k1M (installed when missing; left
# out with a note when it cannot be had; wget and aria2c on 100m, 1g,
# 1g-alt and throttle only), the single-connection transfer ("single"),
# the ranged transfer with its default range ("ranged": 35 s of a 5 Mbit/s
# stream) and with 1 MB ranges ("ranged-1mb"), each through
# bench/transfer_bench. Rounds are interleaved, each in a rotated order.
# Prints, per link, a markdown table: per case the runs' and the median
# throughput (MB/s, 1 MB = 10^6 bytes) and time, the median's ratio to the
# link's limit (its rate: the size over the rate is the shortest possible
# time, first byte and queue left aside) and to curl's median from the
# same rounds, the median time over the single transfer's median time of
# the same rounds ("time vs single"; the goal for the ranged cases on the
# slow-server rows is at most 1.2x), and the peak resident set size; then
# the load of the machine (/proc/loadavg) before, during and after the
# rounds. On a shared machine the 100 Mbit/s figures hold up well; the 1
# Gbit/s ones move with the load.
#
# First the relay's own check: with no delay and no cap it must carry at
# least 3x the fastest tested link's rate (375 MB/s for 1 Gbit/s) with
# the bare client (bench/bare_get.c), or the table would measure the relay;
# the script prints that figure and stops when the relay is too slow here.
#
#   bench/run_link_bench.sh [RUNS]      (default 3)
#
# Takes about 18 minutes at 3 rounds for the default links (100m about 8,
# throttle about 9, 1g about 1; 1g-alt as 1g), half as long again for each
# build TIDEMARK_BENCH_COMPARE adds; the six slow rows about 50 minutes
# with a transfer whose 1 MB ranges are cut there (the queue rows about
# 30 of them: slow start through a queue of seconds), less with one that
# holds the 1.2x goal.
#
# Uses $TIDEMARK_BENCH_BUILD/bench/transfer_bench, bare_get and link_relay
# (default build/release), building them first. TIDEMARK_BENCH_COMPARE=
# "NAME=PATH ..." adds the three transfer cases once more for each other
# transfer_bench binary (a build of another revision, say), in the same
# interleaved rounds. Not part of the tests.
set -euo pipefail
cd "$(dirname "$0")/.."

runs=${1:-3}
# About 35 seconds of a 5 Mbit/s stream per range.
chunk=$((35 * 625000))
small_chunk=1000000
cut_seconds=${TIDEMARK_BENCH_CUT:-30}
links=${TIDEMARK_BENCH_LINKS:-100m 1g throttle}
slow_links="fb4s fb8s fb6s-100m fb-random queue3s queue5s"
links=${links//slow/$slow_links}

mib=$((1024 * 1024))
declare -A link_label link_rate link_delay link_server link_size link_relay_args link_competitor link_tools
# define_link NAME RATE_MBIT DELAY_MS SIZE_MIB SERVER TOOLS LABEL [RELAY_ARGS...]: TOOLS is "all" (curl,
# wget, aria2c) or "curl".
define_link() {
  local name=$1
  link_rate[$name]=$2
  link_delay[$name]=$3
  link_size[$name]=$(($4 * mib))
  link_server[$name]=$5
  link_tools[$name]=$6
  link_label[$name]=$7
  shift 7
  link_relay_args[$name]="$*"
  link_competitor[$name]=0
}
define_link 100m 100 20 256 plain all "100 Mbit/s, 40 ms"
define_link 1g 1000 5 256 plain all "1 Gbit/s, 10 ms"
define_link 1g-alt 1000 5 256 plain all \
  "1 Gbit/s, 10 ms, the client's socket buffers as the window and no slow-start restart" \
  --window-model client-buffer --no-slow-start-restart
define_link throttle 100 20 256 throttled all \
  "throttling server (24 MiB at full speed, then 1 Mbit/s per request) on 100 Mbit/s, 40 ms"
define_link fb4s 20 20 32 plain curl "first byte after 4 s, 20 Mbit/s, 40 ms, 32 MiB" --hold 4000
define_link fb8s 20 20 32 plain curl "first byte after 8 s, 20 Mbit/s, 40 ms, 32 MiB" --hold 8000
define_link fb6s-100m 100 20 64 plain curl "first byte after 6 s, 100 Mbit/s, 40 ms, 64 MiB" --hold 6000
define_link fb-random 20 20 32 plain curl \
  "first byte after 0-5 s at random (each request), 20 Mbit/s, 40 ms, 32 MiB" --hold 0-5000
define_link queue3s 8 20 8 plain curl "a 3 s queue kept full by another download, 8 Mbit/s, 40 ms, 8 MiB" \
  --queue 3000
define_link queue5s 8 20 8 plain curl "a 5 s queue kept full by another download, 8 Mbit/s, 40 ms, 8 MiB" \
  --queue 5000
link_competitor[queue3s]=1
link_competitor[queue5s]=1

# relay_arg NAME OPTION: the value a link's relay arguments give that option
# (empty without it); hold_max NAME: the longest hold (ms); is_random NAME:
# whether the hold is drawn from a range.
relay_arg() {
  local name=$1 option=$2 args value="" j
  read -r -a args <<<"${link_relay_args[$name]}"
  for j in "${!args[@]}"; do
    if [ "${args[$j]}" = "$option" ]; then value=${args[$((j + 1))]}; fi
  done
  echo "$value"
}
hold_max() { local h; h=$(relay_arg "$1" --hold); echo "${h##*-}"; }
is_random() { [[ "$(relay_arg "$1" --hold)" == *-* ]]; }

fastest=0
sizes=""
for link in $links; do
  [ -n "${link_rate[$link]:-}" ] || {
    echo "unknown link: $link (known: ${!link_rate[*]}, slow)" >&2
    exit 2
  }
  [ "${link_rate[$link]}" -gt "$fastest" ] && fastest=${link_rate[$link]}
  case " $sizes " in *" ${link_size[$link]} "*) ;; *) sizes="$sizes ${link_size[$link]}" ;; esac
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

big=$((256 * mib))
# The served files and one output at a time, with room to spare.
make_work_dir tidemark-link-bench $((big * 3 / 1024 + 256 * 1024))
relay_pids=()
competitor_pid=""
# stop_pid PID: asks a process this script started to end, then makes it.
stop_pid() {
  kill -0 "$1" 2>/dev/null || return 0
  kill -TERM "$1" 2>/dev/null || true
  for _ in $(seq 50); do kill -0 "$1" 2>/dev/null || return 0; sleep 0.1; done
  kill -KILL "$1" 2>/dev/null || true
}
cleanup() {
  local pid
  [ -n "$competitor_pid" ] && stop_pid "$competitor_pid"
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

make_served_file "$big" "256 MiB"
# The smaller files are the big one's first bytes.
for bytes in $sizes; do
  [ "$bytes" -eq "$big" ] && continue
  head -c "$bytes" "$work/www/big.bin" >"$work/www/file-$bytes.bin"
  chmod 644 "$work/www/file-$bytes.bin"
done
# served_path SIZE: the URL path of the file of that size.
served_path() { if [ "$1" -eq "$big" ]; then echo /big.bin; else echo "/file-$1.bin"; fi; }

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
# front of nginx; sets relay_port[NAME] and relay_pid[NAME]. Its check
# only connects: a relay that holds requests would make a request wait.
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
    (exec 3<>"/dev/tcp/127.0.0.1/$port") 2>/dev/null && return 0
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

# wait_idle NAME [LEFT]: until the relay holds no more than LEFT
# connections (the last run's closing; the second download's stays), at
# most about 10 s.
wait_idle() {
  local open left=${2:-0}
  for _ in $(seq 100); do
    read -r _ _ open _ <<<"$(relay_stats "$1")"
    [ "$open" -le "$left" ] && return 0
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
# bare_mbs PORT: one bare download of the big file from that port, in MB/s.
bare_mbs() {
  local t0 t1
  t0=$(date +%s.%N)
  "$bare_bin" 127.0.0.1 "$1" /big.bin "$work/out/file" || { echo "bare_get failed on port $1" >&2; exit 1; }
  t1=$(date +%s.%N)
  [ "$(stat -c %s "$work/out/file")" -eq "$big" ] || { echo "bare_get: wrong size through port $1" >&2; exit 1; }
  rm -f "$work/out/file"
  awk -v s="$big" -v a="$t0" -v b="$t1" 'BEGIN { printf "%.1f", s / (b - a) / 1e6 }'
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
declare -A cmds
order=()
# set_cases LINK: the cases of a link and the command of each, for its relay.
set_cases() {
  local link=$1 url out="$work/out/file" build_entry
  url="http://127.0.0.1:${relay_port[$1]}$(served_path "${link_size[$1]}")"
  cmds=(
    [curl]="curl -sS -o $out $url"
    [wget]="wget -q -O $out $url"
  )
  order=(curl)
  if [ "${link_tools[$link]}" = all ]; then
    order+=(wget)
    if [ "$have_aria2" -eq 1 ]; then
      cmds[aria2c]="aria2c -x4 -s4 -k1M -q --allow-overwrite=true --auto-file-renaming=false --file-allocation=none --summary-interval=0 -d $work/out -o file $url"
      order+=(aria2c)
    fi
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
  order+=("single$1" "ranged$1" "ranged-1mb$1")
}
for build_entry in ${TIDEMARK_BENCH_COMPARE:-}; do
  [ -x "${build_entry#*=}" ] || { echo "not a program: ${build_entry#*=}" >&2; exit 1; }
done

# start_competitor LINK: the second download on that link, for as long as
# it runs, into nowhere; back once the link's queue has filled (its
# window grows by one round trip of the full queue at a time).
start_competitor() {
  local queue
  queue=$(relay_arg "$1" --queue)
  curl -sS -o /dev/null "http://127.0.0.1:${relay_port[$1]}/big.bin" 2>/dev/null &
  competitor_pid=$!
  sleep "$(awk -v q="$queue" 'BEGIN { printf "%.1f", 2 * q / 1000 + 2 }')"
}
stop_competitor() {
  [ -n "$competitor_pid" ] && stop_pid "$competitor_pid"
  wait "$competitor_pid" 2>/dev/null || true
  competitor_pid=""
}

# run_one LINK LIMIT COMMAND...: one download through that link's relay
# into $work/out/file, cut after LIMIT seconds; prints "MB/s SECONDS
# RSS_kB CUT".
run_one() {
  local link=$1 limit=$2
  shift 2
  local size=${link_size[$link]}
  [ "${link_competitor[$link]}" -eq 1 ] && start_competitor "$link"
  rm -f "$work/out/file" "$work/out/file.aria2"
  local before t0 t1 status=0
  read -r before _ <<<"$(relay_stats "$link")"
  t0=$(date +%s.%N)
  /usr/bin/time -v -o "$work/time.txt" timeout -k 5 "$limit" "$@" >/dev/null 2>"$work/stderr.txt" || status=$?
  t1=$(date +%s.%N)
  local bytes cut=0
  if [ "$status" -eq 124 ]; then
    # Cut: the bytes the link handed to the client until then; with a
    # second download on the link, those the output holds.
    if [ "${link_competitor[$link]}" -eq 1 ]; then
      bytes=$(stat -c %s "$work/out/file" 2>/dev/null || echo 0)
    else
      local after
      read -r after _ <<<"$(relay_stats "$link")"
      bytes=$((after - before))
    fi
    cut=1
  elif [ "$status" -ne 0 ]; then
    echo "failed ($status): $*" >&2
    cat "$work/stderr.txt" >&2
    exit 1
  else
    local got
    got=$(stat -c %s "$work/out/file")
    [ "$got" -eq "$size" ] || { echo "wrong size $got from: $*" >&2; exit 1; }
    cmp -s "$work/out/file" "$work/www$(served_path "$size")" || { echo "content differs from: $*" >&2; exit 1; }
    bytes=$size
  fi
  [ "${link_competitor[$link]}" -eq 1 ] && stop_competitor
  rm -f "$work/out/file" "$work/out/file.aria2"
  local rss
  rss=$(awk -F': ' '/Maximum resident set size/ {print $2}' "$work/time.txt")
  wait_idle "$link"
  awk -v s="$bytes" -v a="$t0" -v b="$t1" -v r="$rss" -v c="$cut" \
    'BEGIN { printf "%.2f %.2f %d %d\n", s / (b - a) / 1e6, b - a, r, c }'
}

# run_link LINK: every case in each of $runs interleaved rounds through
# that link, then its table.
run_link() {
  local link=$1
  local rate=${link_rate[$link]} delay=${link_delay[$link]} size=${link_size[$link]}
  local limit_mbs seconds limit shortest rounds=$runs hold queue
  hold=$(hold_max "$link")
  queue=$(relay_arg "$link" --queue)
  limit_mbs=$(awk -v r="$rate" 'BEGIN { printf "%.3f", r / 8 }')
  seconds=$(awk -v s="$size" -v m="$limit_mbs" 'BEGIN { printf "%.1f", s / (m * 1e6) }')
  shortest=$(awk -v t="$seconds" -v h="${hold:-0}" -v q="${queue:-0}" 'BEGIN { printf "%.1f", t + h / 1000 + q / 1000 }')
  if [ "${link_competitor[$link]}" -eq 1 ]; then
    # Half the link, after about ten round trips of slow start through
    # the full queue.
    shortest=$(awk -v t="$seconds" -v q="$queue" 'BEGIN { printf "%.1f", 2 * t + 10 * q / 1000 }')
  fi
  if [ "$link" = throttle ]; then
    limit=$cut_seconds
  elif [ -n "$hold" ] || [ "${link_competitor[$link]}" -eq 1 ]; then
    limit=$(awk -v t="$shortest" 'BEGIN { l = int(t * 2.5 + 0.5); printf "%d", (l > 30 ? l : 30) }')
  else
    # Only a run gone wrong takes this long.
    limit=$(awk -v t="$seconds" 'BEGIN { printf "%d", (t * 8 > 60 ? t * 8 : 60) }')
  fi
  is_random "$link" && rounds=$((runs + 1))
  # shellcheck disable=SC2086
  start_relay "$link" "${server_port[${link_server[$link]}]}" --delay "$delay" --rate "$rate" \
    ${link_relay_args[$link]}
  set_cases "$link"

  declare -A peak all times cuts
  local name i k result mbs secs rss cut loads="" load_start load_end any_cut=0
  for name in "${order[@]}"; do peak[$name]=0; all[$name]=""; times[$name]=""; cuts[$name]=""; done
  load_start=$(cat /proc/loadavg)
  # Round by round, each round in a rotated order, so that no tool
  # profits from its place.
  for i in $(seq "$rounds"); do
    for k in "${!order[@]}"; do
      name=${order[$(( (k + i - 1) % ${#order[@]} ))]}
      if is_random "$link"; then
        # The same draws for every case of the round.
        stop_pid "${relay_pid[$link]}"
        # shellcheck disable=SC2086
        start_relay "$link" "${server_port[${link_server[$link]}]}" --delay "$delay" --rate "$rate" \
          ${link_relay_args[$link]} --seed "$i"
        set_cases "$link"
      fi
      loads="$loads $(load_now)"
      # shellcheck disable=SC2086
      result=$(run_one "$link" "$limit" ${cmds[$name]})
      read -r mbs secs rss cut <<<"$result"
      all[$name]="${all[$name]} $mbs"
      times[$name]="${times[$name]} $secs"
      if [ "$cut" -eq 1 ]; then cuts[$name]="${cuts[$name]} ${mbs}†"; any_cut=1; else cuts[$name]="${cuts[$name]} $mbs"; fi
      [ "$rss" -gt "${peak[$name]}" ] && peak[$name]=$rss
    done
  done
  load_end=$(cat /proc/loadavg)
  stop_pid "${relay_pid[$link]}"

  declare -A med med_time
  for name in "${order[@]}"; do
    # shellcheck disable=SC2086
    med[$name]=$(median ${all[$name]})
    # shellcheck disable=SC2086
    med_time[$name]=$(median ${times[$name]})
  done
  echo
  echo "### ${link_label[$link]}"
  echo
  local extra=""
  [ -n "$hold" ] && extra="$extra; every request held $(relay_arg "$link" --hold) ms before the server has it"
  [ "${link_competitor[$link]}" -eq 1 ] && extra="$extra; a second download keeps the ${queue} ms queue full"
  echo "Limit $limit_mbs MB/s ($((size / mib)) MiB in $seconds s; shortest time $shortest s); $rounds interleaved" \
    "rounds through the link relay (${link_relay_args[$link]:-default model}$extra); files in $work."
  echo
  echo "| case | runs (MB/s) | median MB/s | median s | vs link | vs curl | time vs single | peak RSS |"
  echo "|---|---|---|---|---|---|---|---|"
  local build
  for name in "${order[@]}"; do
    # Each build's cases against its own single transfer.
    build=""
    [[ "$name" == *@* ]] && build="@${name#*@}"
    printf '| %s | %s | %.2f | %.1f | %sx | %sx | %sx | %.1f MB |\n' "$name" "${cuts[$name]# }" "${med[$name]}" \
      "${med_time[$name]}" "$(ratio "${med[$name]}" "$limit_mbs")" "$(ratio "${med[$name]}" "${med[curl]}")" \
      "$(ratio "${med_time[$name]}" "${med_time[single$build]}")" \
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
echo "goals: single, ranged and ranged-1mb >= 0.95x the link's limit on 100m, 1g and 1g-alt (where curl stays below" \
  "0.97x, at most 0.02 below curl); ranged >= 0.95x behind the throttling server; on the slow-server rows ranged and" \
  "ranged-1mb take at most 1.2x the single transfer's time; peak RSS < 25 MB"
echo "whole run: $(( ($(date +%s) - started) / 60 )) min $(( ($(date +%s) - started) % 60 )) s after the relay check"
