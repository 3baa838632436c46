/*
 * Checks the name rules and the text parser directly, and the scan and read against real files in
 * a temporary folder. The fixture points the settings at that folder through the POSIX operations,
 * so links, directories and modification times behave as they do on disk. Its tests write files,
 * call scan or parse, and then look at both the result and what is left in the folder.
 */
#include "ui/automation/command_files.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>

#include <gtest/gtest.h>

#include "tests/support/temp_dir.h"
#include "ui/automation/automation_commands.h"

namespace ui::automation {
namespace {

using testing_support::TempDir;

bool exists(const std::string& path) { return ::access(path.c_str(), F_OK) == 0; }

class CommandFilesTest : public ::testing::Test {
 protected:
  void SetUp() override {
    settings_.io = posixIo();
    // The folder is passed as a pointer and a length, so the path's characters must stay in place
    // for the whole test.
    settings_.folder = dir_.path().data();
    settings_.folderLength = dir_.path().size();
    // 200 ms leaves a file just written fresh, while one moved back by a whole second is clearly
    // stale.
    setCommandStaleAgeNs(settings_, 200'000'000);
  }
  // The name comes back without a terminator, so the string is built from the length; a length of
  // 0 gives "".
  std::string scan() {
    char name[kCommandFileNameCapacity];
    const std::size_t n = scanAutomationCommandFiles(settings_, name);
    return std::string(name, n);
  }
  // Each call reads into the same buffer_, so check a command's argument before calling parse
  // again.
  AutomationCommand parse() { return parseAutomationCommand(settings_, buffer_, sizeof buffer_); }
  // Moves the file's modification time back by the given seconds.
  void age(const std::string& name, int seconds) {
    struct stat st;
    ASSERT_EQ(::stat(dir_.file(name).c_str(), &st), 0);
    // utimensat sets both times, so the current access time is passed back and only the
    // modification time moves.
    timespec times[2] = {st.st_atim, st.st_mtim};
    times[1].tv_sec -= seconds;
    ASSERT_EQ(::utimensat(AT_FDCWD, dir_.file(name).c_str(), times, 0), 0);
  }

  TempDir dir_;
  AutomationSettings settings_{};
  char buffer_[kAutomationCommandBufferBytes];
};

TEST(CommandFileNameTest, NamesFollowTheNumberAndLengthRules) {
  struct Case {
    std::string_view name;
    bool valid;
    std::uint64_t number;
  };
  const std::string longest = "command-" + std::string(52, '0') + "7.txt";  // 65 bytes
  // The two long names each break a single rule. Without its first character the name is 64 bytes
  // and fails on the prefix alone; the full one would carry 7 but is one byte too long.
  const Case cases[] = {
      {"command-7.txt", true, 7},
      {"command-10.txt", true, 10},
      {"command-1_0.txt", true, 10},
      {"command-1__0.txt", true, 10},
      {"command-18446744073709551615.txt", true, ~0ull},
      {"command-18446744073709551616.txt", false, 0},
      {"command-_1.txt", false, 0},
      {"command-1_.txt", false, 0},
      {"command-.txt", false, 0},
      {"Command-1.txt", false, 0},
      {"command-1.TXT", false, 0},
      {"command-1a.txt", false, 0},
      {"command-+1.txt", false, 0},
      {std::string_view(longest).substr(1), false, 0},  // not the prefix
      {longest, false, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const auto n = commandFileNumber(c.name);
    ASSERT_EQ(n.has_value(), c.valid);
    if (c.valid) {
      EXPECT_EQ(*n, c.number);
    }
  }
  // 8 + 51 + 1 + 4 = 64 bytes, the longest name accepted; the leading zeros do not change the
  // value.
  const std::string sixtyFour = "command-" + std::string(51, '0') + "7.txt";
  ASSERT_EQ(sixtyFour.size(), 64u);
  EXPECT_EQ(commandFileNumber(sixtyFour), 7u);
}

TEST_F(CommandFilesTest, TheScanKeepsTheSmallestNumberOfRegularFilesOnly) {
  EXPECT_EQ(scan(), "");
  dir_.write("command-10.txt", "wait\n");
  dir_.write("command-_1.txt", "wait\n");
  dir_.write("command-1_.txt", "wait\n");
  dir_.write("Command-1.txt", "wait\n");
  dir_.write("command-1.TXT", "wait\n");
  dir_.write("notes.txt", "wait\n");
  // Its number would beat 10, so only the length rule keeps it out of the result below.
  dir_.write("command-" + std::string(53, '0') + "1.txt", "wait\n");  // 66 bytes, number 1
  EXPECT_EQ(scan(), "command-10.txt");
  dir_.write("command-7.txt", "wait\n");
  EXPECT_EQ(scan(), "command-7.txt");
  // Both new entries have numbers below 7. The link points to a regular file, so it would win if
  // the stat followed links.
  ASSERT_EQ(::mkdir(dir_.file("command-2.txt").c_str(), 0700), 0);
  ASSERT_EQ(::symlink(dir_.file("command-7.txt").c_str(), dir_.file("command-3.txt").c_str()), 0);
  EXPECT_EQ(scan(), "command-7.txt");
}

TEST_F(CommandFilesTest, CommandsAreReadAndDeletedInNumberOrderAndOthersStay) {
  // As text, "command-10.txt" sorts before "command-7.txt", so this order of results shows that
  // the numbers are compared by value.
  dir_.write("command-10.txt", "shortcut ten\n");
  dir_.write("command-7.txt", "  shortcut   seven  \r\n");
  dir_.write("command-_1.txt", "wait\n");
  AutomationCommand first = parse();
  ASSERT_EQ(first.present, 1);
  EXPECT_EQ(first.kind, static_cast<std::uint8_t>(AutomationCommandKind::shortcut));
  EXPECT_EQ(first.argument.view(), "seven");
  EXPECT_FALSE(exists(dir_.file("command-7.txt")));
  AutomationCommand second = parse();
  EXPECT_EQ(second.argument.view(), "ten");
  AutomationCommand none = parse();
  EXPECT_EQ(none.present, 0);
  EXPECT_EQ(none.error, PlatformError::Success);
  EXPECT_TRUE(exists(dir_.file("command-_1.txt")));
}

TEST_F(CommandFilesTest, AnIncompleteFileWaitsAndGoesUnreadOnceStale) {
  // There is no line feed at the end, so the file counts as unfinished although "wait" is a whole
  // command.
  dir_.write("command-1.txt", "wait");
  AutomationCommand c = parse();
  EXPECT_EQ(c.present, 0);
  EXPECT_EQ(c.error, PlatformError::Success);
  EXPECT_TRUE(exists(dir_.file("command-1.txt")));
  age("command-1.txt", 1);
  c = parse();
  EXPECT_EQ(c.present, 0);
  EXPECT_EQ(c.error, PlatformError::Success);
  EXPECT_FALSE(exists(dir_.file("command-1.txt")));
  // An empty file is incomplete too.
  dir_.write("command-2.txt", "");
  EXPECT_EQ(parse().present, 0);
  EXPECT_TRUE(exists(dir_.file("command-2.txt")));
}

TEST_F(CommandFilesTest, TheSizeLimitIsOneByteBelowTheBuffer) {
  // 5 bytes of "wait ", the filler and a line feed add up to exactly kCommandFileMaxBytes, 16,447.
  dir_.write("command-1.txt", "wait " + std::string(kCommandFileMaxBytes - 6, 'x') + "\n");
  AutomationCommand c = parse();
  ASSERT_EQ(c.present, 1);
  EXPECT_EQ(c.kind, static_cast<std::uint8_t>(AutomationCommandKind::wait));
  EXPECT_EQ(c.argument.size, kCommandFileMaxBytes - 6);
  // One more filler byte makes 16,448, which fills the buffer. The file ends in a line feed, so it
  // is refused for its size and not as incomplete.
  dir_.write("command-2.txt", "wait " + std::string(kCommandFileMaxBytes - 5, 'x') + "\n");
  c = parse();
  EXPECT_EQ(c.present, 0);
  EXPECT_EQ(c.error, PlatformError::CommandTooLarge);
  EXPECT_FALSE(exists(dir_.file("command-2.txt")));
}

TEST(CommandTextTest, WordsMatchExactlyWithTheirArgumentRules) {
  using K = AutomationCommandKind;
  // For a case that expects an error, kind and argument are placeholders and are not compared.
  struct Case {
    std::string_view text;
    PlatformError error;
    K kind;
    std::string_view argument;
  };
  constexpr PlatformError kOk = PlatformError::Success, kBad = PlatformError::InvalidCommand;
  const Case cases[] = {
      {"wait", kOk, K::wait, ""},
      {"wait for it", kOk, K::wait, "for it"},
      {"WAIT", kBad, {}, ""},
      {"widget-click", kBad, {}, ""},
      {"widget-click  \t ", kBad, {}, ""},
      {"bridge", kBad, {}, ""},
      {"profile", kBad, {}, ""},
      {"profile maybe", kBad, {}, ""},
      {"profile on", kOk, K::profile, "on"},
      {"profile off", kOk, K::profile, "off"},
      {"wait\tnow", kBad, {}, ""},
      {"reload extra words", kOk, K::reload, ""},
      {"focus-next side", kOk, K::focus_next, ""},
      {"focus-previous", kOk, K::focus_previous, ""},
      {"focus side panel", kOk, K::focus, "side panel"},
      {"provenance main 5", kOk, K::provenance, "main 5"},
      {"tray-action 3", kOk, K::tray_action, "3"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    const AutomationCommand got = parseCommandText(c.text);
    EXPECT_EQ(got.error, c.error);
    EXPECT_EQ(got.present, c.error == kOk ? 1 : 0);
    if (c.error != kOk) continue;
    EXPECT_EQ(got.kind, static_cast<std::uint8_t>(c.kind));
    EXPECT_EQ(got.argument.view(), c.argument);
  }
  // Blank text is apart from the table because it gives present 0 without an error, which the loop
  // above treats as a contradiction.
  EXPECT_EQ(parseCommandText(" \r\n").present, 0);
  EXPECT_EQ(parseCommandText(" \r\n").error, PlatformError::Success);
  // Every word of the table parses to its own kind.
  for (std::size_t k = 0; k < kAutomationCommandKindCount; ++k) {
    const CommandWord& w = kAutomationCommandWords[k];
    // " arg" satisfies the required, optional and dropped rules alike; only onOff needs a fixed
    // value. A word listed twice would fail here, because the search stops at its first index.
    const std::string text = std::string(w.word) + (w.rule == ArgumentRule::onOff ? " on" : " arg");
    EXPECT_EQ(parseCommandText(text).kind, k) << text;
  }
}

}  // namespace
}  // namespace ui::automation
