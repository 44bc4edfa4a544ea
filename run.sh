#!/usr/bin/env bash
# Installs what is missing, builds the program (not the tests) and runs it on
# the given game folder or SquashFS image. With no argument it runs the game
# in the per-user folder when one was imported, else the stand-in title.
set -euo pipefail
top=$(cd "$(dirname "$0")" && pwd)
build="${MARLUNE_BUILD_DIR:-$top/build}"
"$top/scripts/deps.sh"
"$top/scripts/build.sh" program
source "$top/scripts/game_choice.sh"
choose_game "$build" "$@"
# With a display the stand-in shows its moving picture until the window is
# closed; without one it boots, greets and returns.
if [ "$run_exe" = "$build/marlune-standin" ] && [ -n "${DISPLAY:-}${WAYLAND_DISPLAY:-}" ]; then
  export STANDIN_SCENARIO=${STANDIN_SCENARIO:-display}
fi
exec "$run_exe" "${run_args[@]}"
