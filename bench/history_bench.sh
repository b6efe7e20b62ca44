#!/usr/bin/env bash
# history_bench: what the history and a study's comparison cost on an output folder of a study
# of 40 runs of two arms, each arm's log 4 MiB, against the floor of hashing the same logs with
# sha256sum once, in one run on this machine (a ratio, since the machine's speed varies):
#
#   first history   GET /api/history, the first after a start of the service: every run is
#                   checked, every log hashed (goal: at most 1.5x the floor);
#   history again   the same call repeated: nothing changed, so nothing is read again (goal: at
#                   most 0.1x the floor);
#   compare again   GET /api/compare?study=<id> repeated (goal: at most 0.1x the floor).
#
# Each repeated figure is the median of 5 calls. Also prints the service's peak resident memory
# after the first call next to what it held before it (goal: within 64 MiB of it).
#
# Then, on another output folder, the history of 500 runs (as many as it lists) whose receipts
# are each just under the 4 MiB read limit (a version line of nearly all of it, as a service
# before the bound on the version could write; every run verifies): the service's resident
# memory after the history and its peak, beside its idle memory (goal: within 64 MiB of it, as
# the checks it keeps hold only what the history and the comparison show).
#
# Usage: bench/history_bench.sh   (Linux; builds the service Release in BUILD_DIR, default
# build/release, and uses curl and python3; CASES=study or CASES=receipts runs one part only).
# Everything it starts listens on 127.0.0.1 and ends with it.
set -euo pipefail
cd "$(dirname "$0")/.."
root=$PWD
build=${BUILD_DIR:-build/release}
runs=${RUNS:-40}
log_mib=${LOG_MIB:-4}
cases=${CASES:-all}
big_runs=500

cmake -S . -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release >/dev/null
cmake --build "$build" -j 2 --target zevu-lab test-agent zevu_resources >/dev/null

work=$(mktemp -d)
service_pid=
cleanup() {
  [ -n "$service_pid" ] && kill "$service_pid" 2>/dev/null
  wait 2>/dev/null
  rm -rf "$work"
}
trap cleanup EXIT

mkdir -p "$work/bin" "$work/home" "$work/runs"
cat >"$work/bin/xdg-open" <<EOF2
#!/bin/sh
printf '%s\n' "\$1" >"$work/url"
EOF2
chmod +x "$work/bin/xdg-open"
plan=$work/plan.txt
printf 'version out codex-cli 1.0.0\nlogin out Logged in using ChatGPT\nexec megabytes %d\n' \
  "$log_mib" >"$plan"

# Starts the service over the output folder; sets address and auth.
start_service() {
  rm -f "$work/url"
  HOME=$work/home PATH="$work/bin:/usr/bin:/bin" ZEVU_TEST_AGENT_PLAN=$plan \
    "$build/zevu-lab" -listen 127.0.0.1:0 -output "$work/runs" -codex "$root/$build/test-agent" \
    >>"$work/service.log" 2>&1 &
  service_pid=$!
  for _ in $(seq 100); do [ -s "$work/url" ] && break; sleep 0.1; done
  local url
  url=$(cat "$work/url")
  address=${url#http://}
  address=${address%%/*}
  auth=(-H "X-ZEVU-Lab-Token: ${url##*#token=}")
}
stop_service() {
  kill "$service_pid"
  wait "$service_pid" 2>/dev/null || true
  service_pid=
}
# Prints the seconds one GET of path takes, failing unless it answers 200.
timed_get() {
  curl -sf -o /dev/null -w '%{time_total}\n' "${auth[@]}" "http://$address$1"
}
median_of_5() {
  for _ in 1 2 3 4 5; do timed_get "$1"; done | sort -n | sed -n 3p
}
resident_kib() { awk '/^VmRSS:/ {print $2}' "/proc/$service_pid/status"; }
peak_kib() { awk '/^VmHWM:/ {print $2}' "/proc/$service_pid/status"; }

study_case() {
echo "making a study of $runs runs of arms A and C, each log $log_mib MiB ..."
start_service
study_id=$(curl -sf "${auth[@]}" -X POST \
  --data "{\"arms\":[\"A\",\"C\"],\"repeats\":$runs,\"acknowledge_usage\":true}" \
  "http://$address/api/study" | python3 -c 'import json,sys; print(json.load(sys.stdin)["study_id"])')
for _ in $(seq 1200); do
  curl -sf "${auth[@]}" "http://$address/api/study/$study_id" | grep -q '"status":"complete"' && break
  sleep 0.5
done
curl -sf "${auth[@]}" "http://$address/api/study/$study_id" | grep -q '"status":"complete"' ||
  { echo "history_bench: the study did not complete" >&2; exit 1; }
stop_service

mapfile -t logs < <(find "$work/runs" -name codex-combined.log | sort)
# The floor, measured as the median of three for a steadier figure.
floor=$(for _ in 1 2 3; do
  python3 - "${logs[@]}" <<'PY'
import subprocess, sys, time
start = time.perf_counter()
subprocess.run(["sha256sum", *sys.argv[1:]], stdout=subprocess.DEVNULL, check=True)
print(f"{time.perf_counter() - start:.6f}")
PY
done | sort -n | sed -n 2p)

start_service
idle=$(resident_kib)
first=$(timed_get /api/history)
peak=$(peak_kib)
again=$(median_of_5 /api/history)
timed_get "/api/compare?study=$study_id" >/dev/null
compare=$(median_of_5 "/api/compare?study=$study_id")
stop_service

python3 - "$floor" "$first" "$again" "$compare" "$idle" "$peak" "${#logs[@]}" "$log_mib" <<'PY'
import sys
floor, first, again, compare = map(float, sys.argv[1:5])
idle, peak, logs, mib = map(int, sys.argv[5:9])
print(f"\nfloor: sha256sum of the {logs} logs ({logs * mib} MiB): {floor * 1000:8.1f} ms")
print(f"{'call':<16}{'ms':>10}{'x floor':>10}{'goal':>8}  holds")
for name, took, goal in (("first history", first, 1.5), ("history again", again, 0.1),
                         ("compare again", compare, 0.1)):
    ratio = took / floor
    print(f"{name:<16}{took * 1000:10.1f}{ratio:10.3f}{goal:8.1f}  {'yes' if ratio <= goal else 'NO'}")
grown = (peak - idle) / 1024
print(f"resident memory: {idle / 1024:.1f} MiB idle, peak {peak / 1024:.1f} MiB after the first "
      f"history: {grown:+.1f} MiB (goal: within 64 MiB) {'yes' if grown <= 64 else 'NO'}")
PY
}

receipts_case() {
  echo "making $big_runs runs of arms A and C whose receipts are at the 4 MiB read limit ..."
  rm -rf "$work/runs" && mkdir -p "$work/runs"
  printf 'version out codex-cli 1.0.0\nlogin out Logged in using ChatGPT\nexec out tokens used 5\n' \
    >"$plan"
  start_service
  local run_id
  run_id=$(curl -sf "${auth[@]}" -X POST --data '{"arms":["A","C"],"acknowledge_usage":true}' \
    "http://$address/api/run" | python3 -c 'import json,sys; print(json.load(sys.stdin)["run_id"])')
  for _ in $(seq 600); do
    curl -sf "${auth[@]}" "http://$address/api/run/$run_id" | grep -q '"status":"complete"' && break
    sleep 0.2
  done
  stop_service
  # Copies of the run under other IDs, each receipt rewritten exactly as the service writes it
  # (checked on the original), with a version line that takes it to just under the limit.
  python3 - "$work/runs" "$big_runs" <<'PY'
import json, os, shutil, sys
base, count = sys.argv[1], int(sys.argv[2])
(original,) = os.listdir(base)
text = open(os.path.join(base, original, "RECEIPT.json"), encoding="utf-8").read()
dump = lambda r: json.dumps(r, indent=2, ensure_ascii=False) + "\n"
receipt = json.loads(text)
if dump(receipt) != text:
    sys.exit("history_bench: this receipt cannot be rewritten as the service writes it")
limit = 4 * 1024 * 1024
receipt["codex"]["version"] = ""
receipt["codex"]["version"] = "v" * (limit - 64 - len(dump(receipt).encode()))
stamp = original.split("_")[0]
for i in range(count):
    receipt["run_id"] = f"{i + 1:024x}"
    folder = os.path.join(base, f"{stamp}_{receipt['run_id']}")
    shutil.copytree(os.path.join(base, original), folder)
    with open(os.path.join(folder, "RECEIPT.json"), "w", encoding="utf-8") as f:
        f.write(dump(receipt))
shutil.rmtree(os.path.join(base, original))
PY
  start_service
  local idle first after peak verified
  idle=$(resident_kib)
  first=$(timed_get /api/history)
  after=$(resident_kib)
  peak=$(peak_kib)
  verified=$(curl -sf "${auth[@]}" "http://$address/api/history" | grep -o '"verdict":"verified"' | wc -l)
  stop_service
  python3 - "$first" "$idle" "$after" "$peak" "$verified" "$big_runs" <<'PY'
import sys
first = float(sys.argv[1])
idle, after, peak, verified, runs = map(int, sys.argv[2:7])
grown = (after - idle) / 1024
print(f"\nhistory of {runs} runs with receipts at the read limit ({verified} verified): "
      f"{first * 1000:.1f} ms")
print(f"resident memory: {idle / 1024:.1f} MiB idle, {after / 1024:.1f} MiB after the history "
      f"({grown:+.1f} MiB; goal: within 64 MiB) {'yes' if grown <= 64 else 'NO'}; "
      f"peak {peak / 1024:.1f} MiB")
PY
}

case $cases in
  all) study_case; receipts_case ;;
  study) study_case ;;
  receipts) receipts_case ;;
  *) echo "history_bench: CASES is all, study or receipts" >&2; exit 2 ;;
esac
