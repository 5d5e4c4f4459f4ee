#!/usr/bin/env bash
# korvani-tuner --dienst --an on a private PipeWire: the chain comes up and
# captures a player; SIGTERM ends the service with 0 and leaves no node, link or
# routing key of ours; a relaunch resumes retuning from the stored switch.
set -uo pipefail
prog=$1 scripts=$2
for b in pipewire wireplumber pw-play pw-cli pw-metadata sox python3; do
  command -v "$b" >/dev/null || { echo "SKIP: $b not installed"; exit 77; }
done
dir=$(mktemp -d /tmp/korvani-dienst-e2e-XXXXXX)
tuner='' player=''
cleanup() {
  [ -n "$player" ] && kill "$player" 2>/dev/null
  [ -n "$tuner" ] && kill -KILL "$tuner" 2>/dev/null
  "$scripts/pipewire-private.sh" stop "$dir" >/dev/null 2>&1
  rm -rf "$dir"
}
trap cleanup EXIT
fail() { echo "FAIL: $*"; [ -f "$dir/tuner.out" ] && sed 's/^/  tuner: /' "$dir/tuner.out"; exit 1; }

"$scripts/pipewire-private.sh" start "$dir" >/dev/null 2>&1 || fail "private PipeWire did not start"
eval "$("$scripts/pipewire-private.sh" env "$dir")"
# A port of its own: the default one is shared by everything on the machine.
KORVANI_STATUS_PORT=$(python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1", 0)); print(s.getsockname()[1])')
export XDG_CONFIG_HOME="$dir/config" XDG_DATA_HOME="$dir/data" KORVANI_STATUS_PORT
mkdir -p "$XDG_CONFIG_HOME" "$XDG_DATA_HOME"
sox -q -n -r 48000 -c 2 -b 16 "$dir/tone.wav" synth 30 sine 440 vol 0.3

ours() { pw-cli ls Node 2>/dev/null | grep -c 'node.name = "KORVANI Dedid' ; }
wait_for() {  # $1: tries of 0.1 s, rest: command
  local n=$1; shift
  for _ in $(seq "$n"); do "$@" && return 0; sleep 0.1; done
  return 1
}
chain_up() { [ "$(ours)" -ge 2 ]; }      # the filter and the tap sink
nothing_left() { [ "$(ours)" -eq 0 ] && ! pw-metadata -n default 2>/dev/null | grep -q "target.object"; }
player_routed() { pw-metadata -n default 2>/dev/null | grep -q "target.object"; }

run_service() {
  "$prog" --dienst "$@" >"$dir/tuner.out" 2>&1 &
  tuner=$!
}

# 1. Start with --an, a player is routed into the tap.
run_service --an
wait_for 100 chain_up || fail "the chain did not come up"
pw-play "$dir/tone.wav" 2>/dev/null &
player=$!
wait_for 50 player_routed || fail "the player was not routed into the tap"
echo "chain up, player routed"

# 2. SIGTERM: exit 0, nothing of ours left, the player plays on.
kill -TERM "$tuner"
wait "$tuner"; rc=$?; tuner=''
[ "$rc" -eq 0 ] || fail "the service exited with $rc after SIGTERM"
leftovers() { echo "$(pw-cli ls Node | grep KORVANI) $(pw-metadata -n default | grep target.object)"; }
wait_for 100 nothing_left || fail "nodes or routing keys of ours are left after SIGTERM: $(leftovers)"
kill -0 "$player" 2>/dev/null || fail "the player died with the service"
echo "SIGTERM: exit 0, nothing left"

# 3. Relaunch without --an resumes: retuning was on when it ended.
run_service
wait_for 100 chain_up || fail "a relaunch did not resume retuning"
wait_for 50 player_routed || fail "the resumed chain did not capture the player"
kill -TERM "$tuner"; wait "$tuner"; tuner=''
wait_for 100 nothing_left || fail "something of ours is left after the second stop: $(leftovers)"
echo "relaunch resumed and stopped cleanly"
