#include "app/models/models_reply.h"

#include <string>

#include <gtest/gtest.h>

#include "tests/support/matchers.h"

namespace app::models {
namespace {

using testing_support::ErrorIs;

TEST(ModelsReply, EveryCodeWritesItsWordWithinEightyNineBytes) {
  char out[128];
  auto ok = writeModelsReply(out, sizeof out, true, 4);
  ASSERT_TRUE(ok.has_value());
  EXPECT_EQ(std::string_view(out, *ok), R"({"accepted":true,"errorCode":"none","attemptId":null})");
  auto mismatch = writeModelsReply(out, sizeof out, false, kModelsGenerationMismatch);
  ASSERT_TRUE(mismatch.has_value());
  EXPECT_EQ(std::string_view(out, *mismatch), R"({"accepted":false,"errorCode":"generation_mismatch","attemptId":null})");
  std::size_t longest = 0;
  for (std::uint8_t code = 0; code < 16; ++code) {
    auto n = writeModelsReply(out, sizeof out, false, code);
    ASSERT_TRUE(n.has_value());
    longest = std::max(longest, *n);
  }
  EXPECT_EQ(longest, kModelsReplyMaxBytes);
  EXPECT_TRUE(writeModelsReply(out, kModelsReplyMaxBytes, false, kModelsPersistenceUnavailable).has_value());
  EXPECT_THAT(writeModelsReply(out, kModelsReplyMaxBytes - 1, false, kModelsPersistenceUnavailable),
              ErrorIs(Error::NoSpaceLeft));
  EXPECT_EQ(modelsErrorCodeWord(6), modelsErrorCodeWord(13));
  EXPECT_EQ(modelsErrorCodeWord(14), "authorization_unavailable");
  EXPECT_EQ(modelsErrorCodeWord(9), "credential_store_write_failed");
}

TEST(ModelsReply, ErrorsMapByOneTable) {
  EXPECT_EQ(modelsErrorCodeOf(Error::OutOfMemory), 13);
  EXPECT_EQ(modelsErrorCodeOf(Error::Capacity), 6);
  EXPECT_EQ(modelsErrorCodeOf(Error::GenerationMismatch), 4);
  EXPECT_EQ(modelsErrorCodeOf(Error::ModelNotFound), 5);
  EXPECT_EQ(modelsErrorCodeOf(Error::ProviderNotFound), 3);
  EXPECT_EQ(modelsErrorCodeOf(Error::InvalidData), 2);
}

TEST(ModelsReply, ExpectedCountersAreCanonicalDecimals) {
  const struct {
    std::string_view text;
    bool ok;
    std::uint64_t value;
  } cases[] = {
      {"0", true, 0},
      {"7", true, 7},
      {"18446744073709551615", true, UINT64_MAX},
      {"18446744073709551616", false, 0},
      {"007", false, 0},
      {"", false, 0},
      {"-1", false, 0},
      {"+1", false, 0},
      {"1e3", false, 0},
      {" 1", false, 0},
  };
  for (const auto& c : cases) {
    auto v = parseExpectedCounter(c.text);
    if (c.ok) {
      ASSERT_TRUE(v.has_value()) << c.text;
      EXPECT_EQ(*v, c.value);
    } else {
      EXPECT_THAT(v, ErrorIs(Error::InvalidBridgeId)) << c.text;
    }
  }
}

}  // namespace
}  // namespace app::models
