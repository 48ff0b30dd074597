#!/usr/bin/env bash
# Installs what building and testing need on a fresh Debian machine, builds the abi3
# release wheel once (scripts/release_wheel.sh) and installs it into the project's
# virtual environment (.venv).
# Sourced by demo.sh and test.sh; safe to run again (finished steps are skipped).
set -euo pipefail
ROOT="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
PYTHON="${PYTHON:-python3}"
VENV="$ROOT/.venv"

# Libraries and data from Debian; tools only where the machine has no such command
# (Node.js and npm, for one, often come from elsewhere).
APT_LIBRARIES=(unicode-data libgtest-dev)
declare -A APT_TOOLS=([cmake]=cmake [ninja]=ninja-build [g++]=g++ [node]=nodejs [npm]=npm [clang-format]=clang-format)
missing=()
for pkg in "${APT_LIBRARIES[@]}"; do
  dpkg -s "$pkg" >/dev/null 2>&1 || missing+=("$pkg")
done
for tool in "${!APT_TOOLS[@]}"; do
  command -v "$tool" >/dev/null 2>&1 || missing+=("${APT_TOOLS[$tool]}")
done
if ((${#missing[@]})); then
  echo "setup: installing ${missing[*]}" >&2
  SUDO=""
  [ "$(id -u)" = 0 ] || SUDO=sudo
  $SUDO apt-get update -qq
  DEBIAN_FRONTEND=noninteractive $SUDO apt-get install -y -qq "${missing[@]}" >/dev/null
fi

if [ ! -x "$VENV/bin/python" ]; then
  "$PYTHON" -m venv "$VENV"
  "$VENV/bin/pip" install -q --upgrade pip
fi
# The development tools (a CMake new enough for stable-ABI modules, pytest, mypy, ...)
# live in the environment and come first on PATH for the scripts.
"$VENV/bin/pip" install -q -r "$ROOT/requirements-dev.txt"
export PATH="$VENV/bin:$PATH"

# One build of the release wheel per source state; every environment installs that wheel.
stamp="$(cd "$ROOT" && find pyproject.toml CMakeLists.txt cmake native python morvane_native.pyi third_party_pins/tree_sitter \
  README.md LICENSE LICENSES requirements-release.txt scripts/release_wheel.sh tools/fetch_grammar_sources.py \
  -maxdepth 3 -type f -not -path '*/fetched/*' | LC_ALL=C sort | xargs cat | sha256sum | cut -c1-16)"
if [ "$(cat "$ROOT/dist/release/SOURCE_STAMP" 2>/dev/null)" != "$stamp" ] ||
  ! ls "$ROOT"/dist/release/morvane_native-*.whl >/dev/null 2>&1; then
  echo "setup: building the release wheel (compiles the grammars; takes a few minutes)" >&2
  VENV="$VENV" bash "$ROOT/scripts/release_wheel.sh" >/dev/null
  echo "$stamp" >"$ROOT/dist/release/SOURCE_STAMP"
fi
WHEEL="$(ls "$ROOT"/dist/release/morvane_native-*.whl | head -n 1)"
export WHEEL
# The parsing runtime and grammars that the release build compiled, for the other builds.
TREE_SITTER_ARCHIVE="$ROOT/build/tree-sitter/libmorvane_tree_sitter.a"
export TREE_SITTER_ARCHIVE
"$VENV/bin/pip" install -q --force-reinstall --no-deps "$WHEEL"
