#include "engine/tools/code_search/grep_paging.h"

#include <string>
#include <vector>

#include <fmt/format.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "engine/tools/capture/capture_spool.h"
#include "tests/support/matchers.h"
#include "tests/support/temp_dir.h"

namespace engine::tools {
namespace {

using testing_support::ErrorIs;
using testing_support::IsOk;
using testing_support::IsOkAndHolds;

std::string numberedLines(int count) {
  std::string text;
  for (int i = 1; i <= count; ++i) text += fmt::format("line {}\n", i);
  return text;
}

std::string notice(std::uint64_t first, std::uint64_t end, std::uint64_t total, std::uint64_t next) {
  return fmt::format("\n[appliedLimit: showing lines {}-{} of {}; pass offset={} for the next page]\n",
                     first, end, total, next);
}

class GrepPagingTest : public ::testing::Test {
 protected:
  // A sealed capture holding the bytes.
  ToolCaptureSpool sealedCapture(std::string_view bytes) {
    auto spool = openToolCaptureSpool(dir_.path(), kCaptureLimitBytes);
    EXPECT_THAT(spool, IsOk());
    if (!bytes.empty()) {
      EXPECT_THAT(appendToolCaptureSpool(*spool, bytes), IsOk());
    }
    // An empty capture cannot be finished; sealing it as a child's capture is.
    if (bytes.empty()) {
      EXPECT_THAT(sealToolCaptureSpool(*spool), IsOk());
    } else {
      EXPECT_THAT(finishToolCaptureSpool(*spool), IsOk());
    }
    return std::move(*spool);
  }

  // The spooled form's page of the bytes, or its error.
  std::expected<std::string, Error> pageSpooled(std::string_view bytes, std::uint64_t offset,
                                                std::uint64_t limit) {
    ToolCaptureSpool source = sealedCapture(bytes);
    auto destination = openToolCaptureSpool(dir_.path(), kCaptureLimitBytes);
    if (!destination) return std::unexpected(destination.error());
    if (auto paged = pageCaptureSpool(source, *destination, offset, limit); !paged) {
      return std::unexpected(paged.error());
    }
    return contents(*destination);
  }

  static std::expected<std::string, Error> contents(ToolCaptureSpool& spool) {
    if (spool.captured == 0) return std::string();
    const std::uint64_t size = spool.captured;
    if (auto sealed = finishToolCaptureSpool(spool); !sealed) return std::unexpected(sealed.error());
    return readCaptureSpoolRange(spool, 0, size);
  }

  testing_support::TempDir dir_;
};

// The same selection through both forms; the inputs end with a line feed, so both give the
// same bytes.
TEST_F(GrepPagingTest, BothFormsKeepTheSameLinesAndNotice) {
  struct Case {
    const char* name;
    int lines;
    std::uint64_t offset;
    std::uint64_t limit;
    int firstKept;  // 1-based; lastKept < firstKept: none
    int lastKept;
    std::string notice;
  };
  const Case kCases[] = {
      {"first page of 600", 600, 0, 250, 1, 250, notice(1, 250, 600, 250)},
      {"last page of 600", 600, 500, 250, 501, 600, notice(501, 600, 600, 600)},
      {"fewer lines than the limit", 100, 0, 250, 1, 100, ""},
      {"no limit", 100, 0, 0, 1, 100, ""},
      {"exactly the limit", 100, 0, 100, 1, 100, ""},
      {"one line short", 100, 0, 99, 1, 99, notice(1, 99, 100, 99)},
      {"offset past the end", 10, 20, 250, 1, 0, notice(11, 10, 10, 10)},
      {"offset with no limit", 10, 4, 0, 5, 10, notice(5, 10, 10, 10)},
      {"no lines at all", 0, 5, 250, 1, 0, ""},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    std::string want;
    for (int i = c.firstKept; i <= c.lastKept; ++i) want += fmt::format("line {}\n", i);
    want += c.notice;
    const std::string input = numberedLines(c.lines);
    EXPECT_THAT(pageTextLines(input, c.offset, c.limit), IsOkAndHolds(want));
    EXPECT_THAT(pageSpooled(input, c.offset, c.limit), IsOkAndHolds(want));
  }
}

TEST_F(GrepPagingTest, EmptyLinesCountAndAnUnendedLastLineIsALine) {
  // Lines: "a", "", "b", "" and the unended "c": five.
  const std::string_view input = "a\n\nb\n\nc";
  EXPECT_THAT(pageTextLines(input, 1, 3), IsOkAndHolds("\nb\n\n" + notice(2, 4, 5, 4)));
  EXPECT_THAT(pageSpooled(input, 1, 3), IsOkAndHolds("\nb\n\n" + notice(2, 4, 5, 4)));
  // The spooled form copies the last line as it stands; the in-memory form ends every line.
  EXPECT_THAT(pageSpooled(input, 4, 1), IsOkAndHolds("c" + notice(5, 5, 5, 5)));
  EXPECT_THAT(pageTextLines(input, 4, 1), IsOkAndHolds("c\n" + notice(5, 5, 5, 5)));
  EXPECT_THAT(pageTextLines("c", 0, 1), IsOkAndHolds("c\n"));
  // A carriage return is an ordinary byte.
  EXPECT_THAT(pageTextLines("a\r\nb\r\n", 1, 1), IsOkAndHolds("b\r\n" + notice(2, 2, 2, 2)));
}

TEST_F(GrepPagingTest, ALineAcrossTheChunkBoundaryComesOutWholeOnce) {
  // The second line starts 10 bytes before the 65,536-byte boundary and ends 10 bytes after it.
  const std::string first(kCaptureChunkBytes - 11, 'a');
  const std::string second = std::string(10, 'b') + std::string(10, 'c');
  const std::string input = first + "\n" + second + "\nthird\n";
  ASSERT_LT(first.size() + 1, kCaptureChunkBytes);
  ASSERT_GT(first.size() + 1 + second.size(), kCaptureChunkBytes);
  EXPECT_THAT(pageSpooled(input, 1, 1), IsOkAndHolds(second + "\n" + notice(2, 2, 3, 2)));
  EXPECT_THAT(pageTextLines(input, 1, 1), IsOkAndHolds(second + "\n" + notice(2, 2, 3, 2)));
  // Kept from the straddling line on: every byte, the line feeds at their places.
  EXPECT_THAT(pageSpooled(input, 1, 0), IsOkAndHolds(second + "\nthird\n" + notice(2, 3, 3, 3)));
  // A last line without a line feed that the boundary splits counts once.
  const std::string unended = first + "\n" + second;
  EXPECT_THAT(pageSpooled(unended, 0, 1), IsOkAndHolds(first + "\n" + notice(1, 1, 2, 1)));
}

TEST_F(GrepPagingTest, CopyAppendsTheWholeCaptureFromItsStart) {
  const std::string input = numberedLines(20000);  // several chunks
  ToolCaptureSpool source = sealedCapture(input);
  ASSERT_THAT(readCaptureSpoolRange(source, 0, 10), IsOk());  // moves the position
  auto destination = openToolCaptureSpool(dir_.path(), kCaptureLimitBytes);
  ASSERT_THAT(destination, IsOk());
  ASSERT_THAT(appendToolCaptureSpool(*destination, "head\n"), IsOk());
  ASSERT_THAT(copyCaptureSpool(source, *destination), IsOk());
  EXPECT_THAT(contents(*destination), IsOkAndHolds("head\n" + input));
}

TEST_F(GrepPagingTest, RefusesAnUnsealedSourceAndADestinationThatIsFull) {
  auto open = openToolCaptureSpool(dir_.path(), kCaptureLimitBytes);
  ASSERT_THAT(open, IsOk());
  auto destination = openToolCaptureSpool(dir_.path(), 16);
  ASSERT_THAT(destination, IsOk());
  EXPECT_THAT(pageCaptureSpool(*open, *destination, 0, 1), ErrorIs(Error::ArtifactCaptureNotSealed));
  EXPECT_THAT(copyCaptureSpool(*open, *destination), ErrorIs(Error::ArtifactCaptureNotSealed));

  ToolCaptureSpool source = sealedCapture(numberedLines(3));
  // The lines fit in 16 bytes; the notice that follows them does not.
  EXPECT_THAT(pageCaptureSpool(source, *destination, 0, 2), ErrorIs(Error::ArtifactTooLarge));
  ToolCaptureSpool sealedDestination = sealedCapture("x");
  EXPECT_THAT(copyCaptureSpool(source, sealedDestination), ErrorIs(Error::ArtifactSpoolClosed));
}

TEST(GrepDefinitionsHeader, OnlyIdentifiersOfAtMost128BytesQualify) {
  struct Case {
    const char* name;
    std::string pattern;
    bool want;
  };
  const Case kCases[] = {
      {"plain", "add", true},
      {"underscore start and digits", "_add2", true},
      {"128 bytes", std::string(128, 'a'), true},
      {"129 bytes", std::string(129, 'a'), false},
      {"dot and star", "add.*", false},
      {"digit first", "2add", false},
      {"empty", "", false},
      {"dash", "add-on", false},
      {"non-ASCII", "caf\xc3\xa9", false},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(isDefinitionsHeaderPattern(c.pattern), c.want);
  }
}

TEST(AppliedLimitNotice, TheLongestFitsItsBuffer) {
  std::array<char, kAppliedLimitNoticeBufferBytes> buffer{};
  const std::uint64_t most = UINT64_MAX;
  const std::string_view text = writeAppliedLimitNotice(buffer, most, most, most, most);
  EXPECT_EQ(text.size(), 149u);
  EXPECT_EQ(text, notice(most, most, most, most));
}

}  // namespace
}  // namespace engine::tools
