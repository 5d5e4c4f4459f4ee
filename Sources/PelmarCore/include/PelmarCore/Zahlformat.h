// Number formatting that ignores the process locale. The event log, the
// report and the mail keep "0.5", never "0,5", even after the UI switches the
// C locale to the user's.
#pragma once

#include <string>

namespace korvani {

// Like printf("%.*f") in the C locale: the exact binary value, correctly rounded.
[[nodiscard]] std::string festkomma(double value, int decimals);

}  // namespace korvani
