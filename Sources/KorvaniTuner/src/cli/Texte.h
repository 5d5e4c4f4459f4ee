// The command line's messages, in the one language of this run: looked up in
// the application's text catalogue by key, "%@" filled in order.
#pragma once

#include <cstdio>
#include <initializer_list>
#include <string>
#include <string_view>

namespace korvani::cli {

[[nodiscard]] std::string tx(std::string_view key, std::initializer_list<std::string_view> werte = {});

// A system error (errno) in the run's language: the catalogue's text for the
// common ones, the C library's for the rest.
[[nodiscard]] std::string systemText(int fehlernummer);

// A number with `stellen` decimals, always with a point (machine-readable).
[[nodiscard]] std::string zahlText(double wert, int stellen);

// The free A4's range, e.g. "400–470".
[[nodiscard]] std::string a4Bereich();

// Reports that standard output could not be written ("write error") on
// standard error; returns 1.
int schreibfehler();

// Flushes standard output: 0, or schreibfehler() when it failed.
int beendeAusgabe();

// When KORVANI_STATUS_PORT is set but not a usable port: says so on standard
// error, with the port used instead.
void warnePortwahl();

// What to check when the sound server cannot be reached (one or more lines).
[[nodiscard]] std::string pipewireHinweis();

// "korvani-tuner: <text>" on standard error; returns `exitCode`.
int meldeFehler(const std::string& text, int exitCode = 1);
// "korvani-tuner <mode>: <text>" and the hint to --help on standard error; 2.
int falscherAufruf(std::string_view modus, const std::string& text);

}  // namespace korvani::cli
