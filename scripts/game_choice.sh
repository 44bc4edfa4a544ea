# Which program run.sh starts, and on what; sourced by run.sh (and by its test).
#
# choose_game BUILD [GAME] sets run_exe (the real title's program when the
# build has one, else the stand-in's) and run_args (its arguments):
#   - a GAME given is passed on as it is (a game folder or the user's image);
#   - without one the program looks for its game itself, as it does when
#     started by hand: <PREFIX>_GAME_DIR, else "game" in the per-user folder
#     (imported from the user's image); run_args stays empty then;
#   - when neither is there, the stand-in runs its game from the build folder
#     (the real title's program asks for the user's image).

# The per-user folder of a title, as the program finds it.
user_folder() {
  local base=${LOCALAPPDATA:-}
  if [ -z "$base" ]; then
    base=${XDG_DATA_HOME:-}
    [ -n "$base" ] || base="${HOME:-.}/.local/share"
  fi
  printf '%s/%s\n' "$base" "$1"
}

choose_game() {
  local build=$1 prefix=STANDIN
  run_exe=$build/marlune-standin
  if [ -x "$build/brakk" ]; then
    run_exe=$build/brakk
    prefix=BRAKK
  fi
  run_args=()
  if [ $# -ge 2 ]; then
    run_args=("$2")
    return 0
  fi
  local game_dir_var=${prefix}_GAME_DIR
  if [ -n "${MARLUNE_GAME_DIR:-}" ] || [ -n "${!game_dir_var:-}" ] || [ -d "$(user_folder "$prefix")/game" ]; then
    return 0
  fi
  [ "$prefix" = STANDIN ] && run_args=("$build/standin/game")
  return 0
}
