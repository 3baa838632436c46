// The checks made after reading a prompt profile and a prompt manifest, on records built here.
#include "app/tasks/documents/prompt.h"

#include <cstdint>
#include <limits>
#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace app {
namespace {

const std::string kHex = std::string(64, 'c');

DocText text(const std::string& s) { return DocText{s.data(), s.size()}; }

struct ProfileOpCase {
  std::string id;
  std::string text;
};

bool profilePasses(const std::vector<ProfileOpCase>& cases, std::uint8_t op = 0) {
  std::vector<PromptProfileOp> ops(cases.size());
  for (std::size_t i = 0; i < cases.size(); ++i) {
    ops[i].op = op;
    ops[i].id = text(cases[i].id);
    ops[i].text = text(cases[i].text);
  }
  return checkPromptProfile(ops).has_value();
}

TEST(PromptProfileCheck, EveryOperationNeedsASectionIdAndWellFormedText) {
  struct Case {
    const char* name;
    std::vector<ProfileOpCase> ops;
    bool passes;
  };
  const std::vector<Case> cases = {
      {"no operations", {}, true},
      {"a host section with an empty text", {{"host:a.b-c_d", ""}}, true},
      {"an engine section", {{"quarniks:identity", "You are careful."}}, true},
      {"a repeated id", {{"host:x", "a"}, {"host:x", "b"}}, true},
      {"four-byte text", {{"host:x", "\xF0\x9F\x98\x80 \xF4\x8F\xBF\xBF"}}, true},
      {"another prefix", {{"system:x", ""}}, false},
      {"an upper-case name", {{"host:X", ""}}, false},
      {"the prefix alone", {{"quarniks:", ""}}, false},
      {"a later operation's id", {{"host:x", ""}, {"host:-x", ""}}, false},
      {"an overlong form", {{"host:x", "\xC0\xAF"}}, false},
      {"a surrogate", {{"host:x", "\xED\xA0\x80"}}, false},
      {"above U+10FFFF", {{"host:x", "\xF4\x90\x80\x80"}}, false},
      {"a cut sequence", {{"host:x", "ok \xE2\x82"}}, false},
      {"a later operation's text", {{"host:x", "ok"}, {"host:y", "\xFF"}}, false},
  };
  for (const Case& c : cases) EXPECT_EQ(profilePasses(c.ops), c.passes) << c.name;
  // The operation word is not looked at.
  EXPECT_TRUE(profilePasses({{"host:x", ""}}, 2));
}

TEST(PromptProfileCheck, SixtyFourOperationsAtMost) {
  EXPECT_TRUE(profilePasses(std::vector<ProfileOpCase>(64, {"host:x", ""})));
  EXPECT_FALSE(profilePasses(std::vector<ProfileOpCase>(65, {"host:x", ""})));
}

struct SectionCase {
  std::string id;
  std::int64_t order = 0;
  std::string sha256 = kHex;
  std::uint8_t origin = 1;
};

bool manifestPasses(const std::vector<SectionCase>& cases, const std::string& sha256 = kHex) {
  std::vector<PromptManifestSection> sections(cases.size());
  for (std::size_t i = 0; i < cases.size(); ++i) {
    sections[i].id = text(cases[i].id);
    sections[i].order = cases[i].order;
    sections[i].sha256 = text(cases[i].sha256);
    sections[i].origin = cases[i].origin;
  }
  PromptManifest manifest;
  manifest.sha256 = text(sha256);
  manifest.sections = DocList<PromptManifestSection>{sections.data(), sections.size()};
  return checkPromptManifest(manifest).has_value();
}

TEST(PromptManifestCheck, DigestsIdsAndTheStrictOrderOfSections) {
  constexpr std::int64_t kMin = std::numeric_limits<std::int64_t>::min();
  constexpr std::int64_t kMax = std::numeric_limits<std::int64_t>::max();
  struct Case {
    const char* name;
    std::vector<SectionCase> sections;
    bool passes;
  };
  const std::vector<Case> cases = {
      {"no sections", {}, true},
      {"-5 then 3", {{"host:a", -5}, {"host:a", 3}}, true},
      {"3 then -5", {{"host:a", 3}, {"host:a", -5}}, false},
      {"the smallest then the largest order", {{"host:a", kMin}, {"host:a", kMax}}, true},
      {"the largest then the smallest order", {{"host:a", kMax}, {"host:a", kMin}}, false},
      {"-1 then 1", {{"host:a", -1}, {"host:a", 1}}, true},
      {"equal orders, a then b", {{"host:a", 1}, {"host:b", 1}}, true},
      {"equal orders, b then a", {{"host:b", 1}, {"host:a", 1}}, false},
      {"equal orders, a twice", {{"host:a", 1}, {"host:a", 1}}, false},
      {"equal orders, a then ab", {{"host:a", 1}, {"host:ab", 1}}, true},
      {"equal orders, ab then a", {{"host:ab", 1}, {"host:a", 1}}, false},
      {"equal orders, engine before host", {{"host:z", 1}, {"quarniks:a", 1}}, true},
      {"a later order before a smaller id", {{"host:b", 1}, {"host:a", 2}}, true},
      {"a kernel origin on a host id", {{"host:a", 1, kHex, 0}}, true},
      {"a section id of another prefix", {{"engine:a", 1}}, false},
      {"a later section's id", {{"host:a", 1}, {"host:B", 2}}, false},
      {"a section digest in upper case", {{"host:a", 1, std::string(64, 'C')}}, false},
      {"a section digest of 63 digits", {{"host:a", 1, kHex.substr(1)}}, false},
      {"a later section's digest", {{"host:a", 1}, {"host:b", 2, kHex + "c"}}, false},
  };
  for (const Case& c : cases) EXPECT_EQ(manifestPasses(c.sections), c.passes) << c.name;
  EXPECT_FALSE(manifestPasses({}, "C" + kHex.substr(1))) << "an upper-case manifest digest";
  EXPECT_FALSE(manifestPasses({}, kHex.substr(1))) << "a manifest digest of 63 digits";
  EXPECT_FALSE(manifestPasses({}, kHex.substr(1) + "g")) << "a manifest digest with a g";
}

TEST(PromptManifestCheck, OneHundredTwentyEightSectionsAtMost) {
  std::vector<SectionCase> sections;
  for (int i = 0; i < 128; ++i) sections.push_back({"host:a", i});
  EXPECT_TRUE(manifestPasses(sections));
  sections.push_back({"host:a", 128});
  EXPECT_FALSE(manifestPasses(sections));
}

}  // namespace
}  // namespace app
