// bench_stretch_takt: where the stretch engines' work lands within the audio
// cycles, on the caller's thread versus on the engine's worker.
//
// A thread at PipeWire's data-thread priority (SCHED_FIFO 88, when allowed)
// wakes once per period of the quantum, as the graph does, and hands the
// engine one block of a 440 Hz stereo tone at 48 kHz (factor 432/440). Per row:
//
//   runs on           the caller's thread, or the worker with that many
//                     frames of slack (= added latency); blocks longer than
//                     the slack run on the caller's thread at that latency
//   mean, p99, peak   the time of one process call as a share of the period
//   missed/min        cycles the caller itself woke a period or more late: the
//                     machine's own stalls, which a sound server would skip too
//   dropouts/min      blocks whose output was not wholly ready (the worker
//                     late, or the library lagging past the primed output)
//   latency           what rt_stretch_latency_seconds reports
//
// idle and beside eight busy processes. The balanced engine's goal: peak at
// most 60 % of the period at quantum 256.
//
//   bench_stretch_takt [--sekunden 20]
#include <pthread.h>
#include <sched.h>
#include <signal.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "PelmarStretch/PelmarStretch.h"

namespace {

constexpr double kRate = 48000.0;

struct Ergebnis {
  double mean = 0, p99 = 0, peak = 0, missedPerMin = 0, dropoutsPerMin = 0, latencyMs = 0;
};

struct Lauf {
  rt_stretch* s;
  uint32_t quantum;
  int seconds;
  Ergebnis e;
};

void* takt(void* arg) {
  auto* l = static_cast<Lauf*>(arg);
  const uint32_t q = l->quantum;
  std::vector<float> in(2 * q), out(2 * q);
  const size_t cycles = static_cast<size_t>(l->seconds * kRate / q);
  std::vector<double> t;
  t.reserve(cycles);
  const long periodNs = static_cast<long>(1e9 * q / kRate);
  timespec next{};
  clock_gettime(CLOCK_MONOTONIC, &next);
  const uint64_t before = rt_stretch_dropouts(l->s);
  size_t pos = 0, missed = 0;
  for (size_t k = 0; k < cycles; ++k) {
    next.tv_nsec += periodNs;
    while (next.tv_nsec >= 1000000000L) next.tv_nsec -= 1000000000L, ++next.tv_sec;
    clock_nanosleep(CLOCK_MONOTONIC, TIMER_ABSTIME, &next, nullptr);
    timespec woke{};
    clock_gettime(CLOCK_MONOTONIC, &woke);
    const double lateNs =
        static_cast<double>(woke.tv_sec - next.tv_sec) * 1e9 + static_cast<double>(woke.tv_nsec - next.tv_nsec);
    if (lateNs >= static_cast<double>(periodNs)) ++missed;
    for (uint32_t i = 0; i < q; ++i)
      in[2 * i] = in[2 * i + 1] = 0.5f * static_cast<float>(std::sin(2.0 * M_PI * 440.0 * static_cast<double>(pos + i) / kRate));
    pos += q;
    rt_stretch_set_channel(l->s, 0, in.data(), 2, out.data(), 2);
    rt_stretch_set_channel(l->s, 1, in.data() + 1, 2, out.data() + 1, 2);
    timespec a{}, b{};
    clock_gettime(CLOCK_MONOTONIC, &a);
    rt_stretch_process(l->s, q);
    clock_gettime(CLOCK_MONOTONIC, &b);
    t.push_back(static_cast<double>(b.tv_sec - a.tv_sec) * 1e9 + static_cast<double>(b.tv_nsec - a.tv_nsec));
  }
  // The first half second is the engine's start: not what a steady run sees.
  const size_t skip = std::min(t.size(), static_cast<size_t>(0.5 * kRate / q));
  std::vector<double> s(t.begin() + static_cast<std::ptrdiff_t>(skip), t.end());
  std::sort(s.begin(), s.end());
  double sum = 0;
  for (double x : s) sum += x;
  const double period = static_cast<double>(periodNs);
  l->e.mean = 100.0 * sum / static_cast<double>(s.size()) / period;
  l->e.p99 = 100.0 * s[s.size() * 99 / 100] / period;
  l->e.peak = 100.0 * s.back() / period;
  l->e.missedPerMin = 60.0 * static_cast<double>(missed) / l->seconds;
  l->e.dropoutsPerMin = 60.0 * static_cast<double>(rt_stretch_dropouts(l->s) - before) / l->seconds;
  l->e.latencyMs = 1000.0 * rt_stretch_latency_seconds(l->s);
  return nullptr;
}

// workerFrames 0: the library on the caller's thread.
Ergebnis messe(double blockMs, uint32_t workerFrames, uint32_t quantum, int seconds) {
  rt_stretch* s = rt_stretch_create_custom(2, rt_stretch_max_block_for_buffer(quantum), kRate, blockMs, 30.0);
  if (s == nullptr) return {};
  if (workerFrames > 0 && rt_stretch_run_on_worker(s, workerFrames) != 0) std::printf("(no worker thread)\n");
  rt_stretch_set_factor(s, 432.0 / 440.0);
  rt_stretch_reset(s);
  Lauf l{s, quantum, seconds, {}};
  pthread_attr_t attr;
  pthread_attr_init(&attr);
  sched_param p{};
  p.sched_priority = 88;
  pthread_attr_setinheritsched(&attr, PTHREAD_EXPLICIT_SCHED);
  pthread_attr_setschedpolicy(&attr, SCHED_FIFO);
  pthread_attr_setschedparam(&attr, &p);
  pthread_t th;
  if (pthread_create(&th, &attr, takt, &l) != 0) pthread_create(&th, nullptr, takt, &l);  // without the right to it
  pthread_join(th, nullptr);
  pthread_attr_destroy(&attr);
  rt_stretch_destroy(s);
  return l.e;
}

std::vector<pid_t> last(bool an, std::vector<pid_t> busy) {
  for (pid_t p : busy) ::kill(p, SIGKILL), ::waitpid(p, nullptr, 0);
  busy.clear();
  for (int i = 0; an && i < 8; ++i) {
    const pid_t p = ::fork();
    if (p == 0) {
      for (;;) asm volatile("" ::: "memory");  // busy, never optimised away
    }
    busy.push_back(p);
  }
  return busy;
}

}  // namespace

int main(int argc, char** argv) {
  int seconds = 20;
  for (int i = 1; i < argc; ++i)
    if (std::strcmp(argv[i], "--sekunden") == 0 && i + 1 < argc) seconds = std::max(2, std::atoi(argv[++i]));
  std::printf("bench_stretch_takt: one process call per period at 48 kHz, stereo, %d s per row\n\n", seconds);
  std::printf("%-7s %-5s %-12s %-11s %7s %7s %7s %10s %13s %9s\n", "quantum", "load", "engine", "runs on", "mean",
              "p99", "peak", "missed/min", "dropouts/min", "latency");
  std::vector<pid_t> busy;
  bool goal = true;
  for (const uint32_t q : {256u, 1024u}) {
    for (const bool load : {false, true}) {
      busy = last(load, std::move(busy));
      for (const auto& [name, ms] : {std::pair{"balanced", 120.0}, std::pair{"highQuality", 240.0}}) {
        // The chain's choice is 512 frames of slack; at 256 one quantum of
        // slack beside it, to show why not less.
        std::vector<uint32_t> modes = {0, 512};
        if (q < 512) modes.insert(modes.begin() + 1, q);
        for (const uint32_t worker : modes) {
          const Ergebnis e = messe(ms, worker, q, seconds);
          const std::string on = worker == 0 ? "caller" : "worker " + std::to_string(worker);
          std::printf("%-7u %-5s %-12s %-11s %6.1f%% %6.1f%% %6.1f%% %10.1f %13.1f %6.1f ms\n", q, load ? "8 cpu" : "idle",
                      name, on.c_str(), e.mean, e.p99, e.peak, e.missedPerMin, e.dropoutsPerMin, e.latencyMs);
          std::fflush(stdout);
          if (worker > 0 && q == 256 && ms == 120.0 && e.peak > 60.0) goal = false;
        }
      }
    }
  }
  last(false, std::move(busy));
  std::printf("\ngoal (balanced on its worker, peak at most 60 %% of the period at 256): %s\n", goal ? "met" : "NOT met");
  return 0;
}
