#!/usr/bin/env bash
# Installs the dependencies, builds the development configuration and runs the whole suite through
# CTest; then builds the suite again with clang under AddressSanitizer and UndefinedBehaviorSanitizer
# (with the fuzz harnesses) and runs it, runs every fuzz harness briefly on its seeds, and runs the
# tests that need no display under ThreadSanitizer. A summary of every run comes last.
set -euo pipefail
here=$(cd "$(dirname "$0")/.." && pwd)
"$here/scripts/install-deps.sh"
jobs=$(nproc)
build="${QUENDRA_TEST_BUILD_DIR:-$here/build-tests}"
asan_build="${QUENDRA_ASAN_BUILD_DIR:-$here/build-asan}"
tsan_build="${QUENDRA_TSAN_BUILD_DIR:-$here/build-tsan}"
summary=()
failed=0

# Runs ctest in a build folder with extra arguments; records its summary line.
run_ctest() {
  local name=$1 dir=$2
  shift 2
  local log rc=0
  log=$(mktemp)
  (cd "$dir" && ctest --output-on-failure -j "$jobs" --timeout 600 "$@") 2>&1 | tee "$log" || rc=$?
  summary+=("$name: $(grep -E 'tests passed|No tests were found' "$log" | tail -1 || echo "did not finish")")
  [ "$rc" -eq 0 ] || failed=1
  rm -f "$log"
}

clang_build() {
  local dir=$1
  shift
  cmake -S "$here" -B "$dir" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DQUENDRA_DEV=ON -DQUENDRA_BUILD_TESTS=ON \
    -DQUENDRA_WERROR=ON -DCMAKE_C_COMPILER=clang -DCMAKE_CXX_COMPILER=clang++ "$@"
  cmake --build "$dir" -j "$jobs"
}

# 1. The development build, as it always ran. Every build here fails on a compiler warning.
cmake -S "$here" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DQUENDRA_DEV=ON -DQUENDRA_BUILD_TESTS=ON \
  -DQUENDRA_WERROR=ON
cmake --build "$build" -j "$jobs"
run_ctest "development build (g++)" "$build"

# 2. AddressSanitizer (leaks included) and UndefinedBehaviorSanitizer over the whole suite, built
#    with clang; a finding fails its test.
echo "== sanitizer build: AddressSanitizer + UndefinedBehaviorSanitizer (clang) =="
clang_build "$asan_build" -DQUENDRA_SANITIZE=address,undefined -DQUENDRA_FUZZ=ON
export ASAN_OPTIONS=detect_leaks=1:strict_init_order=1:detect_stack_use_after_return=1
export LSAN_OPTIONS="suppressions=$here/tests/sanitizers/lsan.supp:print_suppressions=0"
export UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1
# The package test builds, installs and starts its own release configuration: nothing of it is
# instrumented, so it runs in the development run only.
run_ctest "AddressSanitizer + UBSan (clang)" "$asan_build" -E '^package_deb_test$'

# 3. Every fuzz harness for a short while on its seeds.
echo "== fuzz harnesses =="
fuzz_rc=0
# A fixed seed and number of runs: every run does the same amount of work from the same start on
# any machine, whatever its load. (The harnesses' coverage is not bit-for-bit repeatable, so the
# inputs tried still differ a little.) Longer exploration is done by hand (fuzz/run-all.sh alone).
QUENDRA_FUZZ_SEED="${QUENDRA_FUZZ_SEED:-1}" QUENDRA_FUZZ_RUNS="${QUENDRA_FUZZ_RUNS:-20000}" \
  "$here/fuzz/run-all.sh" "$asan_build/fuzz" "${QUENDRA_FUZZ_SECONDS:-60}" || fuzz_rc=$?
summary+=("fuzz harnesses: $([ "$fuzz_rc" -eq 0 ] && echo "no finding" || echo "FINDINGS (see above)")")
[ "$fuzz_rc" -eq 0 ] || failed=1
unset ASAN_OPTIONS LSAN_OPTIONS UBSAN_OPTIONS

# 4. ThreadSanitizer over the tests that need no display (GTK and WebKit are not instrumented).
echo "== ThreadSanitizer build (clang) =="
clang_build "$tsan_build" -DQUENDRA_SANITIZE=thread
export TSAN_OPTIONS="halt_on_error=1:second_deadlock_stack=1"
# GLib is not instrumented: its slice allocator hands blocks between threads through magazines
# ThreadSanitizer cannot see, which it reports as races (seen in the opener test's GIO calls).
# Plain malloc, which it does see, is what GLib uses with this setting.
export G_SLICE=always-malloc
run_ctest "ThreadSanitizer, tests without a display (clang)" "$tsan_build" -LE gui -E '^package_deb_test$'
unset TSAN_OPTIONS G_SLICE

echo
echo "== summary =="
printf '%s\n' "${summary[@]}"
exit "$failed"
