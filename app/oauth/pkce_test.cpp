#include "app/oauth/pkce.h"

#include <cstring>
#include <string>
#include <string_view>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "platform/codec/base64.h"
#include "platform/crypto/sha256.h"
#include "tests/support/matchers.h"

namespace app::oauth {
namespace {

using testing_support::ErrorIs;

constexpr std::string_view kAlphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";

std::string_view field(const char (&f)[kPkceFieldBytes]) { return {f, kPkceFieldBytes}; }

TEST(Pkce, ChallengeIsTheS256OfTheVerifierOverManyDraws) {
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
    if (++self->calls == self->failOn) return 777;
    for (std::size_t i = 0; i < length; ++i) buffer[i] = static_cast<std::uint8_t>(i + static_cast<std::size_t>(self->calls));
    return 0;
  }
  RandomSource source() { return {this, &fill}; }
};

TEST(Pkce, ASourceFailingOnItsSecondDrawChangesNothing) {
  PkceMaterial m;
  std::memset(&m, 'q', sizeof m);
  CountingSource src{.failOn = 2};
  EXPECT_EQ(generatePkceMaterial(src.source(), m), 777);
  EXPECT_EQ(src.calls, 2);
  EXPECT_EQ(std::string_view(reinterpret_cast<const char*>(&m), sizeof m), std::string(sizeof m, 'q'));
  CountingSource first{.failOn = 1};
  EXPECT_EQ(generatePkceMaterial(first.source(), m), 777);
  EXPECT_EQ(first.calls, 1);
}

TEST(Pkce, StateTokensCompareWhole) {
  std::string a(43, 'A');
  EXPECT_TRUE(equalStateToken(a.data(), a.data()));
  for (std::size_t at : {0u, 21u, 42u}) {
    std::string b = a;
    b[at] = 'B';
    EXPECT_FALSE(equalStateToken(a.data(), b.data())) << at;
  }
}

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
    ASSERT_THAT(w.write("kept"), IsOk());
    EXPECT_THAT(writeAccountRedirectUri(w, 0), ErrorIs(Error::InvalidCallback));
    EXPECT_EQ(w.text(), "kept");
  }
  {
    FixedWriter small(std::span<char>(buffer, 42));
    EXPECT_THAT(writeAccountRedirectUri(small, 65535), ErrorIs(Error::WriteFailed));
    EXPECT_EQ(small.length(), 0u);
  }
}

}  // namespace
}  // namespace app::oauth
