/*
 * Watches an engine tick by tick and decides when to wait, rebuild or give up. blicke() turns one
 * observation into counts of consecutive bad ticks, lets Wachhund::entscheide() choose the step
 * and returns what to log or restart. The counters live in Aufsicht between calls; its other
 * methods clear or raise them when the engine stops, a start fails or the attempts are given up.
 */
#include "PelmarCore/Wachhund.h"

#include <cmath>
#include <limits>

#include "PelmarCore/Zahlformat.h"

namespace korvani {

std::string_view Wachhund::befund(std::optional<bool> geraetLaeuft) noexcept {
  if (!geraetLaeuft) return "Geraet antwortet nicht";
  return *geraetLaeuft ? "Geraet meldet: laeuft" : "Geraet meldet: steht";
}

std::string Wachhund::stummEintrag(std::optional<bool> geraetLaeuft) {
  return std::string(Aufsicht::textStummTrotzTon) + " — " + std::string(befund(geraetLaeuft));
}

std::string Neuaufbau::misslungenEintrag(double wartezeit) {
  return "Neuaufbau misslungen — erneut in " + festkomma(wartezeit, 1) + " s";
}

int Wiederversuch::versucheIn(double dauer) noexcept {
  if (!(dauer >= ersterAbstand)) return 0;  // also NaN
  // Running sums 30 + abstand(1) + … + abstand(i) for i = 1 … 5; from i = 5 on
  // every retry adds the cap.
  double summe = ersterAbstand;
  for (int i = 1; i <= 5; ++i) {
    summe += abstand(i);
    if (dauer < summe) return i;
  }
  // At dauer == summe the quotient is 0, weitere is 1 and the result is 6, so a retry due at that
  // very moment counts.
  const double weitere = std::floor((dauer - summe) / hoechstens) + 1.0;  // +inf stays +inf
  constexpr double grenze = static_cast<double>(std::numeric_limits<int>::max() - 5);
  // Compared as double before the cast, which is undefined for values outside int. Infinity ends
  // here too.
  if (!(weitere < grenze)) return std::numeric_limits<int>::max();
  return 5 + static_cast<int>(weitere);
}

std::string Wiederversuch::naechsterEintrag(double abstandSekunden) {
  return "Naechster Versuch in " + festkomma(abstandSekunden, 0) + " s";
}

Aufsicht::Folge Aufsicht::blicke(const Blick& b) {
  // While the engine isn't running, a silent tap is no loss and the count goes back to 0.
  const bool tapLebt = !b.laeuft || b.tapAntwortet;
  verloreneTaps = tapLebt ? 0 : verloreneTaps + 1;

  const bool steht = b.frames == lastFrameCount;
  if (steht) {
    // Only an unbroken run of ticks with others playing and ruht false adds up; a single tick
    // without these clears it.
    stummeTicks = (!b.andereSpielen || b.ruht) ? 0 : stummeTicks + 1;
  } else {
    lastFrameCount = b.frames;
    stummeTicks = 0;
  }

  Folge f;
  f.schritt = Wachhund::entscheide(tapLebt, steht, verloreneTaps, b.andereSpielen, b.ruht, stummeTicks,
                                   stallNeuaufbauten);
  switch (f.schritt) {
    case Wachhund::Schritt::aufgeben:
      break;
    case Wachhund::Schritt::neuAufbauen:
      if (tapLebt) {
        ++stallNeuaufbauten;
        // Silent ticks are counted afresh after this step, while stallNeuaufbauten goes on
        // counting the rebuilds themselves.
        stummeTicks = 0;
        f.geraetBefragen = true;
        f.neustartGrund = std::string(textStummTrotzTon);
      } else {
        if (verloreneTaps == 1) f.eintrag = std::string(textTapVerloren);
        f.neustartGrund = std::string(textTapVerloren);
      }
      neustartGeplant();
      break;
    case Wachhund::Schritt::abwarten:
      // Logged once; a later weiter step clears the flag, so the next silence is reported again.
      if (!stilleGemeldet) {
        stilleGemeldet = true;
        f.eintrag = std::string(textNichtsZuHoeren);
      }
      break;
    case Wachhund::Schritt::weiter:
      stallNeuaufbauten = 0;
      vergeblicheVersuche = 0;
      stilleGemeldet = false;
      break;
  }
  return f;
}

// Leaves vergeblicheVersuche alone, so the growing retry distance survives a stop; blicke() clears
// it on a weiter step.
void Aufsicht::engineGestoppt() noexcept {
  verloreneTaps = 0;
  stallNeuaufbauten = 0;
  stummeTicks = 0;
  neuaufbauFehlversuche = 0;
}

std::optional<double> Aufsicht::startMisslungen() noexcept {
  ++neuaufbauFehlversuche;
  const auto w = Neuaufbau::wartezeit(neuaufbauFehlversuche);
  // No wait time means this series is over, so the next failure counts as number 1 again.
  if (!w) neuaufbauFehlversuche = 0;
  return w;
}

double Aufsicht::aufgegeben() noexcept {
  verloreneTaps = 0;
  stallNeuaufbauten = 0;
  // Read before the increment, so the first wait of a series is abstand(0).
  const double x = Wiederversuch::abstand(vergeblicheVersuche);
  if (vergeblicheVersuche < 1000) ++vergeblicheVersuche;  // the wait is capped long before
  return x;
}

}  // namespace korvani
