/*
 * Checks how a task gets its title: pickTitleLine and cutTitleCandidate shape raw text,
 * setTaskTitle stores a user's rename, and deriveAutomaticTitle builds a title from a Run's input.
 * The first two are tested as plain text functions; the other two run on the TitleState fixture, a
 * Workbench with one task and four Run slots. Stored titles are charged to the Workbench's
 * budgetUsed, so a test that replaces or drops a title must leave the count matching the bytes
 * still held. TearDown frees the last title and expects budget and allocator to be back at zero.
 */
#include "app/tasks/runtime/run_titles.h"

#include <memory>
#include <string>

#include <gtest/gtest.h>

#include "app/base/state_allocator.h"
#include "app/stores/budget.h"
#include "app/tasks/runtime/task_runtime.h"

namespace app {
namespace {

// Unusable lines are passed over whole, not repaired: with a control byte in line one, the title
// comes from line two. A fence hides its content, and an unclosed one hides the rest of the text.
// Heading marks go repeatedly ("# # Title" gives "Title"), but a list marker goes once ("- -
// twice" gives "- twice").
TEST(RunTitles, PickTitleLineTakesTheFirstMeaningfulLine) {
  struct Case {
    const char* name;
    std::string_view text, want;
  };
  const Case kCases[] = {
      {"plain", "  My task \n", "My task"},
      {"heading", "## Fix the build\n\nThe linker fails.", "Fix the build"},
      {"heading marks with spaces", "# # Title", "Title"},
      {"list marker", "- item one", "item one"},
      {"fence", "```\ncode\n```\nAfter the fence", "After the fence"},
      {"tilde fence", "~~~sh\nls\n~~~\nNext", "Next"},
      {"blank lines", "\n\n  \t\nThird", "Third"},
      {"control byte skipped", "a\x01" "b\nclean", "clean"},
      {"not UTF-8", "\xFF", ""},
      {"nothing", "   \n\n", ""},
      {"unclosed fence", "```\nonly code\nmore", ""},
      {"two grave accents are text", "``x", "``x"},
      {"star marker and its blanks", "*  \tstarred", "starred"},
      {"plus marker", "+ added", "added"},
      {"one list marker only", "- - twice", "- twice"},
      {"heading mark, tab, trailing blanks", "#\tTitle \t", "Title"},
      {"carriage returns", "\r\n  Title\r\n", "Title"},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(pickTitleLine(c.text), c.want);
  }
}

TEST(RunTitles, CutTitleCandidateCutsAtTheLastBreakWithin32Characters) {
  EXPECT_EQ(cutTitleCandidate("short title"), "short title");
  // The comma is character 21 of 40, inside the 32-character window, so the cut falls there and
  // the comma itself is dropped.
  const std::string forty = std::string(20, 'a') + "," + std::string(19, 'b');
  EXPECT_EQ(cutTitleCandidate(forty), std::string(20, 'a'));
  // With no break to use, the cut is a hard one at 32 characters.
  EXPECT_EQ(cutTitleCandidate(std::string(40, 'x')), std::string(32, 'x'));
  EXPECT_EQ(cutTitleCandidate(std::string(32, 'x')), std::string(32, 'x'));
  std::string chinese;
  // These characters take three bytes each in UTF-8, so the wide comma ends at byte 33. A limit
  // counted in bytes would miss it; counted in characters it is the 11th and the cut falls there.
  for (int i = 0; i < 10; ++i) chinese += "汉";
  chinese += "，";
  for (int i = 0; i < 30; ++i) chinese += "字";
  std::string want;
  for (int i = 0; i < 10; ++i) want += "汉";
  EXPECT_EQ(cutTitleCandidate(chinese), want);
  // A break as the 32nd character counts; one after it does not.
  EXPECT_EQ(cutTitleCandidate(std::string(31, 'a') + " " + std::string(8, 'b')), std::string(31, 'a'));
  EXPECT_EQ(cutTitleCandidate(std::string(32, 'a') + " " + std::string(8, 'b')), std::string(32, 'a'));
  // Each break character is a place to cut, and so is nothing else.
  for (const std::string_view brk : {"\t", " ", "!", ",", ".", ":", ";", "?", "，", "。", "；", "：", "！", "？", "、"}) {
    SCOPED_TRACE(brk);
    EXPECT_EQ(cutTitleCandidate(std::string(10, 'a') + std::string(brk) + std::string(30, 'b')), std::string(10, 'a'));
  }
  for (const std::string_view other : {"-", "_", "/", "(", "—", "・"}) {
    SCOPED_TRACE(other);
    const std::string text = std::string(10, 'a') + std::string(other) + std::string(30, 'b');
    // The length is in bytes: 10 + other.size() + 21 covers 32 characters even when the middle one
    // takes three bytes, as the long dash does.
    EXPECT_EQ(cutTitleCandidate(text), text.substr(0, 10 + other.size() + 21));
  }
  // A break at the very start does not count; trailing blanks go.
  EXPECT_EQ(cutTitleCandidate("," + std::string(40, 'y')), "," + std::string(31, 'y'));
  // The last of the three blanks is the break, which leaves two blanks before it to be trimmed.
  EXPECT_EQ(cutTitleCandidate(std::string(10, 'w') + "   " + std::string(30, 'z')), std::string(10, 'w'));
}


// A Workbench of its own allocator, with one task in row 0 whose Runs are `runs`.
class TitleState : public ::testing::Test {
 protected:
  void SetUp() override {
    wb->allocator = &alloc.allocator();
    ASSERT_TRUE(createKnownSecretRecord(*wb).has_value());
    runtime.workbench = wb.get();
    task().present = 1;
    task().id = 5;
    // The task's list points into the fixture's own array, so a test that changes runs[i] changes
    // what the title code sees.
    task().runs = List<RunSlot>{runs.get(), kRuns};
  }
  void TearDown() override {
    // The title's buffer is charged by its size, so it has to go back before budgetUsed is
    // compared with zero.
    if (task().title.data != nullptr) freeBudgeted(*wb, const_cast<char*>(task().title.data), task().title.size);
    releaseKnownSecretRecord(*wb);
    EXPECT_EQ(wb->budgetUsed, 0u);
    EXPECT_EQ(alloc.liveBlocks(), 0u);
  }
  TaskSlot& task() { return wb->tasks[0]; }
  // Generation 1 marks the Run as the task's first. Kind 1 carries its text in displayName, the
  // other kinds in input.text, which stays at its default when the text is empty.
  RunSlot& firstRun(std::uint8_t kind, std::string_view text) {
    RunSlot& run = runs[0];
    run.present = 1;
    run.generation = 1;
    run.input.kind = kind;
    if (kind == 1) run.input.displayName = byteText(text);
    else if (!text.empty()) run.input.text = byteText(text);
    return run;
  }

  static constexpr std::uint64_t kRuns = 4;
  // Declared before wb, so it is destroyed after the Workbench that points to its allocator.
  TestStateAllocator alloc;
  std::unique_ptr<Workbench> wb = std::make_unique<Workbench>();
  std::unique_ptr<RunSlot[]> runs = std::make_unique<RunSlot[]>(kRuns);
  TaskRuntime runtime;
};

using SetTaskTitle = TitleState;
using DeriveAutomaticTitle = TitleState;

// Cases with two reasons to refuse fix the order: archived wins over busy, and busy wins over a
// bad title.
TEST_F(SetTaskTitle, RefusalsComeInTheirOrderAndLeaveTheTitle) {
  struct Case {
    const char* name;
    std::uint64_t id;
    std::uint8_t archived, removal, deletion;
    std::string title;
    Error want;
  };
  const Case kCases[] = {
      {"id 0", 0, 0, 0, 0, "x", Error::UnknownTask},
      {"no such task", 6, 0, 0, 0, "x", Error::UnknownTask},
      {"archived before busy", 5, 1, 1, 0, "x", Error::TaskReadOnly},
      {"being removed", 5, 0, 1, 0, "x", Error::TaskBusy},
      {"its deletion asked for", 5, 0, 0, 1, "x", Error::TaskBusy},
      {"busy before a bad title", 5, 0, 1, 0, " ", Error::TaskBusy},
      {"blanks only", 5, 0, 0, 0, " \t\r\n", Error::InvalidTaskTitle},
      {"a tab inside", 5, 0, 0, 0, "a\tb", Error::InvalidTaskTitle},
      {"not UTF-8", 5, 0, 0, 0, "a\xC3", Error::InvalidTaskTitle},
      {"one byte past the limit", 5, 0, 0, 0, std::string(17, 'a'), Error::InvalidTaskTitle},
      {"at the limit once trimmed", 5, 0, 0, 0, "  " + std::string(16, 'a') + "\n", Error{}},
      {"a failed deletion does not block", 5, 0, 0, 2, "Kept", Error{}},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    task().archived = c.archived;
    task().removal = c.removal;
    task().deletionState = c.deletion;
    // A copy, since a view would follow the buffer and hide a change made in place.
    const std::string before(task().title.view());
    // The limit of 16 bytes applies after trimming: 17 letters are refused, while 19 bytes that
    // trim to 16 are accepted.
    EXPECT_EQ(setTaskTitle(runtime, c.id, c.title, 16), errorNumber(c.want));
    if (c.want != Error{}) {
      EXPECT_EQ(task().title.view(), before);
    }
  }
  EXPECT_EQ(task().title.view(), "Kept");
  EXPECT_EQ(wb->budgetUsed, 4u);  // the earlier title was given back
}

TEST_F(SetTaskTitle, ARenameTakesTheNextActivityOrderAndCancelsTheTitleRequestsStillWaiting) {
  wb->nextTaskRecentOrder = 9;
  // The worker moves titleState from 1 to 2 when it takes the request and to 3 when the title step
  // is over. State 3 is still cancelled here; 4 is not.
  const std::uint8_t states[kRuns] = {1, 3, 4, 2};
  for (std::uint64_t i = 0; i < kRuns; ++i) {
    runs[i].present = i == 3 ? 0 : 1;
    runs[i].worker.titleState.store(states[i]);
  }
  ASSERT_EQ(setTaskTitle(runtime, 5, "First", 64), 0);
  EXPECT_EQ(task().recentOrder, 9u);
  EXPECT_EQ(wb->nextTaskRecentOrder, 10u);
  EXPECT_EQ(runs[0].worker.titleCancelled.load(), 1);
  EXPECT_EQ(runs[1].worker.titleCancelled.load(), 1);
  EXPECT_EQ(runs[2].worker.titleCancelled.load(), 0);  // released
  EXPECT_EQ(runs[3].worker.titleCancelled.load(), 0);  // not present
  // At the largest value the counter stays put instead of wrapping to 0, which would sort the
  // newest rename as the oldest.
  wb->nextTaskRecentOrder = UINT64_MAX;
  ASSERT_EQ(setTaskTitle(runtime, 5, "Second", 64), 0);
  EXPECT_EQ(task().recentOrder, UINT64_MAX);
  EXPECT_EQ(wb->nextTaskRecentOrder, UINT64_MAX);
  EXPECT_EQ(task().title.view(), "Second");
  // Six bytes for "Second"; the five of "First" were given back.
  EXPECT_EQ(wb->budgetUsed, 6u);
}

TEST_F(SetTaskTitle, TheBindingsCredentialIsMaskedAndARefusedCopyKeepsTheOldTitle) {
  task().bindingState = 2;
  task().bindingSecret = byteText("sk-secret-1234");
  ASSERT_EQ(setTaskTitle(runtime, 5, "use sk-secret-1234 here", 64), 0);
  EXPECT_EQ(task().title.view().find("sk-secret-1234"), std::string_view::npos);
  EXPECT_EQ(task().titleRedacted, 1);
  const std::string masked(task().title.view());
  // A rename that went through would set recentOrder to 3 and the counter to 4, so either change
  // would show.
  wb->nextTaskRecentOrder = 3;
  task().recentOrder = 1;
  // The new copy must be obtained before the old title is freed or an order is taken, or a refused
  // request would leave the task half renamed.
  alloc.refuseAllFrom(1);
  EXPECT_EQ(setTaskTitle(runtime, 5, "Other", 64), errorNumber(Error::OutOfMemory));
  alloc.refuseRequest(0);
  EXPECT_EQ(task().title.view(), masked);
  EXPECT_EQ(task().recentOrder, 1u);
  EXPECT_EQ(wb->nextTaskRecentOrder, 3u);
}

TEST_F(DeriveAutomaticTitle, TheFirstRunsInputGivesTheTitleByItsKind) {
  struct Item {
    const char* name;
    std::uint8_t kind;
    std::string text;
    std::string_view attachment;  // empty: none
    bool want;
    std::string title;
  };
  const Item kCases[] = {
      {"text heading", 0, "## Fix the build\n\nThe linker fails.", {}, true, "Fix the build"},
      {"text cut at the comma", 0, std::string(20, 'a') + "," + std::string(19, 'b'), {}, true, std::string(20, 'a')},
      {"text of blanks", 0, " \n\t", {}, false, ""},
      {"skill name trimmed", 1, "  Review the change \r\n", {}, true, "Review the change"},
      {"skill name with a control byte", 1, "Re\x01view", {}, false, ""},
      {"instruction first", 2, "Compare them.\nmore", "a.png", true, "Compare them."},
      {"no instruction: the first item's name", 2, "", "shot.png", true, "shot.png"},
      {"no instruction, no items", 2, "", {}, false, ""},
  };
  for (const Item& c : kCases) {
    SCOPED_TRACE(c.name);
    RunSlot& run = firstRun(c.kind, c.text);
    RunAttachment attachment;
    attachment.displayName = byteText(c.attachment);
    // The list points at this iteration's local attachment, so run.input is reset before the loop
    // body ends.
    run.input.attachments = c.attachment.empty() ? List<RunAttachment>{} : List<RunAttachment>{&attachment, 1};
    EXPECT_EQ(deriveAutomaticTitle(*wb, task(), run, 256, {}), c.want);
    EXPECT_EQ(task().title.view(), c.title);
    if (task().title.data != nullptr) freeBudgeted(*wb, const_cast<char*>(task().title.data), task().title.size);
    // Cleared after the free, because a task that still has a title is refused another and
    // TearDown would free the same buffer again.
    task().title = {};
    run.input = RunInput{};
  }
}

TEST_F(DeriveAutomaticTitle, OnlyAnUntitledTasksFirstRunAndOnlyANonEmptyCopy) {
  RunSlot& run = firstRun(0, "Plan the week with key-42");
  run.generation = 2;
  EXPECT_FALSE(deriveAutomaticTitle(*wb, task(), run, 256, {}));
  EXPECT_EQ(task().title.data, nullptr);
  run.generation = 1;
  // A character that does not fit the limit leaves an empty copy: no title, nothing charged.
  RunSlot& wide = runs[1];
  wide.present = 1;
  wide.generation = 1;
  // Three bytes a character against a limit of 2: not even the first one fits whole.
  wide.input.text = byteText("汉字");
  EXPECT_FALSE(deriveAutomaticTitle(*wb, task(), wide, 2, {}));
  EXPECT_EQ(task().title.data, nullptr);
  EXPECT_EQ(wb->budgetUsed, 0u);
  alloc.refuseAllFrom(1);
  EXPECT_FALSE(deriveAutomaticTitle(*wb, task(), run, 256, {}));
  // Lifts the refusal. The same Run then gets its title below, so a failed attempt does not use up
  // the task's chance.
  alloc.refuseRequest(0);
  EXPECT_EQ(task().title.data, nullptr);
  ASSERT_TRUE(deriveAutomaticTitle(*wb, task(), run, 256, "key-42"));
  EXPECT_EQ(task().title.view().find("key-42"), std::string_view::npos);
  EXPECT_EQ(task().titleRedacted, 1);
  const std::string first(task().title.view());
  // A task that has a title keeps it.
  EXPECT_FALSE(deriveAutomaticTitle(*wb, task(), run, 256, {}));
  EXPECT_EQ(task().title.view(), first);
}

}  // namespace
}  // namespace app
