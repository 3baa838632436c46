/*
 * Fixes the status texts, the error messages, the buffer rules and the error maps that callers of
 * the ABI see. Most tests walk a table of cases and name the current one with SCOPED_TRACE, so a
 * failure shows which row broke. The buffer tests lean partly on the leak checker and the
 * sanitizer: a missing or a wrong free shows up there and not in an expectation. Each test
 * therefore releases what it had written.
 */
#include "engine/core/abi_status.h"

#include <cstdlib>
#include <string>
#include <string_view>

#include <gtest/gtest.h>

namespace engine::core {
namespace {

// Reads by length, since the copied bytes carry no terminating zero. A buffer still at {null, 0}
// reads as an empty string, which the success case of the outcome test relies on.
std::string textOf(const AbiBuffer& buffer) {
  return {reinterpret_cast<const char*>(buffer.bytes), static_cast<std::size_t>(buffer.length)};
}

TEST(AbiStatusTest, EveryStatusHasItsTextAndTheOthersReadDuvadAvazError) {
  struct Case {
    AbiStatus status;
    std::string_view text;
  };
  // 0, 7 and 9 lie among the named statuses yet share the general text; 26, 28 and the largest
  // value lie past the last named one, 25, and must fall back to it too.
  const Case cases[] = {
      {0, "DuvadAvaz error"},           {1, "invalid argument"},
      {2, "out of memory"},             {3, "busy"},
      {4, "stale run"},                 {5, "abort too late"},
      {6, "invalid state"},             {7, "DuvadAvaz error"},
      {8, "callback failed"},           {9, "DuvadAvaz error"},
      {10, "resource limit"},           {11, "Skill catalog invalid"},
      {12, "stale Skill catalog"},      {13, "Skill not found"},
      {14, "invalid Skill arguments"},  {15, "Skill policy violation"},
      {16, "Skill unavailable"},        {17, "stale compact operation"},
      {18, "checkpoint budget required"}, {19, "checkpoint corrupt"},
      {20, "checkpoint unsupported"},   {21, "checkpoint incompatible"},
      {22, "checkpoint I/O failed"},    {23, "logical Session conflict"},
      {24, "MCP catalog not refreshed"}, {25, "invalid MCP selection"},
      {26, "DuvadAvaz error"},          {28, "DuvadAvaz error"},
      {0xFFFFFFFFu, "DuvadAvaz error"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.status);
    EXPECT_EQ(abiStatusText(c.status), c.text);
  }
}

TEST(AbiStatusTest, StatusMessagesJoinTheStatusTextAndTheErrorName) {
  struct Case {
    AbiStatus status;
    Error error;
    std::string_view text;
  };
  // The writer joins whatever pair it is given and does not check that they belong together:
  // InvalidSessionState appears with 9 here, although the Runtime map gives it 6.
  const Case cases[] = {
      {3, Error::SessionBusy, "busy: SessionBusy"},
      {6, Error::RuntimeUnavailable, "invalid state: RuntimeUnavailable"},
      {3, Error::RuntimeBusy, "busy: RuntimeBusy"},
      {2, Error::OutOfMemory, "out of memory: OutOfMemory"},
      {10, Error::ResourceLimit, "resource limit: ResourceLimit"},
      {7, Error::NotImplemented, "DuvadAvaz error: NotImplemented"},
      {9, Error::InvalidSessionState, "DuvadAvaz error: InvalidSessionState"},
      {26, Error::RuntimeBusy, "DuvadAvaz error: RuntimeBusy"},
      {16, Error::UnsupportedFilesystem, "Skill unavailable: UnsupportedFilesystem"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    AbiBuffer out{};
    EXPECT_EQ(writeAbiStatusMessage(c.status, c.error, &out), c.status);
    EXPECT_EQ(textOf(out), c.text);
    // Each round allocates its own copy, so it has to be released before out goes out of scope.
    freeAbiBuffer(&out);
  }
}

// A caller that wants no text passes null; the three ways of writing an error must still return
// their status unchanged.
TEST(AbiStatusTest, ANullOutErrorStillGivesTheStatus) {
  EXPECT_EQ(writeAbiStatusMessage(3, Error::SessionBusy, nullptr), 3u);
  EXPECT_EQ(writeAbiFixedText(1, "runtime is required", nullptr), 1u);
  EXPECT_EQ((AbiOutcome{10, Error::ResourceLimit, {}}.write(nullptr)), 10u);
}

TEST(AbiStatusTest, AMessageThatDoesNotFitItsBufferIsTheOverflowText) {
  // "busy: " is 6 bytes; with the terminating zero a name of 185 bytes fills the 192 exactly.
  char buffer[kAbiStatusMessageBufferBytes];
  const std::string fits(185, 'N');
  EXPECT_EQ(formatAbiStatusMessage(3, fits, buffer), "busy: " + fits);
  // One byte more: 4 for "busy", 2 for the separator and 186 make 192, which leaves no room for
  // the terminating zero. The whole message is then replaced, not cut short.
  const std::string over(186, 'N');
  EXPECT_EQ(formatAbiStatusMessage(3, over, buffer), "DuvadAvaz operation failed");
}

TEST(AbiStatusTest, FixedTextsAreCopiedIntoMallocedBytes) {
  // The stale pointer is the stack address of out itself, so an attempt to free it would fail the
  // run.
  AbiBuffer out{reinterpret_cast<uint8_t*>(&out), 99};  // stale words are overwritten, not freed
  EXPECT_EQ(writeAbiFixedText(1, "runtime config is required", &out), 1u);
  ASSERT_NE(out.bytes, nullptr);
  EXPECT_EQ(textOf(out), "runtime config is required");
  freeAbiBuffer(&out);
  EXPECT_EQ(out.bytes, nullptr);
  EXPECT_EQ(out.length, 0u);
}

TEST(AbiStatusTest, AnEmptyCopyIsTheEmptyOutputAndAllocatesNothing) {
  // A copied empty text has length 0, so freeAbiBuffer would never free an allocation behind it;
  // the leak checker of the test build fails the run if one is made.
  AbiBuffer out{};
  copyAbiOutBytes("", &out);
  // The non-null pointer sets this result apart from a failed allocation, which leaves null with
  // the same length 0.
  EXPECT_NE(out.bytes, nullptr);
  EXPECT_EQ(out.length, 0u);
  freeAbiBuffer(&out);
  // The dummy pointer is not freed but is still reset, so after a release both words are zero in
  // every case.
  EXPECT_EQ(out.bytes, nullptr);
}

TEST(AbiStatusTest, FreeAbiBufferFreesOnlyNonEmptyBuffersAndAlwaysZeroes) {
  freeAbiBuffer(nullptr);

  // A pointer with length 0 is not freed (freeing this stack address would fail the sanitizer).
  uint8_t onStack[8] = {};
  AbiBuffer empty{onStack, 0};
  freeAbiBuffer(&empty);
  EXPECT_EQ(empty.bytes, nullptr);
  EXPECT_EQ(empty.length, 0u);

  // With no pointer there is nothing to free, yet the stray length 5 must not survive, or the
  // buffer would go on claiming bytes it lacks.
  AbiBuffer noPointer{nullptr, 5};
  freeAbiBuffer(&noPointer);
  EXPECT_EQ(noPointer.length, 0u);

  AbiBuffer owned{static_cast<uint8_t*>(std::malloc(16)), 16};
  freeAbiBuffer(&owned);  // not freeing it would fail the leak checker
  EXPECT_EQ(owned.bytes, nullptr);
  EXPECT_EQ(owned.length, 0u);
}

TEST(AbiStatusTest, AnOutcomeWritesItsFixedTextElseItsStatusMessage) {
  struct Case {
    AbiOutcome outcome;
    std::string_view text;
  };
  // The rows follow the order of choice. The first has both an error and a fixed text, and the
  // fixed text wins; the second has the error alone; the third has neither and gives the bare
  // status text. The last is a success, so its error and its text are both ignored and out stays
  // {null, 0}.
  const Case cases[] = {
      {{1, Error::InvalidArgument, "invalid builtin tool name"}, "invalid builtin tool name"},
      {{10, Error::ResourceLimit, {}}, "resource limit: ResourceLimit"},
      {{6, std::nullopt, {}}, "invalid state"},
      {{0, Error::ResourceLimit, "ignored"}, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    AbiBuffer out{};
    EXPECT_EQ(c.outcome.write(&out), c.outcome.status);
    EXPECT_EQ(textOf(out), c.text);
    freeAbiBuffer(&out);
  }
}

// Shared by the maps tested through named errors. The registry test has a row type of its own,
// because some numbers in its block have no name.
struct MapCase {
  Error error;
  AbiStatus status;
};

TEST(AbiStatusTest, RuntimeErrorsMapToTheirStatuses) {
  // The last three errors have no case of their own and check the fallback to 7.
  const MapCase cases[] = {
      {Error::OutOfMemory, 2},         {Error::ResourceLimit, 10},      {Error::RuntimeUnavailable, 6},
      {Error::InvalidSessionState, 6}, {Error::RuntimeBusy, 3},         {Error::SessionBusy, 3},
      {Error::InvalidWorkspace, 1},    {Error::WrongRuntime, 1},        {Error::WrongWorkspace, 1},
      {Error::InvalidSource, 1},       {Error::UnsupportedFilesystem, 16}, {Error::InvalidArgument, 7},
      {Error::RandomUnavailable, 7},   {Error::CoreError, 7},
  };
  for (const MapCase& c : cases) {
    SCOPED_TRACE(errorName(c.error));
    EXPECT_EQ(mapRuntimeErrorToAbiStatus(c.error), c.status);
  }
}

TEST(AbiStatusTest, SessionCreateErrorsMapToTheirStatuses) {
  // The last three errors have their own statuses at Runtime level (10, 3 and 1) but must fall to
  // 7 here, so the two maps cannot be merged unnoticed.
  const MapCase cases[] = {
      {Error::OutOfMemory, 2},          {Error::RuntimeUnavailable, 6}, {Error::NotRefreshed, 24},
      {Error::InvalidMcpBinding, 25},   {Error::InvalidSelection, 25},  {Error::DuplicateToolName, 1},
      {Error::InvalidBudget, 1},        {Error::InvalidProfile, 1},     {Error::InvalidWorkspaceRoot, 1},
      {Error::InvalidWorkspaceHome, 1}, {Error::ToolNotInRuntime, 1},   {Error::ShellToolDisabled, 1},
      {Error::ResourceLimit, 7},        {Error::SessionBusy, 7},        {Error::InvalidWorkspace, 7},
  };
  for (const MapCase& c : cases) {
    SCOPED_TRACE(errorName(c.error));
    EXPECT_EQ(mapSessionCreateErrorToAbiStatus(c.error), c.status);
  }
}

TEST(AbiStatusTest, RegistryErrorsMapByTheirNumbers) {
  struct Case {
    std::uint16_t number;
    AbiStatus status;
  };
  // 164 and 223 lie just outside the block of 165 to 222 and give 7, while both of its ends give
  // 1. The numbers that differ inside it are listed with ordinary neighbours, such as 205 and 207
  // around 206, so a range that is off by one fails.
  const Case cases[] = {
      {57, 2},  {164, 7}, {165, 1}, {167, 1}, {168, 10}, {169, 10}, {170, 1}, {173, 1},
      {175, 1}, {188, 1}, {196, 1}, {205, 1}, {206, 7},  {207, 1},  {213, 1}, {214, 7},
      {215, 7}, {216, 7}, {217, 1}, {218, 7}, {219, 10}, {220, 1},  {221, 1}, {222, 1},
      {223, 7}, {129, 7}, {965, 7}, {1081, 1},  // NotRegularFile: a package manifest
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.number);
    // The cast produces values without an enumerator as well, and the map has to answer for those
    // by number.
    EXPECT_EQ(mapRegistryErrorToAbiStatus(static_cast<Error>(c.number)), c.status);
  }
}

TEST(AbiStatusTest, ArgumentCheckErrorsAreOutOfMemoryResourceLimitOrInvalidArgument) {
  // RuntimeBusy stands for errors that have nothing to do with arguments: the Runtime map gives it
  // 3, but after an argument check it is 1 like the rest.
  const MapCase cases[] = {
      {Error::OutOfMemory, 2}, {Error::ResourceLimit, 10}, {Error::InvalidUtf8, 1},
      {Error::InvalidArgument, 1}, {Error::InvalidSchema, 1}, {Error::RuntimeBusy, 1},
  };
  for (const MapCase& c : cases) {
    SCOPED_TRACE(errorName(c.error));
    EXPECT_EQ(mapArgumentCheckErrorToAbiStatus(c.error), c.status);
  }
}

}  // namespace
}  // namespace engine::core
