#include "PelmarCore/Zahlformat.h"

#include <array>
#include <charconv>

namespace korvani {

std::string festkomma(double value, int decimals) {
  // 309 integer digits, a sign, a point and the decimals fit.
  std::array<char, 400> buf{};
  if (decimals < 0) decimals = 0;
  if (decimals > 60) decimals = 60;
  const auto r = std::to_chars(buf.data(), buf.data() + buf.size(), value,
                               std::chars_format::fixed, decimals);
  if (r.ec != std::errc{}) return "?";
  return std::string(buf.data(), r.ptr);
}

}  // namespace korvani
