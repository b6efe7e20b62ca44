#!/usr/bin/env bash
# http_bench: what one poll of a run's state costs the service, against nginx serving a file of
# the same bytes, in one run on this machine; then what a local process can make the service
# hold with connections that never complete a request.
#
#   1. Builds the service Release (BUILD_DIR, default build/release) and starts it with the test
#      agent as its agent, in a private home and output folder.
#   2. Starts a run whose agent sleeps, so that GET /api/run/<id> has a live run to answer, and
#      keeps a GET /api/status waiting on an agent whose sign-in check takes 30 s (the service
#      gives up after 20 s and is asked again) for the whole measurement.
#   3. Starts nginx (Debian's nginx-light) on loopback serving the poll's answer as a file, and
#      runs wrk (16 kept-alive connections, 5 s, --latency) against both, ROUNDS
#      times (default 3), the two in turn, so that a neighbour's load on a shared machine falls
#      on both alike. It prints every round, the ratio of the service's requests per second to
#      nginx's in each, and whether the goal holds on the median round: at least nginx's
#      requests per second (ratio >= 1.0) with a 99th percentile under 2 ms. The goal is
#      printed, never enforced: a figure on a busy machine is no reason to fail anything.
#   4. Opens 2,000 connections that each send a header and never the body it announces, and one
#      that sends a chunk extension without end, and prints the service's descriptors, resident
#      memory and how long a fresh GET / takes meanwhile.
#
# Usage: [PIN=1] [ROUNDS=N] bench/http_bench.sh   (Linux; installs nginx-light, wrk, curl and python3 when
# missing through scripts/setup.sh). Everything it starts listens on 127.0.0.1 and ends with it.
# wrk runs two threads and nginx a worker per core. With PIN=1 both servers run on CPU 1 and wrk
# on CPU 0, each with one thread (nginx with one worker), so that on a machine of two cores a
# percentile measures the server rather than the scheduler's sharing of a core: two threads on
# one core take turns of about 3 ms, which is what a 99th percentile then shows.
set -euo pipefail
cd "$(dirname "$0")/.."
root=$PWD
build=${BUILD_DIR:-build/release}
scripts/setup.sh bench

cmake -S . -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release >/dev/null
cmake --build "$build" -j 2 --target zevu-lab test-agent zevu_resources >/dev/null

server_cpu=()
client_cpu=()
wrk_threads=2
nginx_workers=auto
if [ "${PIN:-0}" = 1 ]; then
  server_cpu=(taskset -c 1)
  client_cpu=(taskset -c 0)
  wrk_threads=1
  nginx_workers=1
fi
wrk_load="-t$wrk_threads -c16 -d5s"

work=$(mktemp -d)
service_pid=
nginx_pid=
status_pid=
cleanup() {
  [ -n "$status_pid" ] && kill "$status_pid" 2>/dev/null
  [ -n "$nginx_pid" ] && kill "$nginx_pid" 2>/dev/null
  [ -n "$service_pid" ] && kill "$service_pid" 2>/dev/null
  wait 2>/dev/null
  rm -rf "$work"
}
trap cleanup EXIT

free_port() {
  python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1",0)); print(s.getsockname()[1])'
}

# --- The service, with the test agent; the capability comes from a stand-in browser opener.
mkdir -p "$work/bin" "$work/home" "$work/runs"
cat >"$work/bin/xdg-open" <<EOF
#!/bin/sh
printf '%s\n' "\$1" >"$work/url"
EOF
chmod +x "$work/bin/xdg-open"
plan=$work/plan.txt
signed_in='version out codex-cli 1.0.0\nlogin out Logged in using ChatGPT\n'
printf "$signed_in"'exec sleep 600000\n' >"$plan"
HOME=$work/home PATH="$work/bin:/usr/bin:/bin" ZEVU_TEST_AGENT_PLAN=$plan \
  "${server_cpu[@]}" "$build/zevu-lab" -listen 127.0.0.1:0 -output "$work/runs" -codex "$root/$build/test-agent" \
  >"$work/service.log" 2>&1 &
service_pid=$!
for _ in $(seq 100); do [ -s "$work/url" ] && break; sleep 0.1; done
url=$(cat "$work/url")
address=${url#http://}
address=${address%%/*}
token=${url##*#token=}
auth=(-H "X-ZEVU-Lab-Token: $token")

run_id=$(curl -sf "${auth[@]}" -X POST --data '{"arms":["A"],"acknowledge_usage":true}' \
  "http://$address/api/run" | python3 -c 'import json,sys; print(json.load(sys.stdin)["run_id"])')
poll=http://$address/api/run/$run_id
for _ in $(seq 100); do
  curl -sf "${auth[@]}" "$poll" | grep -q '"status":"running"' && break
  sleep 0.1
done

# From now on the agent's sign-in check hangs: each status query waits the service's whole
# limit for it.
printf 'version out codex-cli 1.0.0\nlogin sleep 30000\nexec sleep 600000\n' >"$plan"
(while true; do curl -s -o /dev/null "${auth[@]}" "http://$address/api/status"; done) &
status_pid=$!

# --- nginx serving the same bytes.
mkdir -p "$work/www" "$work/nginx"
curl -sf "${auth[@]}" "$poll" >"$work/www/run.json"
chmod -R a+rX "$work"
nginx_port=$(free_port)
cat >"$work/nginx/nginx.conf" <<EOF
worker_processes $nginx_workers;
pid $work/nginx/nginx.pid;
error_log $work/nginx/error.log;
daemon off;
events { worker_connections 1024; }
http {
  access_log off;
  client_body_temp_path $work/nginx/body;
  proxy_temp_path $work/nginx/proxy;
  fastcgi_temp_path $work/nginx/fastcgi;
  uwsgi_temp_path $work/nginx/uwsgi;
  scgi_temp_path $work/nginx/scgi;
  default_type application/json;
  server {
    listen 127.0.0.1:$nginx_port;
    root $work/www;
  }
}
EOF
"${server_cpu[@]}" nginx -p "$work/nginx" -c "$work/nginx/nginx.conf" &
nginx_pid=$!
for _ in $(seq 50); do curl -sf -o /dev/null "http://127.0.0.1:$nginx_port/run.json" && break; sleep 0.1; done

# --- wrk against both; requests/s and the 99th percentile in milliseconds.
measure() {
  local out
  # shellcheck disable=SC2086 # the load is words for wrk
  out=$("${client_cpu[@]}" wrk $wrk_load --latency "$@")
  python3 - "$out" <<'EOF'
import re, sys
text = sys.argv[1]
rps = float(re.search(r"Requests/sec:\s+([\d.]+)", text).group(1))
def percentile(p):
    value, unit = re.search(rf"^\s+{p}%\s+([\d.]+)(us|ms|s)\s*$", text, re.M).groups()
    return float(value) * {"us": 0.001, "ms": 1.0, "s": 1000.0}[unit]
errors = re.search(r"Non-2xx or 3xx responses: (\d+)", text)
print(f"{rps:.0f} {percentile(50):.2f} {percentile(90):.2f} {percentile(99):.2f} "
      f"{errors.group(1) if errors else 0}")
EOF
}
bytes=$(wc -c <"$work/www/run.json")
rounds=${ROUNDS:-3}
results=()
for round in $(seq "$rounds"); do
  read -r svc_rps svc_p50 svc_p90 svc_p99 svc_bad < <(measure "${auth[@]}" "$poll")
  read -r ngx_rps ngx_p50 ngx_p90 ngx_p99 ngx_bad < <(measure "http://127.0.0.1:$nginx_port/run.json")
  results+=("$round zevu-lab $svc_rps $svc_p50 $svc_p90 $svc_p99 $svc_bad")
  results+=("$round nginx $ngx_rps $ngx_p50 $ngx_p90 $ngx_p99 $ngx_bad")
done
status_waiting=$(ps -o pid= --ppid "$service_pid" | wc -l)

pinned=
[ "${PIN:-0}" = 1 ] && pinned=", servers on CPU 1 and wrk on CPU 0"
echo "GET /api/run/<id> ($bytes bytes) vs nginx serving the same bytes: wrk $wrk_load, loopback$pinned"
echo "(a GET /api/status waits on the agent's sign-in meanwhile; agent processes of the service now: $status_waiting)"
python3 - "${results[@]}" <<'EOF'
import statistics, sys
rows = [line.split() for line in sys.argv[1:]]
print(f"{'round':>5} {'':10} {'requests/s':>11} {'p50 ms':>8} {'p90 ms':>8} {'p99 ms':>8} {'non-2xx':>8}")
for r in rows:
    print(f"{r[0]:>5} {r[1]:10} {r[2]:>11} {r[3]:>8} {r[4]:>8} {r[5]:>8} {r[6]:>8}")
svc = [r for r in rows if r[1] == "zevu-lab"]
ngx = [r for r in rows if r[1] == "nginx"]
ratios = [float(s[2]) / float(n[2]) for s, n in zip(svc, ngx)]
p99s = [float(s[5]) for s in svc]
print("ratio of nginx's requests/s by round: " + ", ".join(f"{x:.2f}" for x in ratios))
ratio, p99 = statistics.median(ratios), statistics.median(p99s)
verdict = lambda ok: "met" if ok else "NOT met"
print(f"median ratio {ratio:.2f} (goal >= 1.00: {verdict(ratio >= 1.0)}), median p99 {p99:.2f} ms "
      f"(goal < 2 ms: {verdict(p99 < 2)}): goal {verdict(ratio >= 1.0 and p99 < 2)}")
EOF

# --- Connections that never complete a request.
echo
echo "connections that never complete a request (the service keeps at most 512 open)"
python3 - "$address" "$service_pid" <<'EOF'
import resource, socket, sys, time
host, port = sys.argv[1].rsplit(":", 1)
pid = sys.argv[2]
soft, hard = resource.getrlimit(resource.RLIMIT_NOFILE)
resource.setrlimit(resource.RLIMIT_NOFILE, (hard, hard))

def descriptors():
    import os
    return len(os.listdir(f"/proc/{pid}/fd"))

def rss_mib():
    for line in open(f"/proc/{pid}/status"):
        if line.startswith("VmRSS:"):
            return int(line.split()[1]) / 1024
    return 0.0

def fresh_get_ms():
    start = time.monotonic()
    s = socket.create_connection((host, int(port)), timeout=10)
    s.sendall(b"GET / HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n\r\n")
    head = s.recv(64)
    s.close()
    took = (time.monotonic() - start) * 1000
    return took, head.split(b"\r\n")[0].decode()

print(f"{'':44s} {'descriptors':>11s} {'RSS MiB':>8s} {'fresh GET / ms':>15s}")
took, line = fresh_get_ms()
print(f"{'before':44s} {descriptors():11d} {rss_mib():8.1f} {took:15.1f}  {line}")
held = []
for i in range(2000):
    s = socket.create_connection((host, int(port)), timeout=10)
    s.sendall(b"POST /api/run HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Length: 1000\r\n\r\n")
    held.append(s)
time.sleep(0.5)
took, line = fresh_get_ms()
print(f"{'2,000 bodies announced, never sent':44s} {descriptors():11d} {rss_mib():8.1f} {took:15.1f}  {line}")
closed = 0
for s in held:
    s.setblocking(False)
    try:
        if s.recv(1) == b"":
            closed += 1
    except BlockingIOError:
        pass
    except OSError:
        closed += 1
print(f"  of those, closed by the service to make room: {closed}")
for s in held:
    s.close()

s = socket.create_connection((host, int(port)), timeout=10)
s.sendall(b"POST /api/run HTTP/1.1\r\nHost: 127.0.0.1\r\nTransfer-Encoding: chunked\r\n\r\n1;")
sent = 0
piece = b"e" * 65536
try:
    while sent < 256 * 1024 * 1024:
        s.sendall(piece)
        sent += len(piece)
except OSError:
    pass
answer = b""
try:
    answer = s.recv(64)
except OSError:
    pass
s.close()
answered = answer.split(b"\r\n")[0].decode() or "(closed)"
took, line = fresh_get_ms()
label = f"chunk extension without end ({sent // (1 << 20)} MiB sent)"
print(f"{label:44s} {descriptors():11d} {rss_mib():8.1f} {took:15.1f}  {line}")
print(f"  the service answered it: {answered}")
EOF
