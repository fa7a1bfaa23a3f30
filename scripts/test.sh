#!/usr/bin/env bash
# test.sh -- installs what is missing, builds, and runs every test: the normal build,
# an AddressSanitizer+UndefinedBehaviorSanitizer build, a ThreadSanitizer build, and
# short bounded runs of the fuzz targets.
set -euo pipefail
cd "$(dirname "$0")/.."
JOBS=$(nproc 2>/dev/null || echo 2)

scripts/deps.sh build-essential cmake ninja-build pkg-config libgtest-dev libgmock-dev qt6-base-dev \
  python3 curl lftp wget clang libclang-rt-14-dev procps

build_and_test() {  # dir, extra cmake args...
  local dir=$1; shift
  echo "=== $dir ==="
  cmake -S . -B "$dir" -G Ninja "$@" >/dev/null
  cmake --build "$dir" -j "$JOBS"
  (cd "$dir" && ctest --output-on-failure -j "$JOBS" --timeout 900)
}

build_and_test build
ASAN_OPTIONS=detect_leaks=1:abort_on_error=1 UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1 \
  build_and_test build-asan -DORVANTI_SANITIZE=address -DCMAKE_BUILD_TYPE=RelWithDebInfo
TSAN_OPTIONS=halt_on_error=1:second_deadlock_stack=1 \
  build_and_test build-tsan -DORVANTI_SANITIZE=thread -DCMAKE_BUILD_TYPE=RelWithDebInfo

if [ -f tests/fuzz/CMakeLists.txt ]; then
  echo "=== fuzz ==="
  CC=clang CXX=clang++ cmake -S . -B build-fuzz -G Ninja -DORVANTI_FUZZ=ON -DORVANTI_APP=OFF \
    -DORVANTI_TESTS=ON -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
  cmake --build build-fuzz -j "$JOBS" --target fuzz_all
  scripts/fuzz.sh build-fuzz "${FUZZ_SECONDS:-60}"
fi
echo "All tests passed."
