#!/usr/bin/env bash
# The kit as a plugin author meets it: installed with `cmake --install` into a scratch prefix and
# as the kit's .deb unpacked into a scratch root, then used with nothing but the installed tree:
#   1. the installed tree holds no path of the build machine;
#   2. the example data source builds out of tree against the prefix and answers plugin-host;
#   3. `plugin-host new` writes a project that builds against the unpacked .deb and runs under
#      `plugin-host demo` unchanged;
#   4. the generated plugin, started with profiling enabled, gives heap and CPU profiles whose
#      stacks the pprof tool reads with named kit functions, and its symbol route names an address;
#   5. the same main.cc linked through `pkg-config --cflags --libs --static` alone answers health;
#   6. every code block of docs/GUIDE.md compiles against the same tree.
# Only the public headers and no test library are installed, and backend/datasource/serve.h
# brings no gRPC or protobuf header along.
# Usage: install_test.sh SOURCE_DIR BUILD_DIR   (GENPROTO_PYTHON: the generated Python modules)
set -euo pipefail
src=$1
build=$2
work=$(mktemp -d "${TMPDIR:-/tmp}/orvane-install-test.XXXXXX")
trap 'rm -rf "$work"' EXIT
cd "$work"

step() { echo "== $*"; }
configure() {  # configure SOURCE BUILD PREFIX
  cmake -S "$1" -B "$2" -G Ninja -DCMAKE_BUILD_TYPE=Release -DCMAKE_CXX_COMPILER=g++-12 \
        -DCMAKE_C_COMPILER=gcc-12 -DCMAKE_PREFIX_PATH="$3" >"$2.configure.log" 2>&1 ||
    { cat "$2.configure.log"; return 1; }
}
compile() {  # compile BUILD
  cmake --build "$1" -j 2 >"$1.build.log" 2>&1 || { grep -v 'warning: Using' "$1.build.log" | tail -40; return 1; }
}

step "cmake --install into a scratch prefix"
prefix=$work/prefix
cmake --install "$build" --prefix "$prefix" --component kit >/dev/null
test -f "$prefix/lib/cmake/OrvanePluginKit/OrvanePluginKitConfig.cmake"
test -f "$prefix/include/orvane-plugin-kit/backend/datasource/serve.h"
test -f "$prefix/include/orvane-plugin-kit/genproto/pluginv2/backend.pb.h"
test -f "$prefix/lib/pkgconfig/orvane-plugin-kit.pc"
if grep -rIl -e "$src" -e "$build" "$prefix" >/dev/null 2>&1; then
  echo "installed files name the build machine's paths:"; grep -rIl -e "$src" -e "$build" "$prefix"; exit 1
fi
if grep -rl -e "$src" -e "$build" "$prefix/lib" "$prefix/lib/cmake" >/dev/null 2>&1; then
  echo "installed libraries or CMake files name the build machine's paths"; exit 1
fi
inc=$prefix/include/orvane-plugin-kit
for internal in json/internal data/internal backend/grpcplugin backend/wire backend/testing backend/proxy/testing \
    backend/serve/serve_services.h runtime/absl; do
  if [ -e "$inc/$internal" ]; then echo "internal header(s) installed: $internal"; exit 1; fi
done
if ls "$prefix"/lib/*testing* >/dev/null 2>&1; then echo "a test library is installed"; exit 1; fi
# The author's first include names only the kit's own types.
echo '#include "backend/datasource/serve.h"' >serve.cc
if g++-12 -std=c++20 -I"$inc" -I"$inc/genproto" -E -H serve.cc 2>&1 >/dev/null | grep -E '/(grpcpp?|google/protobuf)/'; then
  echo "backend/datasource/serve.h includes gRPC or protobuf headers (above)"; exit 1
fi
pc() { PKG_CONFIG_PATH=$prefix/lib/pkgconfig pkg-config "$@" orvane-plugin-kit; }
pc --cflags --libs >/dev/null
host=$prefix/bin/plugin-host

if [ -f "$src/examples/datasource/CMakeLists.txt" ]; then
  step "the example data source, out of tree"
  cp -r "$src/examples/datasource" example
  configure example example-build "$prefix"
  compile example-build
  exe=$(find example-build -maxdepth 2 -type f -name example-datasource | head -1)
  # Calls that need no back end: a resource and a stream.
  "$host" resource "$exe" echo --plugin-id orvane-example-datasource | grep -q '"path":"echo"'
  "$host" stream "$exe" count/3 --plugin-id orvane-example-datasource | grep -q '3 packets'
  # Without a back end URL its health check says so.
  if "$host" health "$exe" --plugin-id orvane-example-datasource >health.out 2>&1; then
    echo "health without a URL unexpectedly OK"; exit 1
  fi
  grep -q 'backend unreachable' health.out
fi

step "make package: the kit's .deb unpacked into a scratch root"
(cd "$build" && cpack -G DEB >"$work/cpack.log" 2>&1) || { cat "$work/cpack.log"; exit 1; }
kit_deb=$(ls "$build"/packages/orvane-plugin-kit-dev_*.deb)
plugin_deb=$(ls "$build"/packages/orvane-quillet-datasource_*.deb)
root=$work/root
dpkg-deb -x "$kit_deb" "$root"
dpkg-deb -c "$plugin_deb" | grep -q './usr/bin/quillet-datasource'

step "plugin-host new, built against the unpacked package, run under plugin-host demo"
"$root/usr/bin/plugin-host" new my-plugin --dir my-plugin >/dev/null
configure my-plugin my-plugin-build "$root/usr"
compile my-plugin-build
file my-plugin-build/my-plugin | grep -q 'statically linked'
"$root/usr/bin/plugin-host" demo my-plugin-build/my-plugin --plugin-id my-plugin >demo.out ||
  { cat demo.out; exit 1; }
grep -q 'message: my-plugin is running' demo.out

step "the generated plugin's heap and CPU profiles read by pprof, its symbol route"
pprof=$("$src/tests/pprof/pprof-tool.sh" "$build/pprof-tool") ||
  { echo "the pprof tool could not be built (golang-go, golang-github-google-pprof-dev)"; exit 1; }
mkdir profiles
/usr/bin/python3 "$src/tests/install/profile_check.py" my-plugin-build/my-plugin "$pprof" "$work/profiles"

step "the same plugin linked through pkg-config alone answers health"
# shellcheck disable=SC2046  # pkg-config's output is a list of flags
g++-12 -O1 -o pc-plugin my-plugin/main.cc $(pc --cflags --libs --static) 2>pc-link.log ||
  { grep -v 'warning: Using' pc-link.log | tail -40; exit 1; }
file pc-plugin | grep -q 'statically linked'
"$host" health ./pc-plugin --plugin-id my-plugin | grep -q 'my-plugin is running'

step "every code block of docs/GUIDE.md compiles"
mkdir guide
python3 "$src/tests/install/extract_guide.py" "$src/docs/GUIDE.md" guide
configure guide guide-build "$root/usr"
compile guide-build
echo "install test passed"
