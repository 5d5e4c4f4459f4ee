/*
 * Draws a one-line progress bar by rewriting the same terminal line after a carriage return;
 * gezeigt_ holds the percentage on screen, with -1 meaning that none is drawn.
 */
#include "cli/Fortschritt.h"

#include <unistd.h>

#include <algorithm>
#include <utility>

namespace korvani::cli {

namespace {
constexpr int kBreite = 30;  // characters of the bar itself
}

// A positive gesamt is part of aktiv_, which also keeps the division in melde() from meeting zero.
Fortschritt::Fortschritt(std::string titel, std::int64_t gesamt, std::FILE* ziel)
    : titel_(std::move(titel)), gesamt_(gesamt), ziel_(ziel), aktiv_(gesamt > 0 && ::isatty(::fileno(ziel)) != 0) {}

Fortschritt::~Fortschritt() { ende(); }

void Fortschritt::melde(std::int64_t erledigt) {
  if (!aktiv_) return;
  const int prozent = static_cast<int>(std::clamp<std::int64_t>(erledigt * 100 / gesamt_, 0, 100));
  if (prozent == gezeigt_) return;
  gezeigt_ = prozent;
  // Rounds down: 50 % gives 15 of 30 marks, 99 % gives 29, so the bar is full only at 100 %.
  const int voll = prozent * kBreite / 100;
  std::fprintf(ziel_, "\r%s [%s%s] %3d %%", titel_.c_str(), std::string(static_cast<std::size_t>(voll), '#').c_str(),
               std::string(static_cast<std::size_t>(kBreite - voll), '.').c_str(), prozent);
  std::fflush(ziel_);
}

void Fortschritt::loesche() {
  if (!aktiv_ || gezeigt_ < 0) return;
  gezeigt_ = -1;
  std::fprintf(ziel_, "\r\033[K");
  std::fflush(ziel_);
}

void Fortschritt::ende() {
  if (!aktiv_) return;
  // Turns a second call into a no-op, such as the destructor's after an explicit ende().
  aktiv_ = false;
  if (gezeigt_ >= 0) std::fprintf(ziel_, "\r\033[K");
  std::fflush(ziel_);
}

}  // namespace korvani::cli
