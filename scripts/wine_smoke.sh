#!/usr/bin/env bash
# Starts the Windows executable under Wine on a system-chosen loopback port, reads the banner,
# and checks that the page is served with the security headers and that a foreign Host is
# refused. Usage: scripts/wine_smoke.sh path/to/zevu-lab.exe
set -euo pipefail
exe=$1
version=$(head -n 1 "$(dirname "$0")/../VERSION")
log=$(mktemp)
wine "$exe" -no-open -listen 127.0.0.1:0 >"$log" 2>&1 </dev/null &
pid=$!
cleanup() { kill "$pid" 2>/dev/null || true; wait "$pid" 2>/dev/null || true; rm -f "$log"; }
trap cleanup EXIT

address=
for _ in $(seq 1 300); do
  address=$(sed -n 's/^Local-only address: \(http[^[:space:]]*\).*/\1/p' "$log" | head -n 1)
  [ -n "$address" ] && break
  kill -0 "$pid" 2>/dev/null || { cat "$log"; echo "smoke: zevu-lab.exe exited early"; exit 1; }
  sleep 0.1
done
[ -n "$address" ] || { cat "$log"; echo "smoke: no banner"; exit 1; }
head -n 1 "$log" | grep -qxF "ZEVU Lab $version" || { cat "$log"; echo "smoke: bad first line"; exit 1; }

headers=$(curl -sS -D - -o /dev/null "$address/")
echo "$headers" | head -n 1 | grep -q ' 200' || { echo "$headers"; echo "smoke: GET / not 200"; exit 1; }
for h in Cache-Control Content-Security-Policy Cross-Origin-Opener-Policy \
         Cross-Origin-Resource-Policy Referrer-Policy X-Content-Type-Options X-Frame-Options; do
  echo "$headers" | grep -qi "^$h:" || { echo "$headers"; echo "smoke: missing $h"; exit 1; }
done

status=$(curl -sS -o "$log.body" -w '%{http_code}' -H 'Host: example.com' "$address/")
body=$(cat "$log.body"); rm -f "$log.body"
[ "$status" = 403 ] && [ "$body" = "loopback host required" ] || {
  echo "smoke: foreign Host answered $status '$body'"; exit 1; }
echo "smoke: zevu-lab.exe under Wine serves $address as expected"
