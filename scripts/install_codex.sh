#!/usr/bin/env bash
# Installs the real agent (npm @openai/codex, pinned) into build/codex-cli/ for the tests that
# run it as a peer of the test agent. Quiet and idempotent: prints nothing when the pinned
# version is already there, and does nothing when npm is missing. Never touches ~/.codex: the
# install only unpacks the package; the tests give the agent a private HOME and CODEX_HOME.
# Usage: scripts/install_codex.sh   then   ZEVU_REAL_CODEX=build/codex-cli/node_modules/.bin/codex
set -euo pipefail
cd "$(dirname "$0")/.."

version=0.169.0
prefix=build/codex-cli
stamp=$prefix/.installed-$version

command -v npm >/dev/null 2>&1 || exit 0
[ -f "$stamp" ] && [ -x "$prefix/node_modules/.bin/codex" ] && exit 0

rm -rf "$prefix"
mkdir -p "$prefix"
# A private npm cache and config, so nothing of the user's npm set-up is read or changed.
npm_config_cache="$PWD/$prefix/.npm-cache" npm_config_userconfig=/dev/null npm_config_update_notifier=false \
  npm install --prefix "$prefix" --no-save --no-audit --no-fund --loglevel=error \
  "@openai/codex@$version" >/dev/null
touch "$stamp"
