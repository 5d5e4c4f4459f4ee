#!/usr/bin/env bash
# korvani-tuner --dienst on a private PipeWire against hostile local input:
#  1. a settings file of valid JSON nested 100,000 levels deep is set aside byte
#     for byte, the service starts, retunes, and the file it writes is small;
#  2. while sixteen connections hold half-sent requests, a complete request is
#     answered at once, three times in a row, each time in place of the oldest
#     held connection, which is closed; the younger ones stay open;
#  3. a consent file nested as deep is set aside when a decision is stored.
# Every wait is bounded and waits for the event, not for a time.
set -uo pipefail
prog=$1 scripts=$2
. "$(dirname "${BASH_SOURCE[0]}")/../Support/e2e.sh"
require_programs pipewire wireplumber pw-cli curl python3 ss
dir=$(mktemp -d /tmp/korvani-eingaben-e2e-XXXXXX)
tuner=''
cleanup() {
  [ -n "$tuner" ] && kill -KILL "$tuner" 2>/dev/null
  "$scripts/pipewire-private.sh" stop "$dir" >/dev/null 2>&1
  rm -rf "$dir"
}
trap cleanup EXIT
fail() { echo "FAIL: $*"; [ -f "$dir/tuner.out" ] && sed 's/^/  tuner: /' "$dir/tuner.out" | head -c 4000; exit 1; }

"$scripts/pipewire-private.sh" start "$dir" >/dev/null 2>&1 || fail "private PipeWire did not start"
eval "$("$scripts/pipewire-private.sh" env "$dir")"
port=$(free_port)
export XDG_CONFIG_HOME="$dir/config" XDG_DATA_HOME="$dir/data" KORVANI_STATUS_PORT=$port
mkdir -p "$XDG_CONFIG_HOME/korvani-tuner" "$XDG_DATA_HOME"
settings=$XDG_CONFIG_HOME/korvani-tuner/settings.json

chain_up() { [ "$(ours)" -ge 2 ]; }
serving() { [ "$(curl -s -m 2 -o /dev/null -w '%{http_code}' "http://127.0.0.1:$port/diagnose")" = 200 ]; }

# 1. The deep settings file.
{
  printf '{"enabled": true, "everStarted": true, "fremd": '
  head -c 99999 /dev/zero | tr '\0' '['
  head -c 99999 /dev/zero | tr '\0' ']'
  printf '}'
} >"$settings"
cp "$settings" "$dir/original.json"
"$prog" --dienst --an >"$dir/tuner.out" 2>&1 &
tuner=$!
wait_for 15 serving || fail "the service did not serve /diagnose on port $port"
kill -0 "$tuner" 2>/dev/null || fail "the service ended"
cmp -s "$dir/original.json" "$settings.defekt" || fail "the deep settings file was not set aside byte for byte"
grep -q 'beiseitegelegt als settings.json.defekt' "$dir/tuner.out" || fail "setting the file aside was not reported"
wait_for 10 chain_up || fail "the chain did not come up after the deep settings file"
wait_for 5 test -s "$settings" || fail "the switch-on was not stored"
size=$(stat -c %s "$settings")
[ "$size" -lt 2000 ] || fail "the new settings file has $size bytes"
echo "deep settings file set aside ($(stat -c %s "$settings.defekt") bytes, identical), service up, new file $size bytes"

# 2. Sixteen half-sent requests held open.
held=()
hold_one() {
  local fd
  exec {fd}<>"/dev/tcp/127.0.0.1/$port" || return 1
  printf 'GET /diagnose HTTP/1.1\r\nHost: 127.0.0.1:%s\r\n' "$port" >&"$fd"
  held+=("$fd")
}
hold_sixteen() {
  local i
  held=()
  for i in $(seq 16); do hold_one || return 1; done
}
release() { local fd; for fd in "${held[@]}"; do exec {fd}>&-; done; held=(); }
all_read() {
  [ "$(ss -Htn state established "( sport = :$port )" | awk '$1 == 0' | wc -l)" -eq 16 ]
}
closed() { read -r -t 0 -u "$1"; }  # readable: the server closed it (no answer comes to half a request)

ok=''
for attempt in 1 2 3; do
  start=$(date +%s%N)
  hold_sixteen || fail "could not open sixteen connections"
  # The callers come once the server has accepted all sixteen and read what
  # they sent: sixteen server-side sockets with an empty receive queue.
  problem=''
  wait_for 3 all_read || problem="the server did not read the sixteen half-sent requests"
  codes=''
  for i in 1 2 3; do
    [ -z "$problem" ] || break
    codes+="$(curl -s -m 3 -o /dev/null -w '%{http_code}' "http://127.0.0.1:$port/diagnose") "
    # The holder takes the freed place again, as an attacker would.
    hold_one || fail "could not open another connection"
    wait_for 3 all_read || problem="the server did not read a new half-sent request"
  done
  gone=''
  for i in 0 1 2; do wait_for 1 closed "${held[$i]}" && gone+="$i "; done
  for i in $(seq 3 $((${#held[@]} - 1))); do closed "${held[$i]}" && gone+="$i "; done
  elapsed_ms=$(( ($(date +%s%N) - start) / 1000000 ))
  if [ "$elapsed_ms" -ge 4000 ]; then  # the held ones' 5 s deadline may have freed places: not a proof
    echo "attempt $attempt took ${elapsed_ms} ms on a loaded machine, again"
    release; sleep 5.5; continue
  fi
  [ -z "$problem" ] || fail "$problem: $(ss -Htn state established "( sport = :$port )")"
  [ "$codes" = "200 200 200 " ] || fail "complete requests were not answered while sixteen were held: $codes"
  [ "$gone" = "0 1 2 " ] || fail "expected the three oldest held connections closed, the others open; closed: $gone"
  ok=1
  echo "16 held: 3 complete requests answered ($codes) within ${elapsed_ms} ms, the 3 oldest held ones gave way, 16 still held"
  release
  break
done
[ -n "$ok" ] || fail "the machine was too loaded three times in a row to tell"

# 3. A consent file as deep, answered from the shell while the service runs:
#    set aside byte for byte, the new decision stored and served.
consent=$XDG_DATA_HOME/KorvaniTuner/einwilligungen.json
mkdir -p "$(dirname "$consent")"
{ head -c 100000 /dev/zero | tr '\0' '['; head -c 100000 /dev/zero | tr '\0' ']'; } >"$consent"
cp "$consent" "$dir/consent-original.json"
"$prog" --erlauben 'https://player.example' >"$dir/erlauben.out" 2>&1 || fail "--erlauben failed: $(cat "$dir/erlauben.out")"
cmp -s "$dir/consent-original.json" "$consent.defekt" || fail "the deep consent file was not set aside byte for byte"
grep -q '"https://player.example"' "$consent" || fail "the decision was not stored"
served() {
  curl -s -m 2 -o /dev/null -w '%{http_code}' -H 'Origin: https://player.example' "http://127.0.0.1:$port/status" |
    grep -q 200
}
wait_for 5 served || fail "the allowed page was not served"
echo "deep consent file set aside, decision stored and served"

kill -TERM "$tuner"; wait "$tuner"; rc=$?; tuner=''
[ "$rc" -eq 0 ] || fail "the service exited with $rc after SIGTERM"
echo "ok"
