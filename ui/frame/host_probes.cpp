#include "ui/frame/host_probes.h"

#include <cmath>

namespace ui::frame {
namespace {

// The operands are volatile so the compiler measures the host's library at run time instead of
// folding the calls with its own rules.
std::uint8_t measureSignedZero() noexcept {
  volatile float negative = -0.0f, positive = 0.0f;
  std::uint8_t bits = 0;
  if (std::signbit(std::fmin(negative, positive))) bits |= 3;
  if (std::signbit(std::fmax(negative, positive))) bits |= 12;
  return bits;
}

std::uint8_t measureLogarithm() noexcept {
  volatile float tiny = 1e-20f;
  return std::floor(std::log10(tiny)) == -21.0f ? 1 : 0;
}

// Measured during static initialisation, before main runs.
const std::uint8_t kSignedZero = measureSignedZero();
const std::uint8_t kLogarithm = measureLogarithm();

}  // namespace

std::uint8_t signedZeroProbe() noexcept { return kSignedZero; }
std::uint8_t logarithmProbe() noexcept { return kLogarithm; }
std::uint8_t measureSignedZeroForTesting() noexcept { return measureSignedZero(); }
std::uint8_t measureLogarithmForTesting() noexcept { return measureLogarithm(); }

}  // namespace ui::frame
