// Wyhash: a fast, non-cryptographic 64-bit hash for in-process keys (signatures of tool calls
// and outcomes, the identity of a directory path, file read-state fingerprints, content keys of
// the UI layer).
//
// The variant is the public-domain wyhash "final version 4.2" (wyhash.h of Wang Yi, the
// `wyhash` function with its default secret `_wyp` and the default 64x64->128 multiply without
// the extra protection xor), read as little-endian words. The seed is 0 unless given.
//
// A streamed digest equals the one-shot digest of the concatenated bytes, whatever the split.
// The values are not stable across variants, so they are never stored or sent out of the
// process. Pure functions; a WyhashState is a plain value owned by its caller.
//
//   platform::hash::WyhashState h;
//   wyhashUpdate(h, part1);
//   wyhashUpdate(h, part2);
//   std::uint64_t v = wyhashFinal(h);   // == wyhash(part1 + part2)
#pragma once

#include <cstddef>
#include <cstdint>
#include <string_view>

namespace platform::hash {

// The digest of the bytes in one call.
[[nodiscard]] std::uint64_t wyhash(std::string_view bytes, std::uint64_t seed = 0) noexcept;

// A digest in progress. Holds at most 48 unprocessed bytes and the last 16 processed ones,
// because the last step of the hash reads the final 16 bytes of the input.
struct WyhashState {
  explicit WyhashState(std::uint64_t seed = 0) noexcept;

  std::uint64_t seed_;         // the mixed seed, then the running lane 0
  std::uint64_t see1_;         // lanes 1 and 2 of the 48-byte rounds
  std::uint64_t see2_;
  std::uint64_t length_ = 0;   // bytes fed so far
  bool rounds_ = false;        // at least one 48-byte round ran
  std::size_t pending_ = 0;    // bytes in buffer_
  unsigned char buffer_[48]{};
  unsigned char last16_[16]{};  // the final 16 bytes of the last round
};

// Feeds more bytes; any number of calls, of any length.
void wyhashUpdate(WyhashState& state, std::string_view bytes) noexcept;

// The digest of everything fed so far. The state is left unchanged, so more bytes may follow.
[[nodiscard]] std::uint64_t wyhashFinal(const WyhashState& state) noexcept;

}  // namespace platform::hash
