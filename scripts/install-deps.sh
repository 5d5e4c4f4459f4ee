#!/usr/bin/env bash
# Installs every Debian package the project needs. Idempotent: does nothing when all are present.
set -euo pipefail

packages=(
  # toolchain and test frameworks
  cmake ninja-build g++ pkg-config clang libclang-rt-14-dev
  googletest libgtest-dev libgmock-dev libbenchmark-dev
  # DSP
  librubberband-dev libfftw3-dev libsndfile1-dev libsamplerate0-dev
  # platform
  libpipewire-0.3-dev libspa-0.2-dev libsystemd-dev
  libasio-dev nlohmann-json3-dev libutf8proc-dev
  # private sound server for end-to-end tests and demos
  pipewire pipewire-bin wireplumber pipewire-pulse pulseaudio-utils
  # measuring and rendering test material
  sox fluidsynth fluid-soundfont-gm
  # browser tests
  chromium chromium-driver
  # tray application (Qt 6 Widgets, Svg, D-Bus) and its tests: a virtual X server,
  # a session bus and the accessibility bus
  qt6-base-dev qt6-svg-dev xvfb xauth dbus dbus-x11 at-spi2-core
  python3-gi gir1.2-atspi-2.0 fonts-dejavu-core
  # misc tools used by tests
  curl procps iproute2
  # the manual page and the shell completions, checked after install
  man-db zsh
)

missing=()
for p in "${packages[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed' || missing+=("$p")
done

if [ ${#missing[@]} -eq 0 ]; then
  echo "install-deps: all ${#packages[@]} packages present"
  exit 0
fi

echo "install-deps: installing ${missing[*]}"
SUDO=""
[ "$(id -u)" -eq 0 ] || SUDO="sudo"
export DEBIAN_FRONTEND=noninteractive
$SUDO apt-get update -q
$SUDO apt-get install -y -q --no-install-recommends "${missing[@]}"
