/*
 * Checks the reply text byte for byte, the word of each code, the mapping from errors to codes and
 * the reading of expected counters. The refusal tests walk codes 0 to 15, so the two that do not
 * occur are held to a fixed word as well. Replies go into a 128-byte buffer and are compared over
 * exactly the returned number of bytes, so nothing relies on a terminating zero.
 */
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
  // A refusal takes 50 bytes around its word, and the longest word,
  // "custom_provider_persistence_unavailable", takes 39, which gives the 89 checked below.
  for (std::uint8_t code = 0; code < 16; ++code) {
    auto n = writeModelsReply(out, sizeof out, false, code);
    ASSERT_TRUE(n.has_value());
    longest = std::max(longest, *n);
  }
  EXPECT_EQ(longest, kModelsReplyMaxBytes);
  // The longest reply fits a buffer of exactly its own size and is refused one byte short, so the
  // constant is a tight bound for sizing a buffer.
  EXPECT_TRUE(writeModelsReply(out, kModelsReplyMaxBytes, false, kModelsPersistenceUnavailable).has_value());
  EXPECT_THAT(writeModelsReply(out, kModelsReplyMaxBytes - 1, false, kModelsPersistenceUnavailable),
              ErrorIs(Error::NoSpaceLeft));
  EXPECT_EQ(modelsErrorCodeWord(6), modelsErrorCodeWord(13));
  EXPECT_EQ(modelsErrorCodeWord(14), "authorization_unavailable");
  EXPECT_EQ(modelsErrorCodeWord(9), "credential_store_write_failed");
}

// The whole reply of every refusal code; 14 and 15 do not occur and write the word of 0.
TEST(ModelsReply, EachCodeWritesItsOwnWord) {
  // Indexed by the code, so the order must follow ModelsErrorCode. The words are spelled out here,
  // so a changed word fails even while the writer and modelsErrorCodeWord still agree.
  constexpr std::string_view kWords[16] = {"authorization_unavailable",
                                           "catalog_unavailable",
                                           "custom_provider_invalid",
                                           "custom_provider_not_found",
                                           "generation_mismatch",
                                           "no_models",
                                           "local_resource_exhausted",
                                           "custom_provider_persistence_unavailable",
                                           "custom_provider_capture_unavailable",
                                           "credential_store_write_failed",
                                           "operation_in_progress",
                                           "custom_model_test_unavailable",
                                           "user_cancelled",
                                           "local_resource_exhausted",
                                           "authorization_unavailable",
                                           "authorization_unavailable"};
  char out[128];
  for (std::uint8_t code = 0; code < 16; ++code) {
    // The cast makes the trace show a number; a std::uint8_t would be streamed as a character.
    SCOPED_TRACE(static_cast<int>(code));
    auto n = writeModelsReply(out, sizeof out, false, code);
    ASSERT_TRUE(n.has_value());
    EXPECT_EQ(std::string_view(out, *n),
              R"({"accepted":false,"errorCode":")" + std::string(kWords[code]) + R"(","attemptId":null})");
    // An accepted outcome writes "none" whatever code it carries.
    auto accepted = writeModelsReply(out, sizeof out, true, code);
    ASSERT_TRUE(accepted.has_value());
    EXPECT_EQ(std::string_view(out, *accepted), R"({"accepted":true,"errorCode":"none","attemptId":null})");
  }
}

// Capacity and OutOfMemory end in the same word but must keep separate codes. The last three
// errors stand for the fallback to 2.
TEST(ModelsReply, ErrorsMapByOneTable) {
  EXPECT_EQ(modelsErrorCodeOf(Error::OutOfMemory), 13);
  EXPECT_EQ(modelsErrorCodeOf(Error::Capacity), 6);
  EXPECT_EQ(modelsErrorCodeOf(Error::GenerationMismatch), 4);
  EXPECT_EQ(modelsErrorCodeOf(Error::ModelNotFound), 5);
  EXPECT_EQ(modelsErrorCodeOf(Error::ProviderNotFound), 3);
  EXPECT_EQ(modelsErrorCodeOf(Error::InvalidData), 2);
  EXPECT_EQ(modelsErrorCodeOf(Error::InvalidProvider), 2);
  EXPECT_EQ(modelsErrorCodeOf(Error::InconsistentState), 2);
}

// The largest 64-bit value is read, and the number one above it must be refused rather than wrap
// to 0.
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
      {"01", false, 0},
      {"", false, 0},
      {"-1", false, 0},
      {"+1", false, 0},
      {"1e3", false, 0},
      {" 1", false, 0},
  };
  for (const auto& c : cases) {
    auto v = parseExpectedCounter(c.text);
    if (c.ok) {
      // ASSERT, because the next line reads the value, which is undefined for a result that holds
      // an error.
      ASSERT_TRUE(v.has_value()) << c.text;
      EXPECT_EQ(*v, c.value);
    } else {
      EXPECT_THAT(v, ErrorIs(Error::InvalidBridgeId)) << c.text;
    }
  }
}

}  // namespace
}  // namespace app::models
