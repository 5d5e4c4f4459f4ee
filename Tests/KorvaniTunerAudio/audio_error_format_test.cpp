// The error text is what users and diagnostics see; its four-character rule
// decides between "'!dat' / 560226676" and a bare number.
#include <gtest/gtest.h>

#include <vector>

#include "KorvaniTuner/Audio/AudioError.h"

using korvani::audio::AudioError;
using korvani::audio::fourCC;

TEST(AudioErrorFormat, DescribesOperationAndStatus) {
  struct Row {
    int32_t status;
    const char* operation;
    const char* expected;
  };
  const std::vector<Row> rows = {
      {fourCC("!dat"), "Tap liefert kein 32-Bit-Float-PCM",
       "Tap liefert kein 32-Bit-Float-PCM fehlgeschlagen ('!dat' / 560226676)"},
      {fourCC("!dev"), "Kein Standard-Ausgabegeraet vorhanden",
       "Kein Standard-Ausgabegeraet vorhanden fehlgeschlagen ('!dev' / 560227702)"},
      {-108, "DSP-Engine anlegen", "DSP-Engine anlegen fehlgeschlagen (-108)"},
      {0, "x", "x fehlgeschlagen (0)"},
      {-1, "x", "x fehlgeschlagen (-1)"},                          // 0xFFFFFFFF: not printable
      {0x20202020, "x", "x fehlgeschlagen ('    ' / 538976288)"},  // spaces are printable
      {0x7E414141, "x", "x fehlgeschlagen ('~AAA' / 2118205761)"},
      {0x7F414141, "x", "x fehlgeschlagen (2134982977)"},          // DEL is not
      {0x41414119, "x", "x fehlgeschlagen (1094795545)"},          // nor a control character in the last byte
  };
  for (const auto& r : rows) {
    const AudioError e(r.status, r.operation);
    EXPECT_EQ(e.errorDescription(), r.expected);
    EXPECT_STREQ(e.what(), r.expected);
    EXPECT_EQ(e.status(), r.status);
    EXPECT_EQ(e.operation(), r.operation);
  }
  EXPECT_NO_THROW(korvani::audio::throwIfFailed(0, "ok"));
  try {
    korvani::audio::throwIfFailed(fourCC("what"), "Geraete-UID lesen");
    FAIL() << "expected AudioError";
  } catch (const AudioError& e) {
    EXPECT_EQ(e.errorDescription(), "Geraete-UID lesen fehlgeschlagen ('what' / 2003329396)");
  }
}
