// Selection harness for the stretch engines' library configuration: every
// candidate configuration of the library runs through the real adapter on the
// same material at 44.1, 48 and 96 kHz (stereo, 512-frame blocks, factor
// 432/440 unless noted), one table row per configuration and rate.
//
// Columns: reported and click-measured latency and the library's own lag over
// the primed factors (the least latency any priming could give); share of one
// core and the worst block, both in thread CPU time so that rows run in
// parallel on a busy machine stay comparable; pitch error of single sines and
// of a harmonic tone; energy more than 20 cents from every expected partial
// for a harmonic tone, two sines, C4+G4 as harmonic tones and a major triad;
// the amplitude modulation of a held sine at -31.8 cents; energy above 2 kHz
// while a 440 Hz sine glides back and forth across factor 1 (clicks and
// discontinuities of factor changes); and for real music the log-spectral
// distance to an exact reference shift (the excerpt resampled by the exact
// factor, which shifts pitch and tempo together), compared on matching frames,
// for left and right and for their mono sum.
//
//   bench_stretch_wahl [--alle] [--jobs N] [--raten 44100,48000,96000] [--nur TEXT] [--musik a.ogg b.ogg ...]
//
// Without --alle only the configurations the engines use run (quick); with it
// every candidate. scripts/stretch-wahl.sh fetches the music and runs all.
#include <fftw3.h>
#include <samplerate.h>
#include <sndfile.h>
#include <time.h>

#include <algorithm>
#include <atomic>
#include <cmath>
#include <complex>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <mutex>
#include <numbers>
#include <string>
#include <thread>
#include <vector>

#include <rubberband/RubberBandStretcher.h>

#include "PelmarStretch/PelmarStretch.h"
#include "measure.h"
#include "rt_stretch_internal.h"

namespace {

using namespace bench;
using RB = RubberBand::RubberBandStretcher;
constexpr uint32_t kBlock = 512;
constexpr double kFactor = 432.0 / 440.0;

struct Candidate {
  std::string name;
  int options;
  bool inUse;  // one of the two configurations the engines are built with
};

std::vector<Candidate> candidates() {
  std::vector<Candidate> c;
  const auto inspectUse = [](int options) {
    for (double ms : {120.0, 240.0}) {
      rt_stretch* s = rt_stretch_create_custom(1, 512, 48000.0, ms, 30.0);
      const int used = pelmar_stretch::inspect(s).libraryOptions & ~(RB::OptionProcessRealTime | RB::OptionThreadingNever);
      rt_stretch_destroy(s);
      if (used == options) return true;
    }
    return false;
  };
  // R3: window, pitch method, formant handling, stereo handling.
  for (int window : {RB::OptionWindowShort, RB::OptionWindowStandard})
    for (int pitch : {RB::OptionPitchHighConsistency, RB::OptionPitchHighQuality, RB::OptionPitchHighSpeed})
      for (int formant : {RB::OptionFormantShifted, RB::OptionFormantPreserved})
        for (int chans : {RB::OptionChannelsTogether, RB::OptionChannelsApart}) {
          std::string n = std::string("R3 ") + (window == RB::OptionWindowShort ? "short" : "std  ") + " " +
                          (pitch == RB::OptionPitchHighConsistency ? "cons"
                           : pitch == RB::OptionPitchHighQuality   ? "qual"
                                                                   : "speed") +
                          (formant == RB::OptionFormantPreserved ? " formant" : "") +
                          (chans == RB::OptionChannelsApart ? " apart" : "");
          const int o = RB::OptionEngineFiner | window | pitch | formant | chans;
          c.push_back({n, o, false});
        }
  // R2: window and transients, then phase and smoothing on the standard window.
  const int r2 = RB::OptionEngineFaster | RB::OptionPitchHighConsistency | RB::OptionChannelsTogether;
  const std::pair<int, const char*> windows[] = {
      {RB::OptionWindowStandard, "std"}, {RB::OptionWindowShort, "short"}, {RB::OptionWindowLong, "long"}};
  const std::pair<int, const char*> transients[] = {
      {RB::OptionTransientsCrisp, "crisp"}, {RB::OptionTransientsMixed, "mixed"}, {RB::OptionTransientsSmooth, "smooth"}};
  for (auto [w, wn] : windows)
    for (auto [t, tn] : transients) c.push_back({std::string("R2 ") + wn + " " + tn, r2 | w | t, false});
  for (auto [t, tn] : transients) {
    c.push_back({std::string("R2 std ") + tn + " indep", r2 | t | RB::OptionPhaseIndependent, false});
    c.push_back({std::string("R2 std ") + tn + " smoothing", r2 | t | RB::OptionSmoothingOn, false});
  }
  c.push_back({"R2 std smooth qual", (r2 & ~RB::OptionPitchHighConsistency) | RB::OptionPitchHighQuality |
                                         RB::OptionTransientsSmooth, false});
  c.push_back({"R2 std smooth apart", (r2 & ~RB::OptionChannelsTogether) | RB::OptionTransientsSmooth, false});
  for (Candidate& x : c) x.inUse = inspectUse(x.options);
  return c;
}

double threadSeconds() {
  timespec ts{};
  clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
  return static_cast<double>(ts.tv_sec) + 1e-9 * static_cast<double>(ts.tv_nsec);
}

// The adapter under test, stereo interleaved.
struct Engine {
  rt_stretch* s = nullptr;
  double rate = 0.0;
  double cpuSeconds = 0.0, worstBlock = 0.0;
  bool timing = false;

  void reset(double factor) {
    rt_stretch_set_factor(s, factor);
    rt_stretch_reset(s);
  }
  void process(const float* in, float* out, uint32_t n) {
    rt_stretch_set_channel(s, 0, in, 2, out, 2);
    rt_stretch_set_channel(s, 1, in + 1, 2, out + 1, 2);
    const double t0 = timing ? threadSeconds() : 0.0;
    rt_stretch_process(s, n);
    if (timing) {
      const double dt = threadSeconds() - t0;
      cpuSeconds += dt;
      worstBlock = std::max(worstBlock, dt);
    }
  }
  Signal run(const Signal& in) {
    Signal out(in.size(), 0.0f);
    const size_t frames = in.size() / 2;
    for (size_t o = 0; o < frames; o += kBlock) {
      const auto m = static_cast<uint32_t>(std::min<size_t>(kBlock, frames - o));
      process(&in[o * 2], &out[o * 2], m);
    }
    return out;
  }
};

// Channel c of stereo x (0 left, 1 right, 2 the mono sum (L + R) / 2).
std::vector<double> channel(const Signal& x, int c, size_t first, size_t n) {
  std::vector<double> v(n, 0.0);
  for (size_t i = 0; i < n && 2 * (first + i) + 1 < x.size(); ++i) {
    const size_t k = 2 * (first + i);
    v[i] = c == 2 ? 0.5 * (static_cast<double>(x[k]) + static_cast<double>(x[k + 1]))
                  : static_cast<double>(x[k + static_cast<size_t>(c)]);
  }
  return v;
}

// Energy above `hz`, in dB of the total.
double energyAboveDb(const std::vector<double>& pw, double hz, double rate, size_t n) {
  double total = 0.0, above = 0.0;
  for (size_t k = 1; k < pw.size(); ++k) {
    total += pw[k];
    if (static_cast<double>(k) * rate / static_cast<double>(n) > hz) above += pw[k];
  }
  return 10.0 * std::log10(std::max(above, 1e-30) / total);
}

// ---- real music -------------------------------------------------------------

struct Music {
  std::vector<Signal> excerpts;    // at the rate under test
  std::vector<Signal> references;  // each excerpt resampled by the exact factor
};

Signal resample(const Signal& in, double ratio) {
  Signal out(static_cast<size_t>(static_cast<double>(in.size() / 2) * ratio + 64) * 2);
  SRC_DATA d{};
  d.data_in = in.data();
  d.input_frames = static_cast<long>(in.size() / 2);
  d.data_out = out.data();
  d.output_frames = static_cast<long>(out.size() / 2);
  d.src_ratio = ratio;
  if (const int err = src_simple(&d, SRC_SINC_BEST_QUALITY, 2); err != 0) {
    std::fprintf(stderr, "bench_stretch_wahl: resampling failed: %s\n", src_strerror(err));
    std::exit(1);
  }
  out.resize(static_cast<size_t>(d.output_frames_gen) * 2);
  return out;
}

// 30 s from 30 s into each file, stereo, at the file's own rate.
std::vector<std::pair<Signal, double>> loadMusic(const std::vector<std::string>& files) {
  std::vector<std::pair<Signal, double>> out;
  for (const std::string& f : files) {
    SF_INFO info{};
    SNDFILE* sf = sf_open(f.c_str(), SFM_READ, &info);
    if (sf == nullptr) {
      std::fprintf(stderr, "bench_stretch_wahl: cannot read %s: %s\n", f.c_str(), sf_strerror(nullptr));
      std::exit(1);
    }
    const sf_count_t start = std::min<sf_count_t>(30 * info.samplerate, std::max<sf_count_t>(0, info.frames - 30 * info.samplerate));
    const sf_count_t frames = std::min<sf_count_t>(30 * info.samplerate, info.frames - start);
    std::vector<float> raw(static_cast<size_t>(frames * info.channels));
    sf_seek(sf, start, SEEK_SET);
    const sf_count_t got = sf_readf_float(sf, raw.data(), frames);
    sf_close(sf);
    Signal st(static_cast<size_t>(got) * 2);
    for (sf_count_t i = 0; i < got; ++i) {
      const float l = raw[static_cast<size_t>(i * info.channels)];
      const float r = info.channels > 1 ? raw[static_cast<size_t>(i * info.channels + 1)] : l;
      st[2 * i] = l, st[2 * i + 1] = r;
    }
    out.push_back({std::move(st), static_cast<double>(info.samplerate)});
    std::fprintf(stderr, "bench_stretch_wahl: %s: %.1f s from %.1f s\n", f.c_str(),
                 static_cast<double>(got) / info.samplerate, static_cast<double>(start) / info.samplerate);
  }
  return out;
}

Music prepareMusic(const std::vector<std::pair<Signal, double>>& sources, double rate) {
  Music m;
  for (const auto& [sig, srcRate] : sources) {
    m.excerpts.push_back(srcRate == rate ? sig : resample(sig, rate / srcRate));
    m.references.push_back(resample(m.excerpts.back(), 1.0 / kFactor));
  }
  return m;
}

// Log-spectral distance (dB, RMS over bins 50 Hz to 16 kHz, both spectra floored
// 60 dB below the reference frame's peak) between the engine's output and the
// exact reference, frame by frame at matching moments of the input: input time
// t is output time t + latency and reference time t / factor. Frames of about
// 85 ms, half overlapping; near-silent reference frames are skipped. Either
// left and right on their own, or their mono sum (which shows a stereo image
// that drifts apart: its phases cancel).
double musicDistance(const Signal& out, size_t latency, const Signal& ref, const Signal& excerpt, double rate,
                     bool monoSum = false) {
  const size_t n = static_cast<size_t>(std::exp2(std::round(std::log2(0.085 * rate))));
  const auto w = window4(n);
  Spectrum sp(n);
  const size_t loBin = static_cast<size_t>(50.0 * static_cast<double>(n) / rate);
  const size_t hiBin = static_cast<size_t>(std::min(16000.0, 0.45 * rate) * static_cast<double>(n) / rate);
  const size_t frames = excerpt.size() / 2;
  double energy = 0.0;
  for (float v : excerpt) energy += static_cast<double>(v) * static_cast<double>(v);
  const double meanFrameEnergy = energy / static_cast<double>(frames) * static_cast<double>(n);
  double sum = 0.0;
  size_t count = 0;
  for (size_t c = n; c + n < frames; c += n / 2) {
    const size_t o = c + latency - n / 2;
    const auto r = static_cast<size_t>(std::llround(static_cast<double>(c) / kFactor)) - n / 2;
    if (2 * (o + n) > out.size() || 2 * (r + n) > ref.size()) break;
    for (int ch = monoSum ? 2 : 0; ch < (monoSum ? 3 : 2); ++ch) {
      const auto y = channel(ref, ch, r, n);
      double e = 0.0;
      for (double v : y) e += v * v;
      if (e < 1e-4 * meanFrameEnergy) continue;
      const auto py = sp.power(y.data(), w);
      const auto pz = sp.power(channel(out, ch, o, n).data(), w);
      const double floor = std::max(*std::max_element(py.begin(), py.end()) * 1e-6, 1e-20);
      double d2 = 0.0;
      for (size_t k = loBin; k < hiBin; ++k) {
        const double d = 10.0 * std::log10(std::max(pz[k], floor) / std::max(py[k], floor));
        d2 += d * d;
      }
      sum += std::sqrt(d2 / static_cast<double>(hiBin - loBin));
      ++count;
    }
  }
  return count > 0 ? sum / static_cast<double>(count) : std::nan("");
}

// ---- one configuration at one rate ------------------------------------------

struct Row {
  std::string name;
  double rate = 0;
  bool inUse = false;
  bool failed = false;
  double latRep = 0, latMeas = 0, need = 0, prime = 0;
  double core = 0, worstMs = 0;
  double sine[4] = {};
  double harm = 0;
  double offHarm = 0, off2Sin = 0, off2Hrm = 0, offTriad = 0;
  double am = 0, glideHf = 0, music = std::nan(""), musicMono = std::nan("");
  uint64_t under = 0;
};

constexpr double kSines[4] = {110.0, 440.0, 1000.0, 3000.0};

size_t clickDelay(Engine& e) {
  e.reset(kFactor);
  const size_t lead = static_cast<size_t>(0.3 * e.rate);
  Signal in(2 * (lead + static_cast<size_t>(0.5 * e.rate)), 0.0f);
  in[2 * lead] = in[2 * lead + 1] = 1.0f;
  const Signal out = e.run(in);
  size_t peak = lead;
  for (size_t i = lead; i < out.size() / 2; ++i)
    if (std::fabs(out[2 * i]) > std::fabs(out[2 * peak])) peak = i;
  return peak - lead;
}

Row measure(const Candidate& c, double rate, const Music* music) {
  Row r;
  r.name = c.name;
  r.rate = rate;
  r.inUse = c.inUse;
  Engine e;
  e.rate = rate;
  e.s = pelmar_stretch::createWithOptions(2, 4096, rate, c.options & RB::OptionWindowShort ? 120.0 : 240.0, 30.0,
                                          c.options);
  if (e.s == nullptr) {
    r.failed = true;
    return r;
  }
  const auto info = pelmar_stretch::inspect(e.s);
  r.latRep = 1000.0 * rt_stretch_latency_seconds(e.s);
  r.need = 1000.0 * info.libraryNeedFrames / rate;
  r.prime = 1000.0 * info.primeFrames / rate;
  r.latMeas = 1000.0 * static_cast<double>(clickDelay(e)) / rate;
  const uint64_t under0 = pelmar_stretch::inspect(e.s).underrunFrames;

  const size_t skip = static_cast<size_t>((rt_stretch_latency_seconds(e.s) + 0.5) * rate);
  const size_t span = rate > 50000.0 ? (1u << 18) : (1u << 17);
  const double seconds = static_cast<double>(skip + span) / rate + 0.1;
  auto steady = [&](double factor, const std::vector<Partial>& material) {
    e.reset(factor);
    return channel(e.run(tones(material, seconds, rate)), 0, skip, span);
  };
  auto shifted = [](const std::vector<Partial>& material, double factor) {
    std::vector<double> v;
    for (auto p : material) v.push_back(p.hz * factor);
    return v;
  };

  for (int i = 0; i < 4; ++i) {
    const auto x = steady(kFactor, {{kSines[i], 0.5}});
    r.sine[i] = cents(frequencyNear(x, powerSpectrum(x), kSines[i] * kFactor, rate), kSines[i] * kFactor);
  }
  const auto tone = harmonic(220.0, 8, 0.4);
  {
    const auto x = steady(kFactor, tone);
    const auto pw = powerSpectrum(x);
    for (double hz : shifted(tone, kFactor)) {
      const double cc = cents(frequencyNear(x, pw, hz, rate), hz);
      if (std::fabs(cc) > std::fabs(r.harm)) r.harm = cc;
    }
    r.offHarm = offPartialDb(pw, shifted(tone, kFactor), rate, span);
  }
  auto off = [&](const std::vector<Partial>& material) {
    return offPartialDb(powerSpectrum(steady(kFactor, material)), shifted(material, kFactor), rate, span);
  };
  r.off2Sin = off({{440.0, 0.35}, {554.37, 0.35}});
  r.off2Hrm = off(chord({261.63, 392.0}, 0.25));
  r.offTriad = off(chord({261.63, 329.63, 392.0}, 0.18));
  r.am = modulationDepthPercent(steady(std::exp2(-31.8 / 1200.0), {{440.0, 0.5}}));

  {  // A 440 Hz sine while the factor swings between 0.95 and 1.05 every quarter second.
    e.reset(0.95);
    const Signal in = tones({{440.0, 0.5}}, seconds, rate);
    Signal out(in.size(), 0.0f);
    const size_t frames = in.size() / 2, quarter = static_cast<size_t>(0.25 * rate);
    for (size_t o = 0; o < frames; o += kBlock) {
      rt_stretch_set_factor(e.s, (o / quarter) % 2 == 0 ? 1.05 : 0.95);
      e.process(&in[o * 2], &out[o * 2], static_cast<uint32_t>(std::min<size_t>(kBlock, frames - o)));
    }
    r.glideHf = energyAboveDb(powerSpectrum(channel(out, 0, skip, span)), 2000.0, rate, span);
  }

  // Music: the CPU figures come from here (the longest and most varied run).
  if (music != nullptr && !music->excerpts.empty()) {
    const auto latency = static_cast<size_t>(std::llround(rt_stretch_latency_seconds(e.s) * rate));
    double sum = 0.0, sumMono = 0.0, audio = 0.0;
    e.timing = true;
    for (size_t i = 0; i < music->excerpts.size(); ++i) {
      e.reset(kFactor);
      Signal in = music->excerpts[i];
      in.resize(in.size() + 2 * (latency + kBlock), 0.0f);
      const Signal out = e.run(in);
      audio += static_cast<double>(in.size() / 2) / rate;
      sum += musicDistance(out, latency, music->references[i], music->excerpts[i], rate);
      sumMono += musicDistance(out, latency, music->references[i], music->excerpts[i], rate, true);
    }
    e.timing = false;
    r.music = sum / static_cast<double>(music->excerpts.size());
    r.musicMono = sumMono / static_cast<double>(music->excerpts.size());
    r.core = e.cpuSeconds / audio;
  } else {
    e.timing = true;
    e.reset(kFactor);
    e.run(tones(tone, 10.0, rate));
    e.timing = false;
    r.core = e.cpuSeconds / 10.0;
  }
  r.worstMs = 1000.0 * e.worstBlock;
  r.under = pelmar_stretch::inspect(e.s).underrunFrames - under0;
  rt_stretch_destroy(e.s);
  return r;
}

std::string loadAverage() {
  std::ifstream f("/proc/loadavg");
  std::string a, b, c;
  f >> a >> b >> c;
  return a + " " + b + " " + c;
}

// What the unprocessed input scores, so a broken metric does not pass for a good engine.
void referenceRow(double rate, const Music* music) {
  const size_t span = rate > 50000.0 ? (1u << 18) : (1u << 17);
  auto off = [&](const std::vector<Partial>& material) {
    std::vector<double> want;
    for (auto p : material) want.push_back(p.hz);
    return offPartialDb(powerSpectrum(channel(tones(material, 3.0, rate), 0, 0, span)), want, rate, span);
  };
  double unshifted = std::nan(""), resampledOnce = std::nan("");
  if (music != nullptr && !music->excerpts.empty()) {
    unshifted = 0.0, resampledOnce = 0.0;
    for (size_t i = 0; i < music->excerpts.size(); ++i) {
      // Not shifted at all; and shifted by a plain resampler of lesser quality.
      unshifted += musicDistance(music->excerpts[i], 0, music->references[i], music->excerpts[i], rate);
      SRC_DATA d{};
      Signal fast(music->references[i].size() + 1024, 0.0f);
      d.data_in = music->excerpts[i].data();
      d.input_frames = static_cast<long>(music->excerpts[i].size() / 2);
      d.data_out = fast.data();
      d.output_frames = static_cast<long>(fast.size() / 2);
      d.src_ratio = 1.0 / kFactor;
      src_simple(&d, SRC_LINEAR, 2);
      resampledOnce += musicDistance(Signal(fast.begin(), fast.end()), 0, music->references[i], music->excerpts[i], rate);
    }
    unshifted /= static_cast<double>(music->excerpts.size());
    resampledOnce /= static_cast<double>(music->excerpts.size());
  }
  std::printf("%6.1f kHz input as is: off-partial harmonic %.1f dB, two sines %.1f dB, two harmonic tones %.1f dB, "
              "triad %.1f dB; music: unshifted %.2f dB, linear-interpolation shift %.2f dB\n",
              rate / 1000.0, off(harmonic(220.0, 8, 0.4)), off({{440.0, 0.35}, {554.37, 0.35}}),
              off(chord({261.63, 392.0}, 0.25)), off(chord({261.63, 329.63, 392.0}, 0.18)), unshifted, resampledOnce);
}

}  // namespace

int main(int argc, char** argv) {
  bool all = false;
  unsigned jobs = 2;
  std::vector<double> rates = {44100.0, 48000.0, 96000.0};
  std::vector<std::string> files;
  std::string only;
  for (int i = 1; i < argc; ++i) {
    const std::string a = argv[i];
    if (a == "--alle") {
      all = true;
    } else if (a == "--jobs" && i + 1 < argc) {
      jobs = static_cast<unsigned>(std::max(1, std::atoi(argv[++i])));
    } else if (a == "--nur" && i + 1 < argc) {
      only = argv[++i];
    } else if (a == "--raten" && i + 1 < argc) {
      rates.clear();
      for (const char* p = argv[++i]; *p != '\0';) {
        char* end = nullptr;
        rates.push_back(std::strtod(p, &end));
        p = *end == ',' ? end + 1 : end;
        if (end == p && *p != '\0') break;
      }
    } else if (a == "--musik") {
      while (i + 1 < argc && argv[i + 1][0] != '-') files.push_back(argv[++i]);
    } else {
      std::fprintf(stderr,
                   "usage: bench_stretch_wahl [--alle] [--jobs N] [--raten 44100,48000,96000] [--nur TEXT] "
                   "[--musik FILE...]\n");
      return 2;
    }
  }

  std::vector<Candidate> list;
  for (const Candidate& c : candidates())
    if ((all || c.inUse) && (only.empty() || c.name.find(only) != std::string::npos)) list.push_back(c);
  const auto sources = loadMusic(files);
  std::vector<Music> music;
  for (double rate : rates) music.push_back(prepareMusic(sources, rate));

  struct Job {
    size_t candidate, rate;
  };
  std::vector<Job> todo;
  // Heaviest first (high rates, standard windows) so the workers finish together.
  for (size_t ri = rates.size(); ri-- > 0;)
    for (size_t ci = 0; ci < list.size(); ++ci) todo.push_back({ci, ri});
  std::stable_sort(todo.begin(), todo.end(), [&](const Job& a, const Job& b) {
    auto weight = [&](const Job& j) {
      const int o = list[j.candidate].options;
      return rates[j.rate] * ((o & RB::OptionEngineFiner) ? ((o & RB::OptionWindowShort) ? 2.0 : 5.0) : 1.0);
    };
    return weight(a) > weight(b);
  });

  const std::string loadBefore = loadAverage();
  std::vector<Row> rows(todo.size());
  std::atomic<size_t> next{0}, done{0};
  std::mutex printMutex;
  auto worker = [&] {
    for (size_t k; (k = next.fetch_add(1)) < todo.size();) {
      const Job j = todo[k];
      rows[k] = measure(list[j.candidate], rates[j.rate], &music[j.rate]);
      std::lock_guard<std::mutex> lock(printMutex);
      const Row& r = rows[k];
      std::fprintf(stderr, "bench_stretch_wahl: %zu/%zu %s at %.1f kHz: %.1f ms, %.1f %%, off %.1f/%.1f/%.1f/%.1f dB, "
                   "music %.2f / mono %.2f dB\n", done.fetch_add(1) + 1, todo.size(), list[j.candidate].name.c_str(),
                   rates[j.rate] / 1000.0, r.latMeas, 100.0 * r.core, r.offHarm, r.off2Sin, r.off2Hrm, r.offTriad,
                   r.music, r.musicMono);
    }
  };
  std::vector<std::thread> pool;
  for (unsigned t = 0; t < std::min<size_t>(jobs, todo.size()); ++t) pool.emplace_back(worker);
  for (std::thread& t : pool) t.join();

  std::printf("stereo, %u-frame blocks, factor 432/440 unless noted; %u configurations in %u parallel workers; "
              "load average %s before, %s after (%u cores here)\n",
              kBlock, static_cast<unsigned>(list.size()), jobs, loadBefore.c_str(), loadAverage().c_str(),
              std::thread::hardware_concurrency());
  std::printf("core%% and worst block in thread CPU time (music run, without music a 10 s harmonic tone); "
              "music: %zu excerpts of 30 s, log-spectral "
              "distance to the exact resampled shift (lower is better), left and right each and their mono sum\n",
              sources.size());
  for (size_t ri = 0; ri < rates.size(); ++ri) {
    std::printf("\n");
    referenceRow(rates[ri], &music[ri]);
    std::printf("%-30s %7s %7s %7s %6s %6s %7s %7s %7s %7s %7s %6s %6s %6s %6s %6s %6s %6s %6s %6s %s\n", "configuration",
                "lat.rep", "lat.clk", "lib.lag", "core%", "worst", "110Hz", "440Hz", "1kHz", "3kHz", "harm.", "o.harm",
                "o.2sin", "o.2hrm", "o.3hrm", "AM%", "glide", "music", "mono", "under", "budget");
    std::printf("%-30s %7s %7s %7s %6s %6s %7s %7s %7s %7s %7s %6s %6s %6s %6s %6s %6s %6s %6s %6s\n", "", "ms", "ms", "ms",
                "", "ms", "cent", "cent", "cent", "cent", "cent", "dB", "dB", "dB", "dB", "-31.8c", ">2kHz", "LSD dB", "LSD dB",
                "frames");
    for (size_t ci = 0; ci < list.size(); ++ci) {
      const auto it = std::find_if(todo.begin(), todo.end(),
                                   [&](const Job& j) { return j.candidate == ci && j.rate == ri; });
      const Row& r = rows[static_cast<size_t>(it - todo.begin())];
      const std::string name = (r.inUse ? "* " : "  ") + r.name;
      if (r.failed) {
        std::printf("%-30s creation failed\n", name.c_str());
        continue;
      }
      double worstCents = std::fabs(r.harm);
      for (double c : r.sine) worstCents = std::max(worstCents, std::fabs(c));
      // Budgets: balanced <= 8 % of a core and <= 60 ms; high quality <= 20 %, <= 100 ms and within 0.05 cent.
      std::string budget;
      if (r.core <= 0.08 && r.latMeas <= 60.0 && r.under == 0) budget += "B";
      if (r.core <= 0.20 && r.latMeas <= 100.0 && worstCents <= 0.05 && r.under == 0) budget += "H";
      std::printf("%-30s %7.2f %7.2f %7.2f %6.2f %6.3f %+7.4f %+7.4f %+7.4f %+7.4f %+7.4f %6.1f %6.1f %6.1f %6.1f %6.3f "
                  "%6.1f %6.2f %6.2f %6llu %s\n",
                  name.c_str(), r.latRep, r.latMeas, r.need, 100.0 * r.core, r.worstMs, r.sine[0], r.sine[1], r.sine[2],
                  r.sine[3], r.harm, r.offHarm, r.off2Sin, r.off2Hrm, r.offTriad, r.am, r.glideHf, r.music, r.musicMono,
                  static_cast<unsigned long long>(r.under), budget.c_str());
    }
  }
  std::printf("\n* = in use; lib.lag = the library's own worst lag over factors 0.83 to 1.2 and block sizes 16 to 4096 "
              "(the least constant latency it allows); budget B = within balanced's (8 %% of a core, 60 ms), "
              "H = within high quality's (20 %%, 100 ms, every pitch within 0.05 cent)\n");
  return 0;
}
