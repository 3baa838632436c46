// Two facts about the host's single-precision maths that compiled programs are told in their
// requests (chart plans, activity indicators, terminal drawing): how the minimum and maximum of
// -0.0 and +0.0 come out, and whether floor(log10(1e-20f)) is -21. Both are measured once, while
// the program's static objects are initialised at start-up, and read as constants afterwards.
#pragma once

#include <cstdint>

namespace ui::frame {

// Bits 0 and 1 set when fmin(-0.0f, +0.0f) is -0.0; bits 2 and 3 set when fmax(-0.0f, +0.0f) is.
[[nodiscard]] std::uint8_t signedZeroProbe() noexcept;

// 1 when floor(log10(1e-20f)) is -21 on the host, else 0.
[[nodiscard]] std::uint8_t logarithmProbe() noexcept;

// The same measurements, taken again (tests compare them with the start-up values).
[[nodiscard]] std::uint8_t measureSignedZeroForTesting() noexcept;
[[nodiscard]] std::uint8_t measureLogarithmForTesting() noexcept;

}  // namespace ui::frame
