// The real FFT against a brute-force DFT in double, its bin layout, its argument
// checks, allocation-free execution and thread-safe planning.
#include <gtest/gtest.h>

#include <cmath>
#include <complex>
#include <cstdint>
#include <random>
#include <thread>
#include <vector>

#include "AllocCounter.h"
#include "RTFFT/RTFFT.h"

namespace {

std::vector<std::complex<double>> bruteForceDft(const std::vector<float>& x) {
  const size_t n = x.size();
  std::vector<std::complex<double>> out(n / 2 + 1);
  for (size_t k = 0; k <= n / 2; ++k) {
    std::complex<double> sum;
    for (size_t t = 0; t < n; ++t) {
      // Reduce k*t modulo n first so the angle stays exact for large sizes.
      const double angle = -2.0 * M_PI * static_cast<double>((k * t) % n) / static_cast<double>(n);
      sum += static_cast<double>(x[t]) * std::complex<double>(std::cos(angle), std::sin(angle));
    }
    out[k] = sum;
  }
  return out;
}

std::vector<float> noise(size_t n, unsigned seed) {
  std::mt19937 rng(seed);
  std::uniform_real_distribution<float> dist(-1.0f, 1.0f);
  std::vector<float> x(n);
  for (float& v : x) v = dist(rng);
  return x;
}

}  // namespace

TEST(RTFFT, MatchesBruteForceDftWithNyquistInBinZero) {
  for (uint32_t n : {2u, 4u, 8u, 64u, 1024u, 4096u}) {
    SCOPED_TRACE(n);
    const auto x = noise(n, n);
    const auto ref = bruteForceDft(x);
    rt_fft* f = rt_fft_create(n);
    ASSERT_NE(f, nullptr);
    EXPECT_EQ(rt_fft_size(f), n);
    std::vector<float> re(n / 2, -7.0f), im(n / 2, -7.0f);
    rt_fft_forward(f, x.data(), re.data(), im.data());
    // Float rounding grows with sqrt(n log n) of the input's scale (|x| <= 1).
    const double tol = 1e-6 * std::sqrt(static_cast<double>(n)) * std::log2(2.0 * n) * 4.0;
    EXPECT_NEAR(re[0], ref[0].real(), tol);
    EXPECT_NEAR(im[0], ref[n / 2].real(), tol) << "Nyquist belongs in the imaginary slot of bin 0";
    for (uint32_t k = 1; k < n / 2; ++k) {
      ASSERT_NEAR(re[k], ref[k].real(), tol) << "bin " << k;
      ASSERT_NEAR(im[k], ref[k].imag(), tol) << "bin " << k;
    }
    rt_fft_destroy(f);
  }
}

TEST(RTFFT, UnscaledToneLandsInItsBin) {
  // A cosine of amplitude 1 on bin 5 of 256 gives X[5] = n/2, unscaled.
  constexpr uint32_t n = 256;
  std::vector<float> x(n);
  for (uint32_t t = 0; t < n; ++t) x[t] = static_cast<float>(std::cos(2.0 * M_PI * 5.0 * t / n));
  rt_fft* f = rt_fft_create(n);
  std::vector<float> re(n / 2), im(n / 2);
  rt_fft_forward(f, x.data(), re.data(), im.data());
  EXPECT_NEAR(re[5], n / 2.0, 1e-3);
  EXPECT_NEAR(im[5], 0.0, 1e-3);
  EXPECT_NEAR(re[4], 0.0, 1e-3);
  rt_fft_destroy(f);
}

TEST(RTFFT, RefusesBadSizesAndNullPointers) {
  for (uint32_t bad : {0u, 1u, 3u, 1000u, (1u << 20) + 1, 1u << 21, 0x80000000u}) {
    EXPECT_EQ(rt_fft_create(bad), nullptr) << bad;
  }
  rt_fft* big = rt_fft_create(1u << 20);
  EXPECT_NE(big, nullptr);
  rt_fft_destroy(big);

  rt_fft* f = rt_fft_create(8);
  std::vector<float> x(8, 1.0f), re(4, 9.0f), im(4, 9.0f);
  rt_fft_forward(f, nullptr, re.data(), im.data());
  rt_fft_forward(f, x.data(), nullptr, im.data());
  rt_fft_forward(f, x.data(), re.data(), nullptr);
  rt_fft_forward(nullptr, x.data(), re.data(), im.data());
  EXPECT_EQ(re[0], 9.0f);
  EXPECT_EQ(im[0], 9.0f);
  rt_fft_destroy(f);
  rt_fft_destroy(nullptr);
  EXPECT_EQ(rt_fft_size(nullptr), 0u);
}

TEST(RTFFT, ForwardAllocatesNothing) {
  KORVANI_REQUIRE_ALLOC_COUNTING();
  constexpr uint32_t n = 16384;
  rt_fft* f = rt_fft_create(n);
  const auto x = noise(n, 3);
  std::vector<float> re(n / 2), im(n / 2);
  korvani::test::AllocScope scope;
  for (int i = 0; i < 20; ++i) rt_fft_forward(f, x.data(), re.data(), im.data());
  EXPECT_EQ(scope.allocations(), 0u);
  rt_fft_destroy(f);
}

TEST(RTFFT, PlansFromManyThreadsAtOnce) {
  // Unserialised FFTW planning corrupts its shared tables: crashes, or wrong
  // results that the check below catches. Every thread plans and destroys
  // sizes that other threads plan at the same time.
  constexpr int kThreads = 8;
  constexpr uint32_t n = 512;
  const auto x = noise(n, 11);
  const auto ref = bruteForceDft(x);
  std::vector<int> failures(kThreads, 0);
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      std::vector<float> re(n / 2), im(n / 2);
      for (int round = 0; round < 40; ++round) {
        rt_fft* other = rt_fft_create(1u << (6 + (round + t) % 8));
        rt_fft* f = rt_fft_create(n);
        if (f == nullptr || other == nullptr) {
          ++failures[t];
        } else {
          rt_fft_forward(f, x.data(), re.data(), im.data());
          if (std::abs(double{re[17]} - ref[17].real()) > 1e-3 || std::abs(double{im[17]} - ref[17].imag()) > 1e-3) ++failures[t];
        }
        rt_fft_destroy(f);
        rt_fft_destroy(other);
      }
    });
  }
  for (auto& th : threads) th.join();
  for (int t = 0; t < kThreads; ++t) EXPECT_EQ(failures[t], 0) << "thread " << t;
}
