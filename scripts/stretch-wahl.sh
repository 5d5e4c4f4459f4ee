#!/usr/bin/env bash
# Reproduces the selection table of the stretch engines' library configuration:
# installs the music it compares on (Debian's wesnoth-1.16-music, Ogg Vorbis) if
# missing, builds the harness and runs every candidate at 44.1, 48 and 96 kHz.
#   scripts/stretch-wahl.sh [build-dir] [workers]     (table on stdout, progress on stderr)
set -euo pipefail
build=${1:-build}
jobs=${2:-4}
music=/usr/share/games/wesnoth/1.16/data/core/music
if ! dpkg-query -W -f='${Status}' wesnoth-1.16-music 2>/dev/null | grep -q 'install ok installed'; then
  echo "stretch-wahl: installing wesnoth-1.16-music (the music the table compares on)" >&2
  SUDO=""
  [ "$(id -u)" -eq 0 ] || SUDO="sudo"
  $SUDO apt-get install -y -q --no-install-recommends wesnoth-1.16-music >&2
fi
[ -d "$build" ] || cmake -S . -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo >&2
cmake --build "$build" -j3 --target bench_stretch_wahl >&2
# Four pieces of different character, 30 s each: orchestral, a gentle theme,
# plucked folk instruments, percussive battle music.
exec "$build/bench/stretch_wahl/bench_stretch_wahl" --alle --jobs "$jobs" --musik \
  "$music/elvish-theme.ogg" "$music/love_theme.ogg" "$music/traveling_minstrels.ogg" "$music/battle.ogg"
