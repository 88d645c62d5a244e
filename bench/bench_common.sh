# What the benchmark scripts share, sourced by them (never run alone): the
# tools they measure against, a working folder in RAM, the served file of
# random bytes, free loopback ports and the nginx that serves the file.
# Functions exit the script on failure; the callers run under set -euo
# pipefail and stop nginx through stop_nginx in their EXIT trap.

# install_missing: nginx, GNU time, curl and wget from the distribution's
# archive when they are missing.
install_missing() {
  local need=()
  command -v nginx >/dev/null 2>&1 || [ -x /usr/sbin/nginx ] || need+=(nginx)
  [ -x /usr/bin/time ] || need+=(time)
  command -v curl >/dev/null 2>&1 || need+=(curl)
  command -v wget >/dev/null 2>&1 || need+=(wget)
  if [ "${#need[@]}" -gt 0 ]; then install_packages "${need[@]}"; fi
  nginx_bin=$(command -v nginx || echo /usr/sbin/nginx)
}

# install_packages PACKAGE...: from the distribution's archive.
install_packages() {
  local sudo=""
  if [ "$(id -u)" -ne 0 ]; then sudo="sudo"; fi
  echo "installing: $*"
  $sudo env DEBIAN_FRONTEND=noninteractive apt-get update -qq &&
    $sudo env DEBIAN_FRONTEND=noninteractive apt-get install -y -qq --no-install-recommends "$@"
}

# make_work_dir NAME NEED_KB: sets $work to a new folder in RAM (/dev/shm)
# when it has NEED_KB to spare, in /tmp otherwise, with www, out, logs and
# tmp below it.
make_work_dir() {
  local name=$1 need_kb=$2 ram_dir=/dev/shm
  if [ -d "$ram_dir" ] && [ "$(df -Pk "$ram_dir" | awk 'NR == 2 { print $4 }')" -ge "$need_kb" ]; then
    work=$(mktemp -d "$ram_dir/$name-XXXXXX")
  else
    echo "no room in $ram_dir: using /tmp, which may measure its disk too"
    work=$(mktemp -d "/tmp/$name-XXXXXX")
  fi
  mkdir -p "$work/www" "$work/out" "$work/logs" "$work/tmp"
  chmod 755 "$work" "$work/www"
}

# make_served_file SIZE LABEL: $work/www/big.bin, SIZE random bytes.
make_served_file() {
  echo "creating the $2 file ..."
  head -c "$1" /dev/urandom >"$work/www/big.bin"
  chmod 644 "$work/www/big.bin"
}

# pick_port: sets $port to a loopback port nobody listens on and this
# script has not handed out yet, from $next_port on.
next_port=${next_port:-18080}
pick_port() {
  for port in $(seq "$next_port" $((next_port + 200))); do
    if ! (exec 3<>"/dev/tcp/127.0.0.1/$port") 2>/dev/null; then
      next_port=$((port + 1))
      return 0
    fi
  done
  echo "no free port" >&2
  exit 1
}

# start_nginx WORKER_CONNECTIONS SERVER_BLOCKS: nginx serving with these
# server blocks (their listen and root lines, and any more), its files in
# $work; sets $nginx_pid.
nginx_pid=""
start_nginx() {
  local user_line=""
  if [ "$(id -u)" -eq 0 ]; then user_line="user root;"; fi
  cat >"$work/nginx.conf" <<CONF
$user_line
worker_processes 1;
daemon on;
pid $work/nginx.pid;
error_log $work/logs/error.log warn;
events { worker_connections $1; }
http {
  access_log off;
  sendfile on;
  tcp_nopush on;
  client_body_temp_path $work/tmp/body;
  proxy_temp_path $work/tmp/proxy;
  fastcgi_temp_path $work/tmp/fastcgi;
  uwsgi_temp_path $work/tmp/uwsgi;
  scgi_temp_path $work/tmp/scgi;
$2
}
CONF
  "$nginx_bin" -p "$work" -c "$work/nginx.conf"
  for _ in $(seq 50); do [ -s "$work/nginx.pid" ] && break; sleep 0.1; done
  nginx_pid=$(cat "$work/nginx.pid")
}

# stop_nginx: asks the nginx start_nginx started to end, then makes it.
stop_nginx() {
  if [ -n "$nginx_pid" ] && kill -0 "$nginx_pid" 2>/dev/null; then
    kill -QUIT "$nginx_pid" 2>/dev/null || true
    for _ in $(seq 50); do kill -0 "$nginx_pid" 2>/dev/null || break; sleep 0.1; done
    kill -KILL "$nginx_pid" 2>/dev/null || true
  fi
}
