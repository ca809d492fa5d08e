#!/usr/bin/env bash
# Runs each fuzz target of BUILD for SECONDS: from the generated seeds (kept in BUILD/corpus,
# which grows between runs) and the regression corpus tests/fuzz/corpus/TARGET, where a failing
# input is saved. Prints the executions and findings of each target; fails if any target failed.
set -uo pipefail
build=${1:?usage: fuzz.sh BUILD SECONDS}
seconds=${2:-60}
cd "$(dirname "$0")/.."
# The targets write their sets into a temporary folder: in memory when there is one, so that
# the repair's fsync calls cost nothing.
[ -d /dev/shm ] && [ -w /dev/shm ] && export TMPDIR=/dev/shm
"$build/fuzz_seeds" "$build/corpus" >/dev/null || exit 1
failed=0
summary=()
for target in check repair navigate salvage; do
  regress=tests/fuzz/corpus/$target
  mkdir -p "$regress" "$build/corpus/$target"
  log=$build/fuzz-$target.log
  before=$(ls "$regress" | wc -l)
  "$build/fuzz_$target" -max_total_time="$seconds" -max_len=65536 -timeout=10 -rss_limit_mb=2048 \
      -print_final_stats=1 -artifact_prefix="$regress/" "$build/corpus/$target" "$regress" >"$log" 2>&1
  rc=$?
  runs=$(sed -n 's/^stat::number_of_executed_units: *//p' "$log" | tail -1)
  found=$(( $(ls "$regress" | wc -l) - before ))
  summary+=("fuzz $target: ${runs:-?} executions in ${seconds} s, $found new failing inputs (exit $rc)")
  if [ $rc -ne 0 ] || [ $found -ne 0 ]; then
    failed=1
    grep -m1 -A20 -E "^oracle:|ERROR: |SUMMARY: " "$log" >&2
    echo "fuzz $target: failed, the log is $log" >&2
  fi
done
printf '%s\n' "${summary[@]}"
exit $failed
