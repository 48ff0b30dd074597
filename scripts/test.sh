#!/usr/bin/env bash
# Runs the whole test suite on a fresh machine: installs what it needs, builds the
# release wheel, runs the Python tests against the installed wheel, checks its stubs, and
# a user's script and the cluster layer with both type checkers, runs the native tests,
# the Python tests again on Python 3.10 and 3.13 where the machine has them, and the
# vector tests again under NumPy 1.
set -euo pipefail
ROOT="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
source "$ROOT/scripts/setup.sh"
source "$ROOT/scripts/quietly.sh"
cd "$ROOT"

# An interpreter of Python $1 (such as 3.13): on PATH, or installed by pyenv; none if neither.
find_python() {
  local candidate
  for candidate in "$(command -v "python$1" || true)" \
    $(ls -d "${PYENV_ROOT:-$HOME/.pyenv}/versions/$1".*/bin/python 2>/dev/null | sort -V | tail -n 1); do
    if [ -n "$candidate" ] && "$candidate" -c '' >/dev/null 2>&1; then
      echo "$candidate"
      return
    fi
  done
}

status=0
echo "== Native sources formatted as .clang-format says"
find native tests/native \( -name '*.cpp' -o -name '*.h' -o -name '*.inc' \) -print0 | xargs -0 clang-format --dry-run -Werror || status=1

echo "== Pinned TypeScript and Rust sources for the parser tests (third_party_pins/test_corpora)"
# Fetched, never built. Without them (no registry in reach) the tests that sample them skip.
(cd "$ROOT/third_party_pins/test_corpora" && npm ci --ignore-scripts --no-audit --no-fund --silent) ||
  echo "the TypeScript sources were not fetched: their tests skip"
if command -v cargo >/dev/null 2>&1; then
  cargo fetch --locked --quiet --manifest-path "$ROOT/third_party_pins/test_corpora/Cargo.toml" ||
    echo "the Rust sources were not fetched: their tests skip"
else
  echo "no cargo here: the Rust sources' tests skip"
fi

echo "== Python tests"
(cd "$ROOT/tests" && "$VENV/bin/python" -m pytest -q -p no:cacheprovider "$ROOT/tests") || status=1

echo "== Typed stubs of the installed wheel against its module"
(cd "$ROOT/tests" && "$VENV/bin/python" -m mypy.stubtest morvane_native) || status=1

echo "== A user's script type-checked against the installed wheel (mypy, pyright)"
# Outside the source tree, as a user's project would be: only the installed stubs count.
typing_dir="$(mktemp -d)"
cp "$ROOT/tests/typing/user_script.py" "$typing_dir/"
(cd "$typing_dir" && "$VENV/bin/python" -m mypy --strict --no-incremental user_script.py) || status=1
(cd "$typing_dir" && "$VENV/bin/pyright" --pythonpath "$VENV/bin/python" user_script.py) || status=1
rm -rf "$typing_dir"

echo "== The cluster layer type-checked (mypy, pyright)"
"$VENV/bin/python" -m mypy --strict --no-incremental "$ROOT/python/morvane_cluster" || status=1
"$VENV/bin/pyright" --pythonpath "$VENV/bin/python" "$ROOT/python/morvane_cluster" || status=1

if [ -f "$ROOT/tests/native/CMakeLists.txt" ]; then
  echo "== Native tests"
  archive=()
  [ -f "$TREE_SITTER_ARCHIVE" ] && archive=(-DMORVANE_TREE_SITTER_ARCHIVE="$TREE_SITTER_ARCHIVE")
  if quietly cmake -S "$ROOT" -B "$ROOT/build/native-tests" -G Ninja -DCMAKE_BUILD_TYPE=Release \
    -DMORVANE_NATIVE_TESTS=ON -DPython_EXECUTABLE="$VENV/bin/python" "${archive[@]}" &&
    quietly cmake --build "$ROOT/build/native-tests" -j2 --target morvane_native_tests; then
    (cd "$ROOT/build/native-tests" && ctest --output-on-failure) || status=1
  else
    echo "native tests FAILED to build (output above)"
    status=1
  fi
fi

echo "== Python tests on the oldest and the newest Python the wheel serves, where this machine has them"
# The demo's pinned dependencies are built for the main interpreter only: its test stays out.
for version in 3.10 3.13; do
  other="$(find_python "$version")"
  if [ -z "$other" ]; then
    echo "no Python $version here: skipped"
    continue
  fi
  echo "-- Python $version ($other)"
  OTHER_VENV="$ROOT/.venv-py$version"
  [ -x "$OTHER_VENV/bin/python" ] || "$other" -m venv "$OTHER_VENV"
  "$OTHER_VENV/bin/pip" install -q -r "$ROOT/requirements-test.txt"
  "$OTHER_VENV/bin/pip" install -q --force-reinstall --no-deps "$WHEEL"
  (cd "$ROOT/tests" && "$OTHER_VENV/bin/python" -m pytest -q -p no:cacheprovider --ignore=test_demo.py "$ROOT/tests") ||
    status=1
done

if [ -f "$ROOT/tests/test_vector_ops.py" ]; then
  echo "== Vector tests under NumPy 1"
  NP1="$ROOT/.venv-numpy1"
  [ -x "$NP1/bin/python" ] || "$PYTHON" -m venv "$NP1"
  "$NP1/bin/pip" install -q "numpy<2" pytest
  "$NP1/bin/pip" install -q --force-reinstall --no-deps "$WHEEL"
  (cd "$ROOT/tests" && "$NP1/bin/python" -m pytest -q -p no:cacheprovider "$ROOT/tests/test_vector_ops.py") || status=1
fi
exit $status
