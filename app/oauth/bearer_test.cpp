#include "app/oauth/bearer.h"

#include <string>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "app/base/state_allocator.h"
#include "app/base/state_memory_resource.h"
#include "tests/support/matchers.h"

namespace app::oauth {
namespace {

using testing::ElementsAre;
using testing::Optional;
using testing_support::ErrorIs;

TEST(ScanBearerChallenge, FindsTheBearerChallengeAmongOthers) {
  struct Case {
    const char* value;
    std::optional<std::string_view> want;
  };
  const Case cases[] = {
      {"Bearer", "Bearer"},
      {"bearer realm=\"x\"", "bearer realm=\"x\""},
      {"Basic realm=x", std::nullopt},
      {"Basic realm=\"x\", Bearer scope=\"a\", Negotiate abc", "Bearer scope=\"a\""},
      {"Bearer scope=\"a\", error=\"invalid_token\"  ", "Bearer scope=\"a\", error=\"invalid_token\""},
      {"Bearer a=\"1\", Basic", "Bearer a=\"1\", Basic"},  // a token at the end is no scheme start
      {"Bearer a=\"1\", Basic realm=\"r\"", "Bearer a=\"1\""},
      {"Bearer a=\"1\", b = \"2\"", "Bearer a=\"1\", b = \"2\""},
      {"Bearer realm=\"a,b\"", "Bearer realm=\"a,b\""},  // a token followed directly by a byte goes on
      {"Negotiate", std::nullopt},
      {"", std::nullopt},
      {", ,Bearer", "Bearer"},
      {"\"x\" Bearer", std::nullopt},
      {"Bearer a=\"1\", Basic ", "Bearer a=\"1\""},  // a token, a blank, then the end starts a scheme
      {"Bearer a=\"1\",\tNegotiate\tabc", "Bearer a=\"1\""},
      {"Basic realm=x,\tBearer\tscope=\"a\"\t\t", "Bearer\tscope=\"a\""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.value);
    EXPECT_EQ(scanBearerChallenge(c.value), c.want);
  }
  // The value ends where the caller's view ends, whatever byte follows it in memory: here an '='
  // that would make "Basic" a parameter name if the scan looked past the end.
  const std::string_view held = "Bearer a=\"1\", Basic =";
  EXPECT_EQ(scanBearerChallenge(held.substr(0, held.size() - 1)), std::optional<std::string_view>("Bearer a=\"1\""));
}

TEST(ParseBearerChallenge, ReadsScopeAndResourceMetadata) {
  auto c = parseBearerChallenge(
      "  Bearer realm=\"r\", SCOPE=\"a b\", Resource_Metadata=\"https://m.test/.well-known/x\", error=\"e\",  ");
  ASSERT_THAT(c, IsOk());
  EXPECT_THAT(c->scope, Optional(std::string_view("a b")));
  EXPECT_THAT(c->resource_metadata, Optional(std::string_view("https://m.test/.well-known/x")));
  auto bare = parseBearerChallenge("Bearer");
  ASSERT_THAT(bare, IsOk());
  EXPECT_FALSE(bare->scope || bare->resource_metadata);
  // A comma straight after the scheme is no other scheme: the parameters are read on, the
  // first one's name with the comma in it, which names neither field.
  auto comma = parseBearerChallenge("Bearer, realm=\"r\", scope=\"a\"");
  ASSERT_THAT(comma, IsOk());
  EXPECT_THAT(comma->scope, Optional(std::string_view("a")));
  EXPECT_FALSE(comma->resource_metadata.has_value());
  auto commaFirst = parseBearerChallenge("Bearer,scope=\"a\"");
  ASSERT_THAT(commaFirst, IsOk());
  EXPECT_FALSE(commaFirst->scope.has_value());
  const char* bad[] = {"",
                       "   ",
                       "Basic realm=\"x\"",
                       "Bearerx",
                       "Bearerx realm=\"a\"",
                       "Bearer2 scope=\"a\"",
                       "Bearer error=invalid_token",
                       // A token value with a quote later on is still a token value.
                       "Bearer scope=read\"",
                       "Bearer realm=x\", scope=\"a\"",
                       "Bearer scope=\"a",
                       "Bearer scope=\"a\\\"b\"",
                       "Bearer realm=\"a\\b\", scope=\"c\"",
                       "Bearer scope=\"a\", scope=\"b\"",
                       "Bearer resource_metadata=\"x\", RESOURCE_METADATA=\"y\"",
                       "Bearer scope=\"a\" realm=\"b\"",
                       "Bearer scope"};
  for (const char* text : bad) {
    SCOPED_TRACE(text);
    EXPECT_THAT(parseBearerChallenge(text), ErrorIs(Error::InvalidChallenge));
  }
  EXPECT_THAT(parseBearerChallenge("Bearer a=\"" + std::string(kMaxChallengeBytes, 'x') + "\""),
              ErrorIs(Error::InvalidChallenge));
}

TEST(ParseScopeParameter, SortsAndRefuses) {
  EXPECT_THAT(parseScopeParameter("b a:x c"), IsOkAndHolds(ElementsAre("a:x", "b", "c")));
  EXPECT_THAT(parseScopeParameter("ab a"), IsOkAndHolds(ElementsAre("a", "ab")));
  for (const char* bad : {"", " a", "a ", "a  b", "a a", "a\"b", "a\\b", "a\tb"}) {
    SCOPED_TRACE(bad);
    EXPECT_THAT(parseScopeParameter(bad), ErrorIs(Error::InvalidChallenge));
  }
  std::string many;
  for (int i = 0; i < 128; ++i) many += (i ? " s" : "s") + std::to_string(i);
  EXPECT_THAT(parseScopeParameter(many), IsOk());
  EXPECT_THAT(parseScopeParameter(many + " extra"), ErrorIs(Error::InvalidChallenge));
  EXPECT_TRUE(isScopeToken(std::string(256, 'x')));
  EXPECT_FALSE(isScopeToken(std::string(257, 'x')));
  EXPECT_THAT(parseScopeParameter("\x7f"), ErrorIs(Error::InvalidChallenge));
}

// The parsed list and its texts are blocks of the caller's memory; each block refused in turn is
// OutOfMemory with nothing left, and a value refused for its form takes no memory at all.
TEST(ParseScopeParameter, MakesItsListInTheCallersMemory) {
  const std::string longScope = "https://mcp.example.test/scopes/files.write";
  const std::string value = longScope + " mcp:read";
  TestStateAllocator allocator;
  StateMemoryResource memory(allocator.allocator());
  {
    auto parsed = parseScopeParameter(value, &memory);
    ASSERT_THAT(parsed, IsOkAndHolds(ElementsAre(std::string_view(longScope), "mcp:read")));
    EXPECT_EQ(parsed->get_allocator().resource(), &memory);
    EXPECT_TRUE(allocator.holds(parsed->data()));
    EXPECT_TRUE(allocator.holds((*parsed)[0].data()));
  }
  EXPECT_EQ(allocator.liveBlocks(), 0u);
  allocator.resetCounts();
  EXPECT_THAT(parseScopeParameter("b a b", &memory), ErrorIs(Error::InvalidChallenge));
  EXPECT_EQ(allocator.liveBlocks(), 0u);
  EXPECT_THAT(parseScopeParameter("a  b", &memory), ErrorIs(Error::InvalidChallenge));
  // Only the repeat, found once the copies are sorted, asked for a block (and gave it back).
  EXPECT_EQ(allocator.requests(), 1u);
  int refused = 0;
  for (std::uint64_t n = 1;; ++n) {
    ASSERT_LT(n, 10u);
    allocator.resetCounts();
    allocator.refuseRequest(n);
    auto parsed = parseScopeParameter(value, &memory);
    const bool reached = allocator.requests() >= n;
    allocator.refuseRequest(0);
    if (!reached) {
      EXPECT_TRUE(parsed.has_value());
      break;
    }
    EXPECT_THAT(parsed, ErrorIs(Error::OutOfMemory)) << n;
    EXPECT_EQ(allocator.liveBlocks(), 0u) << n;
    ++refused;
  }
  EXPECT_EQ(refused, 2);  // the list, the long scope
}

}  // namespace
}  // namespace app::oauth
