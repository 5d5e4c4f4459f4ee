/*
 * Keeps a bounded list of event lines, each a time of day, two spaces and the text. Entries are
 * appended at the end and the oldest leave at the front, so the list stays in the order of the
 * calls. The time format can be swapped through the constructor; the default follows the user's
 * locale.
 */
#include "PelmarCore/Ereignisprotokoll.h"

#include <langinfo.h>
#include <locale.h>

#include <ctime>

namespace korvani {

Ereignisprotokoll::Ereignisprotokoll(Zeitformat zeitformat) : zeitformat_(std::move(zeitformat)) {
  // An empty formatter is replaced here, so merke can call zeitformat_ without testing it.
  if (!zeitformat_) zeitformat_ = mittlereUhrzeit;
  ereignisse_.reserve(ereignisseMax);
}

void Ereignisprotokoll::merke(std::string_view text, Uhrzeit jetzt) {
  std::string eintrag = zeitformat_(jetzt);
  eintrag += "  ";
  eintrag += text;
  // Room is made before the push: a full list loses exactly one entry, so it never grows past
  // ereignisseMax or the capacity reserved for it.
  if (ereignisse_.size() >= ereignisseMax) {
    ereignisse_.erase(ereignisse_.begin(), ereignisse_.begin() + static_cast<std::ptrdiff_t>(
                                                                    ereignisse_.size() - ereignisseMax + 1));
  }
  ereignisse_.push_back(std::move(eintrag));
}

std::string Ereignisprotokoll::mittlereUhrzeit(Uhrzeit t) {
  // The user's time locale, independent of what setlocale the process made;
  // created once and kept for the run.
  static const locale_t zeitLocale = [] {
    // The empty name takes the time locale from the environment. If that locale is not installed,
    // newlocale returns null and "C" is tried.
    locale_t l = newlocale(LC_TIME_MASK, "", static_cast<locale_t>(nullptr));
    if (l == static_cast<locale_t>(nullptr)) l = newlocale(LC_TIME_MASK, "C", static_cast<locale_t>(nullptr));
    return l;
  }();

  const std::time_t sek = std::chrono::system_clock::to_time_t(t);
  std::tm lokal{};
  if (localtime_r(&sek, &lokal) == nullptr) return "--:--:--";

  const char* format = "%H:%M:%S";
  if (zeitLocale != static_cast<locale_t>(nullptr)) {
    // A locale may define no time format; the 24-hour pattern then stays in use.
    const char* f = nl_langinfo_l(T_FMT, zeitLocale);
    if (f != nullptr && f[0] != '\0') format = f;
  }
  char buf[64];
  std::size_t n = 0;
  if (zeitLocale != static_cast<locale_t>(nullptr)) {
    n = strftime_l(buf, sizeof buf, format, &lokal, zeitLocale);
  } else {
    n = std::strftime(buf, sizeof buf, "%H:%M:%S", &lokal);
  }
  // strftime reports 0 when the text does not fit, and the time is then an empty string.
  return std::string(buf, n);
}

}  // namespace korvani
