#include "ui/runtime/runtime_command_hooks.h"

#include <cstring>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "ui/runtime/runtime_commands.h"

namespace ui {
namespace {

// A test extension: answers the configured bytes and keeps the request it was asked.
std::string gRequest;
std::string gAnswer;
std::size_t answeringHook(const void* request, std::size_t length, void* answer, std::size_t capacity) {
  // Each call replaces the previous request, so after several dispatches only the last one can be
  // inspected.
  gRequest.assign(static_cast<const char*>(request), length);
  std::memcpy(answer, gAnswer.data(), std::min(capacity, gAnswer.size()));
  // The full size is returned even when the copy was cut to the capacity, which lets a test
  // present an answer that is too long without writing past the buffer.
  return gAnswer.size();
}
std::string bytes(std::initializer_list<std::uint8_t> b) { return std::string(b.begin(), b.end()); }
// Takes the bytes in the machine's own order, the order requestWord reads back, so the two agree
// on either endianness.
std::string word(std::uint32_t v) { return std::string(reinterpret_cast<const char*>(&v), 4); }
// Copies the bytes out instead of casting the pointer, which keeps alignment and aliasing rules.
// The caller must know that at + 4 lies within gRequest, hence the size assertions ahead of most
// reads.
std::uint32_t requestWord(std::size_t at) {
  std::uint32_t v = 0;
  std::memcpy(&v, gRequest.data() + at, 4);
  return v;
}
std::uint16_t requestHalf(std::size_t at) {
  std::uint16_t v = 0;
  std::memcpy(&v, gRequest.data() + at, 2);
  return v;
}

struct Handler {
  std::vector<std::string> commands;
  // The descriptor's context pointer brings the instance back into this static function. Ids are
  // stored as owned strings, so they stay readable after the dispatch has returned.
  static PlatformError handle(void* c, RuntimeState*, const RuntimeEvent* e) noexcept {
    if (e->eventKind() == RuntimeEventKind::command)
      static_cast<Handler*>(c)->commands.emplace_back(e->payload.command.commandId.view());
    return PlatformError::Success;
  }
};

int gUpdateChecks = 0;
// Reports success, which makes dispatchRuntimeCommand return at once; a counted check therefore
// leaves no command with the handler.
PlatformError countUpdateCheck(void*, std::uint8_t) noexcept {
  ++gUpdateChecks;
  return PlatformError::Success;
}

class CommandHooksTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // In this style the death test starts the test program again and runs this one test up to the
    // fatal statement, rather than continuing from a bare fork.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    gRequest.clear();
    gUpdateChecks = 0;
    state_ = allocateRuntimeState();
    ASSERT_NE(state_, nullptr);
    RuntimeOptions o{};
    o.maxImagePixelBytes = kMinImagePixelBytes;
    initRuntimeState(*state_, o);
    // The descriptor holds a pointer to handler_; both are members of the fixture, so the handler
    // lives as long as the descriptor does.
    descriptor_.context = &handler_;
    descriptor_.eventHandler = Handler::handle;
  }
  void TearDown() override { freeRuntimeState(state_); }

  PlatformError dispatch(std::string_view id) {
    return dispatchRuntimeCommand(*state_, descriptor_, CommandInvocation{Text(id), 1, Text(), 0, 0, CommandSource::menu});
  }
  // Two tray icons (ids 5 and 6); icon 6 has a row "open" (item 1) and a row with sub-items
  // 20 "one" and 21 "two" (disabled).
  void addTray() {
    state_->statusItemCount = 2;
    // The first icon has no rows. A test that expects index 1 would therefore notice a lookup that
    // merely took the first record.
    state_->statusItems[0].statusItemId = 5;
    state_->statusItems[0].live = true;
    StatusItemRecord& item = state_->statusItems[1];
    item.statusItemId = 6;
    item.live = true;
    item.rowCount = 2;
    setText(item.rows[0].command, item.rows[0].commandLength, "open");
    item.rows[0].itemId = 1;
    item.rows[0].visible = true;
    item.rows[1].itemId = 2;
    item.rows[1].subItemCount = 2;
    // The whole sub-item is assigned before its command is written; in the other order the
    // assignment would wipe the text again.
    item.rows[1].subItems[0] = StatusSubItem{20, true, {}, 0, {}, 0, false};
    setText(item.rows[1].subItems[0].command, item.rows[1].subItems[0].commandLength, "one");
    item.rows[1].subItems[1] = StatusSubItem{21, false, {}, 0, {}, 0, false};
    setText(item.rows[1].subItems[1].command, item.rows[1].subItems[1].commandLength, "two");
  }
  // The text must fit the 128 bytes. No NUL is added, because the length byte alone marks the end.
  static void setText(char (&out)[128], std::uint8_t& length, std::string_view text) {
    std::memcpy(out, text.data(), text.size());
    length = static_cast<std::uint8_t>(text.size());
  }

  RuntimeState* state_ = nullptr;
  Handler handler_;
  HostDescriptor descriptor_{};
};

TEST_F(CommandHooksTest, TheDispatchQuestionCarriesTheIdAndItsAnswerDecides) {
  state_->hooks.commandDispatch = answeringHook;
  const std::string longId(200, 'c');
  gAnswer = bytes({0, 0, 0, 0});
  // The built-in check refuses ids over 128 bytes, so success for 200 bytes shows that the hook's
  // answer stands in its place.
  EXPECT_EQ(dispatch(longId), PlatformError::Success);
  ASSERT_EQ(gRequest.size(), kCommandDispatchRequestBytes);
  EXPECT_EQ(requestHalf(0), 69);
  EXPECT_EQ(requestHalf(2), 0);
  // The length word reports all 200 bytes although only the first 128 travel with the request, so
  // a hook can tell that the id was cut.
  EXPECT_EQ(requestWord(4), 200u);
  EXPECT_EQ(gRequest.substr(8), std::string(128, 'c'));
  dispatch("ab");
  EXPECT_EQ(requestWord(4), 2u);
  // The byte after "ab" is zero, so nothing of the longer id asked before it shows through.
  EXPECT_EQ(gRequest.substr(8, 3), std::string("ab\0", 3));
  // 0 delivers, the built-in validation skipped; 1 refuses; 2 is the check-for-updates command.
  EXPECT_EQ(dispatch("a/b"), PlatformError::Success);
  EXPECT_EQ(handler_.commands.back(), "a/b");
  const std::size_t delivered = handler_.commands.size();
  gAnswer = bytes({1, 0, 0, 0});
  // This id would pass the built-in validation; the refusal can only come from the hook.
  EXPECT_EQ(dispatch("app.fine"), PlatformError::InvalidCommand);
  EXPECT_EQ(handler_.commands.size(), delivered);
  state_->options.platform.slots.checkForUpdates = countUpdateCheck;
  gAnswer = bytes({2, 0, 0, 0});
  // The id differs from kCheckForUpdatesCommand, so it is the answer 2 that leads to the platform
  // slot.
  EXPECT_EQ(dispatch("app.update-now"), PlatformError::Success);
  EXPECT_EQ(gUpdateChecks, 1);
  EXPECT_EQ(handler_.commands.size(), delivered);
  gAnswer = bytes({0, 0, 0, 0});
  EXPECT_EQ(dispatch(kCheckForUpdatesCommand), PlatformError::Success);  // 0: delivered, not checked
  EXPECT_EQ(gUpdateChecks, 1);
  EXPECT_EQ(handler_.commands.back(), kCheckForUpdatesCommand);
}

TEST_F(CommandHooksTest, ABrokenDispatchAnswerEndsTheProcess) {
  state_->hooks.commandDispatch = answeringHook;
  struct Case { std::string answer; const char* text; };
  // In order: a decision past 2, a non-zero byte behind the decision, an answer one byte short and
  // one a byte too long.
  const Case cases[] = {{bytes({3, 0, 0, 0}), "^invalid compiled command dispatch\n"},
                        {bytes({0, 0, 1, 0}), "^invalid compiled command reserved bytes\n"},
                        {bytes({0, 0, 0}), "^invalid compiled command result size\n"},
                        {bytes({0, 0, 0, 0, 0}), "^invalid compiled command result size\n"}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    gAnswer = c.answer;
    EXPECT_DEATH(dispatch("app.x"), c.text);
  }
}

TEST_F(CommandHooksTest, TheStatusSelectionListsTheRecordsAndPicksOne) {
  addTray();
  state_->hooks.statusSelection = answeringHook;
  // The answer is a kind byte with three zero bytes, then the index of the chosen record: kind 1,
  // index 1.
  gAnswer = bytes({1, 0, 0, 0}) + word(1);
  // No record has the id 77. The hook's pick is returned all the same, since findStatusItem does
  // not compare ids again.
  EXPECT_EQ(findStatusItem(*state_, 77), &state_->statusItems[1]);
  ASSERT_EQ(gRequest.size(), kStatusSelectionRequestBytes);
  EXPECT_EQ(requestHalf(0), 837);
  EXPECT_EQ(requestWord(4), 77u);
  EXPECT_EQ(requestWord(8), 2u);
  EXPECT_EQ(requestWord(12), 0u);
  // Records start at byte 16 and take 8 bytes each: the live byte first, the id four bytes later.
  // Icon 5 is at 16 and 20, icon 6 at 24 and 28, and the six unfilled places make up the 48 zero
  // bytes from 32 on.
  EXPECT_EQ(gRequest[16], 1);
  EXPECT_EQ(requestWord(20), 5u);
  EXPECT_EQ(gRequest[24], 1);
  EXPECT_EQ(requestWord(28), 6u);
  EXPECT_EQ(gRequest.substr(32), std::string(48, '\0'));
  // Kinds 0 and 3 both mean that no item was chosen, even though icon 6 exists, and the command
  // then falls back to "tray.action".
  for (std::uint8_t kind : {std::uint8_t{0}, std::uint8_t{3}}) {
    gAnswer = bytes({kind, 0, 0, 0}) + word(kCompiledNone);
    EXPECT_EQ(findStatusItem(*state_, 6), nullptr);
    EXPECT_EQ(statusItemCommand(*state_, 6, 1), kTrayActionCommand);
  }
}

TEST_F(CommandHooksTest, ABrokenStatusSelectionEndsTheProcess) {
  addTray();
  state_->hooks.statusSelection = answeringHook;
  // In order: an index past the last place, kind 2 without an index, kind 0 with one, an unknown
  // kind, a non-zero byte behind the kind, and an answer lacking its index word.
  const std::string cases[] = {bytes({1, 0, 0, 0}) + word(8), bytes({2, 0, 0, 0}) + word(kCompiledNone),
                               bytes({0, 0, 0, 0}) + word(0), bytes({4, 0, 0, 0}) + word(kCompiledNone),
                               bytes({1, 9, 0, 0}) + word(0), bytes({1, 0, 0, 0})};
  for (const std::string& answer : cases) {
    gAnswer = answer;
    EXPECT_DEATH(findStatusItem(*state_, 6), "^invalid compiled command status selection\n");
  }
  // The answer is valid here, so the count of 9 is the only thing left to end the process.
  gAnswer = bytes({0, 0, 0, 0}) + word(kCompiledNone);
  state_->statusItemCount = 9;
  EXPECT_DEATH(findStatusItem(*state_, 6), "^command status capacity\n");
}

TEST_F(CommandHooksTest, TheCommandMenuNamesTheRowOrSubItemAndItsActionability) {
  addTray();
  state_->hooks.commandMenu = answeringHook;
  // The three words are the row, the sub-item within it and the actionable flag; row 1 with
  // sub-item 1 is "two".
  gAnswer = word(1) + word(1) + word(1);
  EXPECT_EQ(statusItemCommand(*state_, 6, 99), "two");
  // A 16-byte head, 16 bytes for row 0, then 16 for row 1 followed by 12 for each of its two
  // sub-items: 72 bytes. Row 0 thus starts at 16, row 1 at 32, and the sub-items at 48 and 60.
  ASSERT_EQ(gRequest.size(), 16u + 16 + (16 + 2 * 12));
  EXPECT_EQ(requestHalf(0), 581);
  EXPECT_EQ(requestWord(4), 99u);
  EXPECT_EQ(requestWord(8), 2u);
  EXPECT_EQ(requestWord(16), 1u);                    // row 0: item id
  EXPECT_EQ(gRequest.substr(20, 4), bytes({0, 1, 0, 0}));  // disabled, visible, kind, sub-items
  EXPECT_EQ(requestWord(24), 4u);                    // command length
  EXPECT_EQ(requestWord(32), 2u);                    // row 1
  EXPECT_EQ(gRequest[39], 2);
  EXPECT_EQ(requestWord(48), 20u);                   // its first sub-item
  EXPECT_EQ(gRequest[52], 1);
  EXPECT_EQ(requestWord(56), 3u);
  EXPECT_EQ(requestWord(60), 21u);
  EXPECT_EQ(gRequest[64], 0);
  EXPECT_TRUE(isStatusItemActionable(*state_, 6, 99));  // the extension says so, not the enabled byte
  gAnswer = word(0) + word(kCompiledNone) + word(0);
  EXPECT_EQ(statusItemCommand(*state_, 6, 99), "open");
  EXPECT_FALSE(isStatusItemActionable(*state_, 6, 99));
  // With no row chosen, not even id 1, which row 0 carries, is looked up by the built-in rule.
  gAnswer = word(kCompiledNone) + word(kCompiledNone) + word(0);
  EXPECT_EQ(statusItemCommand(*state_, 6, 1), kTrayActionCommand);
  EXPECT_FALSE(isStatusItemActionable(*state_, 6, 1));
}

TEST_F(CommandHooksTest, ABrokenCommandMenuAnswerEndsTheProcess) {
  addTray();
  state_->hooks.commandMenu = answeringHook;
  struct Case { std::string answer; const char* text; };
  // The tray has two rows and only row 1 has sub-items, two of them. The cases go past those
  // limits, name a sub-item without a row, use a flag other than 0 or 1, set the flag without a
  // row, and leave out the third word.
  const Case cases[] = {
      {word(2) + word(kCompiledNone) + word(0), "^invalid compiled command menu row\n"},
      {word(0) + word(0) + word(0), "^invalid compiled command menu option\n"},  // row 0 has no sub-items
      {word(1) + word(2) + word(0), "^invalid compiled command menu option\n"},
      {word(kCompiledNone) + word(0) + word(0), "^invalid compiled command menu option\n"},
      {word(0) + word(kCompiledNone) + word(2), "^invalid compiled command menu flags\n"},
      {word(kCompiledNone) + word(kCompiledNone) + word(1), "^invalid compiled command menu flags\n"},
      {word(0) + word(kCompiledNone), "^invalid compiled command result size\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    gAnswer = c.answer;
    EXPECT_DEATH(statusItemCommand(*state_, 6, 1), c.text);
  }
  gAnswer = word(kCompiledNone) + word(kCompiledNone) + word(0);
  state_->statusItems[1].rowCount = 33;
  EXPECT_DEATH(statusItemCommand(*state_, 6, 1), "^command menu capacity\n");
  // The row count is restored first, or the row limit would end the process before the sub-item
  // limit is reached.
  state_->statusItems[1].rowCount = 2;
  state_->statusItems[1].rows[1].subItemCount = 9;
  EXPECT_DEATH(statusItemCommand(*state_, 6, 1), "^command segment capacity\n");
}

TEST_F(CommandHooksTest, TheCatalogQuestionListsTheCommandsAndItsAdmissionIsTheAnswer) {
  const std::string longTitle(200, 't');
  const CommandRecord commands[2] = {{Text("app.open"), Text("Open"), 0, true, false},
                                     {Text("a/b"), Text(longTitle), 0, true, false}};
  HostDescriptor d{};
  // The catalog is checked against a descriptor, so its hook sits there and not in the runtime
  // state.
  d.hooks.commandCatalog = answeringHook;
  // Indexed by the admission byte: 0 admits, and 1, 2 and 3 each name a different error.
  const PlatformError want[4] = {PlatformError::Success, PlatformError::InvalidCommand, PlatformError::InvalidName,
                                 PlatformError::DuplicateCommand};
  for (std::uint8_t admission = 0; admission < 4; ++admission) {
    gAnswer = bytes({admission, 0, 0, 0});
    EXPECT_EQ(checkCommandCatalog(d, commands, 2), want[admission]);  // the built-in check would refuse "a/b"
  }
  // After the 8-byte head each entry holds two length words, then the id and the title unpadded.
  // The first takes 8 + 8 + 4 = 20 bytes, so the second begins at 28 and its text at 36.
  ASSERT_EQ(gRequest.size(), 8u + (8 + 8 + 4) + (8 + 3 + 128));
  EXPECT_EQ(requestWord(0), 1349u);
  EXPECT_EQ(requestWord(4), 2u);
  EXPECT_EQ(requestWord(8), 8u);
  EXPECT_EQ(requestWord(12), 4u);
  EXPECT_EQ(gRequest.substr(16, 12), "app.openOpen");
  EXPECT_EQ(requestWord(28), 3u);
  EXPECT_EQ(requestWord(32), 200u);  // the full length, the first 128 bytes
  EXPECT_EQ(gRequest.substr(36, 3), "a/b");
  EXPECT_EQ(gRequest.substr(39), std::string(128, 't'));
  // No entries for an empty catalog or one over 256 commands.
  gAnswer = bytes({0, 0, 0, 0});
  EXPECT_EQ(checkCommandCatalog(d, commands, 0), PlatformError::Success);
  EXPECT_EQ(gRequest.size(), 8u);
  // These are 257 copies of one command, yet they are admitted: the hook gets the count without
  // entries and its answer is final.
  std::vector<CommandRecord> many(257, commands[0]);
  EXPECT_EQ(checkCommandCatalog(d, many.data(), many.size()), PlatformError::Success);
  EXPECT_EQ(gRequest.size(), 8u);
  EXPECT_EQ(requestWord(4), 257u);
  // A broken answer ends the process.
  struct Case { std::string answer; const char* text; };
  const Case cases[] = {{bytes({4, 0, 0, 0}), "^invalid compiled command catalog admission\n"},
                        {bytes({0, 0, 0, 7}), "^invalid compiled command catalog reserved bytes\n"},
                        {bytes({0, 0}), "^invalid compiled command result size\n"}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    gAnswer = c.answer;
    EXPECT_DEATH((void)checkCommandCatalog(d, commands, 2), c.text);
  }
}

}  // namespace
}  // namespace ui
