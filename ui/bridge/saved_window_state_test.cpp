#include "ui/bridge/saved_window_state.h"

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace ui::bridge {
namespace {

class SavedWindowStateTest : public ::testing::Test {
 protected:
  void SetUp() override {
    char folder[] = "/tmp/window-state-XXXXXX";
    ASSERT_NE(mkdtemp(folder), nullptr);
    root_ = folder;
    configureWindowStateFile(file_, posixIo(), root_ + "/state");
    ASSERT_TRUE(file_.enabled);
  }
  void TearDown() override { std::filesystem::remove_all(root_); }
  std::string path() const { return root_ + "/state/windows.ksn"; }
  std::string fileText() const {
    std::ifstream in(path(), std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
  }
  void writeText(const std::string& text) {
    std::filesystem::create_directories(root_ + "/state");
    std::ofstream(path(), std::ios::binary) << text;
  }
  std::optional<SavedWindowEntry> load(std::string_view label) {
    buffer_.assign(kWindowStateBufferBytes, '\0');
    return loadWindowState(file_, label, buffer_.data(), buffer_.size());
  }
  static SavedWindowEntry entry(std::uint64_t id, std::string_view label, float x = 0) {
    SavedWindowEntry e;
    e.id = id;
    e.label = label;
    e.title = "T";
    e.x = x;
    return e;
  }

  std::string root_;
  WindowStateFile file_{};
  std::vector<char> buffer_;
};

TEST_F(SavedWindowStateTest, WritesTheFileByteForByteAndReadsItBack) {
  SavedWindowEntry main = entry(1, "main");
  main.title = "Orvane";
  main.x = 1.25f;
  main.y = -3;
  main.width = 1024;
  main.height = 700.5f;
  main.focused = true;
  main.maximized = true;
  ASSERT_EQ(saveWindowState(file_, main), PlatformError::Success);
  ASSERT_EQ(saveWindowState(file_, entry(2, "side", 10)), PlatformError::Success);
  EXPECT_EQ(fileText(),
            ".{\n  .windows = .{\n"
            "    .{ .id = 1, .label = \"main\", .title = \"Orvane\", .open = true, .focused = true, .x = 1.25, .y = -3, "
            ".width = 1024, .height = 700.5, .scale = 1, .maximized = true, .fullscreen = false },\n"
            "    .{ .id = 2, .label = \"side\", .title = \"T\", .open = true, .focused = false, .x = 10, .y = 0, "
            ".width = 720, .height = 480, .scale = 1, .maximized = false, .fullscreen = false },\n"
            "  },\n}\n");
  auto got = load("main");
  ASSERT_TRUE(got.has_value());
  EXPECT_EQ(got->id, 1u);
  EXPECT_EQ(got->title, "Orvane");
  EXPECT_EQ(got->x, 1.25f);
  EXPECT_EQ(got->y, -3.0f);
  EXPECT_EQ(got->width, 1024.0f);
  EXPECT_EQ(got->height, 700.5f);
  EXPECT_TRUE(got->maximized);
  EXPECT_FALSE(load("other").has_value());
  EXPECT_FALSE(load("").has_value());
}

TEST_F(SavedWindowStateTest, MergesByLabelAndKeepsAtMostSixteen) {
  ASSERT_EQ(saveWindowState(file_, entry(1, "main", 1)), PlatformError::Success);
  ASSERT_EQ(saveWindowState(file_, entry(1, "main", 2)), PlatformError::Success);
  EXPECT_EQ(load("main")->x, 2.0f);
  // Another window that got id 1 in another run keeps its own record beside this one.
  ASSERT_EQ(saveWindowState(file_, entry(1, "other", 3)), PlatformError::Success);
  EXPECT_EQ(load("main")->x, 2.0f);
  EXPECT_EQ(load("other")->x, 3.0f);
  for (std::uint64_t i = 3; i <= 16; ++i) {
    const std::string label = "w" + std::to_string(i);
    ASSERT_EQ(saveWindowState(file_, entry(i, label)), PlatformError::Success);
  }
  const std::string full = fileText();
  ASSERT_EQ(saveWindowState(file_, entry(17, "w17")), PlatformError::Success);
  EXPECT_EQ(fileText(), full);
  ASSERT_EQ(saveWindowState(file_, entry(0, "")), PlatformError::Success);
  EXPECT_EQ(fileText(), full);
  ASSERT_EQ(saveWindowState(file_, entry(0, "w5", 9)), PlatformError::Success);
  EXPECT_EQ(load("w5")->x, 9.0f);
}

TEST_F(SavedWindowStateTest, EscapedLabelsRoundTrip) {
  const std::string label = std::string("a\tb\"c\x01") + "\\d";
  ASSERT_EQ(saveWindowState(file_, entry(3, label, 7)), PlatformError::Success);
  EXPECT_NE(fileText().find(".label = \"a\\tb\\\"c\\x01\\\\d\""), std::string::npos);
  auto got = load(label);
  ASSERT_TRUE(got.has_value());
  EXPECT_EQ(got->label, label);
  EXPECT_EQ(got->x, 7.0f);
}

TEST_F(SavedWindowStateTest, FieldLookupIsTolerant) {
  writeText(".{\n  .windows = .{\n"
            "    .{ .id = 4, .label = \"a\", .title = \"a.xyz\", .open = yes, .focused = truex, .x = 5, .width = 1e3 },\n"
            "    .{ .label = \"b\", .height = 9 },\n"
            "  },\n}\n");
  auto a = load("a");
  ASSERT_TRUE(a.has_value());
  EXPECT_EQ(a->x, 0.0f);  // ".x" first occurs inside the title ".xyz": no number after its "="
  EXPECT_EQ(a->width, 1.0f);
  EXPECT_TRUE(a->open);
  EXPECT_TRUE(a->focused);
  auto b = load("b");
  ASSERT_TRUE(b.has_value());
  EXPECT_EQ(b->id, 0u);
  EXPECT_EQ(b->width, 720.0f);
  EXPECT_EQ(b->height, 9.0f);
}

TEST_F(SavedWindowStateTest, AFailedSaveLeavesTheOldFileWhole) {
  ASSERT_EQ(saveWindowState(file_, entry(1, "main", 1)), PlatformError::Success);
  const std::string before = fileText();
  for (IoCall call : {IoCall::rename, IoCall::fsync, IoCall::pwrite, IoCall::pread}) {
    SCOPED_TRACE(static_cast<int>(call));
    FailingIo failing(posixIo());
    failing.failCall(call, PlatformError::IoFailed);
    WindowStateFile faulty = file_;
    faulty.io = failing.io();
    EXPECT_EQ(saveWindowState(faulty, entry(2, "side")), PlatformError::IoFailed);
    EXPECT_EQ(fileText(), before);
  }
  std::size_t entries = 0;
  for (const auto& e : std::filesystem::directory_iterator(root_ + "/state")) entries += e.is_regular_file() ? 1 : 0;
  EXPECT_EQ(entries, 1u);  // no temp left behind
}

TEST_F(SavedWindowStateTest, ASaveThatChangesNoByteOfTheFileWritesNothing) {
  // Each save runs over an I/O whose temp-name draw (the first step of a rewrite) fails: a save
  // that rewrites the file answers that error, a save that finds its text there answers success.
  struct Case {
    const char* name;
    std::string before;  // the file's text before the save ("" = saved from entry(1, "main", 4))
    SavedWindowEntry save;
    bool writes;
  };
  SavedWindowEntry moved = entry(1, "main", 5);
  SavedWindowEntry refocused = entry(1, "main", 4);
  refocused.focused = true;
  ASSERT_EQ(saveWindowState(file_, entry(1, "main", 4)), PlatformError::Success);
  const std::string saved = fileText();
  const Case cases[] = {
      {"the same report again", saved, entry(1, "main", 4), false},
      {"another x", saved, moved, true},
      {"focused now", saved, refocused, true},
      {"the same entries with a byte after the trailer", saved + " ", entry(1, "main", 4), true},
      {"the same entries written by hand without the last line feed", saved.substr(0, saved.size() - 1),
       entry(1, "main", 4), true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    writeText(c.before);
    FailingIo failing(posixIo());
    failing.failCall(IoCall::randomBytes, PlatformError::IoFailed, 1, true);
    WindowStateFile faulty = file_;
    faulty.io = failing.io();
    EXPECT_EQ(saveWindowState(faulty, c.save), c.writes ? PlatformError::IoFailed : PlatformError::Success);
    EXPECT_EQ(fileText(), c.before);
  }
  // Over a working I/O a changed report is still written.
  ASSERT_EQ(saveWindowState(file_, moved), PlatformError::Success);
  EXPECT_EQ(load("main")->x, 5.0f);
}

TEST_F(SavedWindowStateTest, PathsThatDoNotFitTurnPersistenceOff) {
  WindowStateFile file{};
  // The whole path, folder, "/" and "windows.ksn", is at most 1,200 bytes.
  configureWindowStateFile(file, posixIo(), std::string(1188, 'd'));
  EXPECT_TRUE(file.enabled);
  configureWindowStateFile(file, posixIo(), std::string(1189, 'd'));
  EXPECT_FALSE(file.enabled);
  configureWindowStateFile(file, posixIo(), "");
  EXPECT_TRUE(file.enabled);
  EXPECT_EQ(std::string_view(file.path, file.pathLength), "windows.ksn");
}

}  // namespace
}  // namespace ui::bridge
