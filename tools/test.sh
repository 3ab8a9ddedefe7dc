#!/usr/bin/env bash
# Builds and runs every test: a release build, an AddressSanitizer + UndefinedBehaviorSanitizer
# build, a ThreadSanitizer build of the threaded tests, and a short libFuzzer run of each fuzz
# target over its seed corpus. Installs missing Debian packages first.
set -euo pipefail
cd "$(dirname "$0")/.."
tools/install-deps.sh

jobs=$(nproc)
fuzz_secs=${QUENDA_FUZZ_SECONDS:-20}

build() { # dir, cmake args...
  local dir=$1; shift
  cmake -S . -B "$dir" -G Ninja "$@" >/dev/null
  cmake --build "$dir" -j "$jobs"
}

echo "== release"
build build/release -DCMAKE_BUILD_TYPE=Release
ctest --test-dir build/release --output-on-failure -j "$jobs"

echo "== asan+ubsan"
build build/asan -DCMAKE_BUILD_TYPE=Debug -DQUENDA_SANITIZE=address,undefined -DQUENDA_BENCH=OFF
ASAN_OPTIONS=detect_leaks=1:abort_on_error=1 UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1 \
  ctest --test-dir build/asan --output-on-failure -j "$jobs"

echo "== tsan (threaded tests)"
build build/tsan -DCMAKE_BUILD_TYPE=Debug -DQUENDA_SANITIZE=thread -DQUENDA_BENCH=OFF
TSAN_OPTIONS=halt_on_error=1:second_deadlock_stack=1 \
  ctest --test-dir build/tsan --output-on-failure -j "$jobs" -L threads

echo "== fuzz smoke (${fuzz_secs}s each)"
build build/fuzz -DCMAKE_BUILD_TYPE=RelWithDebInfo -DCMAKE_C_COMPILER=clang -DCMAKE_CXX_COMPILER=clang++ -DQUENDA_FUZZ=ON
for f in build/fuzz/bin/fuzz_*; do
  [ -x "$f" ] || continue
  name=${f##*/fuzz_}
  work=$(mktemp -d)
  dirs=("$work")
  [ -d "tests/corpus/$name" ] && dirs+=("tests/corpus/$name")
  echo "-- $name"
  if ! "$f" -max_total_time="$fuzz_secs" -timeout=10 -rss_limit_mb=2048 "${dirs[@]}" >"$work.log" 2>&1; then
    tail -n 40 "$work.log"
    echo "fuzz target $name failed"
    rm -rf "$work" "$work.log"
    exit 1
  fi
  grep -E '^(Done|INFO: Loaded)' "$work.log" | tail -n 2 || true
  rm -rf "$work" "$work.log"
done
echo "== all tests passed"
