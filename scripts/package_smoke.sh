#!/usr/bin/env bash
# Unpacks the Windows zip into a folder whose name has spaces and non-ASCII letters, starts the
# unpacked zevu-lab.exe under Wine with the given agent, and drives a complete two-arm run
# through the API, checking the run and its receipt; then the unpacked zevu-lab-verify.exe must
# find the run folder verified.
# The agent is installed as npm installs it on Windows: npm's codex.cmd shim with node.exe and
# the entry script beside it, the script relaying to the test agent. Without a Windows Node.js
# the test agent itself is the agent.
# Usage: scripts/package_smoke.sh ZIP TEST_AGENT_EXE [NODE_EXE]   (run with Wine set up)
set -euo pipefail
zip=$1 test_agent=$2 node=${3:-}
root=$(cd "$(dirname "$0")/.." && pwd)
smoke="$root/build/package-smoke"
where="$smoke/Zévu Ünpacked Lab"
rm -rf "$smoke"
mkdir -p "$where"

printf 'login out Logged in using ChatGPT\\n\nversion out codex-cli 0.0.0\nexec out tokens used 7\n' \
  >"$smoke/plan.txt"
ZEVU_TEST_AGENT_PLAN=$(winepath -w "$smoke/plan.txt")
ZEVU_TEST_AGENT_EXE=$(winepath -w "$test_agent")
export ZEVU_TEST_AGENT_PLAN ZEVU_TEST_AGENT_EXE
if [ -n "$node" ]; then
  npm="$smoke/npm global"
  mkdir -p "$npm/node_modules/@openai/codex/bin"
  cp "$root/src/agent/testing/codex.cmd" "$npm/codex.cmd"
  cp "$root/src/agent/testing/npm_agent.js" "$npm/node_modules/@openai/codex/bin/codex.js"
  ln "$node" "$npm/node.exe" 2>/dev/null || cp "$node" "$npm/node.exe"
  agent=$(winepath -w "$npm/codex.cmd")
else
  echo "package smoke: no Windows Node.js; the test agent itself is the agent"
  agent=$ZEVU_TEST_AGENT_EXE
fi
python3 -c 'import sys, zipfile; zipfile.ZipFile(sys.argv[1]).extractall(sys.argv[2])' "$zip" "$where"
exe=$(find "$where" -name zevu-lab.exe | head -n 1)
[ -n "$exe" ] || { echo "package smoke: no zevu-lab.exe in $zip"; exit 1; }
output="$where/Runs of José"
log=$(mktemp)
# The service opens the browser on its capability address; under Wine that ends in the host's
# xdg-open, and a stand-in for it hands the address to this script, as a browser would get it.
browser="$root/build/package-smoke/browser"
mkdir -p "$browser"
printf '#!/bin/sh\nprintf "%%s\\n" "$1" >"%s/opened"\n' "$browser" >"$browser/xdg-open"
chmod +x "$browser/xdg-open"
PATH="$browser:$PATH" wine "$exe" -listen 127.0.0.1:0 \
  -codex "$agent" -output "$(winepath -w "$output")" >"$log" 2>&1 </dev/null &
pid=$!
cleanup() { kill "$pid" 2>/dev/null || true; wait "$pid" 2>/dev/null || true; rm -f "$log"; }
trap cleanup EXIT

url=
for _ in $(seq 1 300); do
  url=$(head -n 1 "$browser/opened" 2>/dev/null || true)
  [ -n "$url" ] && break
  kill -0 "$pid" 2>/dev/null || { cat "$log"; echo "package smoke: zevu-lab.exe exited early"; exit 1; }
  sleep 0.1
done
[ -n "$url" ] || { cat "$log"; echo "package smoke: no capability address"; exit 1; }
address=${url%%/#token=*} token=${url##*#token=}

python3 - "$address" "$token" "$output" <<'PY'
import json, os, sys, time, urllib.request
address, token, output = sys.argv[1:]
def call(method, path, body=None):
    req = urllib.request.Request(address + path, method=method,
                                 data=None if body is None else json.dumps(body).encode(),
                                 headers={"X-ZEVU-Lab-Token": token})
    with urllib.request.urlopen(req, timeout=30) as r:
        return r.status, json.loads(r.read())
status, started = call("POST", "/api/run", {"arms": ["A", "D"], "acknowledge_usage": True})
assert status == 202, (status, started)
run = started["run_id"]
for _ in range(1200):
    _, state = call("GET", "/api/run/" + run)
    if state["status"] in ("complete", "cancelled", "failed"):
        break
    time.sleep(0.1)
assert state["status"] == "complete", state
receipt = state["receipt"]
arms = {a["arm"]: a for a in receipt["arms"]}
assert sorted(arms) == ["A", "D"], arms
for key, arm in arms.items():
    assert arm["status"] == "completed" and arm["exit_code"] == 0, arm
    assert arm["reported_tokens"] == 7, arm  # the agent's output came through
assert receipt["codex"]["version"] == "codex-cli 0.0.0", receipt["codex"]
folders = [f for f in os.listdir(output) if f.endswith(run)]
assert len(folders) == 1, os.listdir(output)
with open(os.path.join(output, folders[0], "RECEIPT.json"), encoding="utf-8") as f:
    assert json.load(f) == receipt, "RECEIPT.json differs from the published receipt"
print("package smoke: the unpacked zevu-lab.exe completed run", run, "in", repr(output))
PY

verifier=$(find "$where" -name zevu-lab-verify.exe | head -n 1)
[ -n "$verifier" ] || { echo "package smoke: no zevu-lab-verify.exe in $zip"; exit 1; }
run_folder=$(find "$output" -mindepth 1 -maxdepth 1 -type d | head -n 1)
if ! verified=$(wine "$verifier" "$(winepath -w "$run_folder")" </dev/null 2>&1); then
  echo "$verified"
  echo "package smoke: zevu-lab-verify.exe did not verify the run folder"
  exit 1
fi
echo "package smoke: $verified"
