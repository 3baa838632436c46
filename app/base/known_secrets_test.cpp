/*
 * Checks replacement, early stop, the change counter and the size limit through the public
 * functions. All tests share the one process-wide set, so each forgets what it added before it
 * ends; an entry left behind would upset the counts expected by another test.
 */
#include "app/base/known_secrets.h"

#include <functional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace app {
namespace {

// Copies each secret, since the views do not outlast the visit. The result is in storage order,
// which an erase can change.
std::vector<std::string> kept() {
  std::vector<std::string> out;
  forEachKnownSecret([&](std::string_view s) noexcept {
    out.emplace_back(s);
    return true;
  });
  return out;
}

TEST(KnownSecrets, KeptUnderTheirKeyFromCaptureUntilForgotten) {
  ASSERT_EQ(knownSecretCount(), 0u);
  EXPECT_TRUE(rememberKnownSecret("mcp/a", "token-aaaaaaaa"));
  EXPECT_TRUE(rememberKnownSecret("mcp/b", "token-bbbbbbbbbbbb"));
  EXPECT_EQ(kept(), (std::vector<std::string>{"token-aaaaaaaa", "token-bbbbbbbbbbbb"}));
  EXPECT_EQ(longestKnownSecret(), 18u);
  // A new secret under a key replaces the old one; a short or empty one only forgets the key.
  EXPECT_TRUE(rememberKnownSecret("mcp/a", "token-a2a2a2a2a2"));
  EXPECT_EQ(knownSecretCount(), 2u);
  // "short" has 5 bytes, under the minimum of 8, so the key is dropped and the call still answers
  // true. The longest length then falls from 18 to 16, which shows that it is recomputed.
  EXPECT_TRUE(rememberKnownSecret("mcp/b", "short"));
  EXPECT_EQ(kept(), (std::vector<std::string>{"token-a2a2a2a2a2"}));
  EXPECT_EQ(longestKnownSecret(), 16u);
  forgetKnownSecret("mcp/none");
  forgetKnownSecret("mcp/a");
  EXPECT_EQ(knownSecretCount(), 0u);
  EXPECT_EQ(longestKnownSecret(), 0u);
  // A visit stops when asked.
  rememberKnownSecret("k1", "secret-one-1");
  rememberKnownSecret("k2", "secret-two-2");
  int seen = 0;
  // The first call makes seen 1, and 1 < 1 is false, so the second secret is never visited.
  EXPECT_FALSE(forEachKnownSecret([&](std::string_view) noexcept { return ++seen < 1; }));
  EXPECT_EQ(seen, 1);
  forgetKnownSecret("k1");
  forgetKnownSecret("k2");
}

// The change count moves with every secret kept, replaced or forgotten, and only then.
TEST(KnownSecrets, TheChangeCountMovesWithEachChangeOfTheSet) {
  struct Step {
    const char* name;
    std::function<void()> act;
    // The expected rise of the counter. A replacement counts 2: one for the old entry erased, one
    // for the new entry added.
    std::uint64_t moves;
  };
  // The steps run in order and each relies on the entries left by those before it; the last one
  // leaves the set empty.
  const std::vector<Step> steps = {
      {"kept", [] { rememberKnownSecret("count/a", "secret-count-aaaa"); }, 1},
      {"kept again, the same", [] { rememberKnownSecret("count/a", "secret-count-aaaa"); }, 0},
      {"replaced", [] { rememberKnownSecret("count/a", "secret-count-bbbb"); }, 2},
      {"too short: forgotten", [] { rememberKnownSecret("count/a", "short"); }, 1},
      {"an absent key forgotten", [] { forgetKnownSecret("count/none"); }, 0},
      {"kept", [] { rememberKnownSecret("count/b", "secret-count-cccc"); }, 1},
      {"forgotten", [] { forgetKnownSecret("count/b"); }, 1},
  };
  for (const Step& step : steps) {
    SCOPED_TRACE(step.name);
    // Only differences are compared, because the counter is never reset and other tests move it
    // too.
    const std::uint64_t before = knownSecretChanges();
    step.act();
    EXPECT_EQ(knownSecretChanges() - before, step.moves);
  }
  EXPECT_EQ(knownSecretCount(), 0u);
}

TEST(KnownSecrets, TheSetIsBounded) {
  for (std::size_t i = 0; i < kMaxKnownSecrets; ++i)
    ASSERT_TRUE(rememberKnownSecret("k" + std::to_string(i), "secret-" + std::to_string(i) + "-xxxxxxxx"));
  // The secret is long enough to be kept, so the refusal can come only from the full set.
  EXPECT_FALSE(rememberKnownSecret("one-more", "secret-one-more"));
  EXPECT_EQ(knownSecretCount(), kMaxKnownSecrets);
  for (std::size_t i = 0; i < kMaxKnownSecrets; ++i) forgetKnownSecret("k" + std::to_string(i));
  EXPECT_EQ(knownSecretCount(), 0u);
}

}  // namespace
}  // namespace app
