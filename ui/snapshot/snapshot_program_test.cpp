// The compiled snapshot program's interpreter over hand-built snapshots: value tables and their
// formats, nested collections, escapes, and the fixed texts of broken programs (death tests).
#include "ui/snapshot/snapshot_program.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "ui/snapshot/snapshot_program_test.h"
#include "ui/runtime/build_constants.h"

namespace ui {
namespace {

using snapshot_testing::Program;
using snapshot_testing::ProgramHook;
using Mode = SnapshotTextMode;

class SnapshotProgramTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ProgramHook::reset();
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    windows_[0] = {1, Text("Main"), Rect{0, 0, 800, 600.5f}, true};
    windows_[1] = {2, Text("Side"), Rect{10, 20, 400, 300}, false};
    s_.windows = windows_;
    s_.windowCount = 2;
    s_.frame = 42;
    s_.processId = 7;
    s_.uptimeNs = 0;
    menuItems_[0] = MenuItemRecord{Text("Open"), Text("open"), Text("o"), {true, false, false, false, true}, false, 0};
    menuItems_[1] = MenuItemRecord{Text(""), Text(""), Text(""), {}, true, 0};
    menus_[0] = MenuRecord{Text("File"), menuItems_, 2};
    s_.menus = menus_;
    s_.menuCount = 1;
    contextItems_[0] = ContextMenuItem{Text("Copy"), 5, true, false};
    nodes_[0] = SnapshotNode{};
    nodes_[0].id = 9;
    nodes_[0].name = Text("a \"b\"");
    nodes_[0].contextMenu = contextItems_;
    nodes_[0].contextMenuCount = 1;
    s_.nodes = nodes_;
    s_.nodeCount = 1;
  }
  std::string text(Mode mode) {
    char buffer[16384];
    ByteWriter out{buffer, sizeof buffer};
    EXPECT_EQ(runSnapshotProgram(ProgramHook::hook, s_, mode, out), PlatformError::Success);
    return std::string(out.buffered().view());
  }

  SnapshotWindow windows_[2]{};
  MenuItemRecord menuItems_[2]{};
  MenuRecord menus_[1]{};
  ContextMenuItem contextItems_[1]{};
  SnapshotNode nodes_[1]{};
  RuntimeSnapshot s_{};
};

TEST(SnapshotValueTableTest, TheWholeSnapshotsTableHoldsItsCountersAndPresence) {
  RuntimeSnapshot s{};
  SnapshotWindow w[1] = {{1, Text("x"), Rect{}, true}};
  s.windows = w;
  s.windowCount = 1;
  s.frame = 5;
  s.processId = 99;
  s.markupWatchArmed = true;
  std::uint8_t t[kSnapshotValueTableBytes];
  fillSnapshotValueTable(s, t);
  std::uint64_t v;
  std::memcpy(&v, t, 8);
  EXPECT_EQ(v, kAutomationProtocolFingerprint);
  for (std::size_t k = 0; k < 12; ++k)
    EXPECT_EQ(t[snapshotSlotKindAt(k)], (k <= 6 || k == 8 || k == 9) ? 2 : 0) << k;
  std::memcpy(&v, t + snapshotSlotPayloadAt(0), 8);
  EXPECT_EQ(v, 5u);
  std::memcpy(&v, t + snapshotSlotPayloadAt(5), 8);
  EXPECT_EQ(v, 99u);
  std::memcpy(&v, t + snapshotSlotPayloadAt(8), 8);
  EXPECT_EQ(v, 1u);  // windows, views and nodes
  EXPECT_EQ(t[kSnapshotTableMarkAt], 1);
  const std::uint8_t presence[12] = {1, 0, 0, 0, 0, 1, 1, 0, 1, 0, 0, 0};
  for (std::size_t k = 0; k < 12; ++k) EXPECT_EQ(t[kSnapshotTablePresenceAt + k], presence[k]) << k;
  EXPECT_EQ(snapshotSlotKindAt(1), 40u);
  EXPECT_EQ(snapshotSlotPayloadAt(1), 48u);
  EXPECT_EQ(snapshotSlotLengthAt(1), 56u);
  EXPECT_EQ(kProgramRequestModeAt, 2u);
  EXPECT_EQ(kProgramRequestItemKindAt, 3u);
  EXPECT_EQ(kProgramRequestEscapeAt, 4u);
  EXPECT_EQ(kProgramRequestChunkLengthAt, 6u);
  EXPECT_EQ(kProgramContextCollectionAt, 8u);
  EXPECT_EQ(kProgramContextIndexAt, 12u);
  EXPECT_EQ(kProgramContextCountAt, 16u);
  EXPECT_EQ(kProgramContextDepthAt, 20u);
  EXPECT_EQ(kProgramContextParentAt, 24u);
}

TEST_F(SnapshotProgramTest, FormatsWriteEachKindOfValue) {
  ProgramHook::set(Mode::status, 0, Program().value(0, 1).literal(" ").value(0, 2).literal(" ").value(5, 3).literal(" ")
                                        .collection(1));
  ProgramHook::set(Mode::status, 2, Program().literal("|").value(1, 0).literal(":").value(5, 1).literal(":").value(0, 1));
  EXPECT_EQ(text(Mode::status), "42 0000002a 0000000000000007 |Main:600.5:1|Side:300:2");
  EXPECT_EQ(ProgramHook::contexts, "1:0/2 1:1/2 ");
  // An empty answer writes nothing.
  EXPECT_EQ(text(Mode::windows), "");
}

TEST_F(SnapshotProgramTest, NestedCollectionsReadTheirEnclosingItem) {
  ProgramHook::set(Mode::status, 0, Program().collection(5).collection(3));
  ProgramHook::set(Mode::status, 7, Program().value(0, 0).literal("(").value(1, 1).literal(")").collection(12));
  ProgramHook::set(Mode::status, 8, Program().literal(" ").value(0, 0).literal("/").value(4, 1).literal("/").value(3, 1));
  ProgramHook::set(Mode::status, 4, Program().literal(" node ").value(2, 1).literal(" ").value(4, 4).collection(11));
  ProgramHook::set(Mode::status, 5, Program().literal(" item ").value(0, 5).literal("=").value(1, 1));
  EXPECT_EQ(text(Mode::status), "File(2) Open/17/0 /0/1 node 9 [a][ ][\"][b][\"] item \\C\\o\\p\\y=5");
}

TEST_F(SnapshotProgramTest, SignedAndDoubleValuesAreWrittenInDecimal) {
  // A dispatch error's time stamp is signed.
  TraceRecord errors[1]{};
  errors[0].timestampNs = -5;
  errors[0].error = PlatformError::InvalidCommand;
  std::memcpy(errors[0].name, "x", 1);
  errors[0].nameLength = 1;
  s_.errors = errors;
  s_.errorCount = 1;
  ProgramHook::set(Mode::status, 0, Program().collection(9));
  ProgramHook::set(Mode::status, 15, Program().value(0, 1).literal(" ").value(1, 1).literal(" ").value(3, 0));
  EXPECT_EQ(text(Mode::status), "-5 286 x");
}

TEST_F(SnapshotProgramTest, BrokenProgramsEndTheProcessWithTheirText) {
  struct Case {
    const char* text;
    int itemKind;  // the program that breaks: 0 the top, 2 a window's
    Program program;
  };
  const Case cases[] = {
      {"truncated compiled snapshot literal", 0, Program().raw(std::string("\0\5\0abc", 6))},
      {"invalid compiled snapshot literal extent", 0, Program().raw(std::string("\0\5", 2))},
      {"invalid compiled snapshot instruction", 0, Program().literal("ok").raw("\3")},
      {"truncated compiled snapshot value", 0, Program().raw(std::string("\1\0\0", 3))},
      {"invalid compiled snapshot value", 0, Program().value(256, 1)},
      {"invalid compiled snapshot value", 0, Program().value(0, 6)},
      {"truncated compiled snapshot collection", 0, Program().raw("\2")},
      {"invalid compiled snapshot collection", 0, Program().collection(16)},
      {"invalid compiled snapshot byte capability", 0, Program().value(0, 0)},
      {"invalid compiled snapshot byte capability", 0, Program().value(200, 4)},
      {"invalid compiled snapshot numeric capability", 2, Program().value(1, 1)},
      {"invalid compiled snapshot numeric capability", 0, Program().value(7, 2)},
      {"invalid floating snapshot format", 2, Program().value(2, 2)},
      {"invalid floating snapshot format", 2, Program().value(2, 0)},
      {"invalid snapshot root collection", 2, Program().collection(1)},
      {"invalid snapshot root collection", 2, Program().collection(9)},
      {"invalid snapshot stage collection", 2, Program().collection(0)},
      {"invalid snapshot optional collection", 2, Program().collection(7)},
      {"invalid snapshot context collection", 0, Program().collection(11)},
      {"invalid snapshot menu collection", 2, Program().collection(12)},
      {"invalid snapshot tray collection", 0, Program().collection(13)},
      {"invalid snapshot rich tray collection", 0, Program().collection(14)},
      {"invalid snapshot rich tray collection", 2, Program().collection(15)},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    ProgramHook::reset();
    if (c.itemKind == 2) ProgramHook::set(Mode::status, 0, Program().collection(1));
    ProgramHook::set(Mode::status, c.itemKind, c.program);
    char buffer[256];
    ByteWriter out{buffer, sizeof buffer};
    EXPECT_DEATH((void)runSnapshotProgram(ProgramHook::hook, s_, Mode::status, out), c.text);
  }
  // A signed value in a hexadecimal format.
  TraceRecord errors[1]{};
  s_.errors = errors;
  s_.errorCount = 1;
  ProgramHook::reset();
  ProgramHook::set(Mode::status, 0, Program().collection(9));
  ProgramHook::set(Mode::status, 15, Program().value(0, 3));
  char buffer[256];
  ByteWriter out{buffer, sizeof buffer};
  EXPECT_DEATH((void)runSnapshotProgram(ProgramHook::hook, s_, Mode::status, out), "invalid signed snapshot format");
}

TEST_F(SnapshotProgramTest, AnswerSizesHaveTheirLimits) {
  char buffer[256];
  ByteWriter out{buffer, sizeof buffer};
  ProgramHook::reportedLength = kSnapshotProgramMaxBytes + 1;
  EXPECT_DEATH((void)runSnapshotProgram(ProgramHook::hook, s_, Mode::status, out),
               "invalid compiled snapshot program length");
  // An escape may grow its chunk six times (format 4), or twice (format 5), and no more.
  ProgramHook::reset();
  ProgramHook::set(Mode::status, 0, Program().collection(1));
  ProgramHook::set(Mode::status, 2, Program().value(1, 4));
  ProgramHook::escapeAnswer = 24;  // "Main": four bytes
  EXPECT_EQ(text(Mode::status).size(), 48u);
  ProgramHook::escapeAnswer = 25;
  EXPECT_DEATH((void)runSnapshotProgram(ProgramHook::hook, s_, Mode::status, out),
               "invalid compiled snapshot escaped extent");
  ProgramHook::set(Mode::status, 2, Program().value(1, 5));
  ProgramHook::escapeAnswer = 9;
  EXPECT_DEATH((void)runSnapshotProgram(ProgramHook::hook, s_, Mode::status, out),
               "invalid compiled snapshot escaped extent");
}

TEST_F(SnapshotProgramTest, ASinkErrorStopsTheProgramAndIsAnswered) {
  ProgramHook::set(Mode::status, 0, Program().literal("0123456789").collection(1));
  ProgramHook::set(Mode::status, 2, Program().literal("never"));
  char buffer[4];
  ByteWriter out{buffer, sizeof buffer};
  EXPECT_NE(runSnapshotProgram(ProgramHook::hook, s_, Mode::status, out), PlatformError::Success);
  EXPECT_EQ(ProgramHook::contexts, "");
}

}  // namespace
}  // namespace ui
