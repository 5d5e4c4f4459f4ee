#!/usr/bin/env bash
# `make run`: runs the program. Modes arrive with the modules; see README.md.
set -euo pipefail
build=${1:-build}
exec "$build/Sources/KorvaniTuner/korvani-tuner" "${@:2}"
