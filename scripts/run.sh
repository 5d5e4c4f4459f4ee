#!/usr/bin/env bash
# `make run`: on a desktop session with a reachable PipeWire, the tray
# application on that session (the real job: the user's own sound).
# Elsewhere the file-mode demo. Makes a chord at A4 = 440 Hz, retunes it to
# 432 Hz with each engine and measures the A4 before and after; then does the
# same with a chord tuned 20 cents flat and the automatic correction. Finally
# the live demo: another program's tone retuned through a private PipeWire.
# Then the preview images of the panel and the tray legend (build/demo/).
# With arguments after the build folder, runs the program with them instead:
#   scripts/run.sh build --umstimmen in.flac out.flac --preset 528
set -euo pipefail
build=${1:-build}
prog="$build/Sources/KorvaniTuner/korvani-tuner"
demo="$build/demo"

if [ $# -gt 1 ]; then
  exec "$prog" "${@:2}"
fi

graphical() { [ -n "${DISPLAY:-}${WAYLAND_DISPLAY:-}" ]; }
pipewire_reachable() { command -v pw-cli >/dev/null && timeout 3 pw-cli info 0 >/dev/null 2>&1; }
if graphical && pipewire_reachable; then
  echo "== korvani-tuner on this desktop: the tuning fork is in the tray; quit from its panel or with Ctrl-C"
  exec "$prog"
fi
echo "(no desktop session with a reachable PipeWire here: the demo runs instead)"

# An A major chord over two octaves (no recorded material), 5 s, stereo, 48 kHz.
# $1: file, $2: A4 in Hz.
make_chord() {
  local file=$1 a4=$2 tones=() semitone
  for semitone in -12 -8 -5 0 4 7; do
    tones+=(sine "$(awk -v a="$a4" -v s="$semitone" 'BEGIN { printf "%.4f", a * 2 ^ (s / 12) }')")
  done
  sox -q -n -r 48000 -c 6 -b 24 "$demo/.chord6.wav" synth 5 "${tones[@]}"
  sox -q "$demo/.chord6.wav" "$file" remix 1-6 1-6 gain -n -3 fade 0.05 5 0.3
  rm -f "$demo/.chord6.wav"
}

# The detector's final line for a file.
measure() {
  "$prog" --erkennen "$1" | tail -n 1 | sed 's/^result: //'
}

demo_presets() {
  local in="$demo/chord-a440.wav" engine out
  make_chord "$in" 440
  echo "== $in: A major chord at A4 = 440 Hz"
  echo "   measured before:            $(measure "$in")"
  for engine in highQuality balanced lowLatency; do
    out="$demo/chord-432-$engine.wav"
    "$prog" --umstimmen "$in" "$out" --preset 432 --engine "$engine" >/dev/null
    printf '   after 432, %-16s %s\n' "$engine:" "$(measure "$out")"
  done
}

demo_automatik() {
  local in="$demo/chord-20ct-flat.wav" out="$demo/chord-20ct-flat-432.wav"
  make_chord "$in" "$(awk 'BEGIN { printf "%.4f", 440 * 2 ^ (-20 / 1200) }')"
  echo "== $in: the same chord tuned 20 cents flat, retuned with --automatik"
  echo "   measured before:            $(measure "$in")"
  "$prog" --umstimmen "$in" "$out" --preset 432 --automatik | sed 's/^/   /'
  echo "   measured after:             $(measure "$out")"
}

# The panel as a card (light and dark, and during a takeover) and the tray
# legend, rendered off screen.
demo_previews() {
  local made=()
  echo "== previews of the panel and the tray icons"
  if "$prog" --kartenvorschau "$demo/karte.png" >/dev/null 2>&1; then
    made+=("$demo/karte-hell.png" "$demo/karte-dunkel.png")
  fi
  if "$prog" --kartenvorschau "$demo/karte-vertreten.png" --vertreten "Hörspiel-Player" >/dev/null 2>&1; then
    made+=("$demo/karte-vertreten-hell.png" "$demo/karte-vertreten-dunkel.png")
  fi
  if "$prog" --leistenvorschau "$demo/leiste.png" >/dev/null 2>&1; then
    made+=("$demo/leiste.png")
  fi
  if [ ${#made[@]} -eq 0 ]; then
    echo "   (this build renders no previews)"
  else
    printf '   %s\n' "${made[@]}"
  fi
}

mkdir -p "$demo"
demo_presets
demo_automatik
demo_previews

# Live retuning of another program's sound through a private PipeWire.
echo "== live: a 440 Hz tone played with pw-play while korvani-tuner --dienst runs"
bash "$(dirname "$0")/live-demo.sh" "$build"
