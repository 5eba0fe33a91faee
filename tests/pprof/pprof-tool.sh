#!/usr/bin/env bash
# Prints the path of the pprof command-line tool, built from Debian's golang-github-google-pprof-dev
# with Debian's golang-go (offline) into CACHE_DIR once and reused from there; exits 77 when they
# are not installed.
#   pprof-tool.sh CACHE_DIR
set -euo pipefail
cache="$1"
if ! command -v go >/dev/null 2>&1 || [ ! -d /usr/share/gocode/src/github.com/google/pprof ]; then
  exit 77
fi
mkdir -p "$cache"
pprof="$cache/pprof"
(
  flock 9
  if [ ! -x "$pprof" ]; then
    mkdir -p "$cache/gocache"
    GO111MODULE=off GOPATH=/usr/share/gocode GOCACHE="$cache/gocache" GOFLAGS= GOPROXY=off \
      go build -o "$pprof.tmp" github.com/google/pprof >&2
    mv "$pprof.tmp" "$pprof"
  fi
) 9>"$cache/.pprof-build.lock"
echo "$pprof"
