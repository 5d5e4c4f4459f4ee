# What the shell end-to-end tests share; sourced by them, never run on its own.

# Exits with 77 (skipped) when one of the named programs is not installed.
require_programs() {
  local b
  for b in "$@"; do
    command -v "$b" >/dev/null || { echo "SKIP: $b not installed"; exit 77; }
  done
}

# A free port on 127.0.0.1: each test serves on one of its own, since the
# default one is shared by everything on the machine.
free_port() {
  python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1", 0)); print(s.getsockname()[1])'
}

now_ms() { date +%s%3N; }

# Runs the command until it succeeds or $1 seconds have passed (then fails);
# polls every 0.05 s.
wait_for() {
  local end=$(( $(now_ms) + $1 * 1000 )); shift
  until "$@"; do
    [ "$(now_ms)" -lt "$end" ] || return 1
    sleep 0.05
  done
}

# How many nodes of ours the sound server has (the tap and the filter while retuning).
ours() { timeout 5 pw-cli ls Node 2>/dev/null | grep -c 'node.name = "KORVANI Dedid'; }
