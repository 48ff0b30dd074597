#!/usr/bin/env bash
# Builds the release wheel for this Linux machine's architecture into dist/release/, the
# way a user's pip would build it from the source distribution:
#   1. the pinned grammar sources are fetched with npm (once per lockfile);
#   2. the source distribution is made (dist/release/morvane_native-*.tar.gz);
#   3. the parsing runtime and grammars are compiled once, from the sources inside the
#      source distribution, into build/tree-sitter/libmorvane_tree_sitter.a, which the
#      wheel, the native tests and the sanitizer build then all link;
#   4. the wheel is built from the source distribution with npm out of reach and with a
#      C/C++ toolchain from the package index (zig) that links against glibc 2.28;
#   5. auditwheel checks that it needs nothing newer than manylinux_2_28; it is tagged so.
# Needs the environment made by setup.sh (VENV), a C compiler for step 3 and npm for step 1.
#   bash scripts/release_wheel.sh
set -euo pipefail
ROOT="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
VENV="${VENV:-$ROOT/.venv}"
PY="$VENV/bin/python"
OUT="$ROOT/dist/release"
WORK="$ROOT/build/release"
ARCHIVE_BUILD="$ROOT/build/tree-sitter"
GLIBC=2.28
ARCH="$(uname -m)"
export PATH="$VENV/bin:$PATH"
source "$ROOT/scripts/quietly.sh"

"$PY" -m pip install -q -r "$ROOT/requirements-release.txt"

echo "release: grammar sources" >&2
"$PY" "$ROOT/tools/fetch_grammar_sources.py" --if-stale >&2

echo "release: source distribution" >&2
rm -rf "$OUT" "$WORK"
mkdir -p "$OUT" "$WORK"
"$PY" -m build --sdist --outdir "$OUT" "$ROOT" >/dev/null
SDIST="$(ls "$OUT"/morvane_native-*.tar.gz)"
tar -xzf "$SDIST" -C "$WORK"
SRC="$(ls -d "$WORK"/morvane_native-*/)"
if [ ! -f "$SRC/third_party_pins/tree_sitter/fetched/tree-sitter/vendor/tree-sitter/lib/src/lib.c" ]; then
  echo "release: the source distribution lacks the grammar sources" >&2
  exit 1
fi

echo "release: parsing runtime and grammars (compiled once for every build of this run)" >&2
quietly cmake -S "$SRC" -B "$ARCHIVE_BUILD" -G Ninja -DCMAKE_BUILD_TYPE=Release -DPython_EXECUTABLE="$PY"
quietly nice cmake --build "$ARCHIVE_BUILD" -j2 --target morvane_tree_sitter
ARCHIVE="$ARCHIVE_BUILD/libmorvane_tree_sitter.a"

echo "release: wheel, with zig targeting glibc $GLIBC" >&2
TOOLS="$WORK/tools"
mkdir -p "$TOOLS"
# The zig executable itself: pip's isolated build hides this environment's packages.
ZIG="$("$PY" -c 'import os, ziglang; print(os.path.join(os.path.dirname(ziglang.__file__), "zig"))')"
for tool in cc c++; do
  printf '#!/bin/sh\nexec "%s" %s -target %s-linux-gnu.%s "$@"\n' "$ZIG" "$tool" "$ARCH" "$GLIBC" >"$TOOLS/zig-$tool"
  chmod +x "$TOOLS/zig-$tool"
done
# The wheel must build from the source distribution alone: an npm that fails on use.
printf '#!/bin/sh\necho "npm is not available to release builds" >&2\nexit 1\n' >"$TOOLS/npm"
chmod +x "$TOOLS/npm"
PATH="$TOOLS:$PATH" CC="$TOOLS/zig-cc" CXX="$TOOLS/zig-c++" \
  ZIG_GLOBAL_CACHE_DIR="$WORK/zig-cache" ZIG_LOCAL_CACHE_DIR="$WORK/zig-cache" \
  nice "$PY" -m pip wheel -q --no-deps -w "$WORK/wheel" "$SDIST" \
  --config-settings=build-dir="$WORK/cmake" \
  --config-settings=cmake.define.MORVANE_TREE_SITTER_ARCHIVE="$ARCHIVE"

echo "release: manylinux check" >&2
RAW="$(ls "$WORK"/wheel/morvane_native-*.whl)"
"$PY" -m auditwheel show "$RAW" | tee "$WORK/auditwheel.txt" >&2
TAG="$(tr '\n' ' ' <"$WORK/auditwheel.txt" | sed -n 's/.*platform tag: *"\(manylinux_[0-9]*_[0-9]*\)_.*/\1/p')"
if [ -z "$TAG" ] || [ "$(printf '%s\n' "$TAG" "manylinux_${GLIBC//./_}" | sort -t_ -k2,2n -k3,3n | tail -1)" != "manylinux_${GLIBC//./_}" ]; then
  echo "release: the wheel needs a newer glibc than $GLIBC (${TAG:-no manylinux tag})" >&2
  exit 1
fi
# Nothing to bundle (the module loads only the C library), so tagging is all that
# auditwheel repair would do: tag the wheel for the glibc it was linked against.
cp "$RAW" "$OUT/"
"$PY" -m wheel tags --remove --platform-tag "manylinux_${GLIBC//./_}_$ARCH" "$OUT/$(basename "$RAW")" >/dev/null
WHEEL="$(ls "$OUT"/morvane_native-*.whl)"
echo "release: $WHEEL" >&2
echo "$WHEEL"
