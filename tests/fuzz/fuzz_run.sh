#!/usr/bin/env bash
# Runs one fuzz target for a bounded time from a folder of seeds (copied to a
# fresh corpus each run; the seeds are not changed). Further arguments go to
# libFuzzer after these (a later flag overrides an earlier one).
#   fuzz_run.sh FUZZER SECONDS ARTIFACT_DIR SEED_DIR [LIBFUZZER_FLAGS...]
set -euo pipefail
fuzzer=$1
seconds=$2
artifacts=$3
seeds=$4
shift 4
work=$(mktemp -d /tmp/marlune-fuzz-run-XXXXXX)
trap 'rm -rf "$work"' EXIT
mkdir -p "$artifacts" "$work/corpus"
cp "$seeds"/* "$work/corpus/"
# One input stops after 10 s (a hang) and uses at most 2 GiB; the targets'
# own log lines are silenced (libFuzzer and the sanitizers still report).
# The corpus is removed afterwards, so the fuzzer is run, not exec'ed.
"$fuzzer" -max_total_time="$seconds" -timeout=10 -rss_limit_mb=2048 -max_len=4096 -close_fd_mask=3 \
  -print_final_stats=1 -artifact_prefix="$artifacts/" "$@" "$work/corpus"
