#include "app/commands/skill_listing.h"

#include <cstring>
#include <memory>
#include <string>

#include <gtest/gtest.h>

#include "app/stores/budget.h"

namespace app::commands {
namespace {

class SkillListingTest : public ::testing::Test {
 protected:
  void SetUp() override {
    wb_ = std::make_unique<Workbench>();
    ASSERT_TRUE(createKnownSecretRecord(*wb_).has_value());
  }
  void TearDown() override { releaseKnownSecretRecord(*wb_); }
  std::string write(const SkillListingView& view) {
    char buffer[2048];
    OutputSink sink{buffer, sizeof buffer, 0};
    EXPECT_EQ(skillListingCallback(wb_.get(), sink, view), 0);
    return std::string(buffer, sink.length);
  }
  std::unique_ptr<Workbench> wb_;
};

TEST_F(SkillListingTest, AnUninitializedViewIsExactlyTheEmptyListing) {
  EXPECT_EQ(write({}),
            R"({"availability":"uninitialized","redacted":false,"revision":null,"selectionRevision":null,"skills":[],"issues":[]})");
  SkillListingView unavailable;
  unavailable.availability = skillAvailabilityCode(-4);
  unavailable.revision = "rev-1";
  unavailable.selectionRevision = 3;
  EXPECT_EQ(write(unavailable),
            R"({"availability":"unavailable","redacted":false,"revision":null,"selectionRevision":null,"skills":[],"issues":[]})");
  EXPECT_EQ(skillAvailabilityWord(-4), "unavailable");
  EXPECT_EQ(skillAvailabilityWord(3), "degraded");
  EXPECT_EQ(skillAvailabilityWord(-1), "unavailable");
}

TEST_F(SkillListingTest, AReadyViewWritesItsSkillsAndMasksASecret) {
  const std::string secret = "sk-listing-secret-value";
  std::memcpy(wb_->knownSecrets.primary, secret.data(), secret.size());
  wb_->knownSecrets.primaryLength = secret.size();
  const std::string_view arguments[] = {"path"};
  const std::string description = "uses " + secret + " to log in";
  const SkillListingEntry skills[] = {{"s1", "review", "Review", description, arguments, 1, 3, true},
                                      {"s2", "plain", "Plain", "no args", nullptr, 0, 0, false}};
  const SkillListingIssue issues[] = {{"source_conflict", {}, false}, {"invalid_invocation_name", "bad name", true}};
  SkillListingView view;
  view.availability = 2;
  view.revision = "rev-9";
  view.selectionRevision = 7;
  view.skills = skills;
  view.skillCount = 2;
  view.issues = issues;
  view.issueCount = 2;
  const std::string out = write(view);
  EXPECT_EQ(out,
            R"({"availability":"ready","redacted":true,"revision":"rev-9","selectionRevision":"7","skills":[)"
            R"({"skillId":"s1","invocationName":"review","displayName":"Review","description":"uses *** to log in","argumentNames":["path"],"maxValues":3,"enabled":true},)"
            R"({"skillId":"s2","invocationName":"plain","displayName":"Plain","description":"no args","argumentNames":[],"maxValues":0,"enabled":false}],)"
            R"("issues":[{"code":"source_conflict","invocationName":null},{"code":"invalid_invocation_name","invocationName":"bad name"}]})");
  EXPECT_EQ(out.find(secret), std::string::npos);
  // A sink that cannot take the listing is SnapshotTooLarge.
  char small[16];
  OutputSink sink{small, sizeof small, 0};
  EXPECT_EQ(skillListingCallback(wb_.get(), sink, view), errorNumber(Error::SnapshotTooLarge));
}

}  // namespace
}  // namespace app::commands
