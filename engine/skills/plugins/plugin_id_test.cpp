/*
 * Pins the id grammar and the exact texts built from ids, with inputs placed on both sides of each
 * length limit. The accepted and refused tables call validatePluginId directly; the other tests
 * pass ids straight to the builders, which return a string or an error.
 */
#include "engine/skills/plugins/plugin_id.h"

#include <string>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "tests/support/matchers.h"

namespace engine::skills::plugins {
namespace {

TEST(PluginIdTest, AcceptsIdsOfTheGrammar) {
  const std::string longestLabel(48, 'a');
  // Digits alone may form a label ("0.0"), and dashes may repeat inside one ("a--b.c"); only the
  // ends of a label are restricted.
  const std::string_view cases[] = {
      "a.b", "abc", "a-b", "a1.2b", "0.0", "quarniks.kernel.tool-result-artifact", "quarniks.core.coding",
      "quarniks.host-compat", "a--b.c", longestLabel,
  };
  for (std::string_view id : cases) {
    SCOPED_TRACE(id);
    EXPECT_THAT(validatePluginId(id), IsOkAndHolds(id));
  }
}

TEST(PluginIdTest, RefusesIdsOutsideTheGrammar) {
  const std::string tooLong(49, 'a');
  // 24 + 1 + 24 = 49 bytes with both labels well formed, so only the limit on the whole id refuses
  // it.
  const std::string tooLongDotted = std::string(24, 'a') + "." + std::string(24, 'b');
  // The last entry is five bytes long, within the limits, so it is refused for its non-ASCII bytes
  // and not for its length.
  const std::string_view cases[] = {
      "",    "ab",   tooLong, tooLongDotted, "a..b", ".ab", "ab.", "-ab", "ab-", "a-.b", "a.-b",
      "Ab.c", "a_b", "a b",   "a/b",         "a+b",  "ab\n", "\xc3\xa9t\xc3\xa9",
  };
  for (std::string_view id : cases) {
    SCOPED_TRACE(id);
    EXPECT_THAT(validatePluginId(id), ErrorIs(Error::InvalidPluginId));
  }
}

TEST(PluginIdTest, InstanceIdLeavesOutPrereleaseAndBuild) {
  auto version = parsePluginVersion("1.2.3-rc.1+b.7");
  // The version is dereferenced below, so the test must stop here if parsing failed.
  ASSERT_TRUE(version.has_value());
  EXPECT_THAT(formatPluginInstanceId("acme.tools", *version), IsOkAndHolds(std::string("acme.tools@1.2.3")));
  // The largest 32-bit major is written out in full, and 10 keeps its zero.
  EXPECT_THAT(formatPluginInstanceId("a.b", PluginVersion{.major = 4294967295u, .minor = 0, .patch = 10}),
              IsOkAndHolds(std::string("a.b@4294967295.0.10")));
}

TEST(PluginIdTest, NamespaceTokenEscapesDashAndDot) {
  struct Case {
    std::string_view id, token;
  };
  const Case cases[] = {
      {"quarniks.host-compat", "quarniks_dhost_hcompat"},
      {"acme.tools", "acme_dtools"},
      {"a-b-c", "a_hb_hc"},
      {"abc", "abc"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.id);
    EXPECT_THAT(escapePluginNamespace(c.id), IsOkAndHolds(std::string(c.token)));
  }
}

TEST(PluginIdTest, QualifiesLocalToolNames) {
  EXPECT_THAT(qualifyPluginToolName("acme.tools", "lint"), IsOkAndHolds(std::string("acme_dtools__lint")));
  EXPECT_THAT(qualifyPluginToolName("a.b", "X_y-9"), IsOkAndHolds(std::string("a_db__X_y-9")));

  // Exactly 32 bytes, the longest local name; the whole name is 4 + 2 + 32 = 38 bytes, so the
  // total limit plays no part.
  const std::string local32 = "L" + std::string(31, 'x');
  EXPECT_THAT(qualifyPluginToolName("a.b", local32), IsOkAndHolds("a_db__" + local32));

  // A 30-byte token, "__" and a 32-byte local name make exactly 64 bytes; one more is too long.
  const std::string id30 = std::string(30, 'p');
  // The ids used with this name hold no dash or dot, so their tokens are as long as the ids: 30 +
  // 2 + 32 = 64 fits, 31 + 2 + 32 = 65 does not.
  const std::string local32b = "T" + std::string(31, 'z');
  EXPECT_THAT(qualifyPluginToolName(id30, local32b), IsOkAndHolds(id30 + "__" + local32b));  // 64 bytes
  EXPECT_THAT(qualifyPluginToolName(std::string(31, 'p'), local32b), ErrorIs(Error::ToolNameTooLong));

  struct Bad {
    std::string_view name;
    // Owns its text because one case is built by concatenation; a view would dangle once that
    // temporary was gone.
    std::string local;
  };
  // The 33-byte name would make 11 + 2 + 33 = 46 bytes in all, so it is the local limit that
  // refuses it, not the total.
  const Bad bad[] = {
      {"empty", ""},
      {"33 bytes", "L" + std::string(32, 'x')},
      {"leading digit", "9lint"},
      {"leading underscore", "_lint"},
      {"dot", "li.nt"},
      {"blank", "li nt"},
      {"non-ASCII", "l\xc3\xa9"},
  };
  for (const Bad& b : bad) {
    SCOPED_TRACE(b.name);
    EXPECT_THAT(qualifyPluginToolName("acme.tools", b.local), ErrorIs(Error::InvalidLocalName));
  }
}

}  // namespace
}  // namespace engine::skills::plugins
