#!/usr/bin/env bash
# Runs each libFuzzer target for the given number of seconds, starting from its
# committed seed corpus, and prints what each did: executions, corpus, findings.
#   fuzz/run.sh SECONDS [TARGET...]    targets: json_read build_input build_config session (default: all)
# Expects the fuzz preset's build (fuzz/smoke.sh makes it; VESK_FUZZ_BUILD names
# another folder). The corpus grown by a run stays in <build>/corpus/<target>, so
# later runs go on from it; a crash, hang or broken property is kept in
# <build>/findings/<target>/ and the script ends with exit code 1.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
build=${VESK_FUZZ_BUILD:-$root/build/fuzz}
seconds=${1:?usage: fuzz/run.sh SECONDS [TARGET...]}
shift
targets=("$@")
((${#targets[@]})) || targets=(json_read build_input build_config session)

failed=0
for target in "${targets[@]}"; do
  program="$build/fuzz/${target}_fuzz"
  [[ -x "$program" ]] || { echo "fuzz: $program is not built (run fuzz/smoke.sh)" >&2; exit 2; }
  dict="$root/fuzz/build_config.dict"
  [[ $target == json_read ]] && dict="$root/fuzz/json.dict"
  [[ $target == session ]] && dict="$root/fuzz/session.dict"
  corpus="$build/corpus/$target"
  findings="$build/findings/$target"
  log="$build/logs/$target.log"
  mkdir -p "$corpus" "$findings" "$(dirname "$log")"
  set +e
  # -timeout: a single input that takes this long counts as a hang.
  "$program" -max_total_time="$seconds" -timeout=10 -rss_limit_mb=2048 -max_len=65536 -dict="$dict" \
    -artifact_prefix="$findings/" -print_final_stats=1 "$corpus" "$root/fuzz/corpus/$target" >"$log" 2>&1
  code=$?
  set -e
  runs=$(sed -n 's/^stat::number_of_executed_units: *//p' "$log" | tail -1)
  rate=$(sed -n 's/^stat::average_exec_per_sec: *//p' "$log" | tail -1)
  # The fuzzer's own corpus: the inputs that still add coverage, and their size.
  corpus_now=$(grep -o 'corp: [0-9]*/[0-9]*[a-zA-Z]*' "$log" | tail -1 | cut -d' ' -f2)
  found=$(find "$findings" -type f | wc -l)
  printf '%-13s %6s s  %10s runs  %7s runs/s  corpus %-12s findings %s\n' \
    "$target" "$seconds" "${runs:-?}" "${rate:-?}" "${corpus_now:-?}" "$found"
  if ((code != 0)); then
    failed=1
    echo "fuzz: $target stopped with exit code $code; the end of $log:" >&2
    tail -n 40 "$log" >&2
  fi
done
exit "$failed"
