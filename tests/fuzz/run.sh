#!/usr/bin/env bash
# Builds the libFuzzer targets with clang in their own build directory, replays the saved crash
# inputs (tests/fuzz/regressions, one folder per target) and the seeds, then fuzzes each target for
# SECONDS seconds from a seed corpus taken from the fixtures (SECONDS 0: build and replay only).
# Any crash, leak, sanitizer report or hang fails the run; the input that caused it is left in the
# artifacts directory printed at the end.
# Usage: tests/fuzz/run.sh SECONDS [target...]      (FUZZ_BUILD_DIR overrides build-fuzz)
set -euo pipefail
cd "$(dirname "$0")/../.."
SRC=$(pwd)
SECS=${1:?usage: tests/fuzz/run.sh SECONDS [target...]}
shift
if ! command -v clang >/dev/null 2>&1 || ! command -v clang++ >/dev/null 2>&1; then
  echo "fuzz: clang/clang++ not found (install the clang package, it ships libFuzzer)" >&2
  exit 1
fi
BUILD=${FUZZ_BUILD_DIR:-build-fuzz}
launcher=()
if command -v ccache >/dev/null 2>&1; then
  launcher=(-DCMAKE_CXX_COMPILER_LAUNCHER=ccache -DCMAKE_C_COMPILER_LAUNCHER=ccache)
  export CCACHE_BASEDIR=${CCACHE_BASEDIR:-$SRC} CCACHE_NOHASHDIR=1
fi
# -O1 with line tables only: quick to build, fast enough to fuzz, and reports still name the
# source lines. NDEBUG stays off so that the library headers' own checks run too.
cmake -S . -B "$BUILD" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DCMAKE_C_COMPILER=clang \
  -DCMAKE_CXX_COMPILER=clang++ -DAGENT_FUZZ=ON -DAGENT_TESTS=OFF -DAGENT_BENCH=OFF \
  -DCMAKE_CXX_FLAGS_RELWITHDEBINFO="-O1 -gline-tables-only" "${launcher[@]}" >/dev/null
cmake --build "$BUILD" -j "$(nproc)" --target fuzz_all

# Seed directories per target (missing ones are passed over).
seeds() {
  case "$1" in
    config_parser) echo "etc tests/fixtures/config" ;;
    metric_line) echo "tests/fixtures/spool" ;;
    proc_parsers) echo "tests/fixtures/hostshell" ;;
    host_files) echo "tests/fixtures/host" ;;
    name_node) echo "tests/fixtures/namenode" ;;
    klog_line) echo "tests/fixtures/klog" ;;
    push_body) echo "tests/fixtures/http/push" ;;
    upload_body) echo "tests/fixtures/http/upload" ;;
    *) echo "tests/fixtures" ;;
  esac
}

targets=("$@")
if [ ${#targets[@]} -eq 0 ]; then
  for b in "$BUILD"/fuzz/fuzz_*; do targets+=("$(basename "$b" | sed 's/^fuzz_//')"); done
fi
WORK=$(mktemp -d /tmp/agent-fuzz.XXXXXX)
export ASAN_OPTIONS=${ASAN_OPTIONS:-detect_leaks=1:allocator_may_return_null=1}
export UBSAN_OPTIONS=${UBSAN_OPTIONS:-print_stacktrace=1:halt_on_error=1}
failed=()
for t in "${targets[@]}"; do
  bin="$BUILD/fuzz/fuzz_$t"
  [ -x "$bin" ] || { echo "fuzz: no target $t" >&2; failed+=("$t"); continue; }
  mkdir -p "$WORK/$t/corpus" "$WORK/$t/artifacts"
  # Seeds are copied: libFuzzer writes new inputs into its first corpus directory.
  for d in $(seeds "$t"); do
    [ -d "$d" ] && find "$d" -maxdepth 1 -type f -exec cp {} "$WORK/$t/corpus/" \;
  done
  # Kept crash inputs and seeds, each run once (a file argument is executed, not fuzzed).
  reg="tests/fuzz/regressions/$t"
  replay=()
  if compgen -G "$reg/*" >/dev/null; then replay+=("$reg"/*); fi
  kept=${#replay[@]}
  if compgen -G "$WORK/$t/corpus/*" >/dev/null; then replay+=("$WORK/$t/corpus"/*); fi
  if [ ${#replay[@]} -ne 0 ]; then
    echo "== $t: replaying $kept kept inputs and $((${#replay[@]} - kept)) seeds"
    if ! "$bin" -runs=1 -timeout=10 "${replay[@]}" >"$WORK/$t/replay.log" 2>&1; then
      tail -40 "$WORK/$t/replay.log"; failed+=("$t(replay)"); continue
    fi
  fi
  [ "$SECS" -gt 0 ] || continue
  echo "== $t: fuzzing ${SECS}s from $(ls "$WORK/$t/corpus" | wc -l) seeds"
  if ! "$bin" -max_total_time="$SECS" -timeout=10 -rss_limit_mb=2048 -max_len=16384 \
       -print_final_stats=1 -artifact_prefix="$WORK/$t/artifacts/" \
       "$WORK/$t/corpus" >"$WORK/$t/fuzz.log" 2>&1; then
    tail -60 "$WORK/$t/fuzz.log"
    echo "fuzz: $t failed; the input is in $WORK/$t/artifacts/ (keep it in $reg/ once fixed)" >&2
    failed+=("$t")
    continue
  fi
  grep -E '^stat::number_of_executed_units|^stat::peak_rss_mb' "$WORK/$t/fuzz.log" | tr '\n' ' '; echo
done
if [ ${#failed[@]} -ne 0 ]; then
  echo "fuzz: FAILED: ${failed[*]} (work dir $WORK)" >&2
  exit 1
fi
rm -rf "$WORK"
echo "fuzz: all ${#targets[@]} targets clean"
