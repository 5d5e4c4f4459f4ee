// The plain-text diagnostic report and the diagnostic values served on the
// diagnose route.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "PelmarCore/Kennzahlen.h"

namespace korvani {

struct Diagnosebericht {
  struct Zustand {
    std::string version = "?";
    std::string bauzahl = "?";
    std::string systemversion;
    std::string modell = "unbekannt";
    double laufzeitSekunden = 0;
    bool aktiv = false;
    std::string stimmung;
    double faktor = 1;
    std::string engine = "lowLatency";  // "lowLatency", "balanced" or "highQuality"
    bool automatik = false;
    Messwerte messwerte;
    std::int64_t neuaufbauten = 0;
    std::optional<std::string> letzterGrund;
    std::optional<std::string> fehlermeldung;
    std::vector<std::string> ereignisse;
  };

  // The 18 values of `diagnoseWerte` (the readouts' latency is not among them;
  // eigenlast is served × 100).
  struct Werte {
    bool aktiv = false;
    std::int64_t neuaufbauten = 0;
    std::optional<std::string> letzterGrund;   // served as "" when none
    Messwerte messwerte;
    double korrekturCent = 0;
    double sicherheit = 0;
    double quellstimmung = 440;
    std::vector<std::string> ereignisse;

    // The dictionary handed to onDiagnose. Non-finite numbers stay as they are;
    // the status server replaces them when it serves them.
    [[nodiscard]] nlohmann::json woerterbuch() const;
  };

  [[nodiscard]] static std::string text(const Zustand& z);
  // "42 s", "2 min", "2 h 5 min"; negative counts as 0.
  [[nodiscard]] static std::string dauer(double sekunden);
};

}  // namespace korvani
