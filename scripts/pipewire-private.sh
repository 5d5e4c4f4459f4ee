#!/usr/bin/env bash
# A private, headless PipeWire + WirePlumber + pipewire-pulse for end-to-end tests
# and for running the tuner on a machine without a sound server.
#
#   scripts/pipewire-private.sh start [DIR]   start a fresh instance in DIR, wait until ready
#   scripts/pipewire-private.sh stop  [DIR]   stop the processes this script started in DIR
#   scripts/pipewire-private.sh env   [DIR]   print the environment that reaches the instance:
#                                             eval "$(scripts/pipewire-private.sh env DIR)"
#   scripts/pipewire-private.sh status [DIR]  exit 0 when the instance in DIR runs
#
# DIR defaults to $KORVANI_PW_DIR or /tmp/korvani-pipewire-<uid>. Everything of the
# instance lives in DIR (runtime sockets, config drop-ins, state, logs, PID files),
# so a user's own session is never touched. The state directory is deleted before
# every start: WirePlumber remembers stream targets and defaults there, and those
# would leak from one run into the next.
#
# The instance has one virtual 48 kHz stereo speaker, "korvani-test-speaker", that
# drives the graph without hardware and is the default sink. It needs no D-Bus and
# works as root.
set -euo pipefail

SPEAKER=korvani-test-speaker
SPEAKER_DESC="KORVANI Test Speaker"
SOCKET_WAIT_S=${KORVANI_PW_SOCKET_WAIT:-5}
READY_WAIT_S=${KORVANI_PW_READY_WAIT:-10}
STOP_WAIT_S=${KORVANI_PW_STOP_WAIT:-3}

die() { echo "pipewire-private: $*" >&2; exit 1; }
say() { echo "pipewire-private: $*" >&2; }

usage() {
  sed -n '2,9p' "$0" | sed 's/^# \{0,1\}//' >&2
  exit 2
}

cmd=${1:-}
[ -n "$cmd" ] || usage
dir=${2:-${KORVANI_PW_DIR:-/tmp/korvani-pipewire-$(id -u)}}
case $dir in /*) ;; *) dir=$PWD/$dir ;; esac
dir=${dir%/}
# start deletes and recreates subfolders of DIR: refuse folders that are not ours.
case $dir in
  '' | / | /tmp | /root | /home | "${HOME:-/root}")
    die "refusing to use '$dir' as the instance folder; give a folder of its own" ;;
esac

runtime=$dir/runtime
config=$dir/config
state=$dir/state
logs=$dir/logs
pids=$dir/pids

# The processes in start order; they are stopped in reverse (WirePlumber first).
daemons=(pipewire wireplumber pipewire-pulse)

print_env() {
  cat <<EOF
export XDG_RUNTIME_DIR='$runtime'
export PIPEWIRE_RUNTIME_DIR='$runtime'
export PULSE_RUNTIME_PATH='$runtime/pulse'
export PULSE_SERVER='unix:$runtime/pulse/native'
export KORVANI_TEST_SPEAKER='$SPEAKER'
EOF
}

# True while PID exists and has not exited; an exited child lingers as a zombie
# until its new parent (often a slow init in containers) reaps it.
running() {
  local st
  st=$(sed -n 's/^State:[[:space:]]*\([A-Z]\).*/\1/p' "/proc/$1/status" 2>/dev/null) || return 1
  [ -n "$st" ] && [ "$st" != Z ] && [ "$st" != X ]
}

# The PID of a daemon we started, if it still runs as that program in this
# instance's runtime directory (guards against a reused PID).
live_pid() {
  local name=$1 f=$pids/$1.pid pid argv0
  [ -f "$f" ] || return 1
  pid=$(cat "$f" 2>/dev/null) || return 1
  [[ $pid =~ ^[0-9]+$ ]] || return 1
  running "$pid" || return 1
  # argv[0], not /proc/PID/exe: pipewire-pulse is a link to pipewire.
  argv0=$(tr '\0' '\n' <"/proc/$pid/cmdline" 2>/dev/null | head -n 1) || return 1
  [ "$(basename -- "$argv0")" = "$name" ] || return 1
  tr '\0' '\n' <"/proc/$pid/environ" 2>/dev/null | grep -qxF "XDG_RUNTIME_DIR=$runtime" || return 1
  echo "$pid"
}

stop_all() {
  local i name pid t
  for ((i = ${#daemons[@]} - 1; i >= 0; i--)); do
    name=${daemons[$i]}
    if pid=$(live_pid "$name"); then
      kill -TERM "$pid" 2>/dev/null || true
      t=0
      while running "$pid" && [ "$t" -lt $((STOP_WAIT_S * 50)) ]; do
        sleep 0.02; t=$((t + 1))
      done
      if running "$pid"; then
        say "$name ($pid) did not stop within ${STOP_WAIT_S}s; killing it"
        kill -KILL "$pid" 2>/dev/null || true
      fi
    fi
    rm -f "$pids/$name.pid"
  done
}

write_config() {
  mkdir -p "$config/pipewire/pipewire.conf.d" "$config/wireplumber/main.lua.d" \
           "$config/wireplumber/bluetooth.lua.d"
  cat >"$config/pipewire/pipewire.conf.d/90-korvani-test-speaker.conf" <<EOF
# A virtual speaker that drives the graph in real time without hardware.
context.properties = {
    default.clock.rate = 48000
    default.clock.allowed-rates = [ 48000 44100 96000 ]
}
context.objects = [
    { factory = adapter
      args = {
          factory.name     = support.null-audio-sink
          node.name        = "$SPEAKER"
          node.description = "$SPEAKER_DESC"
          media.class      = Audio/Sink
          audio.rate       = 48000
          audio.channels   = 2
          audio.position   = [ FL FR ]
          node.driver      = true
          object.linger    = true
          priority.session = 2000
          priority.driver  = 2000
      }
    }
]
EOF
  # Sorted after the 50-*-config.lua files and before 90-enable-all.lua, which
  # acts on these settings. Without a D-Bus session bus WirePlumber 0.4 exits
  # at start unless the flatpak portal is off; there is no hardware to monitor.
  cat >"$config/wireplumber/main.lua.d/60-korvani-headless.lua" <<'EOF'
default_access.properties["enable-flatpak-portal"] = false
alsa_monitor.enabled = false
v4l2_monitor.enabled = false
libcamera_monitor.enabled = false
EOF
  cat >"$config/wireplumber/bluetooth.lua.d/60-korvani-headless.lua" <<'EOF'
bluez_monitor.enabled = false
EOF
}

# Starts one daemon in the instance's environment, detached from the caller's
# session, and records its PID.
spawn() {
  local name=$1
  (
    export XDG_RUNTIME_DIR=$runtime PIPEWIRE_RUNTIME_DIR=$runtime
    export XDG_CONFIG_HOME=$config XDG_STATE_HOME=$state
    export PULSE_RUNTIME_PATH=$runtime/pulse
    unset PIPEWIRE_REMOTE PULSE_SERVER DBUS_SESSION_BUS_ADDRESS
    exec setsid "$name" </dev/null >>"$logs/$name.log" 2>&1
  ) &
  echo $! >"$pids/$name.pid"
}

fail_start() {
  local name
  say "$1"
  for name in "${daemons[@]}"; do
    if [ -s "$logs/$name.log" ]; then
      say "last lines of $logs/$name.log:"
      tail -n 15 "$logs/$name.log" | sed 's/^/    /' >&2
    fi
  done
  stop_all
  exit 1
}

check_alive() {
  local name
  for name in "$@"; do
    live_pid "$name" >/dev/null || fail_start "$name exited during start-up"
  done
}

default_sink() {
  XDG_RUNTIME_DIR=$runtime PIPEWIRE_RUNTIME_DIR=$runtime PIPEWIRE_REMOTE= \
    timeout 2 pw-metadata -n default 0 default.audio.sink 2>/dev/null || true
}

start() {
  local b t
  for b in "${daemons[@]}" pw-metadata; do
    command -v "$b" >/dev/null || die "$b not found (install the pipewire, pipewire-bin, wireplumber and pipewire-pulse packages)"
  done
  mkdir -p "$dir"
  if live_pid pipewire >/dev/null || live_pid wireplumber >/dev/null || live_pid pipewire-pulse >/dev/null; then
    say "an instance is already running in $dir; stopping it first"
    stop_all
  fi
  # The runtime folder itself stays (a client may watch it for the socket, or
  # keep a lock file there); only the daemons' own sockets and locks go.
  rm -rf "$state" "$config" "$runtime/pulse"
  rm -f "$runtime"/pipewire-*
  mkdir -p "$state" "$logs" "$pids"
  mkdir -p -m 0700 "$runtime"
  chmod 0700 "$runtime"
  : >"$logs/pipewire.log"; : >"$logs/wireplumber.log"; : >"$logs/pipewire-pulse.log"
  write_config

  spawn pipewire
  t=0
  until [ -S "$runtime/pipewire-0" ]; do
    check_alive pipewire
    [ "$t" -lt $((SOCKET_WAIT_S * 20)) ] || fail_start "no socket $runtime/pipewire-0 after ${SOCKET_WAIT_S}s"
    sleep 0.05; t=$((t + 1))
  done

  # Both together: a WirePlumber restarted alone leaves new streams unlinked.
  spawn wireplumber
  spawn pipewire-pulse

  t=0
  until default_sink | grep -q "\"name\":\"$SPEAKER\"" && [ -S "$runtime/pulse/native" ]; do
    check_alive pipewire wireplumber pipewire-pulse
    [ "$t" -lt $((READY_WAIT_S * 20)) ] ||
      fail_start "not ready after ${READY_WAIT_S}s (default sink: $(default_sink | tr -d '\n' | head -c 200); pulse socket: $([ -S "$runtime/pulse/native" ] && echo yes || echo no))"
    sleep 0.05; t=$((t + 1))
  done
  say "ready in $dir (default sink $SPEAKER)"
}

case $cmd in
  start) start ;;
  stop) stop_all ;;
  env) print_env ;;
  status)
    for n in "${daemons[@]}"; do live_pid "$n" >/dev/null || exit 1; done ;;
  *) usage ;;
esac
