#!/usr/bin/env bash
# Measures the two transfer kinds against curl and wget: a local nginx
# serves one 1 GiB file of random bytes on a loopback port, and each tool
# downloads it several times. Prints throughput (MB/s, 1 MB = 10^6 bytes)
# and the CPU time (user + system) per GiB, each as mean and median and as
# the ratio of its median to curl's, and the peak resident set size.
#
#   bench/run_transfer_bench.sh [RUNS]      (default 3)
#
# Uses $TIDEMARK_BENCH_BUILD/bench/transfer_bench (default build/release),
# building it first. Not part of the tests.
set -euo pipefail
cd "$(dirname "$0")/.."

runs=${1:-3}
size=$((1024 * 1024 * 1024))
# About 35 seconds of a 5 Mbit/s stream per range.
chunk=$((35 * 625000))

need=()
command -v nginx >/dev/null 2>&1 || [ -x /usr/sbin/nginx ] || need+=(nginx)
[ -x /usr/bin/time ] || need+=(time)
command -v curl >/dev/null 2>&1 || need+=(curl)
command -v wget >/dev/null 2>&1 || need+=(wget)
if [ "${#need[@]}" -gt 0 ]; then
  SUDO=""
  if [ "$(id -u)" -ne 0 ]; then SUDO="sudo"; fi
  echo "installing: ${need[*]}"
  $SUDO env DEBIAN_FRONTEND=noninteractive apt-get update -qq
  $SUDO env DEBIAN_FRONTEND=noninteractive apt-get install -y -qq --no-install-recommends "${need[@]}"
fi
nginx_bin=$(command -v nginx || echo /usr/sbin/nginx)

build_dir=${TIDEMARK_BENCH_BUILD:-build/release}
cmake -S . -B "$build_dir" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
cmake --build "$build_dir" --target transfer_bench -j 4 >/dev/null
bench_bin=$(cd "$build_dir" && pwd)/bench/transfer_bench

work=$(mktemp -d /tmp/tidemark-bench-XXXXXX)
nginx_pid=""
cleanup() {
  if [ -n "$nginx_pid" ] && kill -0 "$nginx_pid" 2>/dev/null; then
    kill -QUIT "$nginx_pid" 2>/dev/null || true
    for _ in $(seq 50); do kill -0 "$nginx_pid" 2>/dev/null || break; sleep 0.1; done
    kill -KILL "$nginx_pid" 2>/dev/null || true
  fi
  rm -rf "$work"
}
trap cleanup EXIT INT TERM

mkdir -p "$work/www" "$work/out" "$work/logs" "$work/tmp"
chmod 755 "$work" "$work/www"
echo "creating the 1 GiB file ..."
head -c "$size" /dev/urandom >"$work/www/big.bin"
chmod 644 "$work/www/big.bin"

# A free loopback port.
port=""
for p in $(seq 18080 18180); do
  if ! (exec 3<>"/dev/tcp/127.0.0.1/$p") 2>/dev/null; then port=$p; break; fi
done
[ -n "$port" ] || { echo "no free port" >&2; exit 1; }

user_line=""
if [ "$(id -u)" -eq 0 ]; then user_line="user root;"; fi
cat >"$work/nginx.conf" <<CONF
$user_line
worker_processes 1;
daemon on;
pid $work/nginx.pid;
error_log $work/logs/error.log warn;
events { worker_connections 64; }
http {
  access_log off;
  sendfile on;
  tcp_nopush on;
  client_body_temp_path $work/tmp/body;
  proxy_temp_path $work/tmp/proxy;
  fastcgi_temp_path $work/tmp/fastcgi;
  uwsgi_temp_path $work/tmp/uwsgi;
  scgi_temp_path $work/tmp/scgi;
  server {
    listen 127.0.0.1:$port;
    root $work/www;
  }
}
CONF
"$nginx_bin" -p "$work" -c "$work/nginx.conf"
for _ in $(seq 50); do [ -s "$work/nginx.pid" ] && break; sleep 0.1; done
nginx_pid=$(cat "$work/nginx.pid")
url="http://127.0.0.1:$port/big.bin"
curl -sfI "$url" >/dev/null || { echo "nginx does not answer" >&2; exit 1; }

# run NAME COMMAND... : one download into $work/out/file; prints
# "MB/s CPU_s_per_GiB RSS_kB".
run_one() {
  local out="$work/out/file"
  rm -f "$out"
  # Start each run without dirty pages of the one before waiting for writeback.
  sync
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

declare -A cmds=(
  [single]="$bench_bin simple $url $work/out/file"
  [ranged]="$bench_bin multi $url $work/out/file $chunk"
  [curl]="curl -sS -o $work/out/file $url"
  [wget]="wget -q -O $work/out/file $url"
)
order=(curl wget single ranged)
declare -A sum cpusum peak all cpuall
for name in "${order[@]}"; do sum[$name]=0; cpusum[$name]=0; peak[$name]=0; all[$name]=""; cpuall[$name]=""; done

# Round by round, each round in a rotated order, so that no tool profits
# from its place.
for i in $(seq "$runs"); do
  for k in "${!order[@]}"; do
    name=${order[$(( (k + i - 1) % ${#order[@]} ))]}
    # shellcheck disable=SC2086
    result=$(run_one ${cmds[$name]})
    read -r mbs cpu rss <<<"$result"
    all[$name]="${all[$name]} $mbs"
    cpuall[$name]="${cpuall[$name]} $cpu"
    sum[$name]=$(awk -v a="${sum[$name]}" -v b="$mbs" 'BEGIN { print a + b }')
    cpusum[$name]=$(awk -v a="${cpusum[$name]}" -v b="$cpu" 'BEGIN { print a + b }')
    [ "$rss" -gt "${peak[$name]}" ] && peak[$name]=$rss
  done
done

# median VALUES...: the middle value (the mean of the two middle ones).
median() {
  printf '%s\n' "$@" | sort -g | awk '{ v[NR] = $1 } END { printf "%.3f", NR % 2 ? v[(NR + 1) / 2] : (v[NR / 2] + v[NR / 2 + 1]) / 2 }'
}

# On a shared machine one disturbed run moves a mean a lot; the ratios to
# curl are taken from the medians, the means are shown beside them.
declare -A mean cpumean med cpumed
for name in "${order[@]}"; do
  mean[$name]=$(awk -v a="${sum[$name]}" -v n="$runs" 'BEGIN { printf "%.1f", a / n }')
  cpumean[$name]=$(awk -v a="${cpusum[$name]}" -v n="$runs" 'BEGIN { printf "%.3f", a / n }')
  # shellcheck disable=SC2086
  med[$name]=$(median ${all[$name]})
  # shellcheck disable=SC2086
  cpumed[$name]=$(median ${cpuall[$name]})
done

printf '\n%-8s %-44s %8s %8s %8s %9s %9s %8s %10s\n' tool "runs (MB/s)" "mean" "median" "vs curl" \
  "CPU mean" "CPU med" "vs curl" "peak RSS"
printf '%-8s %-44s %8s %8s %8s %9s %9s %8s\n' "" "" "MB/s" "MB/s" "" "s/GiB" "s/GiB" ""
for name in "${order[@]}"; do
  ratio=$(awk -v a="${med[$name]}" -v c="${med[curl]}" 'BEGIN { printf "%.3f", a / c }')
  cpuratio=$(awk -v a="${cpumed[$name]}" -v c="${cpumed[curl]}" 'BEGIN { printf "%.3f", (c > 0 ? a / c : 0) }')
  printf '%-8s %-44s %8s %8.1f %8s %9s %9.3f %8s %7.1f MB\n' "$name" "${all[$name]# }" "${mean[$name]}" \
    "${med[$name]}" "$ratio" "${cpumean[$name]}" "${cpumed[$name]}" "$cpuratio" \
    "$(awk -v k="${peak[$name]}" 'BEGIN { print k / 1024 }')"
done
echo
echo "targets: single and ranged >= 0.95 x curl's MB/s and <= 1.10 x curl's CPU s/GiB; peak RSS < 25 MB"
