/*
 * Checks the dialog answer text in both directions: lists of paths are joined and split again, odd
 * separators are read, and a small buffer is filled to its last byte.
 */
#include "ui/runtime/open_dialog_paths.h"

#include <gtest/gtest.h>

#include <string>
#include <string_view>
#include <vector>

namespace ui {
namespace {

using namespace std::string_view_literals;

TEST(OpenDialogPaths, OrdinaryPathsAreTheLineFeedSeparatedText) {
  const std::string_view paths[] = {"/home/a/one.txt", "/home/a/two words.png", "/tmp/x"};
  EXPECT_EQ(openDialogAnswer(paths), "/home/a/one.txt\n/home/a/two words.png\n/tmp/x");
  EXPECT_EQ(openDialogPaths("/home/a/one.txt\n/home/a/two words.png\n/tmp/x"),
            (std::vector<std::string>{"/home/a/one.txt", "/home/a/two words.png", "/tmp/x"}));
}

TEST(OpenDialogPaths, ALineFeedInsideAPathTravelsAsAZeroByteAndComesBack) {
  const std::string_view paths[] = {"/d/line\nbreak.txt", "/d/plain.txt", "/d/\n\nboth\n"};
  const std::string text = openDialogAnswer(paths);
  // The sv suffix keeps the length of the literal; as a plain character pointer it would end at
  // the first zero byte. Separators stay line feeds, so the two kinds can be told apart when
  // reading.
  EXPECT_EQ(text, "/d/line\0break.txt\n/d/plain.txt\n/d/\0\0both\0"sv);
  EXPECT_EQ(openDialogPaths(text), (std::vector<std::string>{"/d/line\nbreak.txt", "/d/plain.txt", "/d/\n\nboth\n"}));
}

TEST(OpenDialogPaths, PiecesFollowTheDialogAnswerRules) {
  const struct {
    std::string_view text;
    std::vector<std::string> paths;
  } cases[] = {
      {"", {}},
      {"/a", {"/a"}},
      {"/a\n", {"/a"}},              // a final line feed adds no path
      {"/a\n\n/b", {"/a", "", "/b"}},  // two adjacent line feeds: an empty path between
      {"\n/b", {"", "/b"}},
  };
  // The empty text gives no path at all, not one empty path, while a leading line feed does give
  // an empty first path.
  for (const auto& c : cases) EXPECT_EQ(openDialogPaths(c.text), c.paths) << c.text;
}

TEST(OpenDialogPaths, AppendRefusesAPathThatDoesNotFitAndWritesNothing) {
  char buffer[8];
  std::size_t used = 0;
  ASSERT_TRUE(appendOpenDialogPath(buffer, sizeof buffer, used, 0, "/abc"));
  EXPECT_EQ(used, 4u);
  EXPECT_FALSE(appendOpenDialogPath(buffer, sizeof buffer, used, 1, "/def"));  // 5 bytes, 4 left
  EXPECT_EQ(used, 4u);
  // The separator and three path bytes take exactly the 4 bytes left, so a full buffer is
  // accepted. The refused call before it must have left used at 4 for this to fit.
  ASSERT_TRUE(appendOpenDialogPath(buffer, sizeof buffer, used, 1, "/d\n"));
  EXPECT_EQ(used, 8u);
  EXPECT_EQ(std::string_view(buffer, used), "/abc\n/d\0"sv);
}

}  // namespace
}  // namespace ui
