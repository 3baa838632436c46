#include "app/skills/skill_source_settings.h"

#include <filesystem>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "app/skills/skill_test_support.h"
#include "tests/support/matchers.h"

namespace app::skills {
namespace {

using testing::ScopedFd;
using testing::SkillTree;
using testing_support::ErrorIs;
using testing_support::IsOk;
using Outcome = SkillSourcesReadOutcome;

std::string doc(std::string_view schema, std::string_view revision, std::string_view sources,
                std::string_view extra = "") {
  return std::string("{\"schema\":") + std::string(schema) + ",\"revision\":" + std::string(revision) +
         ",\"sources\":{" + std::string(sources) + "}" + std::string(extra) + "}";
}
constexpr std::string_view kRows =
    "\"compat.zoziri.user\":true,\"compat.zoziri.workspace\":false,\"compat.codex.user\":false,"
    "\"compat.codex.workspace\":true";

SkillSourcesReadResult readFile(SkillTree& tree, std::string_view bytes) {
  std::filesystem::remove_all(tree.file("skill-sources.json"));
  tree.write("skill-sources.json", bytes);
  ScopedFd dir(tree.open());
  return loadSkillSourcesFile(posixStoreIo(), dir.fd);
}

TEST(SkillSourcesFile, OutcomesOfTheReader) {
  SkillTree tree;
  struct Case {
    std::string text;
    Outcome want;
  };
  std::string padded = doc("1", "7", kRows);
  padded.append(4096 - padded.size(), ' ');
  const Case cases[] = {
      {doc("1", "18446744073709551615", kRows), Outcome::loaded},
      {padded, Outcome::loaded},
      {padded + " ", Outcome::tooLarge},
      {doc("2", "1", kRows), Outcome::unsupportedSchema},
      {doc("0", "1", kRows), Outcome::malformed},
      {doc("\"1\"", "1", kRows), Outcome::malformed},
      {doc("1", "0", kRows), Outcome::malformed},
      {doc("1", "-1", kRows), Outcome::malformed},
      {doc("1", "1.5", kRows), Outcome::malformed},
      {doc("1", "1e2", kRows), Outcome::malformed},
      {doc("1", "18446744073709551616", kRows), Outcome::malformed},
      {doc("1", "1", std::string(kRows) + ",\"compat.other\":true"), Outcome::malformed},
      {doc("1", "1", "\"compat.zoziri.user\":true,\"compat.zoziri.workspace\":false,\"compat.codex.user\":false"),
       Outcome::malformed},
      {doc("1", "1", "\"compat.zoziri.user\":1,\"compat.zoziri.workspace\":false,\"compat.codex.user\":false,"
                     "\"compat.codex.workspace\":true"),
       Outcome::malformed},
      {doc("1", "1", kRows, ",\"more\":1"), Outcome::malformed},
      {"", Outcome::malformed},
      {"[]", Outcome::malformed},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text.substr(0, 120));
    const SkillSourcesReadResult r = readFile(tree, c.text);
    EXPECT_EQ(r.outcome, c.want);
    EXPECT_FALSE(r.error.has_value());
  }
  const SkillSourcesReadResult loaded = readFile(tree, doc("1", "3", kRows));
  EXPECT_EQ(loaded.settings, (SkillSourceSettings{3, {1, 0, 0, 1}}));

  std::filesystem::remove(tree.file("skill-sources.json"));
  ScopedFd dir(tree.open());
  SkillSourcesReadResult missing = loadSkillSourcesFile(posixStoreIo(), dir.fd);
  EXPECT_EQ(missing.outcome, Outcome::absent);
  EXPECT_FALSE(missing.error.has_value());
  tree.mkdir("skill-sources.json");
  SkillSourcesReadResult folder = loadSkillSourcesFile(posixStoreIo(), dir.fd);
  EXPECT_EQ(folder.outcome, Outcome::absent);
  EXPECT_EQ(folder.error, std::optional<Error>(Error::UnsupportedEntry));
  std::filesystem::remove(tree.file("skill-sources.json"));
  tree.write("skill-sources.json", doc("1", "3", kRows));
  FaultingIo faulting(posixStoreIo());
  faulting.arm(IoOp::pread, 1);
  EXPECT_EQ(loadSkillSourcesFile(faulting.io(), dir.fd).error, std::optional<Error>(Error::ReadFailed));
}

TEST(SkillSourcesFile, WriterTextAndFailures) {
  SkillTree tree;
  ScopedFd dir(tree.open());
  ASSERT_THAT(writeSkillSourcesFile(posixStoreIo(), dir.fd, 12, {1, 0, 0, 1}), IsOk());
  EXPECT_EQ(tree.read("skill-sources.json"),
            "{\"schema\":1,\"revision\":12,\"sources\":{\"compat.zoziri.user\":true,\"compat.zoziri.workspace\":false,"
            "\"compat.codex.user\":false,\"compat.codex.workspace\":true}}\n");
  EXPECT_THAT(writeSkillSourcesFile(posixStoreIo(), dir.fd, 0, {}), ErrorIs(Error::InvalidSettings));
  FaultingIo faulting(posixStoreIo());
  faulting.arm(IoOp::fsync, 1);
  EXPECT_THAT(writeSkillSourcesFile(faulting.io(), dir.fd, 13, {}), ErrorIs(Error::WriteFailed));
  std::vector<std::string> names;
  for (const auto& e : std::filesystem::directory_iterator(tree.path())) names.push_back(e.path().filename());
  EXPECT_THAT(names, ::testing::ElementsAre("skill-sources.json"));
  EXPECT_NE(tree.read("skill-sources.json").find("\"revision\":12,"), std::string::npos);
  // The temporary's name: ".skill-sources." + 16 hex digits + ".tmp", made exclusively.
  faulting.arm(IoOp::renameAt, 1);
  EXPECT_THAT(writeSkillSourcesFile(faulting.io(), dir.fd, 13, {}), ErrorIs(Error::WriteFailed));
  EXPECT_EQ(faulting.count(IoOp::deleteAt), 2u);
}

TEST(SkillSourcesFile, CanonicalDecimals) {
  EXPECT_EQ(parseCanonicalDecimal("0"), std::optional<std::uint64_t>(0));
  EXPECT_EQ(parseCanonicalDecimal("18446744073709551615"), std::optional<std::uint64_t>(UINT64_MAX));
  for (std::string_view bad : {"", "01", "18446744073709551616", "1a", "-1", "+1", " 1"}) {
    EXPECT_FALSE(parseCanonicalDecimal(bad).has_value()) << bad;
  }
}

}  // namespace
}  // namespace app::skills
