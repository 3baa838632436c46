#include "platform/hash/wyhash.h"

#include <algorithm>
#include <cstring>

namespace platform::hash {
namespace {

__extension__ typedef unsigned __int128 UInt128;

constexpr std::uint64_t kSecret[4] = {0x2d358dccaa6c78a5ull, 0x8bb84b93962eacc9ull, 0x4b33a62ed433d4a3ull,
                                      0x4d5a2da51de1aa47ull};

inline void mum(std::uint64_t& a, std::uint64_t& b) noexcept {
  UInt128 r = a;
  r *= b;
  a = static_cast<std::uint64_t>(r);
  b = static_cast<std::uint64_t>(r >> 64);
}

inline std::uint64_t mix(std::uint64_t a, std::uint64_t b) noexcept {
  mum(a, b);
  return a ^ b;
}

// Little-endian reads; the engine runs on little-endian hosts only, which memcpy gives as is.
static_assert(__BYTE_ORDER__ == __ORDER_LITTLE_ENDIAN__, "wyhash reads little-endian words");

inline std::uint64_t read8(const unsigned char* p) noexcept {
  std::uint64_t v;
  std::memcpy(&v, p, 8);
  return v;
}

inline std::uint64_t read4(const unsigned char* p) noexcept {
  std::uint32_t v;
  std::memcpy(&v, p, 4);
  return v;
}

inline std::uint64_t read3(const unsigned char* p, std::size_t k) noexcept {
  return (std::uint64_t{p[0]} << 16) | (std::uint64_t{p[k >> 1]} << 8) | p[k - 1];
}

inline std::uint64_t mixedSeed(std::uint64_t seed) noexcept { return seed ^ mix(seed ^ kSecret[0], kSecret[1]); }

// One 48-byte round over three lanes.
inline void round48(const unsigned char* p, std::uint64_t& seed, std::uint64_t& see1, std::uint64_t& see2) noexcept {
  seed = mix(read8(p) ^ kSecret[1], read8(p + 8) ^ seed);
  see1 = mix(read8(p + 16) ^ kSecret[2], read8(p + 24) ^ see1);
  see2 = mix(read8(p + 32) ^ kSecret[3], read8(p + 40) ^ see2);
}

// The last step: a and b from the input's end, the length folded in.
inline std::uint64_t finish(std::uint64_t a, std::uint64_t b, std::uint64_t seed, std::uint64_t length) noexcept {
  a ^= kSecret[1];
  b ^= seed;
  mum(a, b);
  return mix(a ^ kSecret[0] ^ length, b ^ kSecret[1]);
}

// Inputs of at most 16 bytes.
inline std::uint64_t shortInput(const unsigned char* p, std::size_t len, std::uint64_t seed) noexcept {
  std::uint64_t a = 0;
  std::uint64_t b = 0;
  if (len >= 4) {
    a = (read4(p) << 32) | read4(p + ((len >> 3) << 2));
    b = (read4(p + len - 4) << 32) | read4(p + len - 4 - ((len >> 3) << 2));
  } else if (len > 0) {
    a = read3(p, len);
  }
  return finish(a, b, seed, len);
}

// The 16-byte steps after the rounds; `end` points just past the input and the 16 bytes
// before it are readable.
inline std::uint64_t afterRounds(const unsigned char* p, std::size_t i, const unsigned char* end, std::uint64_t seed,
                                 std::uint64_t length) noexcept {
  while (i > 16) {
    seed = mix(read8(p) ^ kSecret[1], read8(p + 8) ^ seed);
    i -= 16;
    p += 16;
  }
  return finish(read8(end - 16), read8(end - 8), seed, length);
}

}  // namespace

std::uint64_t wyhash(std::string_view bytes, std::uint64_t seed) noexcept {
  const auto* p = reinterpret_cast<const unsigned char*>(bytes.data());
  const std::size_t len = bytes.size();
  seed = mixedSeed(seed);
  if (len <= 16) return shortInput(p, len, seed);
  std::size_t i = len;
  if (i >= 48) {
    std::uint64_t see1 = seed;
    std::uint64_t see2 = seed;
    do {
      round48(p, seed, see1, see2);
      p += 48;
      i -= 48;
    } while (i >= 48);
    seed ^= see1 ^ see2;
  }
  return afterRounds(p, i, p + i, seed, len);
}

WyhashState::WyhashState(std::uint64_t seed) noexcept
    : seed_(mixedSeed(seed)), see1_(seed_), see2_(seed_) {}

void wyhashUpdate(WyhashState& s, std::string_view bytes) noexcept {
  const auto* p = reinterpret_cast<const unsigned char*>(bytes.data());
  std::size_t n = bytes.size();
  s.length_ += n;
  // A round may run as soon as 48 bytes are at hand: the one-shot hash runs one whenever at
  // least 48 bytes remain, and the buffered ones are among them.
  if (s.pending_ > 0) {
    const std::size_t take = std::min(n, sizeof s.buffer_ - s.pending_);
    std::memcpy(s.buffer_ + s.pending_, p, take);
    s.pending_ += take;
    p += take;
    n -= take;
    if (s.pending_ < sizeof s.buffer_) return;
    round48(s.buffer_, s.seed_, s.see1_, s.see2_);
    std::memcpy(s.last16_, s.buffer_ + 32, 16);
    s.rounds_ = true;
    s.pending_ = 0;
  }
  if (n >= 48) {
    while (n >= 48) {
      round48(p, s.seed_, s.see1_, s.see2_);
      p += 48;
      n -= 48;
    }
    std::memcpy(s.last16_, p - 16, 16);
    s.rounds_ = true;
  }
  std::memcpy(s.buffer_, p, n);
  s.pending_ = n;
}

std::uint64_t wyhashFinal(const WyhashState& s) noexcept {
  if (s.length_ <= 16) return shortInput(s.buffer_, s.pending_, s.seed_);
  std::uint64_t seed = s.seed_;
  if (s.rounds_) seed ^= s.see1_ ^ s.see2_;
  // The last 16 bytes of the input may reach back into the last round: lay them out in front
  // of the unprocessed ones.
  unsigned char window[16 + sizeof s.buffer_];
  std::memcpy(window, s.last16_, 16);
  std::memcpy(window + 16, s.buffer_, s.pending_);
  return afterRounds(window + 16, s.pending_, window + 16 + s.pending_, seed, s.length_);
}

}  // namespace platform::hash
