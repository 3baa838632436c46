/*
 * Pins the one-shot hash to published digests, then uses it as the reference for the streamed one
 * over many lengths, splits and seeds. Generated input is the same on each run, so a failure can
 * be repeated from the length and split in its trace.
 */
#include "platform/hash/wyhash.h"

#include <cstdint>
#include <string>

#include <gtest/gtest.h>

namespace platform::hash {
namespace {

// Bytes that differ at every position, so a misplaced read changes the digest.
std::string patterned(std::size_t n) {
  std::string s(n, '\0');
  // The start value must not be zero: xorshift maps zero to zero, and every byte would then be
  // equal.
  std::uint32_t x = 2463534242u;
  for (char& c : s) {
    x ^= x << 13;
    x ^= x >> 17;
    x ^= x << 5;
    c = static_cast<char>(x & 0xFF);
  }
  return s;
}

std::uint64_t streamed(std::string_view bytes, std::size_t piece, std::uint64_t seed = 0) {
  WyhashState state(seed);
  // The piece must be at least 1 or the loop never advances; substr shortens the last one.
  for (std::size_t at = 0; at < bytes.size(); at += piece) wyhashUpdate(state, bytes.substr(at, piece));
  return wyhashFinal(state);
}

// The published vectors of the variant: message i hashed with seed i.
TEST(Wyhash, MatchesThePublishedVectors) {
  struct Case {
    std::string_view message;
    std::uint64_t want;
  };
  const Case kCases[] = {
      {"", 0x93228a4de0eec5a2ull},
      {"a", 0xc5bac3db178713c4ull},
      {"abc", 0xa97f2f7b1d9b3314ull},
      {"message digest", 0x786d1f1df3801df4ull},
      {"abcdefghijklmnopqrstuvwxyz", 0xdca5a8138ad37c87ull},
      {"ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789", 0xb9e734f117cfaf70ull},
      {"12345678901234567890123456789012345678901234567890123456789012345678901234567890", 0x6cc5eab49a92d617ull},
  };
  // The seed follows the row's position, so "abc" is hashed with seed 2 and reordering rows breaks
  // the expected values.
  std::uint64_t seed = 0;
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.message);
    EXPECT_EQ(wyhash(c.message, seed), c.want);
    // For the 62-byte row, the tenth piece completes the 48-byte buffer with 3 bytes and leaves 2.
    // At the end 14 bytes are pending, so the final 16-byte read takes 2 from last16_.
    EXPECT_EQ(streamed(c.message, 5, seed), c.want);
    ++seed;
  }
}

TEST(Wyhash, StreamedEqualsOneShotForEveryTwoWaySplit) {
  // Lengths around every branch: empty, 1-3, 4-16, 17-47, one and several 48-byte rounds.
  for (std::size_t len : {0u, 1u, 3u, 4u, 8u, 16u, 17u, 32u, 47u, 48u, 49u, 63u, 64u, 65u, 95u, 96u, 97u, 150u}) {
    const std::string data = patterned(len);
    const std::uint64_t want = wyhash(data);
    // Both ends are included, so one half may be empty. With len 97 and cut 1, the second call
    // fills the buffer with 47 bytes, runs a round straight from the input and keeps 1 byte.
    for (std::size_t cut = 0; cut <= len; ++cut) {
      SCOPED_TRACE(testing::Message() << "len " << len << " cut " << cut);
      WyhashState state;
      wyhashUpdate(state, std::string_view(data).substr(0, cut));
      wyhashUpdate(state, std::string_view(data).substr(cut));
      EXPECT_EQ(wyhashFinal(state), want);
    }
  }
}

TEST(Wyhash, StreamedEqualsOneShotForEveryPieceSize) {
  const std::string data = patterned(1000);
  for (std::size_t len : {0u, 5u, 16u, 17u, 48u, 100u, 1000u}) {
    const std::string_view part = std::string_view(data).substr(0, len);
    // Pieces above 48 bytes run rounds without buffering: a first piece of 130 runs two and leaves
    // 34 pending.
    for (std::size_t piece = 1; piece <= 130; ++piece) {
      SCOPED_TRACE(testing::Message() << "len " << len << " piece " << piece);
      EXPECT_EQ(streamed(part, piece), wyhash(part));
      EXPECT_EQ(streamed(part, piece, 7), wyhash(part, 7));
    }
  }
}

TEST(Wyhash, FinalLeavesTheStateUsable) {
  const std::string data = patterned(200);
  WyhashState state;
  wyhashUpdate(state, std::string_view(data).substr(0, 70));
  EXPECT_EQ(wyhashFinal(state), wyhash(std::string_view(data).substr(0, 70)));
  // 22 bytes are still pending here, so a wyhashFinal that altered the state would spoil the
  // digest below.
  wyhashUpdate(state, std::string_view(data).substr(70));
  EXPECT_EQ(wyhashFinal(state), wyhash(data));
}

TEST(Wyhash, DistinguishesLengthSeedAndContent) {
  // A lone zero byte reads as the same words as no input, so only the folded-in length separates
  // the two; the same holds for 48 and 49 equal characters below.
  EXPECT_NE(wyhash(""), wyhash(std::string(1, '\0')));
  EXPECT_NE(wyhash("abc"), wyhash("abd"));
  EXPECT_NE(wyhash("abc", 0), wyhash("abc", 1));
  EXPECT_NE(wyhash(std::string(48, 'x')), wyhash(std::string(49, 'x')));
}

}  // namespace
}  // namespace platform::hash
