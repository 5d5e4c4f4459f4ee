#!/usr/bin/env bash
# After `cmake --install` into a fresh prefix: `man korvani-tuner` shows the
# page, the page and the bash and zsh completions name every mode --help
# names, the bash completion completes, and the installed program finds its
# texts.
#   installation.sh <build-dir>
set -euo pipefail
build=$1
prefix=$(mktemp -d)
trap 'rm -rf "$prefix"' EXIT
fail() { echo "FAIL: $*" >&2; exit 1; }

cmake --install "$build" --prefix "$prefix" >/dev/null
prog=$prefix/bin/korvani-tuner
hilfe=$(env -u LANGUAGE -u LC_ALL -u LC_MESSAGES -u LANG "$prog" --help 2>&1)
[[ $hilfe == usage:* ]] || fail "the installed program's help: $hilfe"

seite=$(MANPATH=$prefix/share/man MANPAGER=cat MANWIDTH=100 man korvani-tuner 2>&1) || fail "man korvani-tuner: $seite"
seite=$(sed 's/[‐−]/-/g' <<<"$seite")  # hyphens as the terminal's locale renders them
grep -q 'retune an audio file' <<<"$seite" || fail "man page without the modes"
deutsch=$(MANPATH=$prefix/share/man MANPAGER=cat man -L de korvani-tuner 2>&1) || fail "man -L de: $deutsch"
grep -q 'eine Audiodatei umstimmen' <<<"$deutsch" || fail "German man page"

bashdatei=$prefix/share/bash-completion/completions/korvani-tuner
zshdatei=$prefix/share/zsh/site-functions/_korvani-tuner
modi=$(grep -oE '^  (-h, )?--[a-z-]+' <<<"$hilfe" | sed -E 's/^  (-h, )?//')
[[ $(wc -l <<<"$modi") -ge 10 ]] || fail "modes in --help: $modi"
for m in $modi; do
  grep -qF -- "$m" <<<"$seite" || fail "$m missing in the man page"
  grep -q -- "$m" "$bashdatei" || fail "$m missing in the bash completion"
  grep -q -- "$m" "$zshdatei" || fail "$m missing in the zsh completion"
done

# The bash completion, as bash calls it.
komplettiere() {
  bash -c 'source "$1"; shift; COMP_WORDS=("$@"); COMP_CWORD=$(($# - 1)); _korvani_tuner; echo "${COMPREPLY[*]}"' _ "$bashdatei" "$@"
}
[[ $(komplettiere korvani-tuner --umst) == "--umstimmen --umstimmen-live" ]] || fail "modes: $(komplettiere korvani-tuner --umst)"
[[ $(komplettiere korvani-tuner --umstimmen a.wav b.wav --engine "") == "lowLatency balanced highQuality" ]] || fail "engines"
[[ $(komplettiere korvani-tuner --umstimmen --preset 5) == "528" ]] || fail "presets: $(komplettiere korvani-tuner --umstimmen --preset 5)"
[[ $(komplettiere korvani-tuner --schalte fern) == "fernsteuerung" ]] || fail "switches"
[[ $(komplettiere korvani-tuner --schalte umstimmen "") == "an aus" ]] || fail "on/off"
[[ $(komplettiere korvani-tuner --erkennen --j) == "--json" ]] || fail "options"
if command -v zsh >/dev/null; then zsh -n "$zshdatei" || fail "zsh completion syntax"; fi
echo "installation: man page, completions and texts in place"
