#!/usr/bin/env bash
# Runs the stand-in's "display" scenario (90 frames, SDL's dummy video driver,
# strict fence waits) many times beside a CPU load, to catch a run that stops
# (a fence that never arrives ends a strict run through its time-out, and the
# watchdog ends one that hangs otherwise). Not part of the test suite: it takes
# several minutes.
#   scripts/stress_display.sh [runs (100)] [load workers (nproc x 2)]
# Every failed run's output is kept in the printed folder; the exit code is
# the number of failed runs (at most 255).
set -uo pipefail
top=$(cd "$(dirname "$0")/.." && pwd)
build="${MARLUNE_BUILD_DIR:-$top/build}"
runs=${1:-100}
workers=${2:-$(( $(nproc) * 2 ))}
program="$build/marlune-standin"
game="$build/standin/game"
[ -x "$program" ] && [ -d "$game" ] || { echo "build the stand-in first: scripts/build.sh marlune-standin" >&2; exit 1; }
command -v stress-ng >/dev/null || { echo "stress-ng is missing (scripts/deps.sh installs it)" >&2; exit 1; }
out=$(mktemp -d /tmp/marlune-stress-display.XXXXXX)
stress-ng --cpu "$workers" --timeout 0 --quiet &
load=$!
trap 'kill $load 2>/dev/null; wait $load 2>/dev/null' EXIT
failed=0
for ((i = 1; i <= runs; i++)); do
  log="$out/run$i.log"
  env -u MARLUNE_SCENARIO -u MARLUNE_FRAMES -u RECOMP_HEADLESS -u MARLUNE_GAME_DIR -u STANDIN_GAME_DIR \
    -u RECOMP_VBLANK -u RECOMP_FULLSCREEN \
    MARLUNE_LOG_CONSOLE=1 LOCALAPPDATA="$out/appdata" STANDIN_SCENARIO=display STANDIN_FRAMES=90 \
    RECOMP_WINDOW_SCALE=1 RECOMP_PRESENT_VSYNC=0 SDL_VIDEODRIVER=dummy RECOMP_WATCHDOG_SECS=60 \
    "$program" "$game" >"$log" 2>&1
  rc=$?
  if [ $rc -ne 0 ] || ! grep -q "game returned" "$log"; then
    failed=$((failed + 1))
    echo "run $i: exit code $rc, output kept in $log"
    grep -E "timed out|BlockOnTime|watchdog|\[STANDIN\].*(FAIL|fail)" "$log" | head -5
  else
    rm -f "$log"
  fi
done
echo "$((runs - failed)) passed, $failed failed (load: $workers stress-ng CPU workers; logs in $out)"
exit $((failed > 255 ? 255 : failed))
