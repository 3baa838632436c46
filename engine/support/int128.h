// Signed 128-bit integers for clock and time-stamp arithmetic that must not overflow.
#pragma once

namespace engine {
__extension__ typedef __int128 Int128;
}  // namespace engine
