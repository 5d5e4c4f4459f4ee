// Accuracy harness of the A4 detector. For each material of known tuning it
// feeds 48 kHz audio in 0.1 s pieces, as the analysis worker does, and prints
// per material the median and worst absolute error in cents after 5 s and
// 20 s, and the seconds until the confidence first reaches 0.35. Every run is
// repeated with the ungated peak rule, and the table says whether any
// estimate differed. Last, the detector's cost per second of audio.
//
//   bench_erkennung [--ohne-render]   (skip the fluidsynth material)
#include <time.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <limits>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "RTErkenner/RTErkenner.h"
#include "material.h"
#include "rt_erkenner_intern.h"

using namespace erkennung;

namespace {

constexpr uint32_t kFrame = 16384;  // the worker's frame at 48 kHz
constexpr size_t kPiece = 4800;     // one 0.1 s tick
constexpr double kSeconds = 20.0;
// Infinity sorts behind every real time, so the median and the worst of the times need no special
// case. If more than half the runs of a row miss 0.35, their median is infinite too and sekunden()
// prints "never".
constexpr double kNever = std::numeric_limits<double>::infinity();

struct Punkt {
  double cents, confidence;
};

struct Lauf {
  double err5 = 0, err20 = 0, conf20 = 0;
  double signed20 = 0;  // measured - truth at 20 s, circular
  double secondsToConfident = kNever;
  std::vector<Punkt> verlauf;  // one estimate per tick, for the rule comparison
};

// The difference is folded into -50 to 50 before the sign is dropped, because a tuning is only
// known up to whole semitones. Measured 49 against a truth of -49 differs by 98, which folds to -2
// and counts as 2 cents.
double circularError(double measured, double truth) { return std::fabs(std::remainder(measured - truth, 100.0)); }

// Feeds at most the first 20 s of x to a detector of its own and asks for an estimate after each
// piece. The peak rule is set before the first append, so it holds for the whole run, and two runs
// over the same x can be compared tick by tick.
Lauf messe(const std::vector<float>& x, double truth, bool ungated) {
  Lauf lauf;
  rt_erkenner* e = rt_erkenner_create(kFrame, kRate);
  rt_erkenner_intern_set_ungated_peaks(e, ungated ? 1 : 0);
  const size_t total = std::min(x.size(), static_cast<size_t>(kSeconds * kRate));
  for (size_t at = 0; at < total; at += kPiece) {
    const size_t n = std::min(kPiece, total - at);
    rt_erkenner_append(e, x.data() + at, n);
    Punkt p{};
    rt_erkenner_estimate(e, nullptr, &p.cents, &p.confidence);
    lauf.verlauf.push_back(p);
    // t is the end of the piece just fed, not its start. The 50th piece ends at sample 240000, so
    // t is 5.0 there and err5 is taken from that tick alone.
    const double t = static_cast<double>(at + n) / kRate;
    // Only the first crossing is kept; a later fall below 0.35 does not clear it.
    if (lauf.secondsToConfident == kNever && p.confidence >= 0.35) lauf.secondsToConfident = t;
    if (std::fabs(t - 5.0) < 1e-9) lauf.err5 = circularError(p.cents, truth);
    // These three are overwritten on each tick, so what remains belongs to the last one: 20 s for
    // audio of full length, earlier for shorter audio.
    lauf.err20 = circularError(p.cents, truth);
    lauf.signed20 = std::remainder(p.cents - truth, 100.0);
    lauf.conf20 = p.confidence;
  }
  rt_erkenner_destroy(e);
  return lauf;
}

// Takes a copy because sorting would otherwise reorder the caller's values. v must not be empty.
// Eleven values give v[5]; eight give the mean of v[3] and v[4].
double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  const size_t n = v.size();
  return n % 2 ? v[n / 2] : 0.5 * (v[n / 2 - 1] + v[n / 2]);
}

// v must not be empty, since the end iterator would be dereferenced; main() drops rendered rows
// that have no runs.
double worst(const std::vector<double>& v) { return *std::max_element(v.begin(), v.end()); }

std::string sekunden(double s) {
  if (s == kNever) return "never";
  char buf[32];
  std::snprintf(buf, sizeof buf, "%.1f", s);
  return buf;
}

// gated[i] and ungated[i] come from the same audio. Both are pushed together, and the rule
// comparison in main() pairs them by index.
struct Zeile {
  std::string material;
  std::vector<Lauf> gated, ungated;
};

void druckeTabelle(const char* titel, const std::vector<Zeile>& zeilen, bool ungated) {
  std::printf("\n%s\n", titel);
  std::printf("%-30s %4s | %8s %8s | %8s %8s | %8s %8s | %7s | %7s %7s\n", "material", "runs", "med 5s", "max 5s",
              "med 20s", "max 20s", "med t.35", "max t.35", "conf20", "bias20", "spread");
  for (const Zeile& z : zeilen) {
    const auto& runs = ungated ? z.ungated : z.gated;
    std::vector<double> e5, e20, tc, c20, s20;
    for (const Lauf& l : runs) {
      e5.push_back(l.err5);
      e20.push_back(l.err20);
      tc.push_back(l.secondsToConfident);
      c20.push_back(l.conf20);
      s20.push_back(l.signed20);
    }
    // Taken from the signed errors, so a constant offset does not widen it: errors of +1.5 and
    // -0.5 give 2.0, while +1.5 in every run gives 0 and shows up as bias instead.
    const double spread = worst(s20) - *std::min_element(s20.begin(), s20.end());
    std::printf("%-30s %4zu | %8.2f %8.2f | %8.2f %8.2f | %8s %8s | %7.2f | %+7.2f %7.2f\n", z.material.c_str(),
                runs.size(), median(e5), worst(e5), median(e20), worst(e20), sekunden(median(tc)).c_str(),
                sekunden(worst(tc)).c_str(), median(c20), median(s20), spread);
  }
}

// Compares without a tolerance, so a change in the last bit of one tick counts as a difference.
// The error fields need no check of their own because they are computed from these estimates.
bool gleich(const Lauf& a, const Lauf& b) {
  if (a.verlauf.size() != b.verlauf.size()) return false;
  for (size_t i = 0; i < a.verlauf.size(); ++i)
    if (a.verlauf[i].cents != b.verlauf[i].cents || a.verlauf[i].confidence != b.verlauf[i].confidence) return false;
  return true;
}

// Counts only the CPU time of the calling thread, so time spent waiting while other processes run
// does not enter the cost figure.
double threadCpuSeconds() {
  timespec ts{};
  clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
  return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) * 1e-9;
}

const char* satzName(Satz s) {
  switch (s) {
    case Satz::ton: return "ton";
    case Satz::akkord: return "akkorde";
    case Satz::melodie: return "melodie";
  }
  return "?";
}

}  // namespace

int main(int argc, char** argv) {
  bool render = true;
  for (int i = 1; i < argc; ++i) {
    if (std::strcmp(argv[i], "--ohne-render") == 0) {
      render = false;
    } else {
      std::fprintf(stderr, "usage: %s [--ohne-render]\n", argv[0]);
      return 2;
    }
  }
  std::vector<Zeile> zeilen;

  // Synthetic harmonic material, eleven tunings, four noise levels.
  const double offsets[] = {-49, -37, -25, -13, -5, 0, 7, 19, 31, 43, 49};
  const std::optional<double> noise[] = {std::nullopt, 20.0, 10.0, 0.0};
  for (Satz satz : {Satz::ton, Satz::akkord, Satz::melodie}) {
    for (const auto& snr : noise) {
      Zeile z;
      z.material = std::string("synth ") + satzName(satz) + (snr ? " snr " + std::to_string(static_cast<int>(*snr)) + " dB" : " clean");
      std::fprintf(stderr, "measuring %s\n", z.material.c_str());
      // The seed restarts for each material, so a given tuning has the same seed at every noise
      // level: -49 gets 1 and 49 gets 11. The rows of one kind of music therefore differ in their
      // noise and not in their notes or phases.
      uint32_t seed = 1;
      for (double c : offsets) {
        const auto x = synthetisch(satz, c, snr, kSeconds, seed++);
        z.gated.push_back(messe(x, c, false));
        z.ungated.push_back(messe(x, c, true));
      }
      zeilen.push_back(std::move(z));
    }
  }

  // General MIDI instruments rendered by fluidsynth, tuned by a pitch bend.
  const std::string soundfont = "/usr/share/sounds/sf2/FluidR3_GM.sf2";
  // A missing soundfont is not an error: the run goes on with the synthetic rows alone.
  if (render && !std::filesystem::exists(soundfont)) {
    std::fprintf(stderr, "no soundfont at %s (package fluid-soundfont-gm): skipping rendered material\n",
                 soundfont.c_str());
    render = false;
  }
  if (render) {
    const Instrument instruments[] = {{"piano", 0}, {"strings", 48}, {"guitar", 24}};
    const double renderOffsets[] = {-49, -31, -13, 0, 7, 23, 41, 49};
    struct Auftrag {
      Instrument inst;
      Satz satz;
      Biegung bend;
      std::vector<float> audio;
      std::string fehler;
    };
    // All 48 jobs are in place before a thread starts and the vector does not grow afterwards. The
    // workers' references into it stay valid, and each worker writes only to the job whose index
    // it drew.
    std::vector<Auftrag> auftraege;
    for (const auto& inst : instruments)
      for (Satz satz : {Satz::akkord, Satz::melodie})
        for (double c : renderOffsets) auftraege.push_back({inst, satz, biegungFuer(c), {}, {}});
    std::fprintf(stderr, "rendering %zu files with fluidsynth (cached in %s)\n", auftraege.size(),
                 ERKENNUNG_CACHE_DIR);
    // Four renders at a time: the machine is shared.
    std::mutex progress;
    size_t next = 0, done = 0;
    std::vector<std::thread> workers;
    for (int w = 0; w < 4; ++w) {
      workers.emplace_back([&] {
        for (;;) {
          size_t i;
          {
            // The lock covers only the drawing of an index. Held during the render as well, it
            // would make the four workers run one after another.
            std::lock_guard<std::mutex> lock(progress);
            if (next == auftraege.size()) return;
            i = next++;
          }
          Auftrag& a = auftraege[i];
          // One second more than messe() uses, so that a full 20 s is there to measure.
          a.audio = gerendert(a.inst, a.satz, a.bend, kSeconds + 1.0, ERKENNUNG_CACHE_DIR, soundfont, a.fehler);
          std::lock_guard<std::mutex> lock(progress);
          std::fprintf(stderr, "  [%zu/%zu] %s %s %+.2f c%s%s\n", ++done, auftraege.size(), a.inst.name,
                       satzName(a.satz), a.bend.cents, a.fehler.empty() ? "" : ": ", a.fehler.c_str());
        }
      });
    }
    // The audio may only be read after this join; until then the workers still write to the jobs.
    for (auto& w : workers) w.join();

    // How the soundfont itself is tuned: errors above include it.
    std::printf("Soundfont's own tuning at no bend (fundamental of single notes, cents vs 440 Hz equal temperament)\n");
    const std::vector<int> probe = {48, 57, 60, 64, 67, 69, 72, 76};
    std::printf("%-10s", "note");
    for (int n : probe) std::printf(" %6d", n);
    std::printf(" | median\n");
    for (const auto& inst : instruments) {
      std::string fehler;
      const auto own = eigeneStimmung(inst, probe, ERKENNUNG_CACHE_DIR, soundfont, fehler);
      // eigeneStimmung() returns nothing when rendering fails and fewer values when the file ends
      // early, so the size check catches both; only the first case sets fehler.
      if (own.size() != probe.size()) {
        std::printf("%-10s %s\n", inst.name, fehler.empty() ? "too short" : fehler.c_str());
        continue;
      }
      std::printf("%-10s", inst.name);
      for (double c : own) std::printf(" %+6.2f", c);
      std::printf(" | %+6.2f\n", median(own));
    }
    std::printf("(the strongest component of each note; the string ensemble layers detuned samples, so one\n"
                " of its notes can hold several components tens of cents apart)\n\n");
    for (const auto& inst : instruments) {
      for (Satz satz : {Satz::akkord, Satz::melodie}) {
        Zeile z;
        z.material = std::string("fluidsynth ") + inst.name + " " + satzName(satz);
        for (const Auftrag& a : auftraege) {
          // Jobs that failed have no audio and are left out, so the runs column shows how many
          // tunings a row really rests on.
          if (std::strcmp(a.inst.name, inst.name) != 0 || a.satz != satz || a.audio.empty()) continue;
          if (a.audio.size() < static_cast<size_t>(kSeconds * kRate))
            std::fprintf(stderr, "warning: %s %s renders only %.1f s\n", inst.name, satzName(satz),
                         static_cast<double>(a.audio.size()) / kRate);
          // The truth is the tuning the bend really gives, not the one asked for. For -49 the
          // nearest bend value is 6185, which is -48.999 cents.
          z.gated.push_back(messe(a.audio, a.bend.cents, false));
          z.ungated.push_back(messe(a.audio, a.bend.cents, true));
        }
        // An empty row must not reach the table, because median() and worst() need at least one
        // value.
        if (!z.gated.empty()) zeilen.push_back(std::move(z));
      }
    }
  }

  std::printf("A4 detector accuracy, 48 kHz, N = %u, fed in 0.1 s pieces; |error| in cents (circular),\n"
              "t.35 = seconds until the confidence first reaches 0.35, conf20 = median confidence at 20 s,\n"
              "bias20 = median signed error at 20 s, spread = its range over the tunings of one material\n",
              kFrame);
  druckeTabelle("With the band-share gate (shipped rule)", zeilen, false);
  druckeTabelle("Ungated peak rule (in-band maximum only)", zeilen, true);
  size_t runs = 0, differ = 0;
  for (const Zeile& z : zeilen)
    for (size_t i = 0; i < z.gated.size(); ++i) {
      ++runs;
      if (!gleich(z.gated[i], z.ungated[i])) {
        ++differ;
        // The run number counts from 0 in the order of the tunings, so run 3 of a synthetic row is
        // -13 cents. In a rendered row, failed jobs shift the numbers.
        std::printf("differs: %s run %zu\n", z.material.c_str(), i);
      }
    }
  std::printf("\nRule comparison: %zu of %zu runs differ in any estimate of any tick.\n", differ, runs);

  // Cost: thread CPU time of feeding one minute of chords with noise.
  const auto x = synthetisch(Satz::akkord, 7.0, 10.0, 60.0, 99);
  rt_erkenner* e = rt_erkenner_create(kFrame, kRate);
  double best = kNever;
  for (int round = 0; round < 5; ++round) {
    // Called before the clock is read, so the reset is not part of the measured time. No estimates
    // are asked for in this loop either: the figure is the cost of appending alone.
    rt_erkenner_reset(e);
    const double start = threadCpuSeconds();
    for (size_t at = 0; at < x.size(); at += kPiece)
      rt_erkenner_append(e, x.data() + at, std::min(kPiece, x.size() - at));
    best = std::min(best, threadCpuSeconds() - start);
  }
  rt_erkenner_destroy(e);
  // 0.6 s of CPU for the 60 s signal would print as 10 ms per second, or 1 % of a core.
  std::printf("Cost: %.3f ms CPU per second of 48 kHz audio = %.4f %% of one core (best of 5 x 60 s)\n",
              best / 60.0 * 1e3, best / 60.0 * 100.0);
  return 0;
}
