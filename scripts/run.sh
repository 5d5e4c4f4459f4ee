#!/usr/bin/env bash
# `make run`: runs the demo. With arguments after the build folder, runs the
# program with them instead:  scripts/run.sh build --umstimmen-live --preset 528
set -euo pipefail
build=${1:-build}
if [ $# -gt 1 ]; then
  exec "$build/Sources/KorvaniTuner/korvani-tuner" "${@:2}"
fi

# Live retuning of another program's sound through a private PipeWire.
bash "$(dirname "$0")/live-demo.sh" "$build"
