/*
 * Merges host profiles into a short kernel section list, then checks the merged sections and the
 * prompt joined from them. A case passes the list to mergePromptProfile, which edits it in place,
 * and then to joinPromptSections, which yields the text, its digest and a manifest. Checks on the
 * vector see the state between the two steps, while checks on the manifest see the final order and
 * what was left out.
 */
#include "engine/core/prompt_profiles_merge.h"

#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "tests/support/matchers.h"

namespace engine::core {
namespace {

using testing_support::IsOk;
using Op = PromptProfileOperation;
using Class = KernelSectionClass;

// A small stand-in for a Run's kernel list: real ids and classes, short texts, rising orders.
std::vector<PromptSection> kernelList() {
  // memory and env share order 3000, so their place in this list decides which comes first. memory
  // is also the one section with empty text and its flag set to true, the pair that makes the join
  // skip it.
  return {
      {"quarniks:identity", 100, "I am the agent.", Class::replaceable, false, PromptSectionOrigin::kernel},
      {"quarniks:system", 200, "# System", Class::locked, false, PromptSectionOrigin::kernel},
      {"quarniks:tone", 1000, "# Tone", Class::removable, false, PromptSectionOrigin::kernel},
      {"quarniks:memory", 3000, "", Class::generated, true, PromptSectionOrigin::kernel},
      {"quarniks:env", 3000, "# Environment", Class::generated, false, PromptSectionOrigin::kernel},
  };
}

PromptProfileEntry entry(Op op, std::string_view id, std::string_view text = {}, std::int64_t order = 0,
                         bool interpolate = false) {
  return {.id = id, .order = order, .text = text, .operation = op, .interpolate = interpolate};
}

std::vector<std::string> idsOf(const AssembledPrompt& prompt) {
  std::vector<std::string> ids;
  for (const PromptManifestEntry& e : prompt.manifest) ids.emplace_back(e.id);
  return ids;
}

TEST(PromptProfileMergeTest, TheEmptyProfileJoinsTheKernelSections) {
  std::vector<PromptSection> sections = kernelList();
  ASSERT_THAT(mergePromptProfile(sections, {}, "m", "/w"), IsOk());
  auto prompt = joinPromptSections(sections);
  ASSERT_THAT(prompt, IsOk());
  // A blank line separates the sections, and the skipped memory adds none of its own: Tone is
  // followed by one separator, not two.
  EXPECT_EQ(prompt->text, "I am the agent.\n\n# System\n\n# Tone\n\n# Environment");
  EXPECT_THAT(idsOf(*prompt), testing::ElementsAre("quarniks:identity", "quarniks:system", "quarniks:tone",
                                                   "quarniks:env"));  // the empty optional memory is left out
  EXPECT_EQ(prompt->digest, platform::crypto::sha256(prompt->text));
  EXPECT_EQ(prompt->manifest[2].digest, platform::crypto::sha256(std::string_view("# Tone")));
  EXPECT_EQ(prompt->manifest[2].sectionClass, Class::removable);
}

TEST(PromptProfileMergeTest, RemovingToneDropsItsTextAndItsManifestEntry) {
  std::vector<PromptSection> sections = kernelList();
  const PromptProfileEntries profile = {entry(Op::remove, "quarniks:tone")};
  ASSERT_THAT(mergePromptProfile(sections, profile, "m", "/w"), IsOk());
  auto prompt = joinPromptSections(sections);
  ASSERT_THAT(prompt, IsOk());
  EXPECT_EQ(prompt->text.find("# Tone"), std::string::npos);
  EXPECT_THAT(idsOf(*prompt), testing::ElementsAre("quarniks:identity", "quarniks:system", "quarniks:env"));
}

TEST(PromptProfileMergeTest, ReplaceKeepsOrderAndClassAndSkipsAnEmptyOptionalSection) {
  std::vector<PromptSection> sections = kernelList();
  // The entry carries order 0, yet the section must stay at 100: a replace changes the text and
  // the origin and leaves the order and class alone.
  const PromptProfileEntries profile = {entry(Op::replace, "quarniks:identity", "I am {{model}}.", 0, true),
                                        entry(Op::replace, "quarniks:memory", "remembered")};
  EXPECT_FALSE(builtinIdentityInUse(profile));
  EXPECT_TRUE(builtinIdentityInUse({}));
  ASSERT_THAT(mergePromptProfile(sections, profile, "model-x", "/w"), IsOk());
  EXPECT_EQ(sections[0].text, "I am model-x.");
  EXPECT_EQ(sections[0].origin, PromptSectionOrigin::host);
  EXPECT_EQ(sections[0].order, 100);
  EXPECT_EQ(sections[0].sectionClass, Class::replaceable);
  EXPECT_EQ(sections[3].text, "");  // the empty optional section stays empty and absent
  EXPECT_EQ(sections[3].origin, PromptSectionOrigin::kernel);
  auto prompt = joinPromptSections(sections);
  ASSERT_THAT(prompt, IsOk());
  EXPECT_EQ(prompt->manifest[0].origin, PromptSectionOrigin::host);
  EXPECT_THAT(idsOf(*prompt), testing::Not(testing::Contains("quarniks:memory")));
}

TEST(PromptProfileMergeTest, AddedSectionsSortStablyByOrder) {
  std::vector<PromptSection> sections = kernelList();
  // host:b is listed before host:a at the same order, so a sort that fell back on ids would swap
  // them. host:late ties with env at 3000 and must land behind it; -1 puts host:first ahead of
  // identity at 100.
  const PromptProfileEntries profile = {entry(Op::add, "host:b", "B", 2000), entry(Op::add, "host:a", "A", 2000),
                                        entry(Op::add, "host:first", "F", -1),
                                        entry(Op::add, "host:late", "L", 3000)};
  ASSERT_THAT(mergePromptProfile(sections, profile, "m", "/w"), IsOk());
  auto prompt = joinPromptSections(sections);
  ASSERT_THAT(prompt, IsOk());
  EXPECT_THAT(idsOf(*prompt), testing::ElementsAre("host:first", "quarniks:identity", "quarniks:system",
                                                   "quarniks:tone", "host:b", "host:a", "quarniks:env", "host:late"));
  EXPECT_EQ(prompt->manifest[4].origin, PromptSectionOrigin::host);
  EXPECT_EQ(prompt->manifest[4].sectionClass, Class::removable);
}

TEST(PromptProfileMergeTest, InterpolationFillsTheThreeVariablesOnly) {
  struct Case {
    std::string_view text, want;
  };
  // An unknown name and an unclosed placeholder stay in the text as they are and cause no error
  // here; refusing them is the work of validatePromptProfile. The first case expects linux, so it
  // holds on that platform.
  const std::vector<Case> cases = {
      {"{{model}}@{{workspace_root}} on {{platform}}", "m1@/work on linux"},
      {"no variables {x} }}", "no variables {x} }}"},
      {"{{other}} {{model}}", "{{other}} m1"},
      {"{{model}} {{ broken", "m1 {{ broken"},
      {"{{model}}{{model}}", "m1m1"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    auto filled = interpolateProfileText(c.text, "m1", "/work");
    ASSERT_THAT(filled, IsOk());
    EXPECT_EQ(*filled, c.want);
  }
  std::vector<PromptSection> sections = kernelList();
  const PromptProfileEntries plain = {entry(Op::add, "host:a", "{{model}}", 0, false)};
  ASSERT_THAT(mergePromptProfile(sections, plain, "m1", "/work"), IsOk());
  // The added section is last in the vector although its order 0 is below the kernel's 100: the
  // merge appends, and the sorting is left to the join.
  EXPECT_EQ(sections.back().text, "{{model}}");
}

}  // namespace
}  // namespace engine::core

namespace engine::core {
namespace {

// Enough sections that an unstable sort would reorder equal keys.
TEST(PromptProfileMergeTest, EqualOrdersKeepProfileOrderInALongList) {
  std::vector<std::string> ids;
  // All ids are made before an entry is built, because entries hold views and a growing vector may
  // move its strings. Counting from 100 gives each id three digits, host:s100 to host:s159, so
  // comparing them as text agrees with their number.
  for (int i = 0; i < 60; ++i) ids.push_back("host:s" + std::to_string(100 + i));
  PromptProfileEntries profile;
  // (i * 7) % 3 runs 0, 1, 2, 0 and so on, which gives each of the three orders 20 sections spread
  // over the whole list.
  for (int i = 0; i < 60; ++i) profile.push_back(entry(Op::add, ids[i], "x", (i * 7) % 3));
  std::vector<PromptSection> sections;
  ASSERT_THAT(mergePromptProfile(sections, profile, "m", "/w"), IsOk());
  auto prompt = joinPromptSections(sections);
  ASSERT_THAT(prompt, IsOk());
  ASSERT_EQ(prompt->manifest.size(), 60u);
  for (std::size_t i = 1; i < prompt->manifest.size(); ++i) {
    const PromptManifestEntry& a = prompt->manifest[i - 1];
    const PromptManifestEntry& b = prompt->manifest[i];
    ASSERT_LE(a.order, b.order);
    if (a.order == b.order) {
      EXPECT_LT(a.id, b.id) << i;  // ids rise with profile order
    }
  }
}

}  // namespace
}  // namespace engine::core
