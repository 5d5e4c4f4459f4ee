/*
 * Builds a wake-up entry from fixed text and the caller's detail.
 */
#include "PelmarCore/Ruhe.h"

namespace korvani {

std::string Ruhe::aufgewachtEintrag(std::string_view wie) { return "Aufgewacht — " + std::string(wie); }

}  // namespace korvani
