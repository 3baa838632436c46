/*
 * Reduces a ring of samples to one level byte per frequency band. buildSpectrumTables must fill
 * the tables first; they hold the bit-reversed order, the window and each band's bin range, and
 * analyseSpectrum only reads them. Each analysis unrolls the ring into the work buffers, applies
 * the window, runs an in-place radix-2 FFT and turns the largest magnitude of each band into a
 * decibel level. The work buffers are overwritten on each call, so concurrent calls need separate
 * ones.
 */
#include "ui/host_gtk/audio_spectrum.h"

#include <algorithm>
#include <cmath>
#include <numbers>

namespace ui::host_gtk {
namespace {

constexpr double kBinWidth = kSpectrumRate / static_cast<double>(kSpectrumSize);  // 23.4375 Hz
// The last bin below half the sample rate.
constexpr std::size_t kLastBin = kSpectrumSize / 2 - 1;                           // 1023

std::uint16_t bin(double v) { return static_cast<std::uint16_t>(v); }

void bitReverse(const SpectrumTables& t, SpectrumWork& work) {
  for (std::size_t i = 1; i < kSpectrumSize; ++i) {
    const std::size_t j = t.reversed[i];
    // Swaps each pair once; without the test the visit to j would swap it back.
    if (i < j) {
      std::swap(work.re[i], work.re[j]);
      std::swap(work.im[i], work.im[j]);
    }
  }
}

// Each stage advances its twiddle by one rotation per butterfly position m and applies it to
// every group of the stage, so a stage needs size / 2 rotations rather than N / 2.
void butterflies(SpectrumWork& work) {
  float* re = work.re.data();
  float* im = work.im.data();
  for (std::size_t size = 2; size <= kSpectrumSize; size <<= 1) {
    const std::size_t half = size / 2;
    const double angle = -2.0 * std::numbers::pi / static_cast<double>(size);
    const double stepRe = std::cos(angle), stepIm = std::sin(angle);
    // The rotation is kept in double because its rounding error builds up over as many as 1024
    // steps.
    double wRe = 1.0, wIm = 0.0;
    for (std::size_t m = 0; m < half; ++m) {
      const float fRe = static_cast<float>(wRe), fIm = static_cast<float>(wIm);
      for (std::size_t a = m; a < kSpectrumSize; a += size) {
        const std::size_t b = a + half;
        const float tRe = fRe * re[b] - fIm * im[b];
        const float tIm = fRe * im[b] + fIm * re[b];
        re[b] = re[a] - tRe;
        im[b] = im[a] - tIm;
        re[a] += tRe;
        im[a] += tIm;
      }
      // Held aside because the next line still needs the old wRe.
      const double nextRe = wRe * stepRe - wIm * stepIm;
      wIm = wRe * stepIm + wIm * stepRe;
      wRe = nextRe;
    }
  }
}

}  // namespace

void buildSpectrumTables(SpectrumTables& t) {
  for (std::size_t i = 0; i < kSpectrumSize; ++i) {
    std::size_t r = 0;
    // Mirrors the 11 bits of an index below 2048: 1 becomes 1024 and 3 becomes 1536.
    for (std::size_t bit = 0; bit < 11; ++bit) r |= ((i >> bit) & 1u) << (10 - bit);
    t.reversed[i] = static_cast<std::uint16_t>(r);
  }
  for (std::size_t k = 0; k < kSpectrumSize; ++k) {
    // A Hann window, which falls to zero at both ends.
    t.window[k] = static_cast<float>(
        0.5 * (1.0 - std::cos(2.0 * std::numbers::pi * static_cast<double>(k) / static_cast<double>(kSpectrumSize - 1))));
  }
  for (std::size_t j = 0; j < kSpectrumBands; ++j) {
    // Band edges grow by a constant factor, from 50 Hz at j = 0 to 50 * 320 = 16000 Hz at j = 32.
    const double fLo = 50.0 * std::pow(320.0, static_cast<double>(j) / 32.0);
    const double fHi = 50.0 * std::pow(320.0, static_cast<double>(j + 1) / 32.0);
    const double lo = std::max(std::ceil(fLo / kBinWidth), 1.0);
    // The upper edge is exclusive, so a bin on a shared edge belongs to the higher band alone.
    const double hi = std::min(std::ceil(fHi / kBinWidth) - 1.0, static_cast<double>(kLastBin));
    // A low band can fall between two bins. Band 0 spans 50 to about 59.9 Hz, or 2.13 to 2.55
    // bins, giving lo = 3 and hi = 2; its centre, about 2.33, rounds to bin 2.
    if (fHi / kBinWidth <= 1.0 || hi < lo) {
      // std::round rounds halves away from zero.
      const double centre = std::round(std::sqrt(fLo * fHi) / kBinWidth);
      t.lo[j] = t.hi[j] = bin(std::min(std::max(centre, 1.0), static_cast<double>(kLastBin)));
    } else {
      t.lo[j] = bin(lo);
      t.hi[j] = bin(hi);
    }
  }
}

std::uint8_t spectrumBandLevel(double peak) {
  // A peak of 512 is 0 dB and gives 255; 51.2 is -20 dB and gives 40 / 60 * 255 = 170. Silence and
  // anything below -60 dB give 0.
  const double amplitude = peak / 512.0;
  double level = amplitude > 0 ? 20.0 * std::log10(amplitude) : -60.0;
  level = std::clamp(level, -60.0, 0.0);
  return static_cast<std::uint8_t>(std::lround((level + 60.0) / 60.0 * 255.0));
}

void analyseSpectrum(const SpectrumTables& t, const float* ring, std::size_t writeIndex, SpectrumWork& work,
                     std::uint8_t bands[kSpectrumBands]) {
  // The ring in time order, oldest first: from the write index to the end, then from the start.
  writeIndex %= kSpectrumSize;
  const std::size_t tail = kSpectrumSize - writeIndex;
  // With a write index of 3, ring[3..2047] fills the first 2045 places and ring[0..2] the last
  // three.
  for (std::size_t k = 0; k < tail; ++k) work.re[k] = ring[writeIndex + k] * t.window[k];
  for (std::size_t k = tail; k < kSpectrumSize; ++k) work.re[k] = ring[k - tail] * t.window[k];
  // Clears what the previous transform left behind, as the samples are real.
  work.im.fill(0.0f);
  bitReverse(t, work);
  butterflies(work);
  for (std::size_t j = 0; j < kSpectrumBands; ++j) {
    // The largest magnitude is the root of the largest squared magnitude.
    double peakSquared = 0.0;
    // Both ends are included, so a band with lo equal to hi still reads one bin.
    for (std::size_t b = t.lo[j]; b <= t.hi[j]; ++b) {
      const double re = work.re[b], im = work.im[b];
      peakSquared = std::max(peakSquared, re * re + im * im);
    }
    bands[j] = spectrumBandLevel(std::sqrt(peakSquared));
  }
}

}  // namespace ui::host_gtk
