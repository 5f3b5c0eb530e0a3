#!/usr/bin/env bash
# HTTP figures of the host beside nginx serving the same bytes on loopback:
# requests per second and latency for /api/sync/version and a small static
# file; host start to first answer on a 200,000-product database; resident
# memory at idle. Usage: http_bench.sh BUILD_DIR
set -euo pipefail
build="${1:-build}"
host_bin="$build/kestov-host"
work="$(mktemp -d /tmp/kestov-httpbench.XXXXXX)"
chmod 755 "$work"  # nginx workers read the served files as their own user
host_pid=""; nginx_pid=""
cleanup() {
  [ -n "$host_pid" ] && kill "$host_pid" 2>/dev/null || true
  [ -n "$nginx_pid" ] && kill "$nginx_pid" 2>/dev/null || true
  wait 2>/dev/null || true
  rm -rf "$work"
  [ -n "${nginx_conf:-}" ] && rm -f "$nginx_conf"
  return 0
}
trap cleanup EXIT

HTTP_PORT=28180; HTTPS_PORT=28543; NGINX_PORT=28280
CONNS=64; SECS=5
# The host runs one event loop per core (at least two); nginx gets as many workers.
WORKERS=$(nproc); [ "$WORKERS" -lt 2 ] && WORKERS=2

wait_for() {  # url
  for _ in $(seq 1 300); do curl -fs -o /dev/null "$1" && return 0; sleep 0.01; done
  echo "no answer from $1" >&2; return 1
}

start_host() {
  "$host_bin" --data-dir "$work/data" --http-port $HTTP_PORT --https-port $HTTPS_PORT --no-beacon --no-backups \
    2>"$work/host.log" &
  host_pid=$!
}

stop_host() { kill "$host_pid"; wait "$host_pid" 2>/dev/null || true; host_pid=""; }

# Requests/sec, p50 and p99 (ms) of one wrk run: "rps p50 p99".
run_wrk() {
  wrk -t2 -c$CONNS -d${SECS}s --latency "$1" 2>/dev/null | awk '
    function ms(v) { if (v ~ /us$/) return v/1000; if (v ~ /ms$/) return v+0; if (v ~ /s$/) return v*1000; return v }
    /^ +50%/ { p50 = ms($2) } /^ +99%/ { p99 = ms($2) } /^Requests\/sec/ { rps = $2 }
    END { printf "%.0f %.2f %.2f", rps, p50, p99 }'
}

start_host

wait_for "http://127.0.0.1:$HTTP_PORT/api/health"

# nginx serves the same bytes, with as many workers as the host has loops, on
# loopback in the foreground, from a configuration written into the build
# folder (the served files stay in the work folder, which its workers can read).
mkdir -p "$work/www/api/sync"
curl -fs "http://127.0.0.1:$HTTP_PORT/api/sync/version" > "$work/www/api/sync/version"
curl -fs "http://127.0.0.1:$HTTP_PORT/host.html" > "$work/www/host.html"
nginx_conf="$(cd "$build" && pwd)/http-bench-nginx.conf"
cat > "$nginx_conf" <<CONF
worker_processes $WORKERS;
daemon off;
error_log $work/nginx-error.log;
pid $work/nginx.pid;
events { worker_connections 1024; }
http {
  access_log off;
  client_body_temp_path $work/nginx-body;
  proxy_temp_path $work/nginx-proxy;
  fastcgi_temp_path $work/nginx-fastcgi;
  uwsgi_temp_path $work/nginx-uwsgi;
  scgi_temp_path $work/nginx-scgi;
  types { application/json json; text/html html; }
  server {
    listen 127.0.0.1:$NGINX_PORT;
    root $work/www;
    location = /api/sync/version { default_type "application/json; charset=utf-8"; add_header Cache-Control no-store; }
  }
}
CONF
nginx -c "$nginx_conf" &
nginx_pid=$!
wait_for "http://127.0.0.1:$NGINX_PORT/host.html"

# The better of two runs of each, taken in turn (host, nginx, host, nginx), so
# that a change in the shared machine's load between runs weighs on both sides.
better() {  # "rps p50 p99" "rps p50 p99"
  awk -v a="$1" -v b="$2" 'BEGIN { split(a, x, " "); split(b, y, " "); print (y[1] + 0 > x[1] + 0 ? b : a) }'
}
for target in /api/sync/version /host.html; do
  k1="$(run_wrk "http://127.0.0.1:$HTTP_PORT$target")"
  n1="$(run_wrk "http://127.0.0.1:$NGINX_PORT$target")"
  k2="$(run_wrk "http://127.0.0.1:$HTTP_PORT$target")"
  n2="$(run_wrk "http://127.0.0.1:$NGINX_PORT$target")"
  read -r k_rps k_p50 k_p99 <<<"$(better "$k1" "$k2")"
  read -r n_rps n_p50 n_p99 <<<"$(better "$n1" "$n2")"
  ratio=$(awk -v a="$k_rps" -v b="$n_rps" 'BEGIN { printf "%.2f", (b > 0 ? a / b : 0) }')
  p99_ratio=$(awk -v a="$k_p99" -v b="$n_p99" 'BEGIN { printf "%.2f", (b > 0 ? a / b : 0) }')
  echo "http: $target at $CONNS connections, $WORKERS workers each: kestov $k_rps req/s (p50 $k_p50 ms, p99 $k_p99 ms), nginx $n_rps req/s (p50 $n_p50 ms, p99 $n_p99 ms); host/nginx $ratio (goal >= 1.0), p99 host/nginx $p99_ratio (goal <= 1.0)"
done

rss=$(awk '/VmRSS/ { print $2 }' /proc/$host_pid/status)
stop_host
echo "http: resident memory after the load runs: $((rss / 1024)) MB"

# A catalogue of 200,000 cards, then time from start to the first answer.
sqlite3 "$work/data/kestov.db" <<'SQL'
BEGIN;
WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < 200000)
INSERT INTO products (code, gtin, name, name_en, name_ar, selling_price, cost_price)
SELECT printf('%06d', i), printf('0622%010d', i), 'Product ' || i, 'PRODUCT ' || i, 'صنف ' || i, 10 + i % 90, 5 + i % 40 FROM n;
COMMIT;
SQL
t0=$(date +%s%N)
start_host
wait_for "http://127.0.0.1:$HTTP_PORT/api/health"
t1=$(date +%s%N)
sleep 1
rss=$(awk '/VmRSS/ { print $2 }' /proc/$host_pid/status)
echo "http: host start to first answer with 200000 products: $(( (t1 - t0) / 1000000 )) ms; resident memory at idle: $((rss / 1024)) MB"
stop_host
