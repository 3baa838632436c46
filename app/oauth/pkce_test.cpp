/*
 * Checks the PKCE material with the system's random source and with two scripted ones, then the
 * token comparison and the redirect writer. CountingSource fails a chosen draw to show that the
 * output stays untouched, and FixedSource replays known blocks so that the encoded fields can be
 * compared with literals. Where the address sanitizer is on, a death test also shows that the
 * comparison reads past the first difference.
 */
#include "app/oauth/pkce.h"

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <string>
#include <string_view>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "platform/codec/base64.h"
#include "platform/crypto/sha256.h"
#include "tests/support/matchers.h"

#if defined(__SANITIZE_ADDRESS__)
#include <sanitizer/asan_interface.h>
#endif

namespace app::oauth {
namespace {

using testing_support::ErrorIs;

// The 64 characters of base64url; '=' is absent, so padding in a field would fail the test.
constexpr std::string_view kAlphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";

// The fields have no terminator, so the view takes its length from the array type.
std::string_view field(const char (&f)[kPkceFieldBytes]) { return {f, kPkceFieldBytes}; }

TEST(Pkce, ChallengeIsTheS256OfTheVerifierOverManyDraws) {
  // Zeroed, so the first round's comparison with the previous state is defined and holds: a NUL is
  // not in the alphabet.
  PkceMaterial previous{};
  for (int i = 0; i < 1000; ++i) {
    PkceMaterial m;
    ASSERT_EQ(generatePkceMaterial(systemRandomSource(), m), 0);
    const auto digest = platform::crypto::sha256(field(m.code_verifier));
    const std::string want =
        platform::codec::encodeBase64Url(std::string_view(reinterpret_cast<const char*>(digest.data()), digest.size()));
    ASSERT_EQ(field(m.code_challenge), want);
    for (std::string_view f : {field(m.code_verifier), field(m.state), field(m.code_challenge)}) {
      ASSERT_EQ(f.find_first_not_of(kAlphabet), std::string_view::npos) << f;
    }
    ASSERT_NE(field(m.code_verifier), field(m.state));
    ASSERT_NE(field(m.state), field(previous.state));
    previous = m;
  }
}

// A source that counts its draws and fails the chosen one.
struct CountingSource {
  int calls = 0;
  int failOn = 0;
  static std::uint16_t fill(void* c, std::uint8_t* buffer, std::size_t length) {
    auto* self = static_cast<CountingSource*>(c);
    // Draws count from 1, so the default failOn of 0 never fails one.
    if (++self->calls == self->failOn) return 777;
    // The call number shifts the pattern, so two draws give different blocks.
    for (std::size_t i = 0; i < length; ++i) buffer[i] = static_cast<std::uint8_t>(i + static_cast<std::size_t>(self->calls));
    return 0;
  }
  RandomSource source() { return {this, &fill}; }
};

TEST(Pkce, ASourceFailingOnItsSecondDrawChangesNothing) {
  PkceMaterial m;
  // A known filler in all 129 bytes makes even a partial write visible.
  std::memset(&m, 'q', sizeof m);
  CountingSource src{.failOn = 2};
  EXPECT_EQ(generatePkceMaterial(src.source(), m), 777);
  EXPECT_EQ(src.calls, 2);
  EXPECT_EQ(std::string_view(reinterpret_cast<const char*>(&m), sizeof m), std::string(sizeof m, 'q'));
  CountingSource first{.failOn = 1};
  EXPECT_EQ(generatePkceMaterial(first.source(), m), 777);
  EXPECT_EQ(first.calls, 1);
}

// A source that hands out fixed blocks in turn and records each length asked for.
struct FixedSource {
  std::vector<std::vector<std::uint8_t>> blocks;
  std::vector<std::size_t> lengths;
  static std::uint16_t fill(void* c, std::uint8_t* buffer, std::size_t length) {
    auto* self = static_cast<FixedSource*>(c);
    // The number of lengths recorded so far picks the block, so it must be read before push_back.
    // A draw beyond the last block makes at() throw.
    const std::vector<std::uint8_t>& block = self->blocks.at(self->lengths.size());
    self->lengths.push_back(length);
    std::memcpy(buffer, block.data(), std::min(length, block.size()));
    return 0;
  }
  RandomSource source() { return {this, &fill}; }
};

TEST(Pkce, TheFirstDrawIsTheVerifierAndTheSecondTheState) {
  // The verifier and challenge of RFC 7636 appendix B, then 32 other bytes for the state.
  FixedSource src;
  src.blocks.push_back({116, 24,  223, 180, 151, 153, 224, 37, 79,  250, 96, 125, 216, 173, 187, 186,
                        22,  212, 37,  77,  105, 214, 191, 240, 91, 88,  5,  88, 83,  132, 141, 121});
  src.blocks.emplace_back();
  // Fills the second block with the 32 values 200 to 231; the first three, C8 C9 CA, encode to the
  // "yMnK" that opens the expected state.
  for (std::uint8_t b = 200; b < 232; ++b) src.blocks.back().push_back(b);
  PkceMaterial m;
  ASSERT_EQ(generatePkceMaterial(src.source(), m), 0);
  EXPECT_EQ(src.lengths, (std::vector<std::size_t>{32, 32}));
  EXPECT_EQ(field(m.code_verifier), "dBjftJeZ4CVP-mB92K27uhbUJU1p1r_wW1gFWFOEjXk");
  EXPECT_EQ(field(m.code_challenge), "E9Melhoa2OwvFrEMTJguCHaoeK1t8URWbuGJSstw-cM");
  EXPECT_EQ(field(m.state), "yMnKy8zNzs_Q0dLT1NXW19jZ2tvc3d7f4OHi4-Tl5uc");
}

TEST(Pkce, StateTokensCompareWhole) {
  std::string a(43, 'A');
  EXPECT_TRUE(equalStateToken(a.data(), a.data()));
  // The first, middle and last positions, so a loop that starts late or ends early is noticed.
  for (std::size_t at : {0u, 21u, 42u}) {
    std::string b = a;
    b[at] = 'B';
    EXPECT_FALSE(equalStateToken(a.data(), b.data())) << at;
  }
}

#if defined(__SANITIZE_ADDRESS__)
// Every byte is read even when the first already differs: bytes 1 to 42 of the received token
// are made unreadable, so a comparison that goes past the first byte is stopped by the
// sanitizer. The child runs with memcmp checked only as far as it compares, so a comparison
// that stops at the first difference lives.
TEST(PkceDeathTest, StateTokensAreReadWholeWhereverTheyDiffer) {
  const std::string style = GTEST_FLAG_GET(death_test_style);
  // In this style the child runs the test program afresh, so its sanitizer reads the ASAN_OPTIONS
  // set below at startup. The old style and variable are put back at the end for the tests that
  // follow.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  const char* options = std::getenv("ASAN_OPTIONS");
  const std::string before = options == nullptr ? "" : options;
  setenv("ASAN_OPTIONS", (before + (before.empty() ? "" : ":") + "strict_memcmp=0").c_str(), 1);
  const std::string expected(kPkceFieldBytes, 'A');
  // The sanitizer marks memory in 8-byte granules, so the block is aligned to 8 for the poisoned
  // range to start exactly at block + 8. Those 48 bytes cover bytes 1 to 42 of `received`, which
  // end at block + 49.
  alignas(8) char block[64];
  std::memset(block, 'A', sizeof block);
  char* received = block + 7;  // byte 1 starts the second 8-byte granule
  received[0] = 'B';
  ASAN_POISON_MEMORY_REGION(block + 8, 48);
  EXPECT_DEATH((void)equalStateToken(expected.data(), received), "use-after-poison");
  // The death happens in the child only; the parent must lift the poison itself before it reads
  // the token below and leaves this stack frame.
  ASAN_UNPOISON_MEMORY_REGION(block + 8, 48);
  if (options == nullptr) {
    unsetenv("ASAN_OPTIONS");
  } else {
    setenv("ASAN_OPTIONS", before.c_str(), 1);
  }
  GTEST_FLAG_SET(death_test_style, style);
  // With the bytes readable again, the tokens differ in byte 0 alone and must still compare
  // unequal.
  EXPECT_FALSE(equalStateToken(expected.data(), received));
}
#endif

TEST(Pkce, AccountRedirectUri) {
  char buffer[128];
  {
    FixedWriter w(buffer);
    ASSERT_THAT(writeAccountRedirectUri(w, 1), IsOk());
    EXPECT_EQ(w.text(), "http://localhost:1/auth/sorvik/callback");
  }
  {
    FixedWriter w(buffer);
    ASSERT_THAT(writeAccountRedirectUri(w, 65535), IsOk());
    EXPECT_EQ(w.text(), "http://localhost:65535/auth/sorvik/callback");
    EXPECT_EQ(w.length(), 43u);
  }
  {
    FixedWriter w(buffer);
    // Earlier text shows that a refused port leaves the writer's content as it was.
    ASSERT_THAT(w.write("kept"), IsOk());
    EXPECT_THAT(writeAccountRedirectUri(w, 0), ErrorIs(Error::InvalidCallback));
    EXPECT_EQ(w.text(), "kept");
  }
  {
    // One byte less than the 43 needed: the write must fail whole and leave no part of the URI
    // behind.
    FixedWriter small(std::span<char>(buffer, 42));
    EXPECT_THAT(writeAccountRedirectUri(small, 65535), ErrorIs(Error::WriteFailed));
    EXPECT_EQ(small.length(), 0u);
  }
}

}  // namespace
}  // namespace app::oauth
