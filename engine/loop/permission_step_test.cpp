// The permission decisions of the turn loop: the host's prompt with what it is told and how its
// answers are remembered and persisted, and the console prompt, which is asked only on a
// terminal (a child process whose standard input is a pseudo-terminal or a pipe).
#include <fcntl.h>
#include <poll.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "engine/loop/loop_fixture_test.h"
#include "platform/json/parse.h"
#include "tests/support/matchers.h"

// POSIX leaves the declaration of this variable to the program; runConsoleChild walks it to build
// the child's environment.
extern char** environ;

namespace engine::loop {
namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::Not;
using testing_loop::Reply;
using testing_support::TempDir;

// Adds a recording host prompt to the tool-loop fixture: a test queues scripted replies, runs the
// loop, and then compares what the prompt was told with what reached the disk and the transcript.
class PermissionStep : public testing_loop::ToolLoopRun {
 protected:
  // The path goes into the JSON unescaped, so file names here must not contain quotes or
  // backslashes. The doubled backslash leaves a JSON newline escape in the input, which is why the
  // tests read back "written" with a line end.
  Reply writeCall(std::string_view id, std::string_view name, std::string_view file) {
    Reply r;
    r.tool(std::string(id), std::string(name),
           fmt::format("{{\"file_path\":\"{}\",\"content\":\"written\\n\"}}", work_.file(file)));
    return r;
  }

  // Holds owned strings, so the assertions after the run don't depend on how long the request's
  // own data lives.
  struct Asked {
    std::string canonicalName;
    std::string nameAsSent;
    std::string toolUseId;
    std::string input;
    std::array<std::uint8_t, 24> identity{};
  };

  // Installs a prompt that gives the same answer to every question and records each one, so the
  // size of asked_ is the number of times the host was asked. The lambda keeps a pointer to the
  // fixture.
  void answerWith(tools::AskAnswer answer) {
    permissions_.hostPrompt = [this, answer](const std::array<std::uint8_t, 24>& identity,
                                             const tools::HostPromptRequest& request) {
      asked_.push_back(Asked{std::string(request.canonicalName), std::string(request.nameAsSent),
                             std::string(request.toolUseId), std::string(request.input), identity});
      // With answerKind 1 the answer field counts; the test of a host without an answer sends 0
      // and its answer field must be ignored.
      return tools::HostPromptAnswer{.error = 0, .state = 0, .answerKind = 1, .answer = answer};
    };
  }

  std::vector<Asked> asked_;
  tools::SessionGrants grants_;
};

TEST_F(PermissionStep, HostIsToldTheCallAndAllowAlwaysIsRememberedAndPersisted) {
  answerWith(tools::AskAnswer::AllowAlways);
  permissions_.identity = testing_loop::tagOf("feedfacefeedfacefeedface");
  permissions_.sessionGrants = &grants_;
  permissions_.persistStandingAllows = true;
  // Both roots lie in the temporary directory, so the test can read the persisted settings there.
  permissions_.matchContext.projectRoot = work_.path();
  permissions_.matchContext.home = work_.path();
  enqueue(writeCall("toolu_w1", "write", "one.txt"));
  // The other spelling is deliberate: the grant given for "write" has to cover "Write" as well,
  // which works only if it is remembered under the canonical name.
  enqueue(writeCall("toolu_w2", "Write", "two.txt"));
  enqueue(Reply().text("done"));

  auto outcome = run();
  ASSERT_TRUE(outcome.has_value()) << errorName(outcome.error());
  EXPECT_EQ(outcome->stopReason, run::StopReason::EndTurn);
  // Asked once; the second call is allowed from the session's remembered answer.
  ASSERT_EQ(asked_.size(), 1u);
  EXPECT_EQ(asked_[0].canonicalName, "Write");
  EXPECT_EQ(asked_[0].nameAsSent, "write");
  EXPECT_EQ(asked_[0].toolUseId, "toolu_w1");
  EXPECT_THAT(asked_[0].input, HasSubstr("one.txt"));
  EXPECT_EQ(asked_[0].identity, testing_loop::tagOf("feedfacefeedfacefeedface"));
  EXPECT_EQ(TempDir::read(work_.file("one.txt")), "written\n");
  EXPECT_EQ(TempDir::read(work_.file("two.txt")), "written\n");

  auto settings = platform::json::parse(TempDir::read(work_.file(".zoziri/settings.local.json")));
  ASSERT_TRUE(settings.has_value());
  const auto* allow = settings->find("permissions")->find("allow");
  ASSERT_NE(allow, nullptr);
  ASSERT_EQ(allow->asArray()->size(), 1u);
  // The persisted rule is the bare canonical name, neither the spelling the model sent nor a rule
  // bound to one.txt.
  EXPECT_EQ((*allow->asArray())[0].asString(), std::optional<std::string_view>("Write"));

  // The permission engine itself reads the remembered answer for the second call.
  const auto decisions = queue_.ofKind(36);
  ASSERT_EQ(decisions.size(), 2u);
  // The first record says "ask" although the host went on to allow the call: it holds the decision
  // that led to the prompt, not the answer.
  EXPECT_EQ(decisions[0].text, "ask");
  EXPECT_EQ(decisions[0].extra, "user_prompt");
  EXPECT_EQ(decisions[0].a, 1u);
  EXPECT_EQ(decisions[1].text, "allow");
  EXPECT_EQ(decisions[1].extra, "permission_chain");
}

// Both calls fail, but with different texts: the first is refused by the prompt's answer, the
// second by the remembered denial without another question.
TEST_F(PermissionStep, DenyAlwaysIsRememberedForTheSession) {
  answerWith(tools::AskAnswer::DenyAlways);
  permissions_.sessionGrants = &grants_;
  enqueue(writeCall("toolu_w1", "Write", "one.txt"));
  enqueue(writeCall("toolu_w2", "Write", "two.txt"));
  enqueue(Reply().text("done"));
  auto outcome = run();
  ASSERT_TRUE(outcome.has_value());
  EXPECT_EQ(asked_.size(), 1u);
  EXPECT_FALSE(std::filesystem::exists(work_.file("one.txt")));
  EXPECT_FALSE(std::filesystem::exists(work_.file("two.txt")));
  // Each tool round adds the reply and then its results, so the results of the two calls sit at
  // indexes 2 and 4; the size is checked before indexing.
  ASSERT_GE(transcript_.messages.size(), 5u);
  EXPECT_THAT(testing_loop::blockLines(transcript_.messages[2])[0],
              HasSubstr("user declined 'Write' via prompt"));
  EXPECT_THAT(testing_loop::blockLines(transcript_.messages[4])[0],
              HasSubstr("tool 'Write' denied by permission rule or permission mode"));
}

// The host's callback succeeds but gives no answer. The AllowOnce beside answerKind 0 is a trap:
// if the loop read it, the file would be written.
TEST_F(PermissionStep, HostWithoutAnAnswerDeclinesWhenNobodyElseCanBeAsked) {
  permissions_.hostPrompt = [](const std::array<std::uint8_t, 24>&, const tools::HostPromptRequest&) {
    return tools::HostPromptAnswer{.error = 0, .state = 0, .answerKind = 0, .answer = tools::AskAnswer::AllowOnce};
  };
  // Rules out a fallback to the console, so the missing answer has to end as a refusal.
  permissions_.nonInteractive = true;
  enqueue(writeCall("toolu_w1", "Write", "one.txt"));
  enqueue(Reply().text("done"));
  auto outcome = run();
  ASSERT_TRUE(outcome.has_value());
  EXPECT_FALSE(std::filesystem::exists(work_.file("one.txt")));
}

// ---- The console prompt, in a child process ----

class PermissionConsoleChild : public PermissionStep {};

// Body of the child process, not a test of its own: the DISABLED_ prefix keeps it out of ordinary
// runs, and runConsoleChild starts this binary again with a filter that selects it. It installs no
// host answer, so the question goes to the console.
TEST_F(PermissionConsoleChild, DISABLED_Run) {
  const char* scenario = std::getenv("ORVANE_CONSOLE_CHILD");
  ASSERT_NE(scenario, nullptr);
  enqueue(writeCall("toolu_w1", "Write", "asked.txt"));
  enqueue(Reply().text("done"));
  auto outcome = run();
  ASSERT_TRUE(outcome.has_value());
  EXPECT_EQ(outcome->stopReason, run::StopReason::EndTurn);
  const bool written = std::filesystem::exists(work_.file("asked.txt"));
  // Only "terminal" expects the write to happen; any other scenario name expects the refusal text
  // in the transcript.
  if (std::string_view(scenario) == "terminal") {
    EXPECT_TRUE(written);
  } else {
    EXPECT_FALSE(written);
    ASSERT_GE(transcript_.messages.size(), 3u);
    EXPECT_THAT(testing_loop::blockLines(transcript_.messages[2])[0],
                HasSubstr("user declined 'Write' via prompt"));
  }
}

// exitCode stays -1 when the child could not be started or was ended by a signal, so a comparison
// with 0 fails in both cases.
struct ConsoleRun {
  std::string err;
  int exitCode = -1;
  bool prompted = false;
};

// Runs the child scenario with `stdinFd` as its standard input. When the prompt's last line
// appears on its standard error, `answer` is written to `answerFd`.
ConsoleRun runConsoleChild(std::string_view scenario, int stdinFd, int answerFd,
                           std::string_view answer) {
  std::vector<std::string> env;
  for (char** e = environ; *e != nullptr; ++e) {
    const std::string_view v(*e);
    // Inherited GTEST_ settings could shard the child's only test away, which would still exit
    // with 0. Dropping ORVANE_ entries keeps the scenario variable added below from appearing
    // twice.
    if (v.starts_with("GTEST_") || v.starts_with("QUARNIKS_LOG") || v.starts_with("ORVANE_")) continue;
    env.emplace_back(v);
  }
  env.push_back(fmt::format("ORVANE_CONSOLE_CHILD={}", scenario));
  std::vector<char*> envp;
  // The pointers are taken only after env is complete, because a later push_back could reallocate
  // the vector and move the strings they point into.
  for (std::string& e : env) envp.push_back(e.data());
  envp.push_back(nullptr);
  // Resolves to this same test binary, so parent and child are the same build. It relies on
  // Linux's /proc.
  std::string exe = "/proc/self/exe";
  std::string filter = "--gtest_filter=PermissionConsoleChild.DISABLED_Run";
  std::string disabled = "--gtest_also_run_disabled_tests";
  char* argv[] = {exe.data(), filter.data(), disabled.data(), nullptr};

  ConsoleRun result;
  int errPipe[2];
  if (::pipe2(errPipe, O_CLOEXEC) != 0) {
    ADD_FAILURE() << "pipe2";
    return result;
  }
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  // The copies made by dup2 lose the close-on-exec flag, so the child keeps descriptors 0 and 2
  // while the originals, opened with O_CLOEXEC, close at exec.
  posix_spawn_file_actions_adddup2(&actions, stdinFd, STDIN_FILENO);
  // The gtest report goes to standard output and is discarded, which leaves the prompt's own
  // output in the captured text.
  posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, "/dev/null", O_WRONLY, 0);
  posix_spawn_file_actions_adddup2(&actions, errPipe[1], STDERR_FILENO);
  pid_t pid = -1;
  // posix_spawn returns the error number itself and does not report through errno.
  const int rc = posix_spawn(&pid, exe.c_str(), &actions, nullptr, argv, envp.data());
  posix_spawn_file_actions_destroy(&actions);
  ::close(errPipe[1]);
  if (rc != 0) {
    ::close(errPipe[0]);
    ADD_FAILURE() << "posix_spawn: " << rc;
    return result;
  }
  char chunk[4096];
  for (;;) {
    pollfd p{.fd = errPipe[0], .events = POLLIN, .revents = 0};
    // The child's own test deadline bounds the run; this only keeps a broken child from
    // hanging the test forever.
    if (::poll(&p, 1, 120000) <= 0) {
      ADD_FAILURE() << "waiting for the child's standard error; so far:\n" << result.err;
      break;
    }
    const ssize_t n = ::read(errPipe[0], chunk, sizeof chunk);
    if (n < 0 && errno == EINTR) continue;
    // End of file arrives when the last write end closes. The parent closed its own copy above;
    // otherwise this read would block after the child's exit.
    if (n <= 0) break;
    result.err.append(chunk, static_cast<std::size_t>(n));
    // Searches all the text so far, since the prompt may arrive split over two reads. The flag
    // makes sure the answer is written only once.
    if (!result.prompted && result.err.find("Allow? [y/N]: ") != std::string::npos) {
      result.prompted = true;
      if (answerFd >= 0) {
        EXPECT_EQ(::write(answerFd, answer.data(), answer.size()), static_cast<ssize_t>(answer.size()));
      }
    }
  }
  ::close(errPipe[0]);
  int status = 0;
  // Repeats after an interrupted wait, so the child is reaped and status is valid before it is
  // examined.
  while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  if (WIFEXITED(status)) result.exitCode = WEXITSTATUS(status);
  return result;
}

// The test holds the master side and the child gets the other as standard input, so the child sees
// a real terminal. The grant and unlock calls must come before the terminal side is opened.
TEST(PermissionConsole, TerminalAnswerYesAllowsTheCall) {
  const int master = ::posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC);
  ASSERT_GE(master, 0);
  ASSERT_EQ(::grantpt(master), 0);
  ASSERT_EQ(::unlockpt(master), 0);
  // O_NOCTTY keeps the pseudo-terminal from becoming the test process's controlling terminal.
  const int terminal = ::open(::ptsname(master), O_RDWR | O_NOCTTY | O_CLOEXEC);
  ASSERT_GE(terminal, 0);
  const ConsoleRun child = runConsoleChild("terminal", terminal, master, "y\n");
  ::close(terminal);
  ::close(master);
  EXPECT_TRUE(child.prompted);
  EXPECT_THAT(child.err, HasSubstr("\x1b[33m[Permission] Write tool requires MEDIUM risk action\x1b[0m\n"));
  EXPECT_THAT(child.err, HasSubstr("  Args: {\"file_path\":"));
  // The child's own expectations, among them that the file was written, reach this process only
  // through the exit code.
  EXPECT_EQ(child.exitCode, 0) << child.err;
}

// A "y" already waits in the pipe, so a prompt that read standard input without checking for a
// terminal would allow the call and fail the child's expectations.
TEST(PermissionConsole, PipeGetsNoPromptAndTheCallIsDeclined) {
  int input[2];
  ASSERT_EQ(::pipe2(input, O_CLOEXEC), 0);
  // Two bytes fit in the pipe's buffer, so the write does not block although nobody reads yet.
  ASSERT_EQ(::write(input[1], "y\n", 2), 2);
  ::close(input[1]);
  const ConsoleRun child = runConsoleChild("pipe", input[0], -1, "");
  ::close(input[0]);
  EXPECT_FALSE(child.prompted);
  EXPECT_THAT(child.err, Not(HasSubstr("[Permission]")));
  EXPECT_EQ(child.exitCode, 0) << child.err;
}

}  // namespace
}  // namespace engine::loop
