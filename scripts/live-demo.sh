#!/usr/bin/env bash
# The live demo of `make run`: retunes what another program plays, on a private
# headless PipeWire (so a desktop session, if there is one, is left alone).
#
#   scripts/live-demo.sh [BUILD]
#
# Starts the private server, runs korvani-tuner --dienst --an (default preset 432),
# plays a 440 Hz tone through the server with pw-play, records what the virtual
# speaker receives and prints its measured pitch (expected: 432 Hz), then stops
# everything it started.
set -euo pipefail
build=${1:-build}
here=$(cd "$(dirname "$0")" && pwd)
prog="$build/Sources/KorvaniTuner/korvani-tuner"
speaker=korvani-test-speaker
tone_s=6

say() { echo "live-demo: $*"; }
die() { echo "live-demo: $*" >&2; exit 1; }

for b in pipewire wireplumber pw-play pw-record sox; do
  command -v "$b" >/dev/null || die "$b not found (scripts/install-deps.sh installs it)"
done
[ -x "$prog" ] || die "$prog not built (make build)"

dir=$(mktemp -d /tmp/korvani-live-XXXXXX)
tuner='' recorder='' player=''
cleanup() {
  local p
  for p in $player $recorder $tuner; do
    kill -INT "$p" 2>/dev/null || true
  done
  for p in $player $recorder $tuner; do
    wait "$p" 2>/dev/null || true
  done
  "$here/pipewire-private.sh" stop "$dir" 2>/dev/null || true
  rm -rf "$dir"
}
trap cleanup EXIT
trap 'exit 130' INT TERM

say "starting a private PipeWire in $dir"
"$here/pipewire-private.sh" start "$dir" 2>&1 | sed 's/^/   /'
eval "$("$here/pipewire-private.sh" env "$dir")"

sox -q -n -r 48000 -c 2 -b 16 "$dir/a440.wav" synth "$tone_s" sine 440 vol 0.5 fade 0.02 "$tone_s" 0.05

# The service as a user runs it, with settings of its own so the demo touches
# none of the user's; ready once its filter node is in the graph.
export XDG_CONFIG_HOME="$dir/config-home" XDG_DATA_HOME="$dir/data-home"
mkdir -p "$XDG_CONFIG_HOME" "$XDG_DATA_HOME"
say "korvani-tuner --dienst --an (preset 432)"
if [ -t 1 ]; then
  # On a terminal the service shows its live status line while the tone plays.
  "$prog" --dienst --an 2>"$dir/tuner.out" &
else
  "$prog" --dienst --an >"$dir/tuner.out" 2>&1 &
fi
tuner=$!
for _ in $(seq 100); do
  pw-cli ls Node 2>/dev/null | grep -q 'node.name = "KORVANI Dedid"' && break
  kill -0 "$tuner" 2>/dev/null || { cat "$dir/tuner.out" >&2; die "the tuner did not start"; }
  sleep 0.1
done
pw-cli ls Node 2>/dev/null | grep -q 'node.name = "KORVANI Dedid"' || { cat "$dir/tuner.out" >&2; die "the chain did not come up"; }
sed 's/^/   /' "$dir/tuner.out"

say "playing a 440 Hz tone for ${tone_s} s with pw-play, recording the speaker"
pw-record --target "$speaker" -P '{ stream.capture.sink = true node.dont-reconnect = true }' \
  --rate 48000 --channels 2 --format f32 "$dir/speaker.wav" 2>/dev/null &
recorder=$!
sleep 0.3
pw-play "$dir/a440.wav" 2>/dev/null &
player=$!
wait "$player" || true
player=''
sleep 0.3
kill -INT "$recorder" 2>/dev/null || true
wait "$recorder" 2>/dev/null || true  # pw-record ends with status 1 on SIGINT
recorder=''

[ -t 1 ] && echo
say "stopping the tuner"
kill -TERM "$tuner"
wait "$tuner" || die "the tuner did not end cleanly"
tuner=''
tail -n 1 "$dir/tuner.out" | sed 's/^/   /'

# The pitch of one half second of the recording from $1 s on: the strongest
# Goertzel bin between 380 and 480 Hz, 1 Hz apart, then 0.02 Hz around it.
pitch_at() {
  sox -V1 "$dir/speaker.wav" -t dat - remix 1 trim "$1" 0.5 | awk '
    NR > 2 { x[n++] = $2 }
    function power(f,   w, k, s0, s1, s2, i) {
      w = 2 * 3.14159265358979 * f / 48000; k = 2 * cos(w); s1 = 0; s2 = 0
      for (i = 0; i < n; i++) { s0 = x[i] + k * s1 - s2; s2 = s1; s1 = s0 }
      return s1 * s1 + s2 * s2 - k * s1 * s2
    }
    END {
      best = -1
      for (f = 380; f <= 480; f += 1) { p = power(f); if (p > best) { best = p; bf = f } }
      c = bf
      for (f = c - 1; f <= c + 1; f += 0.02) { p = power(f); if (p > best) { best = p; bf = f } }
      printf "%.2f\n", bf
    }'
}
# The median of five half seconds from the steady middle of the tone; a cycle
# that a loaded machine drops spoils one of them, not the result.
pitches=$(for t in 1.5 2.2 2.9 3.6 4.3; do pitch_at "$t"; done | sort -n)
median=$(echo "$pitches" | sed -n 3p)
say "the speaker received ${median:-?} Hz (played: 440 Hz, expected: 432 Hz; half seconds: $(echo $pitches))"
help=$("$prog" --help 2>/dev/null || true)
if [[ $help == *--erkennen* ]]; then
  say "the detector on the recording: $("$prog" --erkennen "$dir/speaker.wav" 2>/dev/null | tail -n 1 | sed 's/^result: //')"
fi
