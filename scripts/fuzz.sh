#!/usr/bin/env bash
# Builds the libFuzzer targets with clang (a build directory of their own, apart
# from the g++ build) and runs each for a bounded time.
#
#   scripts/fuzz.sh <seconds> [target ...]     build, then run every (or the named) target
#   scripts/fuzz.sh --nur-bauen                 build only
#   scripts/fuzz.sh --ohne-bau <seconds> [...]  run what was built
#
# Targets: http_anfrage, stimmungsbefehl, gespeicherte_dateien. FUZZ_BUILD sets the build directory
# (default build-fuzz). New inputs go to $FUZZ_BUILD/corpus/<target>; the seeds
# in Tests/Fuzz/seeds stay untouched. Crashes are written to $FUZZ_BUILD/funde/.
# Without clang++ nothing can be built: the script says so and exits with 77,
# which CTest reports as skipped.
set -euo pipefail

wurzel=$(cd "$(dirname "$0")/.." && pwd)
bau=${FUZZ_BUILD:-$wurzel/build-fuzz}
alle=(http_anfrage stimmungsbefehl gespeicherte_dateien)

ohneClang() {
  echo "fuzz: clang++ not found, the fuzz targets are skipped (scripts/install-deps.sh installs clang)" >&2
  exit 77
}

bauen=1
laufen=1
case "${1:-}" in
  --nur-bauen) laufen=0; shift ;;
  --ohne-bau) bauen=0; shift ;;
esac

if [ "$laufen" -eq 1 ]; then
  sekunden=${1:-}
  if ! [[ "$sekunden" =~ ^[0-9]+$ ]] || [ "$sekunden" -eq 0 ]; then
    echo "usage: scripts/fuzz.sh <seconds> [target ...] | --nur-bauen | --ohne-bau <seconds> [target ...]" >&2
    exit 2
  fi
  shift
  ziele=("$@")
  [ ${#ziele[@]} -gt 0 ] || ziele=("${alle[@]}")
  for z in "${ziele[@]}"; do
    [[ " ${alle[*]} " == *" $z "* ]] || { echo "fuzz: unknown target '$z' (known: ${alle[*]})" >&2; exit 2; }
  done
fi

if [ "$bauen" -eq 1 ]; then
  command -v clang++ >/dev/null || ohneClang
  echo "fuzz: building the targets with clang in $bau"
  if [ ! -f "$bau/CMakeCache.txt" ]; then
    CC=clang CXX=clang++ cmake -S "$wurzel/Tests/Fuzz" -B "$bau" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
  fi
  cmake --build "$bau" -j "${FUZZ_JOBS:-4}"
fi
[ "$laufen" -eq 1 ] || exit 0

mkdir -p "$bau/funde"
fehler=0
bericht=()
for z in "${ziele[@]}"; do
  prog="$bau/fuzz_$z"
  if [ ! -x "$prog" ]; then
    command -v clang++ >/dev/null || ohneClang
    echo "fuzz: $prog missing; build first" >&2
    exit 1
  fi
  korpus="$bau/corpus/$z"
  mkdir -p "$korpus"
  maxlen=2048
  [ "$z" = http_anfrage ] && maxlen=5000  # past the 4096-byte limit
  [ "$z" = gespeicherte_dateien ] && maxlen=8192
  echo "fuzz: $z for ${sekunden}s"
  log="$bau/fuzz_$z.log"
  status=0
  "$prog" -max_total_time="$sekunden" -max_len="$maxlen" -print_final_stats=1 \
    -dict="$wurzel/Tests/Fuzz/$z.dict" -artifact_prefix="$bau/funde/${z}-" \
    "$korpus" "$wurzel/Tests/Fuzz/seeds/$z" >"$log" 2>&1 || status=$?
  ausfuehrungen=$(sed -n 's/^stat::number_of_executed_units: *//p' "$log" | tail -1)
  if [ "$status" -ne 0 ]; then
    fehler=1
    tail -n 40 "$log" >&2
    bericht+=("$z: FAILED (exit $status) after ${ausfuehrungen:-?} runs; log $log, inputs in $bau/funde/")
  else
    bericht+=("$z: ${ausfuehrungen:-?} runs in ${sekunden}s, no finding; corpus $(ls "$korpus" | wc -l) inputs")
  fi
done
printf 'fuzz: %s\n' "${bericht[@]}"
exit "$fehler"
