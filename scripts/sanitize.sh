#!/usr/bin/env bash
# Builds the module with AddressSanitizer and UndefinedBehaviorSanitizer and runs the
# Python test suite against that build: `sanitize.sh [pytest arguments]`. With --native
# it runs the native tests (CTest) of the same sanitized core instead. Needs the
# environment made by setup.sh. This build confines file reads by the component walk that
# systems without openat2 use, so that the suite covers both ways (the release wheel uses
# openat2), and links the parsing runtime and grammars that the release build compiled,
# where they exist.
set -euo pipefail
ROOT="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
VENV="${VENV:-$ROOT/.venv}"
BUILD="$ROOT/build/sanitize"
export PATH="$VENV/bin:$PATH"
source "$ROOT/scripts/quietly.sh"
ARCHIVE="${TREE_SITTER_ARCHIVE:-$ROOT/build/tree-sitter/libmorvane_tree_sitter.a}"
archive=()
[ -f "$ARCHIVE" ] && archive=(-DMORVANE_TREE_SITTER_ARCHIVE="$ARCHIVE")
quietly cmake -S "$ROOT" -B "$BUILD" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DMORVANE_SANITIZE=ON -DMORVANE_NO_OPENAT2=ON \
  -DMORVANE_NATIVE_TESTS=ON -DPython_EXECUTABLE="$VENV/bin/python" "${archive[@]}"

if [ "${1:-}" = "--native" ]; then
  cmake --build "$BUILD" -j2 --target morvane_native_tests
  export ASAN_OPTIONS="abort_on_error=1:halt_on_error=1"
  export UBSAN_OPTIONS="print_stacktrace=1:halt_on_error=1"
  cd "$BUILD" && exec ctest --output-on-failure
fi

cmake --build "$BUILD" -j2 --target morvane_native
cp "$ROOT/morvane_native.pyi" "$BUILD/" 2>/dev/null || true

# The interpreter itself is not instrumented: load the runtime first, and leave the
# interpreter's own deliberate leaks at exit out of the report.
export LD_PRELOAD="$(g++ -print-file-name=libasan.so) $(g++ -print-file-name=libubsan.so)"
export ASAN_OPTIONS="detect_leaks=0:abort_on_error=1:halt_on_error=1:detect_stack_use_after_return=0"
export UBSAN_OPTIONS="print_stacktrace=1:halt_on_error=1"
export PYTHONPATH="$BUILD"
export MORVANE_SANITIZED=1
cd "$ROOT"
[ $# -gt 0 ] || set -- tests
exec "$VENV/bin/python" -m pytest -q -p no:cacheprovider -x "$@"
