#!/bin/sh
# Pipes the sample exposition ($1) into `promtool check metrics`, which parses it and lints it.
# Exits 77 (the test's skip code) when promtool is missing.
set -eu
if ! command -v promtool >/dev/null 2>&1; then
  echo "promtool not found (Debian package prometheus): skipping the exposition check"
  exit 77
fi
out=$(mktemp)
trap 'rm -f "$out"' EXIT
"$1" >"$out"
promtool check metrics <"$out"
