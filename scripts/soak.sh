#!/usr/bin/env bash
# Soak run of `korvani-tuner --dienst` on a private PipeWire: weeks of use in
# hours. Not part of `make test`.
#
#   scripts/soak.sh [MINUTES [PERIOD_MINUTES]]    default: 120 minutes, period 10
#
# Throughout: players start and stop (a few at a time, some short, some long).
# Once per period, in turn: a second sink becomes the default and back, the
# graph's rate is forced to 44.1 kHz and back, and PipeWire with WirePlumber is
# killed (-9) and started again. After each restart it checks that exactly our
# tap and filter are in the graph (nothing of ours left behind) and that a
# player is routed into the tap again.
#
# Every minute one line: elapsed minutes, the service's resident memory (kB),
# its open descriptors, the players linked to our tap, nodes of ours, rebuilds
# and dropouts from /diagnose.
# At the end: memory growth per hour (from a straight-line fit over the run
# after its first 5 minutes), the range of descriptors for each number of
# linked players (each player linked to the tap holds two in the service, so
# right after a restart, with one player, there are fewer), and every failed
# check. Exit status 1 when memory grew by 1 MB per hour or more, the
# descriptors changed at the same number of linked players, or a check failed.
set -uo pipefail
here=$(cd "$(dirname "$0")" && pwd)
prog=${KORVANI_TUNER:-$here/../build/Sources/KorvaniTuner/korvani-tuner}
minutes=${1:-120} period=${2:-10}
[ -x "$prog" ] || { echo "soak: $prog not built (KORVANI_TUNER=path to override)"; exit 2; }

dir=$(mktemp -d /tmp/korvani-soak-XXXXXX)
tuner='' failures=0
players=()
cleanup() {
  for p in "${players[@]}"; do kill "$p" 2>/dev/null; done
  [ -n "$tuner" ] && kill -TERM "$tuner" 2>/dev/null && sleep 1 && kill -KILL "$tuner" 2>/dev/null
  "$here/pipewire-private.sh" stop "$dir" >/dev/null 2>&1
  rm -rf "$dir"
}
trap cleanup EXIT
trap 'exit 130' INT TERM
check() { echo "soak: CHECK FAILED at minute $(elapsed_min): $*"; failures=$((failures + 1)); }

eval "$("$here/pipewire-private.sh" env "$dir")"
export XDG_CONFIG_HOME=$dir/tuner-config XDG_DATA_HOME=$dir/tuner-data
port=$(python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1", 0)); print(s.getsockname()[1])')
export KORVANI_STATUS_PORT=$port
mkdir -p "$XDG_CONFIG_HOME" "$XDG_DATA_HOME"
"$here/pipewire-private.sh" start "$dir" >/dev/null 2>&1 || { echo "soak: PipeWire did not start"; exit 2; }
for f in 220 330 440 550; do sox -q -n -r 48000 -c 2 -b 16 "$dir/tone$f.wav" synth 40 sine $f vol 0.2; done

second_sink() {
  pw-cli create-node adapter '{ factory.name = support.null-audio-sink node.name = "soak-second-sink"
    media.class = Audio/Sink audio.position = [ FL FR ] object.linger = true }' >/dev/null 2>&1
}
second_sink
"$prog" --dienst --an >"$dir/tuner.out" 2>&1 &
tuner=$!
start=$(date +%s)
elapsed_min() { echo $(( ($(date +%s) - start) / 60 )); }
diag() { curl -s -m 2 "http://127.0.0.1:$port/diagnose"; }
ours() { timeout 5 pw-cli ls Node 2>/dev/null | grep -c 'node.name = "KORVANI Dedid' ; }
linked() { timeout 5 pw-link -l 2>/dev/null | grep -A1 '^pw-play:output_FL' | grep -c 'KORVANI Dedid System Tap'; }
routed() { [ "$(linked)" -gt 0 ]; }
wait_for() { local end=$(( $(date +%s) + $1 )); shift; until "$@"; do [ "$(date +%s)" -lt "$end" ] || return 1; sleep 0.2; done; }

players_turn() {  # stop the oldest when there are 3, start one
  local alive=()
  for p in "${players[@]}"; do kill -0 "$p" 2>/dev/null && alive+=("$p"); done
  players=("${alive[@]}")
  if [ "${#players[@]}" -ge 3 ]; then kill "${players[0]}" 2>/dev/null; players=("${players[@]:1}"); fi
  local f=$(( (RANDOM % 4 + 2) * 110 ))
  pw-play "$dir/tone$f.wav" 2>/dev/null &
  players+=($!)
}

event=0
next_event=$(( start + period * 60 ))
echo "soak: $minutes minutes, an event every $period minutes; service PID $tuner, status port $port"
echo "min   rss_kB  fds  players  ours  rebuilds  aussetzer"
: >"$dir/samples"
last_sample=-1
while [ $(( $(date +%s) - start )) -lt $(( minutes * 60 )) ]; do
  kill -0 "$tuner" 2>/dev/null || { check "the service died"; break; }
  players_turn
  now=$(date +%s)
  if [ "$now" -ge "$next_event" ]; then
    case $(( event % 3 )) in
      0) pw-metadata -n default 0 default.configured.audio.sink '{"name":"soak-second-sink"}' Spa:String:JSON >/dev/null 2>&1
         sleep 5
         pw-metadata -n default 0 default.configured.audio.sink '{"name":"korvani-test-speaker"}' Spa:String:JSON >/dev/null 2>&1
         echo "soak: minute $(elapsed_min): default sink switched and back" ;;
      1) pw-metadata -n settings 0 clock.force-rate 44100 >/dev/null 2>&1; sleep 5
         pw-metadata -n settings 0 clock.force-rate 0 >/dev/null 2>&1
         echo "soak: minute $(elapsed_min): rate forced to 44100 and back" ;;
      2) for n in wireplumber pipewire-pulse pipewire; do kill -KILL "$(cat "$dir/pids/$n.pid")" 2>/dev/null; done
         sleep 2
         "$here/pipewire-private.sh" start "$dir" >/dev/null 2>&1 || check "PipeWire did not start again"
         second_sink
         players=()
         players_turn
         wait_for 20 routed || check "no player routed within 20 s of the restart"
         [ "$(ours)" -eq 2 ] || check "$(ours) nodes of ours after the restart, expected 2"
         echo "soak: minute $(elapsed_min): sound server restarted" ;;
    esac
    event=$((event + 1))
    next_event=$(( next_event + period * 60 ))
  fi
  m=$(elapsed_min)
  if [ "$m" -ne "$last_sample" ]; then
    last_sample=$m
    rss=$(awk '/^VmRSS/{print $2}' "/proc/$tuner/status" 2>/dev/null)
    fds=$(ls "/proc/$tuner/fd" 2>/dev/null | wc -l)
    n=$(linked)
    d=$(diag)
    printf '%3d %9s %4s %8s %5s %9s %10s\n' "$m" "$rss" "$fds" "$n" "$(ours)" \
      "$(echo "$d" | jq -r '.neuaufbauten' 2>/dev/null)" "$(echo "$d" | jq -r '.aussetzer' 2>/dev/null)"
    echo "$m $rss $fds $n" >>"$dir/samples"
  fi
  sleep $(( RANDOM % 8 + 3 ))
done

python3 - "$dir/samples" "$failures" <<'PY'
import sys
rows = [tuple(map(float, l.split())) for l in open(sys.argv[1]) if len(l.split()) == 4]
failures = int(sys.argv[2])
late = [r for r in rows if r[0] >= 5] or rows
if len(late) >= 2:
    n = len(late); mx = sum(r[0] for r in late) / n; my = sum(r[1] for r in late) / n
    sxx = sum((r[0] - mx) ** 2 for r in late) or 1.0
    slope = sum((r[0] - mx) * (r[1] - my) for r in late) / sxx  # kB per minute
else:
    slope = 0.0
by_players = {}
for r in late:
    by_players.setdefault(int(r[3]), []).append(int(r[2]))
steady = all(min(v) == max(v) for v in by_players.values())
ranges = ", ".join("%d linked: %d..%d" % (k, min(v), max(v)) for k, v in sorted(by_players.items()))
print("soak: %.0f minutes; resident memory %d -> %d kB, growth %.0f kB per hour; descriptors %s; %d failed checks"
      % (rows[-1][0] if rows else 0, rows[0][1] if rows else 0, rows[-1][1] if rows else 0, slope * 60,
         ranges or "none", failures))
sys.exit(0 if slope * 60 < 1024 and steady and failures == 0 else 1)
PY
