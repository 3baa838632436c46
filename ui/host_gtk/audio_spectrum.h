// The spectrum analysis of the host's audio: a Hann window over the newest 2,048 mono samples,
// a 2,048-point radix-2 FFT and 32 logarithmically spaced bands between 50 Hz and 16 kHz at a
// 48,000 Hz sample rate, one byte each (0 = -60 dB or below, 255 = 0 dB, where 0 dB is a
// full-scale sine).
//
//   SpectrumTables tables;
//   buildSpectrumTables(tables);             // once per analyser
//   SpectrumWork work;
//   analyseSpectrum(tables, ring, writeIndex, work, bands);  // allocates nothing
//
// Pure computation: no threads, no locks.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>

namespace ui::host_gtk {

inline constexpr std::size_t kSpectrumSize = 2'048;
inline constexpr std::size_t kSpectrumBands = 32;
inline constexpr double kSpectrumRate = 48'000.0;

struct SpectrumTables {
  std::array<float, kSpectrumSize> window;
  std::array<std::uint16_t, kSpectrumBands> lo, hi;  // inclusive FFT bin range of each band
  std::array<std::uint16_t, kSpectrumSize> reversed;  // each index with its 11 bits reversed
};

struct SpectrumWork {
  std::array<float, kSpectrumSize> re, im;
};

void buildSpectrumTables(SpectrumTables& tables);

// ring holds kSpectrumSize samples; writeIndex is the oldest one (the next to be written).
void analyseSpectrum(const SpectrumTables& tables, const float* ring, std::size_t writeIndex, SpectrumWork& work,
                     std::uint8_t bands[kSpectrumBands]);

// The band byte of a peak FFT magnitude.
std::uint8_t spectrumBandLevel(double peak);

}  // namespace ui::host_gtk
