/*
 * Tests the form of log lines, their wholeness across threads and lengths, and the fixed numbers
 * and names of errors. Most log tests read lines back through an AppLogCapture. The real path to
 * standard error is tested in a child process, because a capture would divert the lines before
 * they are written.
 */
#include "app/base/app_log.h"

#include <iterator>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "app/base/child_stderr_test.h"
#include "app/base/errors.h"

namespace app {
namespace {

TEST(AppLog, WritesLevelWordColonMessageAndLineFeedToStandardError) {
  auto child = testing_child::runChildTest("AppLogChild.DISABLED_WriteTwoLines");
  // Searches for the three lines as one run, so their order and line feeds are checked while other
  // output around them is allowed.
  EXPECT_NE(child.err.find("error: first line\nwarn: second\nwarning: third\n"), std::string::npos) << child.err;
}

// Not a check by itself: the DISABLED_ prefix keeps it out of ordinary runs, and the test above
// starts it by its full name, so the two names must change together.
TEST(AppLogChild, DISABLED_WriteTwoLines) {
  appLog(LogLevel::Error, "first line");
  appLog(LogLevel::Warn, "second");
  appLog(LogLevel::Warning, "third");
}

TEST(AppLog, LinesOfManyThreadsStayWhole) {
  AppLogCapture capture;
  std::vector<std::thread> threads;
  for (int t = 0; t < 8; ++t)
    threads.emplace_back([t] {
      // Each thread repeats its own letter, so a mixed line would show a foreign one.
      for (int i = 0; i < 50; ++i) appLog(LogLevel::Info, std::string(100, static_cast<char>('a' + t)));
    });
  for (auto& th : threads) th.join();
  auto lines = capture.lines();
  // 8 threads with 50 lines each.
  ASSERT_EQ(lines.size(), 400u);
  for (const auto& line : lines) {
    ASSERT_EQ(line.size(), 6u + 100u + 1u);
    EXPECT_EQ(line.substr(0, 6), "info: ");
    // The message starts at index 6 and has 100 equal letters, so the first different character is
    // the line feed at 106.
    EXPECT_EQ(line.find_first_not_of(line[6], 6), 106u);
  }
}

// Formatted lines come through whole on both sides of the stack buffer's size.
TEST(AppLog, FormattedLinesComeThroughWholeWhateverTheirLength) {
  AppLogCapture capture;
  // The suffix counts too: 1023 letters plus ":1023" make 1028 bytes, already past the 1,024-byte
  // buffer.
  const std::size_t lengths[] = {0, 1, 1023, 1024, 1025, 5000};
  for (const std::size_t length : lengths) {
    appLogFormat(LogLevel::Error, "{}:{}", std::string(length, 'x'), length);
  }
  const auto lines = capture.lines();
  ASSERT_EQ(lines.size(), std::size(lengths));
  for (std::size_t i = 0; i < std::size(lengths); ++i) {
    EXPECT_EQ(lines[i], "error: " + std::string(lengths[i], 'x') + ":" + std::to_string(lengths[i]) + "\n") << lengths[i];
  }
}

// Formatted lines whose message is exactly one byte short of the stack buffer, fills it, or
// overruns it by one come through whole, as do arguments that straddle its end.
TEST(AppLog, FormattedLinesAtTheStackBuffersEdgeComeThroughWhole) {
  AppLogCapture capture;
  const std::size_t lengths[] = {1023, 1024, 1025};
  for (const std::size_t length : lengths) {
    // The 11 bytes taken off are the ten b's and the bar, so the message is exactly `length`
    // bytes: 1013 + 10 + 1 = 1024 still fits, and 1025 takes the heap path.
    appLogFormat(LogLevel::Warning, "{}{}|", std::string(length - 11, 'a'), std::string(10, 'b'));
  }
  const auto lines = capture.lines();
  ASSERT_EQ(lines.size(), std::size(lengths));
  for (std::size_t i = 0; i < std::size(lengths); ++i) {
    EXPECT_EQ(lines[i], "warning: " + std::string(lengths[i] - 11, 'a') + std::string(10, 'b') + "|\n") << lengths[i];
  }
}

TEST(AppErrors, NumbersAndNamesAreFixed) {
  struct Case { Error e; std::uint16_t number; std::string_view name; };
  const Case cases[] = {
      {Error::NoSpaceLeft, 8, "NoSpaceLeft"},           {Error::OutOfMemory, 26, "OutOfMemory"},
      {Error::Overflow, 33, "Overflow"},                 {Error::InvalidCharacter, 234, "InvalidCharacter"},
      {Error::UnexpectedToken, 478, "UnexpectedToken"},  {Error::InvalidNumber, 479, "InvalidNumber"},
      {Error::DuplicateField, 480, "DuplicateField"},    {Error::UnknownField, 481, "UnknownField"},
      {Error::MissingField, 482, "MissingField"},        {Error::SyntaxError, 484, "SyntaxError"},
      {Error::UnexpectedEndOfInput, 485, "UnexpectedEndOfInput"},
      {Error::ProjectionCapacity, 502, "ProjectionCapacity"}, {Error::Invalid, 648, "Invalid"},
      {Error::Unexpected, 4, "Unexpected"},              {Error::QueueFull, 74, "QueueFull"},
      {Error::ImageTooLarge, 450, "ImageTooLarge"},      {Error::WrongThread, 647, "WrongThread"},
      {Error::UnsupportedImage, 988, "UnsupportedImage"},
  };
  // Checks number and name separately, so renumbering or renaming a listed error fails here.
  for (const Case& c : cases) {
    EXPECT_EQ(errorNumber(c.e), c.number) << c.name;
    EXPECT_EQ(errorName(c.e), c.name);
  }
  // A number no error takes (the table grows, so not one next to the taken ones).
  EXPECT_EQ(errorName(static_cast<Error>(65535)), "Unknown");
}

}  // namespace
}  // namespace app
