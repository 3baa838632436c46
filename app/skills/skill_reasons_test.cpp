/*
 * Checks the error-to-word mapping from both sides and the operation reply byte for byte. The
 * mapping is tested once by raw error number, which also pins the numbers themselves, and once by
 * name for errors that must have no word. The reply tests compare complete JSON texts, try the
 * refused argument combinations and measure the smallest buffer that is enough.
 */
#include "app/skills/skill_reasons.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "tests/support/matchers.h"

namespace app::skills {
namespace {

using testing_support::ErrorIs;

// Casting raw numbers to Error means that renumbering an enumerator fails here, even when the
// switch over the names still compiles unchanged.
TEST(SkillReasons, ErrorsMapToTheirWordsInNumberOrder) {
  struct Case {
    std::uint16_t number;
    std::optional<std::string_view> word;
  };
  // The numbers as the reason table lists them.
  const Case cases[] = {
      {73, "shutting_down"},           {74, "capacity_reached"},      {502, "capacity_reached"},
      {583, "capacity_reached"},       {585, "capacity_reached"},     {601, "capacity_reached"},
      {602, "capacity_reached"},       {604, "capacity_reached"},     {148, "local_storage_failed"},
      {586, "local_storage_failed"},   {587, "local_storage_failed"}, {589, "local_storage_failed"},
      {590, "local_storage_failed"},   {591, "local_storage_failed"}, {592, "local_storage_failed"},
      {593, "local_storage_failed"},   {506, "busy"},                 {510, "state_changed"},
      {579, "state_changed"},          {580, "state_changed"},        {581, "state_changed"},
      {603, "state_changed"},          {511, "asset_unavailable"},    {578, "asset_unavailable"},
      {561, "source_changed"},         {569, "source_changed"},       {570, "source_changed"},
      {574, "source_changed"},         {575, "source_changed"},       {870, "source_changed"},
      {577, "target_exists"},          {588, "target_exists"},        {594, "catalog_loading"},
      {596, "workspace_unavailable"},  {624, "workspace_unavailable"}, {630, "workspace_unavailable"},
      {597, "workspace_changed"},      {26, std::nullopt},            {21, std::nullopt},
      {564, std::nullopt},             {443, std::nullopt},           {509, std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.number);
    EXPECT_EQ(skillReasonWord(static_cast<Error>(c.number)), c.word);
  }
}

TEST(SkillReasons, OperationReplyHasTwoShapes) {
  char buffer[256];
  InstallId id{};
  // Bytes 0 to 15 show that each byte gives two lowercase digits with its leading zero kept: 10
  // becomes 0a.
  for (std::uint8_t i = 0; i < 16; ++i) id[i] = i;
  EXPECT_EQ(*writeSkillOperationReply(buffer, sizeof buffer, true, id, true, std::nullopt),
            R"({"accepted":true,"installId":"000102030405060708090a0b0c0d0e0f","verificationPending":true,"reason":null})");
  EXPECT_EQ(*writeSkillOperationReply(buffer, sizeof buffer, false, std::nullopt, false, "busy"),
            R"({"accepted":false,"installId":null,"verificationPending":false,"reason":"busy"})");
  EXPECT_THAT(writeSkillOperationReply(buffer, sizeof buffer, true, std::nullopt, false, std::nullopt),
              ErrorIs(Error::InvalidSkillMutationResult));
  EXPECT_THAT(writeSkillOperationReply(buffer, sizeof buffer, false, std::nullopt, true, "busy"),
              ErrorIs(Error::InvalidSkillMutationResult));
  EXPECT_THAT(writeSkillOperationReply(buffer, sizeof buffer, true, id, false, "busy"),
              ErrorIs(Error::InvalidSkillMutationResult));
  // The arguments are a valid refusal, so only the size can fail: the text needs 79 bytes and is
  // given 20.
  EXPECT_THAT(writeSkillOperationReply(buffer, 20, false, std::nullopt, false, "busy"), ErrorIs(Error::NoSpaceLeft));
}

TEST(SkillReasons, ErrorsOutsideTheTableHaveNoWord) {
  // These go by name, so they hold whatever numbers the errors have.
  for (Error e : {Error::OutOfMemory, Error::ReadFailed, Error::UnsupportedEntry, Error::FileLimitExceeded,
                  Error::FileTooLarge, Error::TotalSizeExceeded, Error::DestinationUnavailable,
                  Error::CatalogUnavailable, Error::InvalidPath, Error::DefinitionTooLarge,
                  Error::InvalidSkillMutationResult, Error::RuntimeUnavailable}) {
    SCOPED_TRACE(errorName(e));
    EXPECT_EQ(skillReasonWord(e), std::nullopt);
  }
}

TEST(SkillReasons, OperationReplyRefusesMixedShapesAndFitsItsBufferExactly) {
  char buffer[256];
  InstallId id{};
  // Setting only the first and last byte shows that the id is written in array order and to its
  // full length.
  id[0] = 0xab;
  id[15] = 0xcd;
  // Refused with an install id, or without a reason; accepted with neither.
  EXPECT_THAT(writeSkillOperationReply(buffer, sizeof buffer, false, id, false, "busy"),
              ErrorIs(Error::InvalidSkillMutationResult));
  EXPECT_THAT(writeSkillOperationReply(buffer, sizeof buffer, false, std::nullopt, false, std::nullopt),
              ErrorIs(Error::InvalidSkillMutationResult));
  EXPECT_THAT(writeSkillOperationReply(buffer, sizeof buffer, true, std::nullopt, true, "busy"),
              ErrorIs(Error::InvalidSkillMutationResult));
  // Accepted with nothing left to verify is also a valid shape.
  auto accepted = writeSkillOperationReply(buffer, sizeof buffer, true, id, false, std::nullopt);
  ASSERT_TRUE(accepted.has_value());
  EXPECT_EQ(*accepted,
            R"({"accepted":true,"installId":"ab0000000000000000000000000000cd","verificationPending":false,"reason":null})");
  // The length is taken from a real reply, here 106 bytes, so the limit follows the text if its
  // format changes.
  const std::size_t exact = accepted->size();
  char tight[256];
  EXPECT_TRUE(writeSkillOperationReply(tight, exact, true, id, false, std::nullopt).has_value());
  // One byte less, 105, must be refused: the reply is never cut short.
  EXPECT_THAT(writeSkillOperationReply(tight, exact - 1, true, id, false, std::nullopt), ErrorIs(Error::NoSpaceLeft));
}

}  // namespace
}  // namespace app::skills
