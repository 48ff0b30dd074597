#!/usr/bin/env bash
# Checks the sources for the systems this machine does not run, with zig's cross compilers
# (from the package index):
#   - the whole module (core and Python boundary) for macOS arm64 and x86_64, Linux arm64
#     and Linux with musl, against this interpreter's headers (the limited API they
#     declare is the same everywhere; only pyconfig.h differs, and Linux's serves these);
#   - the core for Windows x64 (its Python headers, with Windows' own pyconfig.h, are not
#     to be had here, so the boundary is left to a Windows build);
#   - SHA-256's ARMv8 instructions for real: its native test, built for arm64, under
#     qemu-user (installed here from Debian when missing).
# Without optimisation, which is enough to find the portability faults and much faster.
# Needs the environment made by setup.sh (VENV) and the fetched grammar sources.
set -euo pipefail
ROOT="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
VENV="${VENV:-$ROOT/.venv}"
PY="$VENV/bin/python"
OUT="$ROOT/build/cross"
cd "$ROOT"
"$PY" -m pip install -q -r requirements-release.txt
ZIG="$("$PY" -c 'import os, ziglang; print(os.path.join(os.path.dirname(ziglang.__file__), "zig"))')"
PYINC="$("$PY" -c 'import sysconfig; print(sysconfig.get_paths()["include"])')"
TS_INC="third_party_pins/tree_sitter/fetched/tree-sitter/vendor/tree-sitter/lib/include"
[ -d "$TS_INC" ] || "$PY" tools/fetch_grammar_sources.py --if-stale >&2
export ZIG_GLOBAL_CACHE_DIR="$OUT/zig-cache" ZIG_LOCAL_CACHE_DIR="$OUT/zig-cache"
rm -rf "$OUT/obj"
mkdir -p "$OUT/obj"

# This interpreter's pyconfig.h restates feature macros that zig's C library headers set.
FLAGS=(-std=c++20 -O0 -ffp-contract=off -Wall -Wextra -Wno-unused-parameter -Wno-missing-field-initializers
  -Wno-macro-redefined
  -DPy_LIMITED_API=0x030a0000 -DMORVANE_VERSION=\"check\" -Inative/core -Inative/python -I"$PYINC" -I"$TS_INC"
  -I"$TS_INC/..")

# check TARGET FILE...: compiles every file to an object for TARGET.
check() {
  local target="$1" failed=0
  shift
  mkdir -p "$OUT/obj/$target"
  for file in "$@"; do
    local object="$OUT/obj/$target/$(basename "$(dirname "$file")")-$(basename "$file" .cpp).o"
    nice "$ZIG" c++ -target "$target" "${FLAGS[@]}" -c "$file" -o "$object" || failed=1
  done
  if [ $failed = 0 ]; then echo "cross: $target compiles"; else echo "cross: $target FAILED"; fi
  return $failed
}

status=0
for target in aarch64-macos x86_64-macos aarch64-linux-gnu.2.28 x86_64-linux-musl; do
  check "$target" native/core/*.cpp native/python/*.cpp || status=1
done
check x86_64-windows-gnu native/core/*.cpp || status=1

if ! command -v qemu-aarch64 >/dev/null 2>&1 && command -v apt-get >/dev/null 2>&1; then
  SUDO=""
  [ "$(id -u)" = 0 ] || SUDO=sudo
  DEBIAN_FRONTEND=noninteractive $SUDO apt-get install -y -qq qemu-user >/dev/null 2>&1 ||
    { $SUDO apt-get update -qq && DEBIAN_FRONTEND=noninteractive $SUDO apt-get install -y -qq qemu-user >/dev/null; } || true
fi
if command -v qemu-aarch64 >/dev/null 2>&1 && [ -d /usr/src/googletest/googletest ]; then
  GT=/usr/src/googletest/googletest
  test_bin="$OUT/sha256_test-aarch64"
  nice "$ZIG" c++ -target aarch64-linux-musl -static -std=c++20 -O2 -w -I"$GT/include" -I"$GT" -Inative/core \
    "$GT/src/gtest-all.cc" "$GT/src/gtest_main.cc" native/core/sha256.cpp tests/native/sha256_test.cpp -o "$test_bin"
  if qemu-aarch64 "$test_bin" >"$OUT/sha256_test-aarch64.log" 2>&1 && grep -q "armv8-sha2" "$OUT/sha256_test-aarch64.log"; then
    echo "cross: SHA-256 with the ARMv8 instructions passes its test under qemu"
  else
    cat "$OUT/sha256_test-aarch64.log"
    echo "cross: SHA-256 on arm64 FAILED"
    status=1
  fi
else
  echo "cross: qemu-user or the GoogleTest sources are missing; SHA-256's ARMv8 path not run"
fi
exit $status
