/*
 * Checks the automation files on a real temporary folder through the POSIX IO interface: contents,
 * permissions, a compiled program's output and what remains after a failure. The fixture holds one
 * snapshot with two windows that the tests alter between calls. Expected status and accessibility
 * texts come from the same writers the code under test uses, so those checks cover the path to
 * disk and not the wording.
 */
#include "ui/automation/snapshot_files.h"

#include <sys/stat.h>

#include <string>

#include <gtest/gtest.h>

#include "tests/support/temp_dir.h"
#include "ui/automation/automation_status.h"
#include "ui/snapshot/accessibility_text.h"
#include "ui/snapshot/snapshot_program_test.h"

namespace ui::automation {
namespace {

using testing_support::TempDir;

// Keeps only the permission bits, so the result compares directly with values such as 0600.
unsigned modeOf(const std::string& path) {
  struct stat st {};
  EXPECT_EQ(::stat(path.c_str(), &st), 0) << path;
  return st.st_mode & 0777;
}

class SnapshotFilesTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // None of the three levels below the temporary folder exists yet, which makes the first write
    // create the missing parents too.
    folder_ = dir_.path() + "/a/b/automation";
    settings_.io = posixIo();
    // The settings borrow folder_'s buffer, so a test that assigns folder_ must set the pointer
    // and length again.
    settings_.folder = folder_.data();
    settings_.folderLength = folder_.size();
    windows_[0] = {1, Text("Main \"one\""), Rect{0, 0, 800, 600}, true};
    windows_[1] = {2, Text("Side"), Rect{0, 0, 400, 300}, false};
    snapshot_.windows = windows_;
    snapshot_.windowCount = 2;
    snapshot_.frame = 4;
  }
  std::string file(const char* name) const { return TempDir::read(folder_ + "/" + name); }
  // The writer has no drain here, so the text must fit in the 16384 bytes of the buffer.
  template <typename Write>
  std::string textOf(Write write) {
    char buffer[16384];
    ByteWriter out{buffer, sizeof buffer};
    EXPECT_EQ(write(snapshot_, out), PlatformError::Success);
    return std::string(out.buffered().view());
  }

  TempDir dir_;
  std::string folder_;
  AutomationSettings settings_{};
  SnapshotWindow windows_[2]{};
  RuntimeSnapshot snapshot_{};
};

TEST_F(SnapshotFilesTest, TheFirstCallCreatesTheFolderAndWritesTheThreeFilesPrivately) {
  ASSERT_EQ(writeAutomationSnapshotFiles(settings_, snapshot_), PlatformError::Success);
  EXPECT_EQ(file("snapshot.txt"), textOf(writeAutomationStatus));
  EXPECT_EQ(file("accessibility.txt"), textOf(writeAccessibilitySnapshot));
  EXPECT_EQ(file("windows.txt"), "window @w1 \"Main \"one\"\" focused=true\nwindow @w2 \"Side\" focused=false\n");
  EXPECT_EQ(modeOf(dir_.path() + "/a"), 0700u);
  EXPECT_EQ(modeOf(folder_), 0700u);
  for (const char* name : {"snapshot.txt", "accessibility.txt", "windows.txt"})
    EXPECT_EQ(modeOf(folder_ + "/" + name), 0600u) << name;
  // The same snapshot again gives the same bytes.
  const std::string before = file("snapshot.txt");
  ASSERT_EQ(writeAutomationSnapshotFiles(settings_, snapshot_), PlatformError::Success);
  EXPECT_EQ(file("snapshot.txt"), before);

  // With no windows the file is still rewritten, to an empty one, and the earlier two lines do not
  // linger.
  snapshot_.windowCount = 0;
  ASSERT_EQ(writeAutomationSnapshotFiles(settings_, snapshot_), PlatformError::Success);
  EXPECT_EQ(file("windows.txt"), "");
}

// Each window program's output appears once per window in the expected text, in snapshot order,
// and none of the built-in wording remains.
TEST_F(SnapshotFilesTest, ASnapshotHooksProgramWritesTheThreeTexts) {
  using snapshot_testing::Program;
  using snapshot_testing::ProgramHook;
  ProgramHook::reset();
  ProgramHook::set(SnapshotTextMode::status, 0, Program().literal("frame=").value(0, 1).literal("\n").collection(1));
  ProgramHook::set(SnapshotTextMode::status, 2, Program().literal("w").value(0, 1).literal(" ").value(1, 0).literal("\n"));
  ProgramHook::set(SnapshotTextMode::accessibility, 0, Program().literal("a11y nodes=").value(8, 1).literal("\n"));
  ProgramHook::set(SnapshotTextMode::windows, 0, Program().collection(1));
  ProgramHook::set(SnapshotTextMode::windows, 2, Program().literal("window ").value(1, 0).literal("\n"));
  snapshot_.compiledProgram = ProgramHook::hook;
  ASSERT_EQ(writeAutomationSnapshotFiles(settings_, snapshot_), PlatformError::Success);
  EXPECT_EQ(file("snapshot.txt"), "frame=4\nw1 Main \"one\"\nw2 Side\n");
  EXPECT_EQ(file("accessibility.txt"), "a11y nodes=2\n");
  EXPECT_EQ(file("windows.txt"), "window Main \"one\"\nwindow Side\n");
}

TEST_F(SnapshotFilesTest, AFailureKeepsTheFilesWrittenBeforeItAndLeavesTheRestAlone) {
  ASSERT_EQ(writeAutomationSnapshotFiles(settings_, snapshot_), PlatformError::Success);
  const std::string oldWindows = file("windows.txt");
  // A directory in the place of the second file makes its write fail after the first has
  // succeeded, and this works whatever rights the test runs with.
  ASSERT_EQ(::unlink((folder_ + "/accessibility.txt").c_str()), 0);
  ASSERT_EQ(::mkdir((folder_ + "/accessibility.txt").c_str(), 0700), 0);
  // Both the frame and a title change, so a fresh file can be told from a stale one.
  snapshot_.frame = 5;
  windows_[1].title = Text("Renamed");
  EXPECT_TRUE(failed(writeAutomationSnapshotFiles(settings_, snapshot_)));
  EXPECT_NE(file("snapshot.txt").find(" frame=5 "), std::string::npos);
  EXPECT_EQ(file("windows.txt"), oldWindows);
}

TEST_F(SnapshotFilesTest, APathThatDoesNotFitFailsAtTheFirstFile) {
  // The folder comes to 251 bytes; a slash and the 12 of snapshot.txt make 264, past the 256-byte
  // path buffer, while the folder alone still fits.
  folder_ = dir_.path() + "/" + std::string(250 - dir_.path().size(), 'd');
  settings_.folder = folder_.data();
  settings_.folderLength = folder_.size();
  EXPECT_EQ(writeAutomationSnapshotFiles(settings_, snapshot_), PlatformError::NoSpaceLeft);
}

}  // namespace
}  // namespace ui::automation
