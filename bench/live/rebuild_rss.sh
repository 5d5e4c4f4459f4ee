#!/usr/bin/env bash
# Resident memory of `korvani-tuner --dienst` per rebuild of its chain, on a
# private PipeWire. Not part of `make test`.
#
#   bench/live/rebuild_rss.sh [REBUILDS [MAX_KB]]     default: 50 rebuilds, no bound
#
# A player plays throughout. The rebuilds come in turn from the graph's rate
# forced to 44.1 kHz and back, the default sink switched to a second sink and
# back, and the retuning switched off and on through the status server (with
# RSS_RESTART=1 also PipeWire and WirePlumber killed and started again). After
# each one (once /diagnose counts it, or the chain is back) one line: the
# rebuild, resident memory (kB), how much of it is malloc's main heap, the
# threads' malloc arenas, and other anonymous mappings (large allocations,
# thread stacks), the number of thread arenas and of threads, and the open
# descriptors.
# At the end: the growth from the 10th rebuild to the last, per rebuild.
# With MAX_KB: exit status 1 when that growth is MAX_KB or more.
#
# KORVANI_TUNER=path runs another build; the environment passes through, so
# e.g. MALLOC_ARENA_MAX=... compares allocator settings on the same build.
# RSS_INUSE=1 (with gdb) adds what malloc counts in use (malloc_stats(),
# called in the service at each line): in use flat while resident memory grows
# is memory malloc keeps, in use growing is memory the program keeps.
# RSS_TRIM=1 (with gdb) ends with malloc_trim(0) called in the service: what
# it gives back was freed memory that malloc kept, not a leak.
set -uo pipefail
here=$(cd "$(dirname "$0")" && pwd)
root=$here/../..
prog=${KORVANI_TUNER:-$root/build/Sources/KorvaniTuner/korvani-tuner}
rebuilds=${1:-50} max_kb=${2:-}
[ -x "$prog" ] || { echo "rebuild_rss: $prog not built (KORVANI_TUNER=path to override)"; exit 2; }

dir=$(mktemp -d /tmp/korvani-rss-XXXXXX)
tuner='' player=''
cleanup() {
  [ -n "$player" ] && kill "$player" 2>/dev/null
  [ -n "$tuner" ] && kill -TERM "$tuner" 2>/dev/null && sleep 1 && kill -KILL "$tuner" 2>/dev/null
  "$root/scripts/pipewire-private.sh" stop "$dir" >/dev/null 2>&1
  rm -rf "$dir"
}
trap cleanup EXIT
trap 'exit 130' INT TERM

eval "$("$root/scripts/pipewire-private.sh" env "$dir")"
export XDG_CONFIG_HOME=$dir/tuner-config XDG_DATA_HOME=$dir/tuner-data
port=${KORVANI_STATUS_PORT:-$(python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1", 0)); print(s.getsockname()[1])')}
export KORVANI_STATUS_PORT=$port
mkdir -p "$XDG_CONFIG_HOME" "$XDG_DATA_HOME"
"$root/scripts/pipewire-private.sh" start "$dir" >/dev/null 2>&1 || { echo "rebuild_rss: PipeWire did not start"; exit 2; }
second_sink() {
  pw-cli create-node adapter '{ factory.name = support.null-audio-sink node.name = "rss-second-sink"
    media.class = Audio/Sink audio.position = [ FL FR ] object.linger = true }' >/dev/null 2>&1
}
second_sink
kinds=5
[ -n "${RSS_RESTART:-}" ] && kinds=6
sox -q -n -r 48000 -c 2 -b 16 "$dir/tone.wav" synth 3600 sine 440 vol 0.2
"$prog" --schalte fernsteuerung an >/dev/null 2>&1
"$prog" --dienst --an >"$dir/tuner.out" 2>&1 &
tuner=$!
pw-play "$dir/tone.wav" 2>/dev/null &
player=$!

diag() { curl -s -m 2 "http://127.0.0.1:$port/diagnose"; }
field() { diag | jq -r ".$1" 2>/dev/null; }
ours() { timeout 5 pw-cli ls Node 2>/dev/null | grep -c 'node.name = "KORVANI Dedid'; }
wait_for() { local end=$(( $(date +%s) + $1 )); shift; until "$@"; do [ "$(date +%s)" -lt "$end" ] || return 1; sleep 0.2; done; }
active() { [ "$(field aktiv)" = true ] && [ "$(ours)" -eq 2 ]; }
counted() { [ "$(field neuaufbauten)" -gt "$1" ] 2>/dev/null && active; }
command() {
  curl -s -m 2 -X POST "http://127.0.0.1:$port/stimmung" -H 'X-KORVANI: 1' \
    -H 'Content-Type: application/json' -d "$1" >/dev/null
}

# One rebuild of the chain; false when it did not come back within 20 s.
rebuild() {
  local n before
  n=$1 before=$(field neuaufbauten)
  case $(( (n - 1) % kinds )) in
    0) pw-metadata -n settings 0 clock.force-rate 44100 >/dev/null 2>&1 ;;
    1) pw-metadata -n settings 0 clock.force-rate 0 >/dev/null 2>&1 ;;
    2) pw-metadata -n default 0 default.configured.audio.sink '{"name":"rss-second-sink"}' Spa:String:JSON >/dev/null 2>&1 ;;
    3) pw-metadata -n default 0 default.configured.audio.sink '{"name":"korvani-test-speaker"}' Spa:String:JSON >/dev/null 2>&1 ;;
    4) command '{"an":false}'; wait_for 10 test "$(ours)" -eq 0
       command '{"an":true}'; wait_for 20 active; return ;;
    5) for d in wireplumber pipewire-pulse pipewire; do kill -KILL "$(cat "$dir/pids/$d.pid")" 2>/dev/null; done
       sleep 2
       "$root/scripts/pipewire-private.sh" start "$dir" >/dev/null 2>&1 || return 1
       second_sink
       kill "$player" 2>/dev/null; pw-play "$dir/tone.wav" 2>/dev/null &
       player=$!
       wait_for 30 counted "$before"; return ;;
  esac
  wait_for 20 counted "$before"
}

# kB of resident memory: total, main heap, other anonymous; arenas (64 MB reservations), threads.
sample() {
  python3 - "/proc/$tuner/smaps" <<'PY' 2>/dev/null
import sys
M = 64 << 20  # a thread's malloc arena lives in a 64 MB aligned reservation
maps, cur = [], None
for line in open(sys.argv[1]):
    f = line.split()
    if "-" in f[0] and not f[0].endswith(":"):
        lo = int(f[0].split("-")[0], 16)
        cur = [lo, f[1], f[5] if len(f) > 5 else "", 0]
        maps.append(cur)
    elif f[0] == "Rss:":
        cur[3] = int(f[1])
bases = {m[0] for m in maps if m[2] == "" and m[1].startswith("rw") and m[0] % M == 0}
heap = sum(m[3] for m in maps if m[2] == "[heap]")
arena = sum(m[3] for m in maps if m[2] == "" and (m[0] - m[0] % M) in bases)
other = sum(m[3] for m in maps if m[2] == "") - arena
print(heap, arena, other, len(bases))
PY
}

wait_for 20 active || { echo "rebuild_rss: the chain did not start"; cat "$dir/tuner.out"; exit 2; }
sleep 2
echo "rebuild_rss: $rebuilds rebuilds; service PID $tuner${MALLOC_ARENA_MAX:+, MALLOC_ARENA_MAX=$MALLOC_ARENA_MAX}"
echo "  n    rss_kB  heap_kB  arena_kB  mmap_kB  arenas  threads  fds${RSS_INUSE:+  inuse_kB}"
: >"$dir/rows"
failed=0
for ((i = 0; i <= rebuilds; i++)); do
  if [ "$i" -gt 0 ] && ! rebuild "$i"; then
    echo "rebuild_rss: rebuild $i did not come back (neuaufbauten $(field neuaufbauten), aktiv $(field aktiv), samplerate $(field samplerate), $(ours) nodes of ours)"; tail -n 3 "$dir/tuner.out"
    failed=$((failed + 1))
  fi
  sleep 1
  kill -0 "$tuner" 2>/dev/null || { echo "rebuild_rss: the service died"; exit 1; }
  rss=$(awk '/^VmRSS/{print $2}' "/proc/$tuner/status")
  threads=$(awk '/^Threads/{print $2}' "/proc/$tuner/status")
  read -r heap arena other arenas <<<"$(sample)"
  fds=$(ls "/proc/$tuner/fd" | wc -l)
  inuse=''
  if [ -n "${RSS_INUSE:-}" ]; then
    gdb -p "$tuner" -batch -ex 'call (void) malloc_stats()' >/dev/null 2>&1
    inuse=$(grep -A2 '^Total (incl. mmap)' "$dir/tuner.out" | awk '/in use bytes/{v = $NF} END {print int(v / 1024)}')
  fi
  printf '%3d %9s %8s %9s %8s %7s %8s %4s %9s\n' "$i" "$rss" "$heap" "$arena" "$other" "$arenas" "$threads" "$fds" "$inuse"
  echo "$i $rss" >>"$dir/rows"
done
if [ -n "${RSS_TRIM:-}" ] && command -v gdb >/dev/null; then
  # Freed but kept by malloc, or still in use? Ask malloc to give back what it can.
  gdb -p "$tuner" -batch -ex 'call (int) malloc_trim(0)' >/dev/null 2>&1
  echo "rebuild_rss: after malloc_trim(0) in the service: resident $(awk '/^VmRSS/{print $2}' "/proc/$tuner/status") kB, $(sample | awk '{print "heap " $1 ", arenas " $2 ", mmap " $3}') kB"
fi
python3 - "$dir/rows" "$failed" "${max_kb:-0}" <<'PY'
import sys
rows = [tuple(map(int, l.split())) for l in open(sys.argv[1])]
failed, max_kb = int(sys.argv[2]), int(sys.argv[3])
late = [r for r in rows if r[0] >= 10] or rows
growth = late[-1][1] - late[0][1]
per = growth / max(1, late[-1][0] - late[0][0])
print("rebuild_rss: %d rebuilds; resident %d -> %d kB; from rebuild %d to %d: %+d kB (%+.1f kB per rebuild); %d did not come back"
      % (rows[-1][0], rows[0][1], rows[-1][1], late[0][0], late[-1][0], growth, per, failed))
sys.exit(1 if failed or (max_kb and growth >= max_kb) else 0)
PY
