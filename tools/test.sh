#!/usr/bin/env bash
# Builds and runs every test: a release build, an AddressSanitizer + UndefinedBehaviorSanitizer
# build, a ThreadSanitizer build of the threaded tests, and a short libFuzzer run of each fuzz
# target over its seed corpus. Installs missing Debian packages first.
#
# usage: tools/test.sh                  everything (what CI runs)
#        tools/test.sh --quick [DIR...]  the inner loop: the ASan+UBSan build only, and the tests
#                                        of the test folders named (tests/DIR; all when none)
#
# Every run ends with a summary, also kept in build/test-summary.txt: wall and CPU time (user,
# system) of each stage, the number of tests each pass ran, and the ten slowest tests of each
# pass. QUENDA_JOBS sets the parallelism of the builds and of the fuzz runs (default: all cores),
# QUENDA_TEST_JOBS that of the test passes (default: twice QUENDA_JOBS: most tests spend their
# time waiting on their peers' answers and timers, not on a core), QUENDA_FUZZ_SECONDS the length
# of each fuzz run.
set -euo pipefail
cd "$(dirname "$0")/.."

quick=0
folders=()
if [ "${1:-}" = --quick ]; then
  quick=1
  shift
  folders=("$@")
  for d in "${folders[@]}"; do
    [ -d "tests/$d" ] || { echo "test.sh: no test folder tests/$d" >&2; exit 2; }
  done
elif [ $# -gt 0 ]; then
  sed -n '6,8p' "$0" | sed 's/^# \{0,1\}//' >&2
  exit 2
fi

jobs=${QUENDA_JOBS:-$(nproc)}
test_jobs=${QUENDA_TEST_JOBS:-$((2 * jobs))}
fuzz_secs=${QUENDA_FUZZ_SECONDS:-20}
mkdir -p build
summary=build/test-summary.txt
stages=$(mktemp)
passes=$(mktemp)
trap 'report; rm -f "$stages" "$passes" "$cpu"' EXIT

cpu=$(mktemp)
# CPU seconds (user, system) of every finished child process so far, read from the second line
# of the shell's `times` (run in this shell: a subshell's counts only its own children).
cpu_seconds() {
  awk 'NR == 2 {
    split($1, u, /[ms]/); split($2, s, /[ms]/)
    printf "%.2f %.2f", u[1] * 60 + u[2], s[1] * 60 + s[2] }' "$cpu"
}

# stage NAME COMMAND...: runs the command, records its wall and CPU time.
stage() {
  local name=$1; shift
  local t0 c0 t1 c1 rc=0
  t0=$(date +%s.%N)
  times >"$cpu"
  c0=$(cpu_seconds)
  "$@" || rc=$?
  t1=$(date +%s.%N)
  times >"$cpu"
  c1=$(cpu_seconds)
  echo "$name $t0 $t1 $c0 $c1 $rc" >>"$stages"
  return "$rc"
}

# ctest_pass NAME BUILD_DIR ctest-args...: one test pass, its junit file kept for the summary.
ctest_pass() {
  local name=$1 dir=$2; shift 2
  local junit=$PWD/$dir/test-results.xml
  rm -f "$junit"
  echo "$name $junit" >>"$passes"
  # A failed pass does not stop the run: the later passes still show what they find, and the
  # command fails at its end.
  stage "test:$name" ctest --test-dir "$dir" --output-on-failure -j "$test_jobs" \
    --output-junit "$junit" "$@" || failed_passes+=("$name")
}
failed_passes=()
passes_ok() {
  if [ ${#failed_passes[@]} -gt 0 ]; then
    echo "== failed: ${failed_passes[*]}"
    exit 1
  fi
}

report() {
  {
    echo "== summary: stage, wall s, user s, system s"
    awk '{ printf "%-22s %8.1f %8.1f %8.1f%s\n", $1, $3 - $2, $6 - $4, $7 - $5,
                  ($8 != 0 ? "   FAILED" : "");
           w += $3 - $2; u += $6 - $4; s += $7 - $5 }
         END { printf "%-22s %8.1f %8.1f %8.1f\n", "total", w, u, s }' "$stages"
    while read -r name junit; do
      [ -f "$junit" ] || continue
      python3 - "$name" "$junit" <<'EOF'
import sys, xml.etree.ElementTree as ET
name, path = sys.argv[1], sys.argv[2]
cases = ET.parse(path).getroot().iter("testcase")
runs = []
skipped = failed = 0
for c in cases:
    st = c.get("status", "run")
    if c.find("skipped") is not None or st in ("notrun", "disabled"):
        skipped += 1
    elif c.find("failure") is not None or st == "fail":
        failed += 1
    runs.append((float(c.get("time", "0")), c.get("name")))
runs.sort(reverse=True)
print(f"== {name}: {len(runs)} tests, {len(runs) - skipped - failed} passed, "
      f"{failed} failed, {skipped} skipped; slowest:")
for t, n in runs[:10]:
    print(f"   {t:7.2f} s  {n[:110]}")
EOF
    done <"$passes"
    if [ -n "${fuzz_report:-}" ]; then printf '%s' "$fuzz_report"; fi
  } | tee "$summary"
}

targets=()
build() { # stage-name dir, cmake args... (builds $targets, or all when empty)
  local name=$1 dir=$2; shift 2
  stage "configure:$name" cmake -S . -B "$dir" -G Ninja "$@" >/dev/null
  stage "build:$name" cmake --build "$dir" -j "$jobs" ${targets[@]+--target "${targets[@]}"}
}

stage install-deps tools/install-deps.sh

# The ASan build precompiles GoogleTest's headers: at -O0 reading those headers is much of each
# test program's compile time. Not the TSan build: its few programs share too few headers to pay
# for making them (measured a little slower). Not with a compiler cache in front (CI has none):
# the cache does not take units built with a precompiled header, and a cache hit is faster still.
pch=-DQUENDA_TEST_PCH=ON
[ -n "${CMAKE_CXX_COMPILER_LAUNCHER:-}" ] && pch=-DQUENDA_TEST_PCH=OFF
asan_args=(-DCMAKE_BUILD_TYPE=Debug -DQUENDA_SANITIZE=address,undefined -DQUENDA_BENCH=OFF "$pch")
export ASAN_OPTIONS=detect_leaks=1:abort_on_error=1
export UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1

if [ "$quick" -eq 1 ]; then
  echo "== quick: asan+ubsan, ${folders[*]:-all folders}"
  sel=()
  if [ ${#folders[@]} -gt 0 ]; then
    # The folders' own programs and what they depend on (the Ninja generator's per-folder target).
    for d in "${folders[@]}"; do targets+=("tests/$d/all"); done
    sel=(-L "^folder:($(IFS='|'; echo "${folders[*]}"))\$")
  fi
  build asan build/asan "${asan_args[@]}"
  ctest_pass asan build/asan "${sel[@]}"
  passes_ok
  echo "== quick tests passed"
  exit 0
fi

echo "== release"
build release build/release -DCMAKE_BUILD_TYPE=Release -DQUENDA_BENCH=OFF
ctest_pass release build/release

echo "== asan+ubsan"
build asan build/asan "${asan_args[@]}"
ctest_pass asan build/asan

echo "== tsan (threaded tests)"
build tsan build/tsan -DCMAKE_BUILD_TYPE=Debug -DQUENDA_SANITIZE=thread -DQUENDA_BENCH=OFF
TSAN_OPTIONS=halt_on_error=1:second_deadlock_stack=1 ctest_pass tsan build/tsan -L threads

echo "== fuzz smoke (${fuzz_secs}s each, up to $jobs at once)"
targets=(fuzzers)
build fuzz build/fuzz -DCMAKE_BUILD_TYPE=RelWithDebInfo -DCMAKE_C_COMPILER=clang \
  -DCMAKE_CXX_COMPILER=clang++ -DQUENDA_FUZZ=ON

fuzz_one() { # target out-prefix: the run's report line goes to out-prefix.line
  local f=$PWD/$1 out=$2 name=${1##*/fuzz_} work
  work=$(mktemp -d)
  mkdir "$work/corpus" "$work/run"
  local dirs=("$work/corpus")
  [ -d "tests/corpus/$name" ] && dirs+=("$PWD/tests/corpus/$name")
  echo "-- $name"
  # Run in a scratch folder: some targets write files relative to where they run.
  if ! (cd "$work/run" && "$f" -max_total_time="$fuzz_secs" -timeout=10 -rss_limit_mb=2048 \
      "${dirs[@]}") >"$work.log" 2>&1; then
    tail -n 40 "$work.log"
    echo "fuzz target $name failed"
    printf '   %-14s %s\n' "$name" "FAILED" >"$out.line"
    rm -rf "$work" "$work.log"
    return 1
  fi
  local done_line
  done_line=$(grep -E '^Done [0-9]+ runs' "$work.log" | tail -n 1 || true)
  echo "$done_line"
  printf '   %-14s %s\n' "$name" "${done_line:-no Done line}" >"$out.line"
  rm -rf "$work" "$work.log"
}
# Every target runs its full time; as many run at once as there are jobs (each is one process on
# one core). Each run's lines are printed together when it ends, the report in the targets' order.
fuzz_all() {
  local f i=0 n rc=0 out
  out=$(mktemp -d)
  for f in build/fuzz/bin/fuzz_*; do
    [ -x "$f" ] || continue
    while [ "$(jobs -rp | wc -l)" -ge "$jobs" ]; do wait -n || true; done
    i=$((i + 1))
    n=$(printf '%03d' "$i")
    {
      if fuzz_one "$f" "$out/$n" >"$out/$n.out" 2>&1; then echo 0; else echo 1; fi >"$out/$n.rc"
      cat "$out/$n.out"
    } &
  done
  wait
  for n in $(seq -f '%03g' 1 "$i"); do
    [ "$(cat "$out/$n.rc" 2>/dev/null)" = 0 ] || rc=1
    fuzz_report+=$(cat "$out/$n.line" 2>/dev/null || echo "   run $n: no report")$'\n'
  done
  rm -rf "$out"
  return "$rc"
}
fuzz_report="== fuzz smoke runs (${fuzz_secs}s each, up to $jobs at once):"$'\n'
stage fuzz fuzz_all
passes_ok
echo "== all tests passed"
