#!/usr/bin/env bash
# Load figures for the companion server, side by side with nginx and Python's http.server on
# loopback: static file and /api/auth/status rates with "Connection: close", /api/state and
# /api/agent/context latency over a 100k-event store, memory idle and under 100 connections,
# and a normal request while 1,000 idle connections are held open.
# Usage: companion_load.sh BINARY. Needs wrk, nginx (nginx-light) and python3; every server
# listens on 127.0.0.1 only and is stopped at the end. Each load run lasts a few seconds.
set -euo pipefail
binary=$(realpath "$1")
source_dir=$(cd "$(dirname "$0")/.." && pwd)
static_dir="$source_dir/mobile_app"
seconds=${BENCH_SECONDS:-5}
for tool in wrk nginx python3 sqlite3 curl; do
  command -v "$tool" >/dev/null || { echo "companion_load: $tool is missing (make bench installs it)"; exit 1; }
done
ulimit -n 4096  # 1,000 held connections on each side

work=$(mktemp -d)
pids=()
cleanup() {
  for pid in "${pids[@]}"; do kill "$pid" 2>/dev/null || true; done
  wait 2>/dev/null || true
  rm -rf "$work"
}
trap cleanup EXIT

free_port() { python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1",0)); print(s.getsockname()[1])'; }
wait_for() {  # URL
  for _ in $(seq 100); do curl -s -o /dev/null "$1" && return 0; sleep 0.1; done
  echo "companion_load: $1 does not answer"; exit 1
}
rate() {  # URL -> requests per second with a new connection per request
  wrk -t2 -c16 -d"${seconds}s" -H 'Connection: close' "$1" | awk '/Requests\/sec/ {print $2}'
}
latency() {  # URL -> p50 / p99 in ms, two clients
  wrk -t1 -c2 -d"${seconds}s" --latency -H 'Connection: close' "$1" |
    awk '/^ +50%/ {p50=$2} /^ +99%/ {p99=$2} END {print p50 " / " p99}'
}
rss_kb() { awk '/VmRSS/ {print $2}' "/proc/$1/status"; }

# A demo document on the mock source, and a store of 100,000 events over the last 30 days.
"$binary" init --dir "$work" >/dev/null
python3 - "$work/bridge.config.json" <<'PY'
import json, sys
doc = json.load(open(sys.argv[1], encoding="utf-8"))
doc["watch"]["source"] = "mock"
json.dump(doc, open(sys.argv[1], "w", encoding="utf-8"), ensure_ascii=False, indent=2)
PY
"$binary" --config "$work/bridge.config.json" events --limit 1 >/dev/null  # creates the schema
sqlite3 "$work/runtime/bridge.db" <<'SQL'
WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < 100000)
INSERT INTO message_events (session_name, session_kind, sender_name, sent_at, content, source)
SELECT '项目群' || (i % 40), 'group', '同事' || (i % 97),
       strftime('%Y-%m-%dT%H:%M:%S', 'now', 'localtime', '-' || (i * 26) || ' seconds'),
       '麻烦尽快确认第 ' || i || ' 号预算审核，明天要交报价单', 'mock'
FROM n;
SQL

companion_port=$(free_port)
"$binary" --config "$work/bridge.config.json" companion --host 127.0.0.1 --port "$companion_port" >/dev/null &
companion_pid=$!
pids+=("$companion_pid")

nginx_port=$(free_port)
mkdir -p "$work/nginx/logs"
cat > "$work/nginx/nginx.conf" <<NGINX
daemon off;
worker_processes 2;
pid $work/nginx/nginx.pid;
error_log $work/nginx/logs/error.log;
events { worker_connections 4096; }
http {
  access_log off;
  client_body_temp_path $work/nginx/body;
  proxy_temp_path $work/nginx/proxy;
  fastcgi_temp_path $work/nginx/fastcgi;
  uwsgi_temp_path $work/nginx/uwsgi;
  scgi_temp_path $work/nginx/scgi;
  types { text/html html; }
  server { listen 127.0.0.1:$nginx_port; root $static_dir; }
}
NGINX
nginx -p "$work/nginx" -c "$work/nginx/nginx.conf" &
pids+=($!)

python_port=$(free_port)
python3 -m http.server --bind 127.0.0.1 --directory "$static_dir" "$python_port" >/dev/null 2>&1 &
pids+=($!)

companion="http://127.0.0.1:$companion_port"
wait_for "$companion/api/auth/status"
wait_for "http://127.0.0.1:$nginx_port/index.html"
wait_for "http://127.0.0.1:$python_port/index.html"
idle_rss=$(rss_kb "$companion_pid")

echo "== static index.html, Connection: close, ${seconds}s each (requests/s)"
companion_static=$(rate "$companion/index.html")
nginx_static=$(rate "http://127.0.0.1:$nginx_port/index.html")
python_static=$(rate "http://127.0.0.1:$python_port/index.html")
printf '  companion %10s\n  nginx     %10s\n  python    %10s\n' "$companion_static" "$nginx_static" "$python_static"
python3 - "$companion_static" "$nginx_static" "$python_static" <<'PY'
import sys
c, n, p = map(float, sys.argv[1:])
print(f"  companion / nginx = {c / n:.2f} (goal >= 0.5), companion / python = {c / p:.1f} (goal >= 5)")
PY
echo "== GET /api/auth/status (requests/s): $(rate "$companion/api/auth/status")"

echo "== latency over 100k events, p50 / p99"
echo "  /api/state          $(latency "$companion/api/state")   (goal p99 < 50ms)"
echo "  /api/agent/context  $(latency "$companion/api/agent/context")"

echo "== memory (RSS)"
peak=0
wrk -t2 -c100 -d"${seconds}s" "$companion/api/auth/status" >/dev/null &
load=$!
while kill -0 "$load" 2>/dev/null; do
  now=$(rss_kb "$companion_pid"); [ "$now" -gt "$peak" ] && peak=$now
  sleep 0.2
done
echo "  idle ${idle_rss} kB, under 100 connections up to ${peak} kB"

echo "== 1,000 idle connections held open"
python3 - "$companion_port" <<'PY'
import socket, sys, time, urllib.request
port = int(sys.argv[1])
held = []
for _ in range(1000):
    s = socket.create_connection(("127.0.0.1", port))
    held.append(s)
time.sleep(0.5)
start = time.monotonic()
with urllib.request.urlopen(f"http://127.0.0.1:{port}/api/auth/status", timeout=10) as reply:
    reply.read()
elapsed = time.monotonic() - start
print(f"  {len(held)} held; a normal request answered in {elapsed * 1000:.1f} ms (goal < 1000 ms)")
for s in held:
    s.close()
PY
