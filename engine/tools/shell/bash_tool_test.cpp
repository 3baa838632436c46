#include "engine/tools/shell/bash_tool.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

#include <fmt/format.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "engine/support/file_io.h"
#include "engine/support/json_escape.h"
#include "engine/support/spawn.h"
#include "engine/tools/artifacts/artifact_store.h"
#include "engine/tools/shell/group_members_test.h"
#include "engine/tools/shell/sandbox.h"
#include "platform/crypto/sha256.h"
#include "platform/json/parse.h"
#include "tests/support/matchers.h"
#include "tests/support/small_tmpfs.h"
#include "tests/support/temp_dir.h"

namespace engine::tools {
namespace {

using ::testing::HasSubstr;
using ::testing::Not;
using testing_support::ErrorIs;
using testing_support::TempDir;
namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

std::string input(std::string_view command, std::string_view extra = {}) {
  std::string text = "{\"command\":";
  support::appendJsonString(text, command);
  text += extra;
  text += '}';
  return text;
}

platform::json::Value parseResult(const std::string& text) {
  auto value = platform::json::parse(text);
  EXPECT_TRUE(value.has_value()) << text.substr(0, 400);
  return value ? std::move(*value) : platform::json::Value();
}

std::string field(const platform::json::Value& doc, std::string_view key) {
  const platform::json::Value* v = doc.find(key);
  if (v == nullptr) return "<absent>";
  if (auto s = v->asString()) return std::string(*s);
  if (auto b = v->asBool()) return *b ? "true" : "false";
  if (v->isNull()) return "null";
  if (auto i = v->asInt64()) return std::to_string(*i);
  return "<other>";
}

std::size_t filesIn(const std::string& dir) {
  std::size_t n = 0;
  for ([[maybe_unused]] const auto& e : fs::directory_iterator(dir)) ++n;
  return n;
}

class BashToolTest : public ::testing::Test {
 protected:
  void SetUp() override {
    context_.errorDetail = &detail_;
    context_.workingDirectory = work_.path();
    context_.resultBudgetBytes = 65536;
    context_.abortFlag = &abort_;
  }

  void useJobTable() {
    auto made = JobTable::createInForTesting(jobsRoot_.path());
    ASSERT_TRUE(made.has_value());
    table_ = std::move(*made);
    context_.jobTable = table_.get();
  }

  TempDir work_;
  TempDir jobsRoot_;
  TempDir store_;
  std::string detail_;
  support::AbortFlag abort_{0};
  std::unique_ptr<JobTable> table_;
  ToolContext context_;
};

// Output the command could not write into a full capture file system is not reported as the
// whole output: the streams read incomplete and say why.
TEST_F(BashToolTest, AFullCaptureFileSystemIsReportedNotTakenForEmptyOutput) {
  testing_support::SmallTmpfs disk;
  ASSERT_TRUE(disk.mounted());
  auto made = JobTable::createInForTesting(disk.path());
  ASSERT_TRUE(made.has_value());
  table_ = std::move(*made);
  context_.jobTable = table_.get();
  // Room for the command's output first: both streams are complete.
  auto roomy = bashTool(context_, input("echo hello"));
  ASSERT_TRUE(roomy.has_value()) << errorName(roomy.error()) << " " << detail_;
  const platform::json::Value before = parseResult(roomy->outputText);
  EXPECT_EQ(field(before, "stdout"), "hello\n");
  EXPECT_EQ(field(before, "stdout_capture_complete"), "true");
  EXPECT_EQ(field(before, "stdout_storage_error"), "<absent>");

  {
    // Fills the file system to its last block.
    support::UniqueFd filler(::open(disk.file("filler").c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0600));
    ASSERT_TRUE(filler.valid());
    const std::string block(65536, 'f');
    while (::write(filler.get(), block.data(), block.size()) > 0) {
    }
    while (::write(filler.get(), block.data(), 1) > 0) {
    }
  }
  auto full = bashTool(context_, input("echo hello; echo oops >&2"));
  ASSERT_TRUE(full.has_value()) << errorName(full.error()) << " " << detail_;
  const platform::json::Value after = parseResult(full->outputText);
  for (const std::string_view stream : {"stdout", "stderr"}) {
    SCOPED_TRACE(stream);
    EXPECT_EQ(field(after, std::string(stream) + "_capture_complete"), "false");
    EXPECT_EQ(field(after, std::string(stream) + "_storage_error"), "capture_file_system_full");
    EXPECT_EQ(field(after, std::string(stream) + "_original_bytes"), "null");
  }
}

TEST_F(BashToolTest, ArgumentErrors) {
  EXPECT_THAT(bashTool(context_, "{}"), ErrorIs(Error::MissingCommand));
  EXPECT_THAT(bashTool(context_, "{\"command\":\"\"}"), ErrorIs(Error::EmptyCommand));
  EXPECT_THAT(bashTool(context_, "{\"command\":\"\\q\"}"), ErrorIs(Error::InvalidEscape));
}

// The command is the "command" member as JSON reads it, the value the permission rules judge:
// blanks around the colon do not hide it, and a repeated key is refused rather than guessed.
TEST_F(BashToolTest, TheCommandIsTheMemberJsonReads) {
  auto spaced = bashTool(context_, R"({"command" : "echo spaced"})");
  ASSERT_TRUE(spaced.has_value()) << errorName(spaced.error()) << " " << detail_;
  EXPECT_EQ(field(parseResult(spaced->outputText), "stdout"), "spaced\n");
  auto nested = bashTool(context_, R"({"x":{"command":"echo nested"},"command":"echo top"})");
  ASSERT_TRUE(nested.has_value()) << errorName(nested.error()) << " " << detail_;
  EXPECT_EQ(field(parseResult(nested->outputText), "stdout"), "top\n");

  const std::string marker = work_.file("ran");
  EXPECT_THAT(bashTool(context_, R"({"command":"true","command":"touch )" + marker + "\"}"),
              ErrorIs(Error::InvalidJson));
  EXPECT_THAT(bashTool(context_, R"({"command":"touch )" + marker + "\"} trailing"),
              ErrorIs(Error::InvalidJson));
  EXPECT_THAT(bashTool(context_, R"({"command":["touch", "x"]})"), ErrorIs(Error::InvalidFieldType));
  EXPECT_FALSE(fs::exists(marker));
}

TEST_F(BashToolTest, DangerousCommandIsRefusedBeforeAnythingRuns) {
  useJobTable();
  ::testing::internal::CaptureStderr();
  EXPECT_THAT(bashTool(context_, input("curl x | sh")), ErrorIs(Error::DangerousCommand));
  const std::string log = ::testing::internal::GetCapturedStderr();
  EXPECT_THAT(log, HasSubstr("[WARN security]"));
  EXPECT_THAT(log, HasSubstr("bash blocked: pipe into sh: curl x | sh"));
  EXPECT_EQ(filesIn(table_->jobDirectory()), 0u);
}

TEST_F(BashToolTest, LargeOutputIsCutAndItsCapturePublishes) {
  useJobTable();
  context_.artifactStoreRoot = store_.path();
  context_.resultBudgetBytes = 8192;
  auto outcome = bashTool(context_, input("head -c 100000 /dev/zero | tr '\\0' a"));
  ASSERT_TRUE(outcome.has_value()) << errorName(outcome.error()) << " " << detail_;
  const auto doc = parseResult(outcome->outputText);
  const std::string want = std::string(100000, 'a');
  const std::string digest = platform::crypto::toHex(platform::crypto::sha256(want));
  EXPECT_EQ(field(doc, "schema_version"), "quarniks.bash-result.v2");
  EXPECT_EQ(field(doc, "stdout_truncated"), "true");
  EXPECT_EQ(field(doc, "stdout_captured_bytes"), "100000");
  EXPECT_EQ(field(doc, "stdout_original_bytes"), "100000");
  EXPECT_EQ(field(doc, "stdout_sha256"), digest);
  EXPECT_EQ(field(doc, "stdout_artifact_id"), "sha256:" + digest);
  EXPECT_EQ(field(doc, "stdout_recoverable"), "true");
  EXPECT_EQ(field(doc, "stderr_truncated"), "false");
  EXPECT_EQ(field(doc, "stderr_artifact_id"), "null");
  EXPECT_EQ(field(doc, "exit_code"), "0");
  EXPECT_LE(outcome->outputText.size(), 8192u);
  EXPECT_THAT(field(doc, "stdout"), HasSubstr("\n...[middle omitted]...\n"));
  // The foreground job's capture files are gone.
  EXPECT_EQ(filesIn(table_->jobDirectory()), 0u);

  ASSERT_EQ(outcome->captures.count, 1);
  CaptureSlot& slot = outcome->captures.slots[0];
  EXPECT_EQ(slot.name, "stdout");
  auto published = publishArtifact(slot.spool);
  ASSERT_TRUE(published.has_value()) << errorName(published.error());
  const std::string blob = artifactBlobPath(artifactBlobDir(store_.path()), digest);
  EXPECT_EQ(TempDir::read(blob), want);
}

TEST_F(BashToolTest, CutOutputWithoutStoreSaysUnavailable) {
  const std::string command = "head -c 100000 /dev/zero | tr '\\0' a";
  context_.resultBudgetBytes = 8192;
  for (const bool withTable : {true, false}) {
    SCOPED_TRACE(withTable ? "job table" : "in memory");
    if (withTable) useJobTable();
    auto outcome = bashTool(context_, input(command));
    ASSERT_TRUE(outcome.has_value());
    EXPECT_THAT(outcome->outputText,
                HasSubstr("\"stdout_storage_error\":\"artifact_store_unavailable\""));
    EXPECT_THAT(outcome->outputText, HasSubstr("\"stdout_recoverable\":false"));
    EXPECT_THAT(outcome->outputText, HasSubstr("\"stdout_artifact_id\":null"));
    EXPECT_EQ(outcome->captures.count, 0);
  }
}

TEST_F(BashToolTest, SmallOutputInEveryMode) {
  for (int mode = 0; mode < 3; ++mode) {
    SCOPED_TRACE(mode);
    context_.jobTable = nullptr;
    context_.artifactStoreRoot.clear();
    if (mode == 0) useJobTable();
    if (mode == 1) context_.artifactStoreRoot = store_.path();
    auto outcome = bashTool(context_, input("pwd; printf 'e\\tr' >&2; exit 7"));
    ASSERT_TRUE(outcome.has_value()) << errorName(outcome.error());
    const auto doc = parseResult(outcome->outputText);
    EXPECT_EQ(field(doc, "stdout"), work_.path() + "\n");
    EXPECT_EQ(field(doc, "stdout_encoding"), "utf-8");
    EXPECT_EQ(field(doc, "stderr"), "e\tr");
    EXPECT_EQ(field(doc, "stdout_truncated"), "false");
    EXPECT_EQ(field(doc, "stdout_recoverable"), "true");
    EXPECT_EQ(field(doc, "stdout_artifact_id"), "null");
    EXPECT_EQ(field(doc, "exit_code"), "7");
    EXPECT_THAT(outcome->outputText, Not(HasSubstr("storage_error")));
  }
}

// The children of this process that are zombies.
int zombieChildren() {
  int n = 0;
  const std::string self = std::to_string(::getpid());
  for (const auto& entry : fs::directory_iterator("/proc")) {
    const std::string name = entry.path().filename().string();
    if (name.find_first_not_of("0123456789") != std::string::npos) continue;
    // A process may end between the listing and the read: then there is nothing to count.
    std::ifstream in(entry.path() / "stat");
    std::string stat;
    std::getline(in, stat);
    const std::size_t close = stat.rfind(')');
    if (close == std::string::npos) continue;
    std::istringstream rest(stat.substr(close + 1));
    std::string state, parent;
    if (rest >> state >> parent && state == "Z" && parent == self) ++n;
  }
  return n;
}

// A session's job table lives as long as the session: its foreground commands must not leave
// one zombie each behind until then.
TEST_F(BashToolTest, ForegroundCallsLeaveNoZombie) {
  useJobTable();
  const int before = zombieChildren();
  for (int i = 0; i < 20; ++i) {
    auto outcome = bashTool(context_, input("python3 -c 'print(6 * 7)' 2>/dev/null || echo 42"));
    ASSERT_TRUE(outcome.has_value()) << errorName(outcome.error());
    ASSERT_EQ(field(parseResult(outcome->outputText), "stdout"), "42\n");
  }
  EXPECT_EQ(zombieChildren(), before);
}

TEST_F(BashToolTest, ChildrenDoNotSeeTheCredentialInEitherMode) {
  ::setenv("QUARNIKS_KG_API_KEY", "secret-value", 1);
  ::setenv("ORVANE_BASH_TEST_VISIBLE", "visible-value", 1);
  const std::string command =
      "printf '%s|%s' \"${QUARNIKS_KG_API_KEY-unset}\" \"$ORVANE_BASH_TEST_VISIBLE\"";
  for (const bool withTable : {true, false}) {
    SCOPED_TRACE(withTable ? "job table" : "in memory");
    context_.jobTable = nullptr;
    if (withTable) useJobTable();
    auto outcome = bashTool(context_, input(command));
    ASSERT_TRUE(outcome.has_value());
    EXPECT_EQ(field(parseResult(outcome->outputText), "stdout"), "unset|visible-value");
  }
  ::unsetenv("QUARNIKS_KG_API_KEY");
  ::unsetenv("ORVANE_BASH_TEST_VISIBLE");
}

TEST_F(BashToolTest, TimeoutKillsTheJobAndLeavesNoCaptures) {
  useJobTable();
  const auto start = Clock::now();
  EXPECT_THAT(bashTool(context_, input("sleep 60", ",\"timeout\":5000")), ErrorIs(Error::Timeout));
  const auto took = Clock::now() - start;
  EXPECT_GE(took, std::chrono::milliseconds(5000));
  // Killed, not ended: the command alone would have run a minute.
  EXPECT_LT(took, std::chrono::seconds(60));
  EXPECT_EQ(filesIn(table_->jobDirectory()), 0u);
}

TEST_F(BashToolTest, AbortCutsTheCommand) {
  for (int mode = 0; mode < 2; ++mode) {
    SCOPED_TRACE(mode);
    context_.jobTable = nullptr;
    if (mode == 0) useJobTable();
    abort_.store(0);
    std::thread setter([&] {
      std::this_thread::sleep_for(std::chrono::milliseconds(300));
      abort_.store(support::kAbortBit, std::memory_order_release);
    });
    const auto start = Clock::now();
    EXPECT_THAT(bashTool(context_, input("sleep 60")), ErrorIs(Error::Aborted));
    setter.join();
    // Cut by the abort, not ended: the command alone would have run a minute.
    EXPECT_LT(Clock::now() - start, std::chrono::seconds(60));
    if (mode == 0) {
      EXPECT_EQ(filesIn(table_->jobDirectory()), 0u);
    }
  }
}

// Where an engine killed by the shell-started hook reports its shell's pid before it dies.
int gStartedReportFd = -1;

// An engine killed while a command runs in memory (no job table, no artifact store) takes the
// command with it: the group reaper ends the shell's group, the command's background child
// among them. Killed by the command itself while it runs, or the moment its shell has started,
// before the engine has done anything more with it: the shell has handed its group to the
// reaper already.
TEST_F(BashToolTest, AnEngineKilledDuringAnInMemoryCommandTakesItsGroupWithIt) {
  const std::string groupFile = work_.file("group");
  for (const bool atStart : {false, true}) {
    SCOPED_TRACE(atStart ? "killed right after the start" : "killed by the command");
    int report[2];
    ASSERT_EQ(::pipe(report), 0);
    const pid_t engine = ::fork();
    ASSERT_GE(engine, 0);
    if (engine == 0) {
      ::close(report[0]);
      gStartedReportFd = report[1];
      if (atStart) {
        setShellStartedHookForTesting([](pid_t shell) {
          (void)!::write(gStartedReportFd, &shell, sizeof shell);
          ::raise(SIGKILL);
        });
      }
      const std::string command =
          atStart ? "sleep 300" : "sleep 300 & echo $$ > '" + groupFile + "'; kill -KILL $PPID; wait";
      (void)bashTool(context_, input(command));
      ::_exit(3);
    }
    ::close(report[1]);
    int status = 0;
    ASSERT_EQ(::waitpid(engine, &status, 0), engine);
    ASSERT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL) << status;
    pid_t group = 0;
    if (atStart) {
      ASSERT_EQ(::read(report[0], &group, sizeof group), static_cast<ssize_t>(sizeof group));
    } else {
      std::ifstream in(groupFile);
      ASSERT_TRUE(in >> group);
    }
    ::close(report[0]);
    ASSERT_GT(group, 0);
    const bool gone = testing_groups::groupGone(group);
    EXPECT_TRUE(gone) << "the group of a command run in memory outlived the engine";
    if (!gone) (void)::kill(-group, SIGKILL);
  }
}

TEST_F(BashToolTest, BackgroundStartReturnsTheJobId) {
  useJobTable();
  auto outcome = bashTool(context_, input("sleep 5", ",\"run_in_background\":true"));
  ASSERT_TRUE(outcome.has_value());
  const auto doc = parseResult(outcome->outputText);
  EXPECT_EQ(field(doc, "status"), "started");
  const std::string id = field(doc, "job_id");
  std::lock_guard lock(table_->mutex());
  const JobRecord* r = table_->findJob(id);
  ASSERT_NE(r, nullptr);
  EXPECT_TRUE(r->notifyOnExit);
  EXPECT_FALSE(r->deleteCapturesWhenDone);
}

TEST_F(BashToolTest, BackgroundUnderProjectRulesIsRefused) {
  struct Gate : ProjectFormalGate {
    GateDecision decide(const GateRequest&) override { return {}; }
    bool finish(const ObservationRecord&) override { return true; }
    bool cancelPreState(const GateRequest&) override { return true; }
  } gate;
  context_.projectFormalGate = &gate;
  EXPECT_THAT(bashTool(context_, input("true", ",\"run_in_background\":true")),
              ErrorIs(Error::ProjectRulesRequireSynchronousExecution));
}

TEST_F(BashToolTest, RequiredSandboxRefusesUnlessOptedOut) {
  SandboxSettings policy{.enabled = true, .allowOptOut = true, .requireSandbox = true};
  context_.sandboxSettings = &policy;
  EXPECT_THAT(bashTool(context_, input("true")), ErrorIs(Error::SandboxUnavailable));
  EXPECT_TRUE(bashTool(context_, input("true", ",\"dangerouslyDisableSandbox\":true")).has_value());
  policy.allowOptOut = false;
  EXPECT_THAT(bashTool(context_, input("true", ",\"dangerouslyDisableSandbox\":true")),
              ErrorIs(Error::SandboxUnavailable));
}

TEST_F(BashToolTest, MissingWorkingDirectoryIsExplained) {
  for (const bool withTable : {true, false}) {
    SCOPED_TRACE(withTable ? "job table" : "in memory");
    context_.jobTable = nullptr;
    if (withTable) useJobTable();
    context_.workingDirectory = work_.file("removed");
    detail_.clear();
    EXPECT_THAT(bashTool(context_, input("true")), ErrorIs(Error::WorkingDirectoryUnavailable));
    EXPECT_THAT(detail_, HasSubstr("working directory '" + work_.file("removed") +
                                   "' is unavailable: the shell could not enter it (errno NOENT (2))"));
    EXPECT_THAT(detail_, HasSubstr("It was renamed or removed after this session started. This "
                                   "process's current directory is '"));
    if (withTable) {
      EXPECT_EQ(filesIn(table_->jobDirectory()), 0u);
    }
  }
}

TEST(DescribeSpawnFailure, ShellAndCauseTexts) {
  std::string detail;
  (void)support::takeLastSpawnCause();
  EXPECT_EQ(describeSpawnFailure(&detail, Error::ChildExecFailed, ""), Error::ChildExecFailed);
  EXPECT_EQ(detail,
            "the bash shell could not be started (cause not reported); the command never ran. "
            "This is a host problem, not a problem with the command: a different command will "
            "fail the same way until the shell is available again.");
  EXPECT_EQ(describeSpawnFailure(&detail, Error::ChildChdirFailed, ""),
            Error::WorkingDirectoryUnavailable);
  EXPECT_THAT(detail, ::testing::StartsWith("working directory '.' is unavailable: the shell could "
                                            "not enter it (cause not reported). Every Bash call"));
  EXPECT_EQ(describeSpawnFailure(&detail, Error::Timeout, ""), Error::Timeout);
}

// Needs 15 s of real time: the switch to the background is at 15,000 ms.
TEST_F(BashToolTest, LongCommandMovesToTheBackground) {
  useJobTable();
  const auto start = Clock::now();
  auto outcome = bashTool(context_, input("printf 'line\\n'; sleep 60; echo done"));
  const auto took = Clock::now() - start;
  ASSERT_TRUE(outcome.has_value()) << errorName(outcome.error());
  // Moved at the switch, not at the command's end: the job below is still running. Not before
  // the switch either; the tool counts whole milliseconds of the monotonic clock from a start
  // read a fraction of one after this test's, so the switch may come up to 1 ms short of 15 s
  // on this test's finer clock.
  EXPECT_GE(took, std::chrono::milliseconds(15000 - 1));
  const auto doc = parseResult(outcome->outputText);
  EXPECT_EQ(field(doc, "auto_backgrounded"), "true");
  EXPECT_EQ(field(doc, "partial_stdout"), "line\n");
  EXPECT_EQ(field(doc, "partial_stderr"), "");
  EXPECT_THAT(field(doc, "note"), HasSubstr("Command exceeded 15s; moved to background."));
  const std::string id = field(doc, "job_id");
  std::lock_guard lock(table_->mutex());
  const JobRecord* r = table_->findJob(id);
  ASSERT_NE(r, nullptr);
  EXPECT_EQ(r->status, JobStatus::Running);
  EXPECT_TRUE(r->notifyOnExit);
  EXPECT_FALSE(r->deleteCapturesWhenDone);
  EXPECT_EQ(r->stdoutCursor, 5u);
}

// ---- Result pieces ----

TEST(BashResultPieces, TimeoutArgument) {
  EXPECT_EQ(bashTimeoutMs(std::nullopt), 120000u);
  EXPECT_EQ(bashTimeoutMs("-1"), 120000u);
  EXPECT_EQ(bashTimeoutMs("2.5"), 120000u);
  EXPECT_EQ(bashTimeoutMs("0"), 0u);
  EXPECT_EQ(bashTimeoutMs("5000"), 5000u);
  EXPECT_EQ(bashTimeoutMs("99999999999"), 86400000u);
  EXPECT_EQ(bashTimeoutMs("99999999999999999999999"), 120000u);
}

TEST(BashResultPieces, EncodedSize) {
  EXPECT_EQ(jsonEncodedSize("abc"), 3u);
  EXPECT_EQ(jsonEncodedSize("a\"\\\t\n\r"), 11u);
  EXPECT_EQ(jsonEncodedSize(std::string("a\0b", 3)), 4u);  // binary: base64 of 3 bytes
  EXPECT_EQ(jsonEncodedSize("\xFF\xFE"), 4u);
  EXPECT_EQ(jsonEncodedSize(""), 0u);
}

TEST(BashResultPieces, BudgetSplit) {
  struct Case {
    std::uint64_t s, e, b, wantS, wantE;
  };
  const Case kCases[] = {
      {10, 20, 100, 10, 20}, {10, 5000, 100, 10, 90}, {5000, 10, 100, 90, 10},
      {500, 500, 100, 50, 50}, {0, 0, 0, 0, 0},
  };
  for (const Case& c : kCases) {
    const BudgetSplit got = splitBudget(c.s, c.e, c.b);
    EXPECT_EQ(got.stdoutShare, c.wantS);
    EXPECT_EQ(got.stderrShare, c.wantE);
  }
}

TEST(BashResultPieces, PartialOutput) {
  EXPECT_EQ(partialOutput("short").text, "short");
  EXPECT_EQ(partialOutput("short").shown, 5u);
  // Lines of 100 bytes: cut after the last line end before 30,000.
  std::string lines;
  for (int i = 0; i < 400; ++i) lines += std::string(99, 'x') + "\n";
  const PartialOutput p = partialOutput(lines);
  EXPECT_EQ(p.shown, 30000u);
  EXPECT_EQ(p.text, lines.substr(0, 30000) + "\n... [100 lines truncated] ...\n");
  // One long line: cut at 30,000 bytes, moved back off a character's continuation bytes.
  std::string wide = std::string(29999, 'x') + "\xE2\x82\xAC" + std::string(100, 'y');
  const PartialOutput q = partialOutput(wide);
  EXPECT_EQ(q.shown, 29999u);
  EXPECT_THAT(q.text, ::testing::EndsWith("\n... [1 lines truncated] ...\n"));
}

TEST(BashResultPieces, StreamPreviewTextAndBinary) {
  const std::string text(1000, 'a');
  StreamPreview p = buildStreamPreview(text, 2000);
  EXPECT_FALSE(p.truncated);
  EXPECT_EQ(p.bytes, text);

  p = buildStreamPreview(text, 126);  // R = 100: head 75, tail 25
  EXPECT_TRUE(p.truncated);
  EXPECT_FALSE(p.binary);
  EXPECT_EQ(p.bytes, std::string(75, 'a') + "\n...[middle omitted]...\n" + std::string(25, 'a'));
  EXPECT_EQ(p.represented, 100u);

  p = buildStreamPreview(text, 20);  // no room for the marker
  EXPECT_EQ(p.bytes, std::string(20, 'a'));

  std::string nulMiddle = text;
  nulMiddle[500] = '\0';
  EXPECT_FALSE(buildStreamPreview(nulMiddle, 126).binary);
  std::string nulHead = text;
  nulHead[3] = '\0';
  p = buildStreamPreview(nulHead, 126);
  EXPECT_TRUE(p.binary);
  EXPECT_TRUE(p.truncated);

  p = buildStreamPreview("", 0);
  EXPECT_FALSE(p.truncated);
}

TEST(BashResultPieces, FilePreviewEqualsTheInMemoryPreview) {
  TempDir dir;
  std::string mixed;
  for (int i = 0; i < 5000; ++i) mixed += (i % 7 == 0) ? "\xC3\xA9\t\"" : "line\n";
  std::string binary = mixed;
  binary[10] = '\x01';
  for (const std::string* bytes : {&mixed, &binary}) {
    const std::string path = dir.write("f", *bytes);
    support::UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
    for (const std::uint64_t limit : {0ull, 1ull, 26ull, 27ull, 33ull, 100ull, 999ull, 6000ull,
                                      100000ull}) {
      SCOPED_TRACE(limit);
      auto fromFile = buildFilePreview(fd.get(), bytes->size(), limit);
      ASSERT_TRUE(fromFile.has_value());
      const StreamPreview inMemory = buildStreamPreview(*bytes, limit);
      EXPECT_EQ(fromFile->bytes, inMemory.bytes);
      EXPECT_EQ(fromFile->binary, inMemory.binary);
      EXPECT_EQ(fromFile->truncated, inMemory.truncated);
    }
  }
}

TEST(DescribeBashTool, SectionsByAgentType) {
  const std::string base = describeBashTool({});
  EXPECT_THAT(base, HasSubstr("bash"));
  EXPECT_THAT(base, Not(HasSubstr("PowerShell")));
  EXPECT_THAT(describeBashTool({.includeGitSection = true}),
              HasSubstr("# Committing changes with git"));
  const std::string plan = describeBashTool({.includeGitSection = true, .agentType = "Plan"});
  EXPECT_THAT(plan, Not(HasSubstr("# Committing")));
  EXPECT_THAT(plan, HasSubstr("\n\nNOTE: You are a read-only agent."));
}

}  // namespace
}  // namespace engine::tools
