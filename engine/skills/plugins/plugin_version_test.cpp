/*
 * Table-driven checks of parsing, precedence and the compatibility rule. The parsing tests examine
 * the result of parsePluginVersion directly, while the others build their operands through v, so a
 * text there that does not parse is reported as a failure of its own. Parsed versions hold views,
 * which stay valid here because the texts are literals or strings that outlive the calls. Each
 * loop opens a SCOPED_TRACE, so a failure names the text or pair it came from.
 */
#include "engine/skills/plugins/plugin_version.h"

#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "tests/support/matchers.h"

namespace engine::skills::plugins {
namespace {

using ::testing::AllOf;
using ::testing::Field;

// EXPECT_TRUE does not stop the test, so a text that fails to parse is recorded and 0.0.0 is
// returned in its place; later failures in the same trace may only follow from that. The result
// views the caller's text, so do not pass a temporary string and keep the version.
PluginVersion v(std::string_view text) {
  auto parsed = parsePluginVersion(text);
  EXPECT_TRUE(parsed.has_value()) << text;
  return parsed.value_or(PluginVersion{});
}

TEST(PluginVersionTest, ParsesWellFormedVersions) {
  struct Case {
    std::string_view text;
    std::uint32_t major, minor, patch;
    std::string_view prerelease, build;
  };
  const Case cases[] = {
      {"1.0.0", 1, 0, 0, "", ""},
      {"0.0.0", 0, 0, 0, "", ""},
      {"1.0.0-0", 1, 0, 0, "0", ""},
      {"1.0.0-rc.1+build.007", 1, 0, 0, "rc.1", "build.007"},
      {"1.0.0+001", 1, 0, 0, "", "001"},
      // Only the first "-" splits the prerelease from the core.
      {"1.0.0-alpha-1", 1, 0, 0, "alpha-1", ""},
      {"1.2.3-rc.1+b.7", 1, 2, 3, "rc.1", "b.7"},
      // A "-" after the "+" belongs to the build.
      {"1.0.0+b-1", 1, 0, 0, "", "b-1"},
      {"4294967295.0.10", 4294967295u, 0, 10, "", ""},
      {"1.0.0-x-y.Z9", 1, 0, 0, "x-y.Z9", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    // The string fields are compared by content, and an absent prerelease or build is expected as
    // an empty view.
    EXPECT_THAT(parsePluginVersion(c.text),
                IsOkAndHolds(AllOf(Field(&PluginVersion::major, c.major), Field(&PluginVersion::minor, c.minor),
                                   Field(&PluginVersion::patch, c.patch),
                                   Field(&PluginVersion::prerelease, c.prerelease),
                                   Field(&PluginVersion::build, c.build))));
  }
  // A 64-byte version is read.
  std::string longest = "1.0.0-" + std::string(58, 'a');
  // Guards the test's own arithmetic: 6 bytes of "1.0.0-" plus 58 letters must land exactly on the
  // limit, or the next check would not exercise the boundary.
  ASSERT_EQ(longest.size(), 64u);
  EXPECT_THAT(parsePluginVersion(longest), IsOk());
}

TEST(PluginVersionTest, RefusesMalformedVersions) {
  std::string tooLong = "1.0.0-" + std::string(59, 'a');  // 65 bytes, well formed otherwise
  // Some entries fail at a less obvious step. "-1.0.0" leaves an empty core before its "-",
  // "1.0.0-+b" has a valid build but an empty prerelease, and in "1.0.0+a+b" the second "+" stays
  // in the build, where it is not an identifier byte. 4294967296 is one more than a part can hold.
  const std::string_view cases[] = {
      "",          "1.0",       "1.0.0.0",        "01.0.0",     "1.01.0",     "1.0.00",
      "1.0.0-",    "1.0.0+",    "1.0.0-01",       "1.0.0-a..b", "1.0.0-a.",   "1.0.0+a..b",
      "1.0.0+.a",  "4294967296.0.0", "1.4294967296.0", "1..0",   ".1.0.0",     "1.0.0.",
      "a.b.c",     "1.0.0-a_b", "1.0.0+a+b",      "1.0.0 ",     " 1.0.0",     "-1.0.0",
      "+1.0.0",    "1.0.0-+b",  "1.0.x",          tooLong,
  };
  for (std::string_view text : cases) {
    SCOPED_TRACE(text);
    EXPECT_THAT(parsePluginVersion(text), ErrorIs(Error::InvalidVersion));
  }
}

TEST(PluginVersionTest, PrecedenceFollowsSemanticVersioning) {
  // Each is lower than the next.
  const std::vector<std::string_view> chain = {
      "0.9.9",          "1.0.0-alpha",  "1.0.0-alpha.1",  "1.0.0-alpha.beta", "1.0.0-beta",
      "1.0.0-beta.2",   "1.0.0-beta.11", "1.0.0-rc.1",    "1.0.0",            "1.0.1",
      "1.1.0",          "2.0.0",         "10.0.0",
  };
  // Only neighbours are compared, 12 pairs for the 13 entries, so a new entry must go at its exact
  // place in the order.
  for (std::size_t i = 0; i + 1 < chain.size(); ++i) {
    SCOPED_TRACE(std::string(chain[i]) + " < " + std::string(chain[i + 1]));
    EXPECT_TRUE(comparePluginVersions(v(chain[i]), v(chain[i + 1])) < 0);
    // The swapped call catches a comparison that favours one argument position.
    EXPECT_TRUE(comparePluginVersions(v(chain[i + 1]), v(chain[i])) > 0);
  }
  struct Pair {
    std::string_view low, high;
  };
  // Each pair isolates one rule of identifier order. In "1.0.0--" the first "-" is the separator
  // and the second is the whole prerelease.
  const Pair pairs[] = {
      {"1.0.0-2", "1.0.0-10"},      // numbers by value, not bytewise
      {"1.0.0-9", "1.0.0-a"},       // an all-digit identifier is below one with letters
      {"1.0.0-99", "1.0.0--"},      // ... or with "-"
      {"1.0.0-A", "1.0.0-a"},       // letters in ASCII order
      {"1.0.0-ab", "1.0.0-abc"},    // a proper prefix first
      {"1.0.0-a.b", "1.0.0-a.b.0"}, // more identifiers win a tie
  };
  for (const Pair& p : pairs) {
    SCOPED_TRACE(std::string(p.low) + " < " + std::string(p.high));
    EXPECT_TRUE(comparePluginVersions(v(p.low), v(p.high)) < 0);
    EXPECT_TRUE(comparePluginVersions(v(p.high), v(p.low)) > 0);
  }
  // Build metadata is ignored.
  EXPECT_TRUE(comparePluginVersions(v("1.0.0+a"), v("1.0.0+b")) == 0);
  // The build is ignored after a prerelease too, not only after a bare release.
  EXPECT_TRUE(comparePluginVersions(v("1.0.0-rc.1+x"), v("1.0.0-rc.1")) == 0);
  EXPECT_TRUE(comparePluginVersions(v("1.2.3"), v("1.2.3")) == 0);
}

TEST(PluginVersionTest, VersionSatisfiesTheCompatibilityRule) {
  struct Case {
    std::string_view candidate, minimum;
    bool satisfied;
  };
  // Rows with major 0 need the extra matches: 0.4.0 is higher than 0.3.1 and still refused,
  // whereas 1.4.0 meets 1.2.3.
  const Case cases[] = {
      {"1.4.0", "1.2.3", true},
      {"1.2.3", "1.2.3", true},
      {"1.2.3+build", "1.2.3", true},
      {"2.0.0", "1.2.3", false},       // another major
      {"1.2.2", "1.2.3", false},       // lower
      {"1.2.3-rc.1", "1.2.3", false},  // a prerelease is lower than its release
      {"1.2.3", "1.2.3-rc.1", true},
      {"0.3.9", "0.3.1", true},
      {"0.4.0", "0.3.1", false},       // with major 0 the minor must match
      {"0.3.0", "0.3.1", false},
      {"0.0.3", "0.0.3", true},
      {"0.0.3", "0.0.3-rc.1", true},   // 0.0.3 meets only 0.0.3 or one of its prereleases
      {"0.0.4", "0.0.3", false},       // with 0.0 the patch must match
      {"0.0.3", "0.0.2", false},
      {"1.0.0", "0.9.0", false},
      {"1.0.0-beta", "1.0.0-alpha", true},
      {"1.0.0-alpha", "1.0.0-beta", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.candidate) + " against " + std::string(c.minimum));
    // The order of arguments matters, as the rule is not symmetric: 1.4.0 meets 1.2.3, but not the
    // reverse.
    EXPECT_EQ(versionSatisfies(v(c.candidate), v(c.minimum)), c.satisfied);
  }
}

}  // namespace
}  // namespace engine::skills::plugins
