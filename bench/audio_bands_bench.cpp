// One spectrum analysis step of the host's audio analyser (Hann window, 2,048-point FFT, 32 band
// peaks) against the least work that gives the same bands: a textbook iterative radix-2 FFT of
// the same 2,048 windowed samples (double precision, twiddles from a table made once, bit
// reversal from a table) and the same band peaks (BM_TextbookFft, which checks once that its
// bands equal the step's). The direct DFT of the 1,024 bins the bands read is kept beside them
// as the cost without an FFT. The step allocates nothing.
#include <benchmark/benchmark.h>

#include <cmath>
#include <numbers>
#include <vector>

#include "bench/allocation_counter.h"
#include "ui/host_gtk/audio_spectrum.h"

namespace {

using ui::host_gtk::kSpectrumBands;
using ui::host_gtk::kSpectrumSize;

// A mixture of three tones and a little noise, as music would fill the ring.
std::vector<float> sampleRing() {
  std::vector<float> ring(kSpectrumSize);
  std::uint32_t noise = 12345;
  for (std::size_t k = 0; k < kSpectrumSize; ++k) {
    noise = noise * 1664525u + 1013904223u;
    const double t = static_cast<double>(k) / 48'000.0;
    ring[k] = static_cast<float>(0.4 * std::sin(2 * std::numbers::pi * 220 * t) +
                                 0.3 * std::sin(2 * std::numbers::pi * 1'007.8125 * t) +
                                 0.2 * std::sin(2 * std::numbers::pi * 6'000 * t) +
                                 0.01 * (static_cast<double>(noise >> 8) / 16'777'216.0 - 0.5));
  }
  return ring;
}

void BM_AnalysisStep(benchmark::State& state) {
  ui::host_gtk::SpectrumTables tables;
  ui::host_gtk::buildSpectrumTables(tables);
  ui::host_gtk::SpectrumWork work;
  const std::vector<float> ring = sampleRing();
  std::uint8_t bands[kSpectrumBands];
  std::size_t allocations = 0;
  for (auto _ : state) {
    const std::size_t before = bench_support::allocationCount();
    ui::host_gtk::analyseSpectrum(tables, ring.data(), 777, work, bands);
    allocations += bench_support::allocationCount() - before;
    benchmark::DoNotOptimize(bands);
  }
  state.counters["allocations_per_step"] =
      benchmark::Counter(static_cast<double>(allocations) / static_cast<double>(state.iterations()));
}
BENCHMARK(BM_AnalysisStep);

void BM_TextbookFft(benchmark::State& state) {
  ui::host_gtk::SpectrumTables tables;
  ui::host_gtk::buildSpectrumTables(tables);
  const std::vector<float> ring = sampleRing();
  std::vector<double> cosTable(kSpectrumSize / 2), sinTable(kSpectrumSize / 2);
  for (std::size_t k = 0; k < kSpectrumSize / 2; ++k) {
    const double a = -2 * std::numbers::pi * static_cast<double>(k) / static_cast<double>(kSpectrumSize);
    cosTable[k] = std::cos(a);
    sinTable[k] = std::sin(a);
  }
  std::vector<double> re(kSpectrumSize), im(kSpectrumSize);
  std::uint8_t bands[kSpectrumBands];
  const auto step = [&] {
    for (std::size_t k = 0; k < kSpectrumSize; ++k) {
      re[tables.reversed[k]] = ring[(777 + k) % kSpectrumSize] * tables.window[k];
      im[tables.reversed[k]] = 0;
    }
    for (std::size_t half = 1; half < kSpectrumSize; half *= 2) {
      const std::size_t stride = kSpectrumSize / (2 * half);
      for (std::size_t start = 0; start < kSpectrumSize; start += 2 * half) {
        for (std::size_t j = 0; j < half; ++j) {
          const double wr = cosTable[j * stride], wi = sinTable[j * stride];
          const std::size_t a = start + j, b = a + half;
          const double tr = re[b] * wr - im[b] * wi, ti = re[b] * wi + im[b] * wr;
          re[b] = re[a] - tr;
          im[b] = im[a] - ti;
          re[a] += tr;
          im[a] += ti;
        }
      }
    }
    for (std::size_t j = 0; j < kSpectrumBands; ++j) {
      double peak = 0;
      for (std::size_t b = tables.lo[j]; b <= tables.hi[j]; ++b) peak = std::max(peak, std::sqrt(re[b] * re[b] + im[b] * im[b]));
      bands[j] = ui::host_gtk::spectrumBandLevel(peak);
    }
  };
  step();
  ui::host_gtk::SpectrumWork work;
  std::uint8_t expected[kSpectrumBands];
  ui::host_gtk::analyseSpectrum(tables, ring.data(), 777, work, expected);
  std::size_t differing = 0;
  for (std::size_t j = 0; j < kSpectrumBands; ++j) differing += bands[j] != expected[j];
  for (auto _ : state) {
    step();
    benchmark::DoNotOptimize(bands);
  }
  state.counters["bands_differing"] = static_cast<double>(differing);
}
BENCHMARK(BM_TextbookFft);

// The same bands from a direct DFT: every bin a sum over the 2,048 windowed samples, with the
// twiddles from a table (so the comparison is arithmetic, not cos and sin calls).
void BM_DirectDft(benchmark::State& state) {
  ui::host_gtk::SpectrumTables tables;
  ui::host_gtk::buildSpectrumTables(tables);
  const std::vector<float> ring = sampleRing();
  std::vector<double> cosTable(kSpectrumSize), sinTable(kSpectrumSize), windowed(kSpectrumSize);
  for (std::size_t k = 0; k < kSpectrumSize; ++k) {
    const double a = -2 * std::numbers::pi * static_cast<double>(k) / static_cast<double>(kSpectrumSize);
    cosTable[k] = std::cos(a);
    sinTable[k] = std::sin(a);
  }
  std::uint8_t bands[kSpectrumBands];
  for (auto _ : state) {
    for (std::size_t k = 0; k < kSpectrumSize; ++k) windowed[k] = ring[(777 + k) % kSpectrumSize] * tables.window[k];
    for (std::size_t j = 0; j < kSpectrumBands; ++j) {
      double peak = 0;
      for (std::size_t b = tables.lo[j]; b <= tables.hi[j]; ++b) {
        double re = 0, im = 0;
        for (std::size_t k = 0; k < kSpectrumSize; ++k) {
          const std::size_t at = (b * k) % kSpectrumSize;
          re += windowed[k] * cosTable[at];
          im += windowed[k] * sinTable[at];
        }
        peak = std::max(peak, std::sqrt(re * re + im * im));
      }
      bands[j] = ui::host_gtk::spectrumBandLevel(peak);
    }
    benchmark::DoNotOptimize(bands);
  }
}
BENCHMARK(BM_DirectDft)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
