// A Session's Runs and what they leave in its journal and read state: every tool call's
// dispatch records, a damaged journal kept aside, a journal that fails on a full disk ending
// the Run without poisoning the Session, and Write and Edit refused on files the model never
// read (the Session keeps one read state for all its Runs).
#include <sys/mount.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "engine/core/run_fixture_test.h"
#include "engine/journal/journal_file.h"

namespace engine::core {
namespace {

using testing::HasSubstr;
using testing::Not;
using testing_run::Reply;
using testing_run::RunAnswer;
using testing_run::RunFixture;

std::vector<std::string> linesOf(const std::string& path) {
  std::vector<std::string> lines;
  std::ifstream in(path);
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  return lines;
}

std::size_t countContaining(const std::vector<std::string>& lines, std::string_view what) {
  std::size_t n = 0;
  for (const std::string& line : lines) {
    if (line.find(what) != std::string::npos) ++n;
  }
  return n;
}

std::string readFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

void writeFile(const std::string& path, std::string_view text) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out << text;
}

std::string jsonPath(const std::string& path) {
  std::string out;
  support::appendJsonString(out, path);
  return out;
}

class RunJournalTest : public RunFixture {
 public:
  RunJournalTest() {
    builtin = {"Read", "Write", "Edit", "Bash"};
    toolNames = builtin;
  }

  std::string journalPath() const {
    return session->core->runJournalDirectory + "/" + std::string(journal::kJournalFileName);
  }
  std::string notesPath() const { return workspace + "/notes.txt"; }
  std::string editInput(std::string_view from, std::string_view to) const {
    return R"({"file_path":)" + jsonPath(notesPath()) + R"(,"old_string":")" + std::string(from) +
           R"(","new_string":")" + std::string(to) + R"("})";
  }
  std::string readInput() const { return R"({"file_path":)" + jsonPath(notesPath()) + "}"; }
  std::string toolResult(std::size_t index) const {
    const std::vector<std::string> results = log.ofKind("tool_result");
    return index < results.size() ? results[index] : "<no tool_result " + std::to_string(index) + ">";
  }
};

TEST_F(RunJournalTest, EveryToolCallOfARunIsJournalledAsADispatchStartedAndFinishedPair) {
  openSession();
  writeFile(notesPath(), "alpha\n");
  enqueue(Reply()
              .tool("toolu_read", "Read", readInput())
              .tool("toolu_edit", "Edit", editInput("alpha", "beta"))
              .tool("toolu_bash", "Bash", R"({"command":"echo hi"})"));
  enqueue(Reply().text("done"));
  RunAnswer a = startText(1, "three calls");
  ASSERT_EQ(a.status, 0u) << a.error;
  EXPECT_EQ(a.result.tool_calls, 3u);
  const std::vector<std::string> lines = linesOf(journalPath());
  EXPECT_EQ(countContaining(lines, R"("dispatch_started")"), 3u);
  EXPECT_EQ(countContaining(lines, R"("dispatch_finished")"), 3u);
  for (std::string_view id : {"toolu_read", "toolu_edit", "toolu_bash"}) {
    SCOPED_TRACE(id);
    EXPECT_EQ(countContaining(lines, "\"" + std::string(id) + "\""), 2u);
  }
  // The journal still reads back whole.
  EXPECT_EQ(countContaining(lines, R"("run_finished")"), 1u);
}

// Some providers give every call of a Run the same id: the journal cannot take the second
// call's dispatch lines, but the call runs and the Run goes on.
TEST_F(RunJournalTest, ACallIdUsedTwiceInARunDoesNotStopTheRun) {
  openSession();
  enqueue(Reply().tool("call_0", "Bash", R"({"command":"echo one >one.txt"})"));
  enqueue(Reply().tool("call_0", "Bash", R"({"command":"echo two >two.txt"})"));
  enqueue(Reply().text("done"));
  RunAnswer a = startText(1, "two calls, one id");
  ASSERT_EQ(a.status, 0u) << a.error;
  EXPECT_EQ(a.result.stop_reason, static_cast<std::uint32_t>(RUN_STOP_END_TURN));
  EXPECT_EQ(readFile(workspace + "/two.txt"), "two\n");
  const std::vector<std::string> lines = linesOf(journalPath());
  EXPECT_EQ(countContaining(lines, R"("dispatch_started")"), 1u);
  EXPECT_EQ(countContaining(lines, R"("run_finished")"), 1u);
}

TEST_F(RunJournalTest, WriteAndEditRefuseFilesNotReadInAnyRunOfTheSessionOrChangedSince) {
  openSession();
  writeFile(notesPath(), "alpha\n");

  // Run 1: nothing was read, so neither an Edit nor a Write may touch the file.
  enqueue(Reply()
              .tool("toolu_edit1", "Edit", editInput("alpha", "beta"))
              .tool("toolu_write1", "Write", R"({"file_path":)" + jsonPath(notesPath()) + R"(,"content":"gone"})"));
  enqueue(Reply().text("refused"));
  RunAnswer first = startText(1, "edit without reading");
  ASSERT_EQ(first.status, 0u) << first.error;
  EXPECT_THAT(toolResult(0), HasSubstr("NotRead"));
  EXPECT_THAT(toolResult(1), HasSubstr("NotRead"));
  EXPECT_EQ(readFile(notesPath()), "alpha\n");

  // Run 2 reads it; Run 3 may then edit it: the read state belongs to the Session.
  enqueue(Reply().tool("toolu_read", "Read", readInput()));
  enqueue(Reply().text("read"));
  ASSERT_EQ(startText(2, "read it").status, 0u);
  log.clear();
  enqueue(Reply().tool("toolu_edit2", "Edit", editInput("alpha", "beta")));
  enqueue(Reply().text("edited"));
  RunAnswer third = startText(3, "now edit");
  ASSERT_EQ(third.status, 0u) << third.error;
  EXPECT_THAT(toolResult(0), Not(HasSubstr("\"is_error\":true")));
  EXPECT_EQ(readFile(notesPath()), "beta\n");

  // Changed behind the model's back (other bytes, another time): refused again.
  writeFile(notesPath(), "gamma changed elsewhere\n");
  std::filesystem::last_write_time(notesPath(), std::filesystem::file_time_type::clock::now() +
                                                    std::chrono::seconds(5));
  log.clear();
  enqueue(Reply().tool("toolu_edit3", "Edit", editInput("gamma", "delta")));
  enqueue(Reply().text("stale"));
  ASSERT_EQ(startText(4, "edit again").status, 0u);
  EXPECT_THAT(toolResult(0), HasSubstr("StaleFile"));
  EXPECT_EQ(readFile(notesPath()), "gamma changed elsewhere\n");
}

TEST_F(RunJournalTest, AJournalThatCannotBeOpenedFailsTheRunButNotTheSession) {
  openSession();
  {
    auto holder = journal::openToolObservationJournal(session->core->runJournalDirectory, "000000000000000000000000",
                                                      nullptr);
    ASSERT_TRUE(holder.has_value()) << errorName(holder.error());
    RunAnswer busy = startText(1, "one");
    EXPECT_EQ(busy.status, 7u);
    EXPECT_EQ(busy.error, "DuvadAvaz error: JournalBusy");
    EXPECT_THAT(log.ofKind("run_state").back(), HasSubstr(R"("phase":"failed")"));
    (void)journal::closeToolObservationJournal(**holder, "end_turn");
  }
  enqueue(Reply().text("fine"));
  RunAnswer next = startText(2, "two");
  ASSERT_EQ(next.status, 0u) << next.error;
  EXPECT_EQ(next.result.stop_reason, static_cast<std::uint32_t>(RUN_STOP_END_TURN));
}

TEST_F(RunJournalTest, ADamagedJournalIsKeptAsideAndTheNextRunStartsANewOne) {
  openSession();
  enqueue(Reply().text("first"));
  ASSERT_EQ(startText(1, "one").status, 0u);
  const std::string good = readFile(journalPath());

  struct Case {
    std::string_view name;
    std::string line;
  };
  const Case cases[] = {
      {"a line nested 200,000 deep", std::string(200000, '[') + std::string(200000, ']')},
      {"a line that is no JSON", "not json at all"},
      {"a line of another schema", R"({"schema":"something-else","sequence":99})"},
  };
  std::uint64_t runId = 2;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    writeFile(journalPath(), good + c.line + "\n");
    const std::string damaged = readFile(journalPath());
    enqueue(Reply().text("again"));
    RunAnswer a = startText(runId++, "again");
    ASSERT_EQ(a.status, 0u) << a.error;
    EXPECT_EQ(a.result.stop_reason, static_cast<std::uint32_t>(RUN_STOP_END_TURN));
    // The damaged file is kept as it was, and the new journal holds this Run alone.
    bool kept = false;
    for (const auto& entry : std::filesystem::directory_iterator(session->core->runJournalDirectory)) {
      if (entry.path().filename() != journal::kJournalFileName && readFile(entry.path()) == damaged) kept = true;
    }
    EXPECT_TRUE(kept);
    const std::vector<std::string> lines = linesOf(journalPath());
    EXPECT_EQ(countContaining(lines, R"("run_started")"), 1u);
    EXPECT_EQ(countContaining(lines, R"("run_finished")"), 1u);
  }
}

// A 2 MiB tmpfs over the Session directory: the Run's Bash call fills it, the journal's next
// append fails, the Run ends with the journal's error, and once there is room again the next Run
// starts and ends normally. CI runs as root, which may mount.
class FullDiskJournalTest : public RunJournalTest {
 protected:
  void TearDown() override {
    if (mounted_) {
      EXPECT_EQ(::umount2(mountPoint_.c_str(), MNT_DETACH), 0) << std::strerror(errno);
    }
    RunJournalTest::TearDown();
  }

  void mountSmallDisk(const std::string& at) {
    mountPoint_ = at;
    ASSERT_EQ(::mount("tmpfs", at.c_str(), "tmpfs", MS_NOSUID | MS_NODEV, "size=2m,mode=0700"), 0)
        << "mounting a tmpfs needs root: " << std::strerror(errno);
    mounted_ = true;
  }

  std::string mountPoint_;
  bool mounted_ = false;
};

TEST_F(FullDiskJournalTest, AJournalAppendFailingOnAFullDiskEndsTheRunAndTheNextRunStarts) {
  openSession();
  const std::string dir = session->core->runJournalDirectory;
  ASSERT_FALSE(dir.empty());
  ASSERT_NO_FATAL_FAILURE(mountSmallDisk(dir));
  const std::string filler = dir + "/filler";
  enqueue(Reply().tool("toolu_fill", "Bash",
                       R"({"command":"dd if=/dev/zero of=)" + filler + R"( bs=64k 2>/dev/null; true"})"));
  enqueue(Reply().text("never sent"));
  RunAnswer full = startText(1, "fill the disk");
  EXPECT_EQ(full.status, 7u);
  EXPECT_EQ(full.error, "DuvadAvaz error: RunJournalFailed");
  EXPECT_THAT(log.ofKind("run_state").back(), HasSubstr(R"("phase":"failed")"));
  EXPECT_EQ(provider.requests().size(), 1u);
  // The journal holds whole lines only, up to the call that was in flight.
  const std::string text = readFile(journalPath());
  ASSERT_FALSE(text.empty());
  EXPECT_EQ(text.back(), '\n');
  EXPECT_THAT(text, HasSubstr(R"("dispatch_started")"));

  std::filesystem::remove(filler);
  log.clear();
  enqueue(Reply().text("room again"));
  RunAnswer next = startText(2, "again");
  ASSERT_EQ(next.status, 0u) << next.error;
  EXPECT_EQ(next.result.stop_reason, static_cast<std::uint32_t>(RUN_STOP_END_TURN));
  EXPECT_THAT(log.ofKind("run_state").back(), HasSubstr(R"("phase":"completed")"));
  // The unfinished journal was kept aside; the new one holds the second Run, finished.
  EXPECT_TRUE(std::filesystem::exists(dir + "/tool-observations.1.jsonl"));
  EXPECT_EQ(countContaining(linesOf(journalPath()), R"("run_finished")"), 1u);
}

}  // namespace
}  // namespace engine::core
