/*
 * Drives a session's stored profile through prepare, install and restore, and checks the byte
 * counts that a checkpoint budget would be given. Prepare only reads the session and returns
 * either nothing, for an equal profile, or a change holding the new record; install then takes
 * that change together with the same entries. The last case checks how settings errors turn into
 * status numbers.
 */
#include "engine/core/prompt_profiles_session.h"

#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "engine/skills/skill_binding.h"
#include "tests/support/matchers.h"

namespace engine::core {
namespace {

using testing_support::ErrorIs;
using testing_support::IsOk;

PromptProfileEntry addEntry(std::string_view id, std::string_view text, std::int64_t order) {
  return {.id = id, .order = order, .text = text, .operation = PromptProfileOperation::add, .interpolate = false};
}

// Replaces the stored profile as the settings entry does; fails the test on an error.
void replaceProfile(SessionPromptProfile& session, std::span<const PromptProfileEntry> entries) {
  // The entries must differ from the stored ones, since an equal profile yields no change and
  // fails the check below. A failed ASSERT returns only from this helper, so the calling case
  // would run on with the old profile.
  auto change = preparePromptProfileChange(session, entries);
  ASSERT_THAT(change, IsOk());
  ASSERT_TRUE(change->has_value());
  ASSERT_THAT(installPromptProfile(session, entries, std::move(**change)), IsOk());
}

TEST(SessionPromptProfileTest, AOneEntryProfileAddsFortySevenBytesAndAnEqualOneNothing) {
  SessionPromptProfile session;
  std::string id = "host:a";
  std::string text = "x";
  const PromptProfileEntries entries = {addEntry(id, text, 5)};
  auto change = preparePromptProfileChange(session, entries);
  ASSERT_THAT(change, IsOk());
  ASSERT_TRUE(change->has_value());
  EXPECT_EQ((*change)->removedBytes, 0u);
  // 16 header bytes, 24 fixed bytes for the entry, 6 for the id and 1 for the text make 47.
  EXPECT_EQ((*change)->addedBytes, 47u);
  ASSERT_THAT(installPromptProfile(session, entries, std::move(**change)), IsOk());
  EXPECT_EQ(session.record.size(), 47u);

  // The host's bytes may go once the call returns.
  id.assign("host:z");
  text.assign("y");
  // The new strings are as long as the old ones and overwrite them in place, so entries that still
  // viewed the caller's memory would read host:z and y here.
  ASSERT_EQ(session.profile.entries().size(), 1u);
  EXPECT_EQ(session.profile.entries()[0].id, "host:a");
  EXPECT_EQ(session.profile.entries()[0].text, "x");

  const PromptProfileEntries same = {addEntry("host:a", "x", 5)};
  auto again = preparePromptProfileChange(session, same);
  ASSERT_THAT(again, IsOk());
  EXPECT_FALSE(again->has_value());
}

TEST(SessionPromptProfileTest, TheEmptyProfileClearsAStoredOneAndIsANoOpOnAnEmptyOne) {
  SessionPromptProfile session;
  auto onEmpty = preparePromptProfileChange(session, {});
  ASSERT_THAT(onEmpty, IsOk());
  EXPECT_FALSE(onEmpty->has_value());

  const PromptProfileEntries entries = {addEntry("host:a", "x", 5)};
  replaceProfile(session, entries);
  auto clear = preparePromptProfileChange(session, {});
  ASSERT_THAT(clear, IsOk());
  ASSERT_TRUE(clear->has_value());
  EXPECT_EQ((*clear)->removedBytes, 47u);
  // The empty profile is stored as no bytes at all, not as a header with count 0, so clearing
  // gives back all 47.
  EXPECT_EQ((*clear)->addedBytes, 0u);
  ASSERT_THAT(installPromptProfile(session, {}, std::move(**clear)), IsOk());
  EXPECT_TRUE(session.profile.empty());
  EXPECT_TRUE(session.record.empty());
}

TEST(SessionPromptProfileTest, AnUncheckedProfileIsRefusedBeforeItIsKept) {
  SessionPromptProfile session;
  const PromptProfileEntries bad = {addEntry("quarniks:tone", "x", 0)};
  EXPECT_THAT(preparePromptProfileChange(session, bad), ErrorIs(Error::InvalidPromptProfile));
  EXPECT_TRUE(session.record.empty());
}

TEST(SessionPromptProfileTest, ACheckpointRecordRestoresTheProfile) {
  SessionPromptProfile session;
  const PromptProfileEntries entries = {addEntry("host:a", "x", 5), addEntry("host:b", "yy", -2)};
  replaceProfile(session, entries);
  std::vector<std::uint8_t> image = session.record;
  auto restored = restoreSessionPromptProfile(image);
  // Zeroing the buffer after the restore shows that the restored profile and record keep no view
  // into it.
  image.assign(image.size(), 0);
  ASSERT_THAT(restored, IsOk());
  EXPECT_EQ(restored->record, session.record);
  EXPECT_TRUE(promptProfilesEqual(restored->profile.entries(), entries));
  auto empty = restoreSessionPromptProfile({});
  ASSERT_THAT(empty, IsOk());
  EXPECT_TRUE(empty->profile.empty());
  // Sixteen bytes are enough for a header, but zeros do not carry the tag.
  EXPECT_THAT(restoreSessionPromptProfile(std::vector<std::uint8_t>(16, 0)), ErrorIs(Error::Corrupt));
}

TEST(SessionPromptProfileTest, SettingsErrorsMapToTheirStatuses) {
  struct Case {
    Error error;
    AbiStatus want;
  };
  // The seven errors have seven different statuses, so a caller can tell them apart by number
  // alone.
  const Case cases[] = {{Error::OutOfMemory, 2},          {Error::ResourceLimit, 10},
                        {Error::InvalidSessionState, 6},  {Error::SessionBusy, 3},
                        {Error::InvalidPromptProfile, 1}, {Error::CheckpointBudgetRequired, 18},
                        {Error::Corrupt, 7}};
  for (const Case& c : cases) {
    SCOPED_TRACE(errorName(c.error));
    EXPECT_EQ(skills::mapSessionSettingsErrorToAbiStatus(c.error), c.want);
  }
}

}  // namespace
}  // namespace engine::core
