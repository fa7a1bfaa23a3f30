#!/usr/bin/env bash
# fuzz.sh -- runs every libFuzzer target of a build folder for a bounded time on a copy of its seed corpus.
#
#   scripts/fuzz.sh BUILD_DIR SECONDS
#
# Each target gets SECONDS of fuzzing in a temporary folder, so a run never
# touches the repository; its log and any crash input are kept under
# BUILD_DIR/fuzz-out/<target>/. Prints one line per target and exits non-zero
# when any target found a crash, a hang or a sanitizer report.
set -uo pipefail

if [ $# -ne 2 ] || ! [[ $2 =~ ^[0-9]+$ ]] || [ "$2" -lt 1 ]; then
  echo "usage: $0 BUILD_DIR SECONDS" >&2
  exit 2
fi
root=$(cd "$(dirname "$0")/.." && pwd)
build=$(cd "$1" && pwd) || exit 2
seconds=$2
corpora=$root/tests/fuzz/corpus
bin=$build/tests/fuzz

targets=()
for dir in "$corpora"/*/; do
  targets+=("$(basename "$dir")")
done
if [ ${#targets[@]} -eq 0 ]; then
  echo "fuzz: no seed corpora under $corpora" >&2
  exit 2
fi

# In memory where the machine has that: the INI target syncs every write.
base=${TMPDIR:-/tmp}
if [ -d /dev/shm ] && [ -w /dev/shm ]; then base=/dev/shm; fi
work=$(mktemp -d "$base/orvanti-fuzz.XXXXXX")
trap 'rm -rf "$work"' EXIT
# Whatever a target leaves behind when it crashes goes away with the folder.
export TMPDIR=$work/tmp
mkdir -p "$TMPDIR"

failed=0
for t in "${targets[@]}"; do
  exe=$bin/$t
  out=$build/fuzz-out/$t
  rm -rf "$out"
  mkdir -p "$out" "$work/$t"
  if [ ! -x "$exe" ]; then
    echo "$t: FAILED (not built: $exe)"
    failed=1
    continue
  fi
  cp -R "$corpora/$t/." "$work/$t/"
  seeds=$(find "$work/$t" -type f | wc -l)
  # The fuzzer writes crash inputs beside its log, never into the working tree.
  (cd "$work" && ASAN_OPTIONS=${ASAN_OPTIONS:-detect_leaks=1} \
    "$exe" -max_total_time="$seconds" -timeout=10 -rss_limit_mb=2048 -print_final_stats=1 \
    -artifact_prefix="$out/" "$work/$t" >"$out/log.txt" 2>&1)
  rc=$?
  runs=$(sed -n 's/^Done \([0-9]*\) runs.*/\1/p' "$out/log.txt" | tail -n 1)
  cov=$(grep -o 'cov: [0-9]*' "$out/log.txt" | tail -n 1 | cut -d' ' -f2)
  found=$(find "$work/$t" -type f | wc -l)
  if [ $rc -eq 0 ] && [ -n "$runs" ]; then
    echo "$t: ok, ${runs} runs in ${seconds} s, coverage ${cov:-?}, corpus ${seeds} -> ${found}"
  else
    crash=$(find "$out" -maxdepth 1 -type f ! -name log.txt | head -n 1)
    echo "$t: FAILED (exit $rc${crash:+, input $crash}; log $out/log.txt)"
    grep -m 3 -E 'ERROR|runtime error|fuzz_[a-z_]+:' "$out/log.txt" | sed 's/^/    /'
    failed=1
  fi
done
exit $failed
