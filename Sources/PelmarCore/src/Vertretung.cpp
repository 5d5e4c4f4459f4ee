#include "PelmarCore/Vertretung.h"

namespace korvani {

void Vertretung::nimm(const Stimmungsbefehl& befehl, Zeitpunkt am) {
  if (!befehl.an) {
    if (aktiv()) lebenszeichen_ = am;
    return;
  }
  if (*befehl.an) {
    von.reset();
    return;
  }
  const bool warAktiv = aktiv();
  von = befehl.vertreten;
  lebenszeichen_ = am;
  if (befehl.gewuenscht) {
    gewuenscht = *befehl.gewuenscht;
  } else if (!warAktiv) {
    gewuenscht = true;
  }
}

void Vertretung::wunsch(bool an) noexcept {
  if (aktiv()) gewuenscht = an;
}

void Vertretung::eingeschaltet() noexcept { von.reset(); }

void Vertretung::programmHatGefragt(Zeitpunkt am) noexcept {
  if (aktiv()) lebenszeichen_ = am;
}

Vertretung::Verfall Vertretung::verfall(Zeitpunkt am) noexcept {
  // A sum on the sign of life's side: "the distant past" plus 60 s is fine,
  // a difference from it would overflow.
  if (!aktiv() || am <= lebenszeichen_ + frist) return Verfall::nichts;
  von.reset();
  return gewuenscht ? Verfall::wiederAn : Verfall::aus;
}

bool Vertretung::pruefe(Zeitpunkt am) noexcept { return verfall(am) != Verfall::nichts; }

}  // namespace korvani
