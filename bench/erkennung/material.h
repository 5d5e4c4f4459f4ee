// Test material of known tuning for the detector harness: synthetic harmonic
// tones, chords and melodies, and General MIDI instruments rendered by
// fluidsynth with the tuning set by a pitch bend.
#pragma once
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace erkennung {

constexpr double kRate = 48000.0;

enum class Satz { ton, akkord, melodie };

// offsetCents: the material's tuning against 440 Hz. snrDb: white noise level
// (nullopt: clean). Seconds of mono audio at kRate.
std::vector<float> synthetisch(Satz satz, double offsetCents, std::optional<double> snrDb, double seconds,
                               uint32_t seed);

struct Instrument {
  const char* name;
  int program;  // General MIDI program, 0-based
};

// The pitch bend closest to offsetCents with a range of +-2 semitones, and the
// tuning it really gives (the known truth of the rendered file).
struct Biegung {
  int value;     // 0..16383, 8192 = none
  double cents;  // (value - 8192) / 8192 * 200
};
Biegung biegungFuer(double offsetCents);

// Renders (or takes from the cache) the instrument playing chords or a melody
// at the given tuning; channel 0 of the rendered file. Empty on failure, with
// the reason in fehler. Several renders may run at once from threads.
std::vector<float> gerendert(const Instrument& instrument, Satz satz, const Biegung& biegung, double seconds,
                             const std::string& cacheDir, const std::string& soundfont, std::string& fehler);

// The instrument's own tuning at no bend: the fundamental of each given note
// played alone, in cents against 440 Hz equal temperament.
std::vector<double> eigeneStimmung(const Instrument& instrument, const std::vector<int>& midiNoten,
                                   const std::string& cacheDir, const std::string& soundfont, std::string& fehler);

}  // namespace erkennung
