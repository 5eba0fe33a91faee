#!/usr/bin/env bash
# Checks the profiling server's profiles with two independent readers: the pprof command-line
# tool (built here from Debian's golang-github-google-pprof-dev with Debian's golang-go, offline,
# and cached in the build tree) and the npm package pprof-format.
#   run-pprof-check.sh TEST_BINARY WORK_DIR [records-layer-stub]
# TEST_BINARY writes the profiles (its PprofPeerCheck tests) into WORK_DIR/profiles. Without the
# third argument the process's own records layer is linked, and the profiles must also carry
# the test binary's build ID and kit functions with file and line. Exits 77 (skipped) when
# neither reader can run.
set -euo pipefail
here="$(cd "$(dirname "$0")" && pwd)"
test_bin="$1"
work="$2"
stub="${3:-}"
profiles="$work/profiles"
rm -rf "$profiles"
mkdir -p "$profiles"

pprof_rc=0
pprof="$("$here/pprof-tool.sh" "$work")" || pprof_rc=$?
if [ "$pprof_rc" -ne 0 ] && [ "$pprof_rc" -ne 77 ]; then echo "building the pprof tool failed"; exit 1; fi
node_ok=""
if command -v node >/dev/null 2>&1 && command -v npm >/dev/null 2>&1; then node_ok=1; fi
if [ -z "$pprof" ] && [ -z "$node_ok" ]; then
  echo "pprof check skipped: neither go with golang-github-google-pprof-dev nor node/npm is installed"
  exit 77
fi

ORVANE_PPROF_CHECK_DIR="$profiles" "$test_bin" --gtest_brief=1 --gtest_filter='PprofPeerCheck.*'

status=0
if [ -n "$pprof" ]; then
  build_id="$(readelf -n "$test_bin" 2>/dev/null | sed -n 's/.*Build ID: *//p' | head -1)"
  expect() {  # file period-type sample-types
    local file="$profiles/$1.pb.gz" raw
    if ! raw="$("$pprof" -raw "$file" 2>&1)"; then
      echo "pprof -raw rejects $1: $raw"; status=1; return
    fi
    grep -qx "PeriodType: $2" <<<"$raw" || { echo "$1: period type is not '$2'"; status=1; }
    grep -qx "$3" <<<"$(sed 's/\[dflt\]//' <<<"$raw")" || { echo "$1: sample types are not '$3'"; echo "$raw" | head; status=1; }
    grep -q '^Period: [0-9]' <<<"$raw" || { echo "$1: no period"; status=1; }
    grep -A1 -x 'Mappings' <<<"$raw" | grep -q '^1: ' || { echo "$1: no mapping"; status=1; }
  }
  heap="alloc_objects/count alloc_space/bytes inuse_objects/count inuse_space/bytes"
  contention="contentions/count delay/nanoseconds"
  for p in heap allocs delta_heap fake_delta_heap; do expect "$p" "space bytes" "$heap"; done
  for p in block mutex delta_block delta_mutex fake_delta_mutex; do expect "$p" "contentions count" "$contention"; done
  expect tasks "tasks count" "tasks/count"
  expect threads "threadcreate count" "threadcreate/count"
  expect profile "cpu nanoseconds" "samples/count cpu/nanoseconds"
  grep -q '^Period: 1$' <(NO_COLOR=1 "$pprof" -raw "$profiles/delta_mutex.pb.gz") || { echo "delta_mutex: period is not 1"; status=1; }
  # The made-up records: mapping with its build ID, symbols with file and line.
  fake="$("$pprof" -raw "$profiles/fake_delta_heap.pb.gz")"
  grep -q '^1: 0x1000/0x9000/0x0 /opt/plugin/quillet 0123456789abcdef \[FN\]$' <<<"$fake" || { echo "fake_delta_heap: mapping"; echo "$fake"; status=1; }
  grep -q 'M=1 orvane::fake::Leaf[0-9] fake.cc:40' <<<"$fake" || { echo "fake_delta_heap: symbols"; echo "$fake"; status=1; }
  if [ -z "$stub" ]; then
    # The process's own records: the test binary's mapping with its build ID, and kit functions
    # with their files and lines in the CPU profile (a kit thread spins while it is taken).
    for p in heap tasks profile; do
      raw="$("$pprof" -raw "$profiles/$p.pb.gz")"
      grep -A1000 -x 'Mappings' <<<"$raw" | grep -q " $build_id" || { echo "$p: no mapping with build ID $build_id"; echo "$raw" | tail -20; status=1; }
    done
    # (pprof shows simplified names first, the full symbol name in parentheses.)
    raw="$("$pprof" -raw "$profiles/profile.pb.gz")"
    grep -Eq 'M=[0-9]+ .*backend/profiling/setup_test\.cc:[0-9]+' <<<"$raw" || { echo "profile: the spinning test thread is not there with file and line"; echo "$raw" | head -40; status=1; }
    raw="$("$pprof" -raw "$profiles/tasks.pb.gz")"
    grep -Eq 'M=[0-9]+ orvane::backend::HttpServer::Serve .*backend/profiling/http_server\.cc:[0-9]+' <<<"$raw" || { echo "tasks: the server's accept loop is not there with file and line"; echo "$raw" | head -40; status=1; }
    raw="$("$pprof" -raw "$profiles/threads.pb.gz")"
    grep -Eq 'orvane::backend::HttpServer::Serve .*backend/profiling/http_server\.cc:[0-9]+' <<<"$raw" || { echo "threads: no connection thread made by the server"; echo "$raw" | head -40; status=1; }
  fi
  [ "$status" = 0 ] && echo "pprof -raw accepts every profile"
fi

if [ -n "$node_ok" ]; then
  (
    flock 9
    if [ ! -f "$here/node_modules/.orvane-installed" ]; then
      (cd "$here" && { npm ci --silent --no-audit --no-fund || npm install --silent --no-audit --no-fund; })
      touch "$here/node_modules/.orvane-installed"
    fi
  ) 9>"$here/.install.lock"
  node "$here/check-pprof.mjs" "$profiles" || status=1
fi
exit "$status"
