#!/usr/bin/env bash
# korvani-tuner --dienst on a private PipeWire while the graph is attacked the
# way weeks of use attack it. One case per run, each on its own instance and
# status port:
#
#   server-restart      kill -9 of pipewire, wireplumber and pipewire-pulse,
#                       once briefly and once for longer than the start retries
#                       last; each time a new player is retuned within 5 s of
#                       the server's return
#   wireplumber-restart kill -9 of WirePlumber alone; the running player is
#                       routed and retuned again
#   destroyed-nodes     another program destroys our tap, our filter and each
#                       of our links: the events the watchdog records, a
#                       rebuild, the player retuned after each
#   second-instance     a second start says it already runs (with the PID),
#                       exits 1 and leaves the first one's chain untouched
#   before-server       the service starts before the sound server, serves
#                       /diagnose, and retunes once the server is there
#   rebuilds-while-playing  the default sink switched away and back eight times
#                       while players start and end every second: the service
#                       keeps its descriptors (a tap destroyed while the server
#                       still had messages with descriptors for it lost them),
#                       and afterwards exactly our two nodes retune a player
#
# Waits are bounded waits on the event; the limits are the promised times.
set -uo pipefail
prog=$1 scripts=$2 case=$3
. "$(dirname "${BASH_SOURCE[0]}")/../Support/e2e.sh"
require_programs pipewire wireplumber pw-play pw-record pw-cli pw-link pw-metadata sox curl jq python3
dir=$(mktemp -d /tmp/korvani-ausdauer-XXXXXX)
tuner='' player='' second=''
cleanup() {
  [ -n "$player" ] && kill "$player" 2>/dev/null
  [ -n "$second" ] && kill -KILL "$second" 2>/dev/null
  [ -n "$tuner" ] && kill -KILL "$tuner" 2>/dev/null
  "$scripts/pipewire-private.sh" stop "$dir" >/dev/null 2>&1
  [ -n "${wp:-}" ] && kill -KILL "$wp" 2>/dev/null
  rm -rf "$dir"
}
trap cleanup EXIT
fail() {
  echo "FAIL: $*"
  links | sed 's/^/  link: /'
  timeout 5 pw-cli ls Node 2>/dev/null | grep node.name | sed 's/^/  node: /'
  [ -f "$dir/tuner.out" ] && tail -n 40 "$dir/tuner.out" | sed 's/^/  tuner: /'
  [ -n "${port:-}" ] && curl -s -m 2 "http://127.0.0.1:$port/diagnose" | jq -c '.ereignisse' 2>/dev/null | sed 's/^/  events: /'
  exit 1
}

eval "$("$scripts/pipewire-private.sh" env "$dir")"
export XDG_CONFIG_HOME="$dir/tuner-config" XDG_DATA_HOME="$dir/tuner-data"
mkdir -p "$XDG_CONFIG_HOME" "$XDG_DATA_HOME"
mkdir -p -m 0700 "$XDG_RUNTIME_DIR"
port=$(free_port)
export KORVANI_STATUS_PORT=$port
sox -q -n -r 48000 -c 2 -b 16 "$dir/tone.wav" synth 120 sine 440 vol 0.3
speaker=$KORVANI_TEST_SPEAKER

links() { timeout 5 pw-link -l 2>/dev/null; }
chain_up() { links | grep -A2 '^KORVANI Dedid:output_FL' | grep -q "$speaker"; }
player_routed() { links | grep -A2 '^pw-play:output_FL' | grep -q 'KORVANI Dedid System Tap'; }
retuned_and_heard() { chain_up && player_routed; }
levels_flow() { curl -s -m 2 "http://127.0.0.1:$port/diagnose" | jq -e '.pegelEin > 0.05 and .pegelAus > 0.05' >/dev/null 2>&1; }
# The controller looked at the running chain at least once (its start is over).
service_running() { curl -s -m 2 "http://127.0.0.1:$port/diagnose" | jq -e '.aktiv == true and .samplerate > 0' >/dev/null 2>&1; }
node_id() { timeout 5 pw-cli ls Node 2>/dev/null | awk -v n="node.name = \"$1\"" '/^\tid /{id=$2} index($0,n){sub(",","",id); print id}' | head -n 1; }
events() { curl -s -m 2 "http://127.0.0.1:$port/diagnose" | jq -r '.ereignisse[]' 2>/dev/null; }
event_seen() { events | grep -qF -- "$1"; }
event_count() { events | grep -cF -- "$1"; }

# The tone at the speaker, measured from a recording of its monitor: true when
# it is the retuned 432 Hz and the original 440 Hz is at least 20 dB below it.
sounds_retuned() {
  local rec=$dir/rec.wav
  pw-record --target "$speaker" -P '{ stream.capture.sink = true node.dont-reconnect = true }' \
    --rate 48000 --channels 1 --format s16 "$rec" 2>/dev/null &
  local r=$!
  sleep 1.3  # the length of the recording
  kill -INT "$r" 2>/dev/null; wait "$r" 2>/dev/null
  python3 - "$rec" <<'PY'
import math, struct, sys, wave
w = wave.open(sys.argv[1])
rate, n = w.getframerate(), w.getnframes()
x = struct.unpack("<%dh" % n, w.readframes(n))[int(0.3 * rate):int(1.3 * rate)]
def level(hz):  # Hann-windowed single DFT bin
    re = im = 0.0
    N = len(x)
    for i, v in enumerate(x):
        g = v * (0.5 - 0.5 * math.cos(2 * math.pi * i / N))
        re += g * math.cos(2 * math.pi * hz * i / rate)
        im -= g * math.sin(2 * math.pi * hz * i / rate)
    return math.hypot(re, im) / max(N, 1)
a432, a440 = level(432.0), level(440.0)
print("speaker: 432 Hz at %.1f, 440 Hz at %.1f" % (a432, a440))
sys.exit(0 if len(x) > rate // 2 and a432 > 10 * a440 and a432 > 100 else 1)
PY
}

# A second try: on a loaded machine the daemon now and then dies during its start-up.
start_server() {
  "$scripts/pipewire-private.sh" start "$dir" >/dev/null 2>&1 ||
    "$scripts/pipewire-private.sh" start "$dir" >/dev/null 2>&1 || fail "private PipeWire did not start"
}
kill_server() {  # kill -9, as a crash would
  local name pid
  for name in wireplumber pipewire-pulse pipewire; do
    pid=$(cat "$dir/pids/$name.pid" 2>/dev/null) && kill -KILL "$pid" 2>/dev/null
  done
  for name in wireplumber pipewire-pulse pipewire; do
    pid=$(cat "$dir/pids/$name.pid" 2>/dev/null) && wait_for 5 bash -c "! kill -0 $pid 2>/dev/null"
  done
}
run_service() {
  "$prog" --dienst "$@" >"$dir/tuner.out" 2>&1 &
  tuner=$!
}
play() {
  [ -n "$player" ] && kill "$player" 2>/dev/null
  pw-play "$dir/tone.wav" 2>/dev/null &
  player=$!
}
# Where most cases start: the server up, the service retuning, a player routed into its chain.
start_retuning_a_player() {
  start_server
  run_service --an
  wait_for 20 service_running || fail "the service did not start retuning"
  wait_for 5 chain_up || fail "the chain did not come up"
  play
  wait_for 10 player_routed || fail "the player was not routed"
}
# Starts a player and waits until it is retuned; prints the time taken since $1 (ms).
retuned_within() {
  local since=$1 limit_s=$2 what=$3 took
  play
  wait_for "$limit_s" retuned_and_heard || fail "$what: the player was not retuned within ${limit_s} s"
  took=$(( $(now_ms) - since ))
  echo "$what: player retuned ${took} ms after the server was back"
  sounds_retuned || fail "$what: the speaker does not sound retuned"
}

case $case in
server-restart)
  start_retuning_a_player
  for outage in 1 12; do
    kill_server
    sleep "$outage"  # the outage itself: how long the server stays away
    kill -0 "$tuner" 2>/dev/null || fail "the service died with the server"
    start_server
    back=$(now_ms)
    retuned_within "$back" 5 "server away ${outage} s"
    [ "$(ours)" -eq 2 ] || fail "after the restart: $(ours) nodes of ours, expected the tap and the filter"
  done
  event_seen "Neuaufbau" || fail "no rebuild was recorded"
  ;;
wireplumber-restart)
  start_retuning_a_player
  kill -KILL "$(cat "$dir/pids/wireplumber.pid")"
  wait_for 5 bash -c "! pw-cli ls Client 2>/dev/null | grep -q 'application.name = \"WirePlumber\"'"
  ( export XDG_CONFIG_HOME=$dir/config XDG_STATE_HOME=$dir/state
    unset PIPEWIRE_REMOTE PULSE_SERVER DBUS_SESSION_BUS_ADDRESS
    exec setsid wireplumber </dev/null >>"$dir/logs/wireplumber.log" 2>&1 ) &
  wp=$!
  back=$(now_ms)
  # Here a WirePlumber restarted alone configures no new stream (a recorder
  # gets no ports), so what flows is read from the chain's own levels.
  wait_for 10 retuned_and_heard || fail "the running player was not routed again after WirePlumber's restart"
  wait_for 5 levels_flow || fail "no sound flows through the chain after WirePlumber's restart"
  echo "WirePlumber restarted: player routed again, sound through the chain after $(( $(now_ms) - back )) ms"
  ;;
destroyed-nodes)
  start_retuning_a_player
  sounds_retuned || fail "not retuned at the start"
  # Each link of ours: made again at once, the player stays retuned.
  for link in $(timeout 5 pw-cli ls Link 2>/dev/null | awk '/^\tid /{id=$2; sub(",","",id)} /link.(output|input).node = "'"$(node_id 'KORVANI Dedid')"'"/{print id}' | sort -u); do
    pw-cli destroy "$link" >/dev/null 2>&1
    wait_for 2 chain_up || fail "link $link was not made again"
  done
  wait_for 2 bash -c "[ \$(pw-cli ls Link | grep -c 'link.\(in\|out\)put.node = \"$(node_id 'KORVANI Dedid')\"') -eq 4 ]" ||
    fail "not every link of the filter came back"
  sounds_retuned || fail "not retuned after the links were destroyed"
  # The tap: recorded as lost at the next look, rebuilt within the two restart steps.
  t0=$(now_ms)
  pw-cli destroy "$(node_id 'KORVANI Dedid System Tap')" >/dev/null 2>&1
  wait_for 3 event_seen "Tap verloren" || fail "a destroyed tap gave no \"Tap verloren\""
  echo "tap destroyed: \"Tap verloren\" served after $(( $(now_ms) - t0 )) ms"
  wait_for 10 event_seen "Neuaufbau — Tap verloren" || fail "a destroyed tap was not rebuilt"
  wait_for 5 retuned_and_heard || fail "the player was not routed into the new tap"
  echo "tap destroyed: rebuilt and routed after $(( $(now_ms) - t0 )) ms"
  sounds_retuned || fail "not retuned after the tap's rebuild"
  # The filter: the counter stands while the player plays; after three
  # looks the watchdog rebuilds, and the device does not answer.
  t0=$(now_ms)
  pw-cli destroy "$(node_id 'KORVANI Dedid')" >/dev/null 2>&1
  wait_for 8 event_seen "Stumm trotz Ton — Geraet antwortet nicht" || fail "a destroyed filter was not reported as not answering"
  wait_for 10 event_seen "Neuaufbau — Stumm trotz Ton" || fail "a destroyed filter was not rebuilt"
  wait_for 5 retuned_and_heard || fail "the player was not retuned after the filter's rebuild"
  echo "filter destroyed: rebuilt and routed after $(( $(now_ms) - t0 )) ms"
  sounds_retuned || fail "not retuned after the filter's rebuild"
  ;;
second-instance)
  start_retuning_a_player
  tap=$(node_id 'KORVANI Dedid System Tap') filter=$(node_id 'KORVANI Dedid')
  "$prog" --dienst --an >"$dir/second.out" 2>&1 &
  second=$!
  wait_for 10 bash -c "! kill -0 $second 2>/dev/null" || fail "the second instance still runs"
  wait "$second"; rc=$?; second=''
  [ "$rc" -eq 1 ] || fail "the second instance exited with $rc, expected 1"
  grep -q "läuft bereits (PID $tuner)" "$dir/second.out" || fail "the second instance did not name the first: $(cat "$dir/second.out")"
  [ "$(node_id 'KORVANI Dedid System Tap')" = "$tap" ] && [ "$(node_id 'KORVANI Dedid')" = "$filter" ] ||
    fail "the first instance's chain was touched"
  player_routed || fail "the first instance's player lost its routing"
  sounds_retuned || fail "not retuned after the second start"
  echo "second instance: exit 1 naming PID $tuner, the first chain untouched"
  ;;
before-server)
  run_service --an
  wait_for 10 bash -c "curl -sf -m 2 -o /dev/null http://127.0.0.1:$port/diagnose" || fail "no /diagnose without a sound server"
  kill -0 "$tuner" 2>/dev/null || fail "the service ended without a sound server"
  echo "without a server: /diagnose answers: $(events | tail -n 1)"
  start_server
  back=$(now_ms)
  retuned_within "$back" 5 "server started after the service"
  ;;
rebuilds-while-playing)
  start_retuning_a_player
  pw-cli create-node adapter '{ factory.name = support.null-audio-sink node.name = "ausdauer-second-sink"
    media.class = Audio/Sink audio.position = [ FL FR ] object.linger = true }' >/dev/null 2>&1
  wait_for 5 bash -c "timeout 5 pw-cli ls Node | grep -q ausdauer-second-sink" || fail "no second sink"
  ( q=''; while :; do pw-play "$dir/tone.wav" 2>/dev/null & p=$!; sleep 1; [ -n "$q" ] && kill "$q" 2>/dev/null; q=$p; done ) &
  churn=$!
  rebuilds() { curl -s -m 2 "http://127.0.0.1:$port/diagnose" | jq -r '.neuaufbauten' 2>/dev/null; }
  rebuilt_past() { [ "$(rebuilds)" -gt "$1" ] 2>/dev/null; }
  eventfds() { ls -l "/proc/$tuner/fd" 2>/dev/null | grep -c eventfd; }
  set_default() { pw-metadata -n default 0 default.configured.audio.sink "{\"name\":\"$1\"}" Spa:String:JSON >/dev/null 2>&1; }
  switch_and_back() {
    local before
    before=$(rebuilds)
    set_default ausdauer-second-sink
    wait_for 10 rebuilt_past "$before" || fail "no rebuild after a switch to the second sink"
    sleep 0.5
    set_default "$speaker"
    wait_for 10 rebuilt_past $((before + 1)) || fail "no rebuild after the switch back"
    wait_for 10 chain_up || fail "the chain did not come back on the speaker"
    sleep 0.5
  }
  switch_and_back
  first=$(eventfds)
  for i in 2 3 4 5 6 7 8; do switch_and_back; done
  last=$(eventfds)
  kill "$churn" 2>/dev/null; wait "$churn" 2>/dev/null
  pkill -f "pw-play $dir/tone.wav" 2>/dev/null
  echo "rebuilds while playing: $(rebuilds) rebuilds, event descriptors $first after the first switch, $last after the eighth"
  [ "$last" -le "$first" ] || fail "the service kept $((last - first)) event descriptors more after seven more rebuilds"
  [ "$(ours)" -eq 2 ] || fail "$(ours) nodes of ours after the rebuilds, expected 2"
  play
  wait_for 10 retuned_and_heard || fail "a new player was not retuned after the rebuilds"
  sounds_retuned || fail "not retuned after the rebuilds"
  ;;
*) echo "unknown case $case"; exit 2 ;;
esac
kill -TERM "$tuner"; wait "$tuner"; rc=$?; tuner=''
[ "$rc" -eq 0 ] || fail "the service exited with $rc after SIGTERM"
echo "PASS $case"
