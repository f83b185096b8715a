#!/usr/bin/env bash
# Long fuzzing runs. Builds the instrumented clang build in build/fuzz (every library compiled with coverage,
# AddressSanitizer and UndefinedBehaviorSanitizer, so the fuzzers see into the code they call), then runs the
# chosen libFuzzer targets for the given time each, side by side, and prints one line per target: executions,
# executions per second, coverage (edges and features), corpus size, peak memory, and any crash with the
# input that caused it (kept in build/fuzz/crashes/).
#
# Usage: scripts/fuzz_long.sh [-t SECONDS] [-j PARALLEL] [--no-build] [TARGET...]
#   -t  seconds per target (default 600); -j  targets run at once (default 2)
#   TARGET: fuzz_settings fuzz_bridge_commands fuzz_browser_request fuzz_dxtrade_frame fuzz_dxtrade_bodies
#           fuzz_model_read fuzz_tws_decoder (default: all)
# Each target's growing corpus stays in build/fuzz/corpus/<target> between runs; the seed corpora in tests/fuzz
# are only read. Exit status 1 when any target crashed.
set -euo pipefail
cd "$(dirname "$0")/.."

seconds=600
parallel=2
build=1
targets=()
while [ $# -gt 0 ]; do
  case "$1" in
    -t) seconds=$2; shift 2 ;;
    -j) parallel=$2; shift 2 ;;
    --no-build) build=0; shift ;;
    -h|--help) sed -n 2,14p "$0"; exit 0 ;;
    -*) echo "unknown option $1" >&2; exit 2 ;;
    *) targets+=("$1"); shift ;;
  esac
done
all=(fuzz_settings fuzz_bridge_commands fuzz_browser_request fuzz_dxtrade_frame fuzz_dxtrade_bodies fuzz_model_read
     fuzz_tws_decoder)
[ ${#targets[@]} -gt 0 ] || targets=("${all[@]}")

seeds_of() {
  case "$1" in
    fuzz_settings) echo tests/fuzz/settings/corpus ;;
    fuzz_bridge_commands) echo tests/fuzz/bridge_commands/corpus ;;
    fuzz_browser_request) echo tests/fuzz/browser_request/corpus ;;
    fuzz_dxtrade_frame) echo tests/fuzz/dxtrade_codec/corpus/frame ;;
    fuzz_dxtrade_bodies) echo tests/fuzz/dxtrade_codec/corpus/bodies ;;
    fuzz_model_read) echo tests/fuzz/model_read/corpus ;;
    fuzz_tws_decoder) echo tests/fuzz/tws_decoder/corpus ;;
    *) echo "unknown target $1" >&2; return 1 ;;
  esac
}
for t in "${targets[@]}"; do seeds_of "$t" >/dev/null; done

out=build/fuzz
if [ "$build" = 1 ]; then
  flags="-fsanitize=fuzzer-no-link,address,undefined -fno-sanitize-recover=undefined"
  CC=clang CXX=clang++ cmake -S . -B "$out" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo \
    -DOSTREVAN_BUILD_PEERS=OFF -DOSTREVAN_BUILD_BENCH=OFF \
    -DCMAKE_C_COMPILER_LAUNCHER=ccache -DCMAKE_CXX_COMPILER_LAUNCHER=ccache \
    -DCMAKE_C_FLAGS="$flags" -DCMAKE_CXX_FLAGS="$flags" >/dev/null
  ninja -C "$out" -j "$(nproc)" -l "$(( $(nproc) + 1 ))" "${targets[@]}"
fi

mkdir -p "$out/crashes" "$out/logs"
# The settings and command harnesses write small files on every input: keep them in memory when possible
# (an atomic replace syncs to disk), and out of the way of everything else.
scratch_base=/tmp
[ -d /dev/shm ] && [ -w /dev/shm ] && scratch_base=/dev/shm
TMPDIR=$(mktemp -d "$scratch_base/ostrevan-fuzz.XXXXXX")
export TMPDIR
trap 'rm -rf "$TMPDIR"' EXIT
run_one() {
  local t=$1 work="$out/corpus/$1" log="$out/logs/$1.log"
  mkdir -p "$work"
  # -timeout: one input running this long counts as a hang; -rss_limit_mb bounds a runaway input.
  "$out/$(find "$out" -name "$t" -type f -perm -u+x -printf '%P\n' | head -n 1)" \
    -max_total_time="$seconds" -max_len=8192 -timeout=20 -rss_limit_mb=2048 -print_final_stats=1 \
    -artifact_prefix="$out/crashes/$t-" "$work" "$(seeds_of "$t")" >"$log" 2>&1 || true
}
export -f run_one seeds_of
export out seconds
printf '%s\n' "${targets[@]}" | xargs -P "$parallel" -I{} bash -c 'run_one {}'

status=0
printf '%-22s %12s %10s %8s %8s %7s %8s  %s\n' target executions exec/s edges features corpus rss_mb result
for t in "${targets[@]}"; do
  log="$out/logs/$t.log"
  execs=$(sed -n 's/^stat::number_of_executed_units: *//p' "$log" | tail -n 1)
  rate=$(sed -n 's/^stat::average_exec_per_sec: *//p' "$log" | tail -n 1)
  rss=$(sed -n 's/^stat::peak_rss_mb: *//p' "$log" | tail -n 1)
  last=$(grep -E '^#[0-9]+.*cov: ' "$log" | tail -n 1 || true)
  cov=$(sed -n 's/.* cov: \([0-9]*\).*/\1/p' <<<"$last")
  ft=$(sed -n 's/.* ft: \([0-9]*\).*/\1/p' <<<"$last")
  corp=$(sed -n 's/.* corp: \([0-9]*\).*/\1/p' <<<"$last")
  result=ok
  if grep -qE '^==[0-9]+==ERROR|deadly signal|ALARM: working on the last Unit|out-of-memory|runtime error:' "$log"; then
    result="CRASH: $(ls "$out"/crashes/"$t"-* 2>/dev/null | head -n 1) (see $log)"
    status=1
  fi
  printf '%-22s %12s %10s %8s %8s %7s %8s  %s\n' "$t" "${execs:-?}" "${rate:-?}" "${cov:-?}" "${ft:-?}" \
    "${corp:-?}" "${rss:-?}" "$result"
done
exit $status
