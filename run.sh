#!/usr/bin/env bash
# Installs what is missing, builds, and runs the program on the given game
# folder (or SquashFS image); with no argument it runs the stand-in title.
set -euo pipefail
top=$(cd "$(dirname "$0")" && pwd)
"$top/scripts/deps.sh"
"$top/scripts/build.sh"
if [ $# -ge 1 ]; then
  game="$1"
  exe="$top/build/marlune-standin"
  [ -x "$top/build/brakk" ] && exe="$top/build/brakk"
else
  game="$top/build/standin/game"
  exe="$top/build/marlune-standin"
  # With a display the stand-in shows its moving picture until the window is
  # closed; without one it boots, greets and returns.
  if [ -n "${DISPLAY:-}${WAYLAND_DISPLAY:-}" ]; then
    export STANDIN_SCENARIO=${STANDIN_SCENARIO:-display}
  fi
fi
export MARLUNE_LOG_CONSOLE=${MARLUNE_LOG_CONSOLE:-1}
exec "$exe" "$game"
