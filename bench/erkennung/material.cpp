/*
 * Makes test audio whose tuning is known beforehand, and measures how an instrument is tuned by
 * itself. Chords and melodies start as one list of timed notes, which is either summed from sine
 * partials in memory, with optional noise, or written as a MIDI file that fluidsynth renders to a
 * WAV. The tuning enters as a frequency factor on the first path and as a pitch bend on the
 * second. Rendered files stay in a cache directory and are found again by name alone, so the name
 * has to carry whatever distinguishes one render from another. When rendering fails, the result is
 * empty and fehler holds the reason.
 */
#include "material.h"

#include <sndfile.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <random>

// POSIX leaves this declaration to the program. It is handed to the child process so that
// fluidsynth runs with the same environment.
extern char** environ;

namespace erkennung {
namespace {

// Note 69 is 440 Hz and twelve notes make an octave, so note 57 without an offset is 220 Hz. An
// offset of 100 cents equals one note.
double noteHz(int midi, double offsetCents) {
  return 440.0 * std::pow(2.0, (midi - 69) / 12.0 + offsetCents / 1200.0);
}

// A harmonic tone: partials k = 1..12 at 1/k, random phases, below 20 kHz.
void addNote(std::vector<float>& out, double startS, double lengthS, double hz, double gain, std::mt19937& rng) {
  std::uniform_real_distribution<double> phase(0.0, 2.0 * M_PI);
  double phases[12];
  // All twelve phases are drawn even if the 20 kHz limit drops some partials, so each note takes
  // the same share of the random sequence.
  for (double& p : phases) p = phase(rng);
  const auto begin = static_cast<size_t>(startS * kRate);
  // Notes that run past the buffer are cut at its end. The release below counts back from this
  // end, so a cut note still fades out.
  const auto end = std::min(out.size(), static_cast<size_t>((startS + lengthS) * kRate));
  const double attack = 0.02 * kRate, release = 0.05 * kRate;
  for (size_t i = begin; i < end; ++i) {
    const double t = static_cast<double>(i - begin);
    // The smallest of the three terms wins: a 20 ms rise, full level, or a 50 ms fall. Without the
    // ramps a note would start and stop with a click that spreads over the spectrum. The
    // exponential leaves about 57 % after 1.9 s.
    const double env = std::min({1.0, t / attack, static_cast<double>(end - i) / release}) *
                       std::exp(-0.3 * t / kRate);
    double v = 0.0;
    for (int k = 1; k <= 12 && k * hz < 20000.0; ++k)
      v += std::sin(2.0 * M_PI * k * hz * t / kRate + phases[k - 1]) / k;
    out[i] += static_cast<float>(gain * env * v);
  }
}

// The level is set against the mean power of the whole signal, pauses included. A power of 0.01 at
// 20 dB gives a noise variance of 0.0001, a standard deviation of 0.01. x must not be empty, since
// the power is divided by its size.
void addNoise(std::vector<float>& x, double snrDb, std::mt19937& rng) {
  double power = 0.0;
  for (float v : x) power += static_cast<double>(v) * static_cast<double>(v);
  power /= static_cast<double>(x.size());
  std::normal_distribution<double> dist(0.0, std::sqrt(power / std::pow(10.0, snrDb / 10.0)));
  for (float& v : x) v += static_cast<float>(dist(rng));
}

// --- Standard MIDI file, format 0 -------------------------------------------

struct Midi {
  std::vector<uint8_t> track;
  uint32_t lastTick = 0;
  // Writes seven bits per byte, highest group first, with the top bit set on all but the last.
  // They are collected from the low end and pushed in reverse: 200 becomes 0x81 0x48. Four bytes
  // hold 28 bits, far beyond the ticks used here.
  void varLen(uint32_t v) {
    uint8_t buf[4];
    int n = 0;
    buf[n++] = v & 0x7f;
    while ((v >>= 7) != 0) buf[n++] = static_cast<uint8_t>((v & 0x7f) | 0x80);
    while (n > 0) track.push_back(buf[--n]);
  }
  // Times are stored as the distance from the previous event, so events must arrive in rising tick
  // order; a step back would wrap the unsigned difference into a huge delay.
  void event(uint32_t tick, std::initializer_list<uint8_t> bytes) {
    varLen(tick - lastTick);
    lastTick = tick;
    track.insert(track.end(), bytes);
  }
};

struct NoteEvent {
  uint32_t tick;
  bool on;
  int note;
  int velocity;
};

// 480 ticks per quarter at 120 bpm: 960 ticks per second.
constexpr double kTicksPerSecond = 960.0;

std::vector<NoteEvent> noten(Satz satz, double seconds, uint32_t seed) {
  std::vector<NoteEvent> ev;
  auto add = [&](double start, double length, int note, int velocity) {
    ev.push_back({static_cast<uint32_t>(start * kTicksPerSecond), true, note, velocity});
    ev.push_back({static_cast<uint32_t>((start + length) * kTicksPerSecond), false, note, 0});
  };
  if (satz == Satz::akkord || satz == Satz::ton) {
    // I - vi - IV - V in C, close voicing with the bass, two seconds each.
    const int chords[4][4] = {{48, 60, 64, 67}, {45, 57, 60, 64}, {41, 57, 60, 65}, {43, 55, 59, 62}};
    int i = 0;
    // Only chords that fit with their full two seconds are added. For 20 s the last starts at 16.2
    // s, for 21 s at 18.2 s. Sounding 1.9 s leaves a gap, so a note shared by two chords ends
    // before it is struck again.
    for (double t = 0.2; t + 2.0 <= seconds; t += 2.0, ++i)
      for (int n : chords[i % 4]) add(t, 1.9, n, 80);
  } else {
    // A melody over a held bass: notes of C major, 0.25 to 0.75 s each.
    std::mt19937 rng(seed);
    const int scale[] = {60, 62, 64, 65, 67, 69, 71, 72, 74, 76};
    std::uniform_int_distribution<int> pick(0, 9), len(1, 3);
    double t = 0.2;
    // Stopping a second early lets the longest note, 0.75 s, end within the given length.
    while (t < seconds - 1.0) {
      const double l = 0.25 * len(rng);
      add(t, l * 0.95, scale[pick(rng)], 90);
      t += l;
    }
    // The bass alternates between notes 48 and 43: 0.2 / 4 truncates to 0 and 4.2 / 4 to 1.
    for (double b = 0.2; b + 4.0 <= seconds; b += 4.0) add(b, 3.9, (static_cast<int>(b / 4.0) % 2) ? 43 : 48, 60);
  }
  // Melody and bass were appended one after the other, but Midi::event() needs them in time order.
  // At equal ticks the off event goes first, or it would silence a note struck again at that
  // moment.
  std::stable_sort(ev.begin(), ev.end(), [](const NoteEvent& a, const NoteEvent& b) {
    return a.tick < b.tick || (a.tick == b.tick && !a.on && b.on);
  });
  return ev;
}

std::vector<uint8_t> midiDatei(int program, const std::vector<NoteEvent>& events, const Biegung& bend,
                               double seconds) {
  Midi m;
  m.event(0, {0xff, 0x51, 0x03, 0x07, 0xa1, 0x20});             // 500000 us per quarter
  m.event(0, {0xc0, static_cast<uint8_t>(program)});
  m.event(0, {0xb0, 101, 0}), m.event(0, {0xb0, 100, 0});       // RPN 0: bend range
  m.event(0, {0xb0, 6, 2}), m.event(0, {0xb0, 38, 0});          // +-2 semitones
  m.event(0, {0xb0, 91, 0}), m.event(0, {0xb0, 93, 0});         // no reverb or chorus send
  // The 14-bit bend is sent as two 7-bit halves, low half first: 8192 becomes 0 and 64.
  m.event(0, {0xe0, static_cast<uint8_t>(bend.value & 0x7f), static_cast<uint8_t>(bend.value >> 7)});
  for (const NoteEvent& e : events)
    m.event(e.tick + 10, {static_cast<uint8_t>(e.on ? 0x90 : 0x80), static_cast<uint8_t>(e.note),
                          static_cast<uint8_t>(e.velocity)});
  // This tick must not lie before the last note event. The note lists built here end at least 0.1
  // s earlier, which leaves room for the 10-tick shift.
  m.event(static_cast<uint32_t>(seconds * kTicksPerSecond), {0xff, 0x2f, 0x00});
  std::vector<uint8_t> file = {'M', 'T', 'h', 'd', 0, 0, 0, 6, 0, 0, 0, 1, 0x01, 0xe0,
                               'M', 'T', 'r', 'k'};
  const auto n = static_cast<uint32_t>(m.track.size());
  // The length goes out high byte first and can only be written once the track is complete: 300
  // becomes 0, 0, 1, 44.
  for (int s = 24; s >= 0; s -= 8) file.push_back(static_cast<uint8_t>(n >> s));
  file.insert(file.end(), m.track.begin(), m.track.end());
  return file;
}

std::vector<float> leseKanal0(const std::string& path, std::string& fehler) {
  SF_INFO info{};
  SNDFILE* f = sf_open(path.c_str(), SFM_READ, &info);
  if (f == nullptr) {
    fehler = path + ": " + sf_strerror(nullptr);
    return {};
  }
  if (info.samplerate != static_cast<int>(kRate) || info.channels < 1) {
    fehler = path + ": unexpected format";
    sf_close(f);
    return {};
  }
  std::vector<float> all(static_cast<size_t>(info.frames) * static_cast<size_t>(info.channels));
  sf_readf_float(f, all.data(), info.frames);
  sf_close(f);
  std::vector<float> ch0(static_cast<size_t>(info.frames));
  // Samples are interleaved by channel, so in a stereo file channel 0 sits at every second
  // position.
  for (size_t i = 0; i < ch0.size(); ++i) ch0[i] = all[i * static_cast<size_t>(info.channels)];
  return ch0;
}

// Ends up in the cache file name. Satz::ton shares a name with the chords, just as noten() gives
// both the same notes.
const char* satzName(Satz s) { return s == Satz::melodie ? "melodie" : "akkorde"; }

}  // namespace

std::vector<float> synthetisch(Satz satz, double offsetCents, std::optional<double> snrDb, double seconds,
                               uint32_t seed) {
  std::mt19937 rng(seed);
  std::vector<float> x(static_cast<size_t>(seconds * kRate), 0.0f);
  if (satz == Satz::ton) {
    addNote(x, 0.0, seconds, noteHz(57, offsetCents), 0.3, rng);  // A3, held
  } else {
    for (const NoteEvent& e : noten(satz, seconds, seed)) {
      if (!e.on) continue;
      // Find the matching off event's time: notes here never overlap themselves.
      double length = 0.5;
      // The list is rebuilt with the same seed and is therefore identical. It is sorted by time,
      // so the first later off event of the same note is the one that ends it.
      for (const NoteEvent& o : noten(satz, seconds, seed))
        if (!o.on && o.note == e.note && o.tick > e.tick) {
          length = (o.tick - e.tick) / kTicksPerSecond;
          break;
        }
      addNote(x, e.tick / kTicksPerSecond, length, noteHz(e.note, offsetCents), 0.12, rng);
    }
  }
  // Noise comes last, when the signal whose power it is measured against is complete. Its random
  // draws follow those of the tones, so the tones are the same with and without it.
  if (snrDb) addNoise(x, *snrDb, rng);
  return x;
}

Biegung biegungFuer(double offsetCents) {
  // Seven cents give 8478.72, rounded to 8479, which is really 7.007 cents; that value is returned
  // as the truth. The clamp matters at +200 cents, where 16384 would be one above the 14-bit
  // limit.
  const int value = std::clamp(static_cast<int>(std::lround(8192.0 + offsetCents / 200.0 * 8192.0)), 0, 16383);
  return {value, (value - 8192) / 8192.0 * 200.0};
}

namespace {

// A WAV already present under stem is returned without a look at the events, the bend or the
// soundfont. After a change to the notes or the fluidsynth options, the cache must be emptied or
// stem must change. The temporary names also derive from stem, so parallel calls need different
// stems.
std::vector<float> rendere(const Instrument& instrument, const std::vector<NoteEvent>& events, const Biegung& biegung,
                           double seconds, const std::string& stem, const std::string& soundfont,
                           std::string& fehler) {
  namespace fs = std::filesystem;
  std::error_code ec;
  fs::create_directories(fs::path(stem).parent_path(), ec);
  const std::string wav = stem + ".wav";
  if (!fs::exists(wav)) {
    const std::string mid = stem + ".mid";
    const auto bytes = midiDatei(instrument.program, events, biegung, seconds);
    {
      // The inner block closes the file before fluidsynth starts, so that buffered bytes are on
      // disk when it reads them.
      std::ofstream out(mid, std::ios::binary);
      out.write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
      if (!out) {
        fehler = "cannot write " + mid;
        return {};
      }
    }
    // Rendered to a temporary name and renamed, so an interrupted run never
    // leaves a truncated file in the cache. Chorus off: it modulates pitch.
    const std::string tmp = stem + ".tmp.wav";
    std::vector<std::string> args = {"fluidsynth", "-n", "-i", "-q", "-C", "0", "-R", "1", "-g", "0.6",
                                     "-r", "48000", "-T", "wav", "-O", "float", "-F", tmp, soundfont, mid};
    std::vector<char*> argv;
    // argv points into the strings of args, so args must stay unchanged until the process has been
    // spawned.
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    pid_t pid = 0;
    if (posix_spawnp(&pid, "fluidsynth", nullptr, nullptr, argv.data(), environ) != 0) {
      fehler = "cannot start fluidsynth";
      return {};
    }
    int status = 0;
    // Waits for this one child by its pid, because other threads may have renders of their own
    // running.
    waitpid(pid, &status, 0);
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0 || !fs::exists(tmp)) {
      fehler = "fluidsynth failed on " + mid;
      fs::remove(tmp, ec);
      return {};
    }
    fs::rename(tmp, wav, ec);
    if (ec) {
      fehler = "cannot rename " + tmp + ": " + ec.message();
      return {};
    }
  }
  return leseKanal0(wav, fehler);
}

// Strength of x at one freely chosen frequency, not tied to an FFT bin. The result is not
// normalised, so it only serves to compare frequencies over the same stretch. begin + n must lie
// within x and n must be at least 2.
double dtftBetrag(const std::vector<float>& x, size_t begin, size_t n, double hz) {
  double re = 0.0, im = 0.0;
  const double w = 2.0 * M_PI * hz / kRate;
  for (size_t i = 0; i < n; ++i) {
    const double win = 0.5 - 0.5 * std::cos(2.0 * M_PI * static_cast<double>(i) / static_cast<double>(n - 1));
    const double v = win * static_cast<double>(x[begin + i]);
    re += v * std::cos(w * static_cast<double>(i));
    im -= v * std::sin(w * static_cast<double>(i));
  }
  return std::hypot(re, im);
}

}  // namespace

std::vector<float> gerendert(const Instrument& instrument, Satz satz, const Biegung& biegung, double seconds,
                             const std::string& cacheDir, const std::string& soundfont, std::string& fehler) {
  const std::string stem = cacheDir + "/" + instrument.name + "-" + satzName(satz) + "-bend" +
                           std::to_string(biegung.value) + "-" + std::to_string(static_cast<int>(seconds)) + "s";
  // The fixed seed makes every bend play the same melody, so the renders of one instrument differ
  // in tuning only.
  return rendere(instrument, noten(satz, seconds, 1234), biegung, seconds, stem, soundfont, fehler);
}

std::vector<double> eigeneStimmung(const Instrument& instrument, const std::vector<int>& midiNoten,
                                   const std::string& cacheDir, const std::string& soundfont, std::string& fehler) {
  // Each note alone for 2 s; its fundamental is measured over 1.5 s from
  // 0.3 s after the onset, by a Hann-windowed DTFT scanned in 0.5 cent steps
  // and refined by golden-section search.
  std::vector<NoteEvent> events;
  for (size_t i = 0; i < midiNoten.size(); ++i) {
    events.push_back({static_cast<uint32_t>((0.2 + 2.0 * static_cast<double>(i)) * kTicksPerSecond), true, midiNoten[i], 90});
    events.push_back({static_cast<uint32_t>((0.2 + 2.0 * static_cast<double>(i) + 1.9) * kTicksPerSecond), false, midiNoten[i], 0});
  }
  const double seconds = 2.0 * static_cast<double>(midiNoten.size()) + 1.0;
  std::string stem = cacheDir + "/" + instrument.name + "-einzeln";
  for (int n : midiNoten) stem += "-" + std::to_string(n);
  const auto x = rendere(instrument, events, biegungFuer(0.0), seconds, stem, soundfont, fehler);
  std::vector<double> cents;
  if (x.empty()) return cents;
  for (size_t i = 0; i < midiNoten.size(); ++i) {
    // The second note starts at 2.2 s and is measured from 2.5 s to 4.0 s, before its off event at
    // 4.1 s.
    const auto begin = static_cast<size_t>((0.2 + 2.0 * static_cast<double>(i) + 0.3) * kRate);
    const auto n = static_cast<size_t>(1.5 * kRate);
    if (begin + n > x.size()) break;
    const double nominal = noteHz(midiNoten[i], 0.0);
    auto mag = [&](double c) { return dtftBetrag(x, begin, n, nominal * std::pow(2.0, c / 1200.0)); };
    // Starting below zero makes the first candidate count even in silence, where every magnitude
    // is 0.
    double best = 0.0, bestMag = -1.0;
    for (double c = -40.0; c <= 40.0; c += 0.5) {
      const double m = mag(c);
      if (m > bestMag) bestMag = m, best = c;
    }
    // The scan has already picked the strongest peak, so the search only has to deal with a single
    // hump half a cent to either side.
    double lo = best - 0.5, hi = best + 0.5;
    const double g = (std::sqrt(5.0) - 1.0) / 2.0;
    for (int it = 0; it < 30; ++it) {
      const double a = hi - g * (hi - lo), b = lo + g * (hi - lo);
      // Drops the part beyond the weaker probe. Each round keeps about 62 % of the interval, so 30
      // rounds shrink one cent to less than a millionth.
      if (mag(a) > mag(b)) hi = b; else lo = a;
    }
    cents.push_back(0.5 * (lo + hi));
  }
  return cents;
}

}  // namespace erkennung
