// A progress bar for long file work, on standard error and only when that is
// a terminal: redirected output stays free of control characters.
#pragma once

#include <cstdint>
#include <cstdio>
#include <string>

namespace korvani::cli {

class Fortschritt {
 public:
  // `gesamt` is the amount of work (frames); 0 or less shows no bar.
  Fortschritt(std::string titel, std::int64_t gesamt, std::FILE* ziel = stderr);
  ~Fortschritt();
  Fortschritt(const Fortschritt&) = delete;
  Fortschritt& operator=(const Fortschritt&) = delete;

  // Redraws only when the shown percentage changes.
  void melde(std::int64_t erledigt);
  // Takes the bar off its line so that other output can be written there;
  // the next melde() draws it again.
  void loesche();
  // Clears the bar's line for good.
  void ende();

 private:
  std::string titel_;
  std::int64_t gesamt_;
  std::FILE* ziel_;
  bool aktiv_;
  int gezeigt_ = -1;
};

}  // namespace korvani::cli
