/*
 * Checks the Glob tool's documents and errors against real file names, running each GlobToolTest
 * case twice, once for each way of holding ripgrep's output. The fixture's parameter chooses the
 * way, and since the expectations do not depend on it, the cases also hold the two forms to the
 * same answers. Files are created with put() and calls go through glob(), which gives back the
 * document or the error. Two plain tests at the end cover the document writer and the tool
 * description without running ripgrep.
 */
#include "engine/tools/code_search/glob_tool.h"

#include <string>

#include <fmt/format.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "engine/support/text.h"
#include "engine/tools/code_search/grep_tool.h"
#include "engine/tools/code_search/ripgrep_tool_fixture_test.h"
#include "engine/tools/core/tool_context.h"
#include "tests/support/matchers.h"
#include "tests/support/temp_dir.h"

namespace engine::tools {
namespace {

using testing::HasSubstr;
using testing::StartsWith;
using testing_support::ErrorIs;
using testing_support::IsOkAndHolds;

// Steps on by one byte after each hit, so overlapping hits would count as well. The tests search
// for a name's ending together with its closing quote, which occurs once for each listed name.
std::size_t occurrences(std::string_view text, std::string_view what) {
  std::size_t n = 0;
  for (std::size_t at = text.find(what); at != std::string_view::npos; at = text.find(what, at + 1)) ++n;
  return n;
}

class GlobToolTest : public testing_code_search::RipgrepToolFixture {
 protected:
  // Hides the fixture's two-argument form: only names matter to Glob, so every file gets the same
  // content.
  void put(std::string_view name) { RipgrepToolFixture::put(name, "x\n"); }

  std::expected<std::string, Error> glob(std::string_view input) { return runTool(&globTool, input); }
};

// The parameter is false for one form and true for the other; the name function labels them in the
// test output.
INSTANTIATE_TEST_SUITE_P(BothForms, GlobToolTest, ::testing::Values(false, true),
                         &testing_code_search::ripgrepFormName);

// Covers a listing well past the cap and one exactly at it: 250 names are cut to 100 and flagged,
// while 100 names are all kept and not flagged.
TEST_P(GlobToolTest, KeepsTheFirstHundredNamesAndCountsThemAll) {
  for (int i = 0; i < 250; ++i) put(fmt::format("many/f{}.kiln", i));
  for (int i = 0; i < 100; ++i) put(fmt::format("some/g{}.kiln", i));
  // Lies beside the 250 matches but does not fit the pattern, so a count of 251 would mean the
  // glob was not applied.
  put("many/other.txt");
  auto many = glob(R"({"pattern":"*.kiln","path":"many"})");
  ASSERT_TRUE(many.has_value());
  // Only the start of the first name is fixed, since ripgrep does not promise which file it lists
  // first.
  EXPECT_THAT(*many, StartsWith(R"({"filenames":["many/f)"));
  EXPECT_THAT(*many, testing::EndsWith(R"(],"numFiles":250,"truncated":true,"durationMs":0})"));
  EXPECT_EQ(occurrences(*many, ".kiln\""), 100u);
  auto some = glob(R"({"pattern":"*.kiln","path":"some"})");
  ASSERT_TRUE(some.has_value());
  EXPECT_THAT(*some, testing::EndsWith(R"(],"numFiles":100,"truncated":false,"durationMs":0})"));
  EXPECT_EQ(occurrences(*some, ".kiln\""), 100u);
}

TEST_P(GlobToolTest, NoMatchGivesTheEmptyDocument) {
  put("a.txt");
  // ripgrep exits with 1 when it lists nothing, and that must give an empty document rather than
  // GlobExecFailed.
  EXPECT_THAT(glob(R"({"pattern":"*.kiln"})"),
              IsOkAndHolds(R"({"filenames":[],"numFiles":0,"truncated":false,"durationMs":0})"));
}

TEST_P(GlobToolTest, NamesComeOutAsRipgrepPrintedThemEscaped) {
  // On disk the name holds two quotes and one backslash; in the document each of them has a
  // backslash in front.
  put("q/say \"hi\"\\.kiln");
  EXPECT_THAT(glob(R"({"pattern":"*.kiln","path":"q"})"),
              IsOkAndHolds(R"({"filenames":["q/say \"hi\"\\.kiln"],"numFiles":1,"truncated":false,"durationMs":0})"));
  // Without a path the search starts at ".", so the same file is now spelled with a leading "./".
  EXPECT_THAT(glob(R"({"pattern":"**/*.kiln"})"),
              IsOkAndHolds(R"({"filenames":["./q/say \"hi\"\\.kiln"],"numFiles":1,"truncated":false,"durationMs":0})"));
  // A path naming a file lists that file.
  put("q/plain.kiln");
  EXPECT_THAT(glob(R"({"pattern":"*.kiln","path":"q/plain.kiln"})"),
              IsOkAndHolds(R"({"filenames":["q/plain.kiln"],"numFiles":1,"truncated":false,"durationMs":0})"));
}

// Names from other systems: a line feed inside a name, and a byte that is not UTF-8 (Latin-1
// "é"). Each file is one entry, and the document stays UTF-8.
TEST_P(GlobToolTest, HostileNamesAreOneEntryEachAndEscaped) {
  put("h/two\nlines.kiln");
  // The hex escape ends at the dot, which is not a hex digit, so the name holds the single byte E9
  // there.
  put("h/caf\xe9.kiln");
  auto listed = glob(R"({"pattern":"*.kiln","path":"h"})");
  ASSERT_TRUE(listed.has_value());
  EXPECT_TRUE(support::isValidUtf8(*listed));
  // In a raw string the \n is a backslash and a letter, which is the escaped form the document
  // must hold, not a line feed.
  EXPECT_THAT(*listed, HasSubstr(R"("h/two\nlines.kiln")"));
  // The three bytes EF BF BD are U+FFFD in UTF-8, put in place of the one byte that could not be
  // decoded.
  EXPECT_THAT(*listed, HasSubstr("\"h/caf\xef\xbf\xbd.kiln\""));
  EXPECT_THAT(*listed, testing::EndsWith(R"(],"numFiles":2,"truncated":false,"durationMs":0})"));
  // Together with numFiles this shows that the line feed did not split its name into two entries.
  EXPECT_EQ(occurrences(*listed, ".kiln\""), 2u);
}

TEST_P(GlobToolTest, NeverTakesAPatternOrPathForAnOption) {
  // Folder and file both begin with a hyphen, so either one would be open to being read as an
  // option.
  put("-d/-x.kiln");
  EXPECT_THAT(glob(R"({"pattern":"-x.kiln","path":"-d"})"),
              IsOkAndHolds(R"({"filenames":["-d/-x.kiln"],"numFiles":1,"truncated":false,"durationMs":0})"));
}

TEST_P(GlobToolTest, RefusesBadInputsWithTheirErrors) {
  EXPECT_THAT(glob(R"({"path":"."})"), ErrorIs(Error::MissingPattern));
  EXPECT_THAT(glob(R"({"pattern":""})"), ErrorIs(Error::EmptyPattern));
  EXPECT_THAT(glob(R"({"pattern":"*","path":"no/such"})"), ErrorIs(Error::PathNotFound));
  // The detail holds the absolute path, although the input gave a relative one.
  EXPECT_EQ(detail_, "path not found: '" + work_ + "/no/such' (用绝对路径或 ~/...?)");
  // A glob ripgrep cannot parse fails the listing with ripgrep's own words.
  EXPECT_THAT(glob(R"({"pattern":"a[","path":"."})"), ErrorIs(Error::GlobExecFailed));
  EXPECT_THAT(detail_, StartsWith("ripgrep failed (exit 2): "));
  // ripgrep quotes the glob; the detail's 300 bytes of it end before a character cut in two.
  std::string longGlob = "ab[";
  // 200 characters of two bytes make 400 bytes, more than the 300 the detail may hold, so the
  // message is certain to be cut within or before this run.
  for (int i = 0; i < 200; ++i) longGlob += "\xc3\xa9";
  EXPECT_THAT(glob(R"({"pattern":")" + longGlob + R"(","path":"."})"), ErrorIs(Error::GlobExecFailed));
  // The upper bound is the 25-byte lead plus the excerpt. The excerpt may be shorter, since a
  // character split by the limit is dropped whole; the UTF-8 check below would fail if half of one
  // stayed.
  EXPECT_LE(detail_.size(), std::string_view("ripgrep failed (exit 2): ").size() + kRipgrepFailureDetailBytes);
  EXPECT_TRUE(support::isValidUtf8(detail_));
}

TEST(GlobDocument, EscapesAndCounts) {
  // The count of 7 with only two names shows that numFiles is the number passed in, not the length
  // of the list.
  EXPECT_EQ(globResultDocument({"a\"b", "c\\d"}, 7, true),
            R"({"filenames":["a\"b","c\\d"],"numFiles":7,"truncated":true,"durationMs":0})");
}

TEST(GlobDescription, TheAgentLineOnlyWhenOffered) {
  ToolSetOptions plain;
  // "Tasks" begins with "Task" but is another name, so the tool names must be compared whole.
  plain.offeredToolNames = {"Grep", "Tasks"};
  ToolSetOptions withTask;
  withTask.offeredToolNames = {"Task"};
  const std::string base =
      "- Fast file pattern matching tool that works with any codebase size\n"
      "- Supports glob patterns like \"**/*.js\" or \"src/**/*.ts\"\n"
      "- Returns matching file paths sorted by modification time\n"
      "- Use this tool when you need to find files by name patterns";
  EXPECT_THAT(describeGlobTool(plain), IsOkAndHolds(base));
  EXPECT_THAT(describeGlobTool(withTask),
              IsOkAndHolds(base +
                           "\n- When you are doing an open ended search that may require multiple "
                           "rounds of globbing and grepping, use the Agent tool instead"));
}

}  // namespace
}  // namespace engine::tools
