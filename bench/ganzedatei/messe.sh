#!/usr/bin/env bash
# The whole-file answer of the A4 detector on real music: the Ogg tracks of a
# Debian game-music package (real recordings of real instruments), installed
# here when missing, each measured as it is, faded out, and shifted.
#   bench/ganzedatei/messe.sh [build-dir]
set -euo pipefail
build=${1:-build}
paket=wesnoth-1.16-music
if ! dpkg -s "$paket" >/dev/null 2>&1; then
  echo "installing $paket (real recordings for the measurement)" >&2
  DEBIAN_FRONTEND=noninteractive apt-get install -y --no-install-recommends "$paket" >&2
fi
mapfile -t dateien < <(dpkg -L "$paket" | grep '\.ogg$' | sort)
cmake --build "$build" --target bench_ganze_datei >&2
exec "$build/bench/ganzedatei/bench_ganze_datei" "${dateien[@]}"
