/*
 * Presents the tuner's state in two forms: a German plain-text report for a person to send, and a
 * flat JSON object for programs. The report is appended section by section in a fixed order, and
 * sections without content are left out with their headings. Decimals in the report go through
 * festkomma, so they keep the point whatever the process locale is; the JSON carries the numbers
 * unformatted.
 */
#include "PelmarCore/Diagnosebericht.h"

#include <cmath>
#include <cstdio>

#include "PelmarCore/Zahlformat.h"

namespace korvani {

std::string Diagnosebericht::dauer(double sekunden) {
  // Truncation of a huge or NaN value would be undefined; such an uptime is
  // shown as 0 rather than crash the report.
  if (!(sekunden > 0) || sekunden >= 9.0e18) sekunden = 0;
  // 9.0e18 lies below the largest 64-bit integer, about 9.22e18, so the cast fits. It cuts the
  // fraction: 59.9 becomes "59 s".
  const auto s = static_cast<std::int64_t>(sekunden);
  if (s < 60) return std::to_string(s) + " s";
  if (s < 3600) return std::to_string((s % 3600) / 60) + " min";
  // 3725 seconds give "1 h 2 min"; the remaining 5 seconds are dropped. Hours are not folded into
  // days, so 90000 seconds read "25 h 0 min".
  return std::to_string(s / 3600) + " h " + std::to_string((s % 3600) / 60) + " min";
}

std::string Diagnosebericht::text(const Zustand& z) {
  std::string t;
  t += "KORVANI TUNER — BERICHT\n";
  t += "═══════════════════════\n\n";
  t += "Version    " + z.version + " (Bau " + z.bauzahl + ")\n";
  t += "System     " + z.systemversion + "\n";
  t += "Rechner    " + z.modell + "\n";
  t += "Laufzeit   " + dauer(z.laufzeitSekunden) + "\n\n";
  t += "EINSTELLUNG\n";
  // The std::string is needed: the label and the chosen word are both character pointers, which +
  // cannot join.
  t += std::string("Zustand    ") + (z.aktiv ? "aktiv" : "ausgeschaltet") + "\n";
  t += "Stimmung   " + z.stimmung + "\n";
  t += "Faktor     ×" + festkomma(z.faktor, 6) + "\n";
  t += "Engine     " + z.engine + "\n";
  t += std::string("Automatik  ") + (z.automatik ? "an" : "aus") + "\n\n";
  const Messwerte& m = z.messwerte;
  t += "TON\n";
  t += "Ausgabe    " + m.outputDeviceName + "\n";
  t += "Samplerate " + festkomma(m.sampleRate, 0) + " Hz\n";
  // Levels are fractions of 1, so 0.46 is printed as 46 %.
  t += "Pegel      " + festkomma(m.inputLevel * 100.0, 0) + " % → " + festkomma(m.outputLevel * 100.0, 0) + " %\n";
  // The limit matches the rounding above: an input below 0.005 is printed as 0 %. The hint is left
  // out while the tuner is switched off.
  if (z.aktiv && m.inputLevel < 0.005) {
    t += "           ⚠ Eingang stumm — entweder spielt nichts,\n";
    t += "             oder die Verbindung zum Systemton ist weg.\n";
  }
  t += "\nZAEHLER\n";
  t += "Aussetzer            " + std::to_string(m.underruns) + "\n";
  t += "Fristverletzungen    " + std::to_string(m.lateBlocks) + " (Spitze " + festkomma(m.peakLoadPercent, 0) +
       " %)\n";
  t += "Weckverzug           " + std::to_string(m.lateWakeups) + " (bis " + festkomma(m.worstGapMillis, 1) +
       " ms)\n";
  t += "Neuaufbauten         " + std::to_string(z.neuaufbauten);
  // The reason continues the line of the rebuild count, which is why the line break is added only
  // afterwards.
  if (z.letzterGrund) t += " — zuletzt: " + *z.letzterGrund;
  t += "\n";
  // An empty message counts as none, so the heading does not stand without text.
  if (z.fehlermeldung && !z.fehlermeldung->empty()) t += "\nFEHLERMELDUNG\n" + *z.fehlermeldung + "\n";
  if (!z.ereignisse.empty()) {
    t += "\nVERLAUF\n";
    for (const std::string& e : z.ereignisse) t += "  " + e + "\n";
  }
  t += "\n───────────────────────\n";
  t += "Bitte beschreibe noch kurz, was du gehoert hast\n";
  t += "und was du davor gemacht hast.\n";
  return t;
}

// The keys are what readers look values up by, so renaming one changes the output format. A
// missing reason becomes an empty string, which keeps letzterGrund present and of one type. The
// own load is turned from a fraction into percent, 0.25 into 25, while pegelEin and pegelAus stay
// as they are stored.
nlohmann::json Diagnosebericht::Werte::woerterbuch() const {
  return nlohmann::json{
      {"aktiv", aktiv},
      {"neuaufbauten", neuaufbauten},
      {"letzterGrund", letzterGrund.value_or("")},
      {"aussetzer", messwerte.underruns},
      {"fristverletzungen", messwerte.lateBlocks},
      {"spitzenlastProzent", messwerte.peakLoadPercent},
      {"weckverzug", messwerte.lateWakeups},
      {"groessteVerspaetungMs", messwerte.worstGapMillis},
      {"quellluecken", messwerte.sourceGaps},
      {"eigenlastProzent", messwerte.eigenlast * 100.0},
      {"korrekturCent", korrekturCent},
      {"sicherheit", sicherheit},
      {"quellstimmung", quellstimmung},
      {"pegelEin", messwerte.inputLevel},
      {"pegelAus", messwerte.outputLevel},
      {"samplerate", messwerte.sampleRate},
      {"ausgabegeraet", messwerte.outputDeviceName},
      {"ereignisse", ereignisse},
  };
}

}  // namespace korvani
