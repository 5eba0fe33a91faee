#!/usr/bin/env bash
# Checks the kit's Arrow IPC files with the npm package apache-arrow.
#   run-arrow-check.sh DATA_TEST_BINARY OUT_DIR
# Runs the C++ tests that write the case files (<case>.arrow and the expected <case>.json) into
# OUT_DIR, installs the node package here when node_modules is missing, then reads every file
# back with node. Exits 77 (skipped) when node or npm is not installed.
set -euo pipefail
here="$(cd "$(dirname "$0")" && pwd)"
test_bin="$1"
out_dir="$2"

if ! command -v node >/dev/null 2>&1 || ! command -v npm >/dev/null 2>&1; then
  echo "arrow node check skipped: node or npm is not installed"
  exit 77
fi
# Several checks run at once under ctest -j: one installs while the others wait on the lock, so
# none of them reads a half-installed package. The marker is written only after a full install.
(
  flock 9
  if [ ! -f "$here/node_modules/.orvane-installed" ]; then
    (cd "$here" && { npm ci --silent --no-audit --no-fund || npm install --silent --no-audit --no-fund; })
    touch "$here/node_modules/.orvane-installed"
  fi
) 9>"$here/.install.lock"

rm -rf "$out_dir"
mkdir -p "$out_dir"
ORVANE_ARROW_CHECK_DIR="$out_dir" "$test_bin" --gtest_brief=1 --gtest_filter='ArrowNodeCheck.*'
node "$here/check-arrow.mjs" "$out_dir"
