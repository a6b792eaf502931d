#!/usr/bin/env bash
# The test command: installs what is missing, then builds every preset and runs all its tests
# (the win32 ones under wine). Exits non-zero when any step of any preset fails.
set -uo pipefail

root=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
cd "$root"

presets=(${TAVRIN_PRESETS:-linux linux-asan linux-tsan win32})
# Each fuzz target (linux-asan) runs this long from its corpus; a crash, a leak or a sanitizer
# report fails it.
export TAVRIN_FUZZ_SECONDS=${TAVRIN_FUZZ_SECONDS:-60}

# The win32 tests run in a wine setup of this checkout's own, under build/, so that test runs of
# two checkouts side by side neither share nor end each other's wine server.
mkdir -p build
export WINEPREFIX=${WINEPREFIX:-$root/build/wine}

bash scripts/setup.sh || { echo "test: setup failed" >&2; exit 1; }

failed=()
for preset in "${presets[@]}"; do
  echo "=== $preset ==="
  start=$(date +%s)
  if [ "$preset" = win32 ]; then
    # One persistent wine server for the whole run: every test case is a wine process of its
    # own, and each would otherwise start (and wait for) a server of its own.
    export WINEDEBUG=-all
    wineserver -p
    wine cmd /c exit >/dev/null 2>&1 || true
  fi
  if ! cmake --workflow --preset "$preset"; then
    failed+=("$preset")
  fi
  if [ "$preset" = win32 ]; then
    wineserver -k || true
  fi
  echo "=== $preset: $(( $(date +%s) - start )) s ==="
done

if [ ${#failed[@]} -gt 0 ]; then
  echo "test: FAILED presets: ${failed[*]}" >&2
  exit 1
fi
echo "test: all presets passed: ${presets[*]}"
