/*
 * Checks the text and mapping steps through tables, and process creation by starting real
 * children. The latter need a POSIX system with /bin/sh, /bin/true and /tmp, and a "sh" on PATH.
 * The start that reads its child's output follows the launcher order: take the lock, start, close
 * the child's end, unlock, read, wait.
 */
#include "engine/support/spawn.h"

#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <array>
#include <thread>
#include <cerrno>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "engine/support/process_gone_test.h"
#include "tests/support/matchers.h"

namespace engine::support {
namespace {

using Args = std::vector<std::string>;
using process_testing::processGone;

// Reads until end of file or an error and leaves the descriptor open. A pipe reaches end of file
// only when each copy of its write end is closed, so the caller must close its own copy first or
// this never returns.
std::string readAll(int fd) {
  std::string out;
  char buf[4096];
  ssize_t n;
  while ((n = ::read(fd, buf, sizeof buf)) > 0) out.append(buf, static_cast<std::size_t>(n));
  return out;
}

TEST(AppendQuotedArg, QuotesLikeTheCommandLineParserExpects) {
  struct Case {
    std::string_view name, arg, want;
  };
  const Case cases[] = {
      {"plain", "abc", "abc"},
      {"backslashes without quote", R"(a\b\)", R"(a\b\)"},
      {"space", "a b", R"("a b")"},
      {"tab", "a\tb", "\"a\tb\""},
      {"line feed", "a\nb", "\"a\nb\""},
      {"vertical tab", "a\vb", "\"a\vb\""},
      {"empty", "", R"("")"},
      {"trailing backslash with space", R"(a b\)", R"("a b\\")"},
      {"quote", R"(say "hi")", R"("say \"hi\"")"},
      {"quote after two backslashes", R"(a\\"b)", R"("a\\\\\"b")"},
      {"inner backslashes stay", R"(c:\x y\z)", R"("c:\x y\z")"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Text already in the buffer shows that the function appends and does not replace.
    std::string out = "prefix ";
    appendQuotedArg(c.arg, out);
    EXPECT_EQ(out, "prefix " + std::string(c.want));
  }
}

TEST(BuildCommandLine, PreparesTheArgumentVector) {
  auto direct = buildCommandLine(Args{"/bin/echo", "a/b"});
  ASSERT_THAT(direct, IsOk());
  EXPECT_EQ(direct->program, "/bin/echo");  // slashes stay slashes
  EXPECT_EQ(direct->argv, (Args{"/bin/echo", "a/b"}));

  auto viaEnv = buildCommandLine(Args{"/usr/bin/env", "sh", "-c", "x"});
  ASSERT_THAT(viaEnv, IsOk());
  EXPECT_EQ(viaEnv->argv, (Args{"sh", "-c", "x"}));
  // Where "sh" lives depends on the machine, so only an absolute path ending in "/sh" is asked
  // for.
  EXPECT_EQ(viaEnv->program.front(), '/');
  EXPECT_EQ(viaEnv->program.substr(viaEnv->program.size() - 3), "/sh");

  // A name not found on PATH is no error at this stage; the call succeeds with an empty program.
  auto missing = buildCommandLine(Args{"orvane-no-such-program"});
  ASSERT_THAT(missing, IsOk());
  EXPECT_EQ(missing->program, "");

  EXPECT_THAT(buildCommandLine(Args{"/usr/bin/env"}), ErrorIs(Error::SpawnFailed));
  EXPECT_THAT(buildCommandLine(Args{}), ErrorIs(Error::SpawnFailed));
}

TEST(MapCreateProcessError, MapsTheFailingStepAndErrno) {
  struct Case {
    SpawnStep step;
    int err;
    Error want;
  };
  // ENOENT appears under all three steps with three different answers: the step decides first, and
  // the errno matters only for Exec.
  const Case cases[] = {
      {SpawnStep::Chdir, ENOENT, Error::ChildChdirFailed},
      {SpawnStep::Chdir, ENOTDIR, Error::ChildChdirFailed},
      {SpawnStep::Chdir, EACCES, Error::ChildChdirFailed},
      {SpawnStep::Exec, ENOENT, Error::ChildExecFailed},
      {SpawnStep::Exec, EACCES, Error::ChildExecFailed},
      {SpawnStep::Exec, ENOEXEC, Error::ChildExecFailed},
      {SpawnStep::Exec, ENOTDIR, Error::ChildExecFailed},
      {SpawnStep::Exec, EISDIR, Error::ChildExecFailed},
      {SpawnStep::Exec, E2BIG, Error::SpawnFailed},
      {SpawnStep::Exec, ENOMEM, Error::SpawnFailed},
      {SpawnStep::Setup, EAGAIN, Error::SpawnFailed},
      {SpawnStep::Setup, ENOENT, Error::SpawnFailed},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.err);
    EXPECT_EQ(mapCreateProcessError(SpawnFailure{c.step, c.err}), c.want);
    EXPECT_EQ(errno, c.err);
  }
}

TEST(ClassifySpawnFailure, KeepsTheCauseOfNamedFailuresPerThread) {
  (void)takeLastSpawnCause();
  // The slot was emptied just before, because tests running earlier on this thread could have left
  // a cause in it. A Setup failure must then leave it empty.
  EXPECT_EQ(classifySpawnFailure(SpawnFailure{SpawnStep::Setup, EAGAIN}), Error::SpawnFailed);
  EXPECT_FALSE(takeLastSpawnCause().has_value());

  EXPECT_EQ(classifySpawnFailure(SpawnFailure{SpawnStep::Chdir, ENOTDIR}), Error::ChildChdirFailed);
  // Starts out holding a value, so finding it empty later proves that the other thread really took
  // and got none. The join comes before the check, so the write is finished when it is read.
  std::optional<SpawnCause> seenElsewhere = SpawnCause{};
  std::thread other([&] { seenElsewhere = takeLastSpawnCause(); });
  other.join();
  EXPECT_FALSE(seenElsewhere.has_value());
  auto cause = takeLastSpawnCause();
  ASSERT_TRUE(cause.has_value());
  EXPECT_EQ(cause->errnoValue, ENOTDIR);
  EXPECT_EQ(cause->kind, SpawnCauseKind::Directory);
  // The take above also cleared the slot, so a second one finds nothing.
  EXPECT_FALSE(takeLastSpawnCause().has_value());
}

TEST(CreateProcessInheriting, RefusesAnEmptyDescriptorList) {
  // The program is one that can run, so the failure comes from the descriptor list; a missing
  // program would map to ChildExecFailed instead.
  auto command = buildCommandLine(Args{"/bin/true"});
  ASSERT_THAT(command, IsOk());
  auto child = createProcessInheriting(*command, {}, std::span<const int>{});
  ASSERT_FALSE(child.has_value());
  EXPECT_EQ(mapCreateProcessError(child.error()), Error::SpawnFailed);
}

TEST(CreateProcessInheriting, AChildWithoutAnEnvironmentOfItsOwnNeverSeesTheKgKey) {
  // Both variables must be set before the start, since the child's environment is made during that
  // call. The second one is the control: seeing it in the output shows that the environment was
  // passed at all, so the key's absence means it was removed.
  ASSERT_EQ(::setenv("QUARNIKS_KG_API_KEY", "kg-secret", 1), 0);
  ASSERT_EQ(::setenv("ORVANE_SPAWN_TEST_VISIBLE", "shown", 1), 0);
  int out[2];
  // Close-on-exec keeps these two descriptors themselves out of any program started from here; the
  // child gets its copy of the write end as its standard output.
  ASSERT_EQ(::pipe2(out, O_CLOEXEC), 0);
  auto command = buildCommandLine(Args{"/bin/sh", "-c", "env"});
  ASSERT_THAT(command, IsOk());
  std::unique_lock lock(engineSpawnLock());
  // Position 1 of the list is the child's standard output, so what "env" prints lands in the pipe.
  auto child = createProcessInheriting(*command, {}, std::array{-1, out[1]});
  ::close(out[1]);
  // The parent's write end is closed by now, so no launcher that waits for the lock can start a
  // child while it is still open.
  lock.unlock();
  ::unsetenv("QUARNIKS_KG_API_KEY");
  ::unsetenv("ORVANE_SPAWN_TEST_VISIBLE");
  // Checked only after both variables are removed, so a failed start does not leave them set for
  // later tests.
  ASSERT_TRUE(child.has_value());
  // Read before the wait: a child whose output fills the pipe blocks until someone reads, and a
  // parent already waiting for its exit would then wait forever.
  const std::string environment = readAll(out[0]);
  ::close(out[0]);
  EXPECT_THAT(child->wait(), IsOkAndHolds(0u));
  // The line feed makes sure the whole value was printed. The key is searched for by name alone,
  // so it would be found with any value, even an empty one.
  EXPECT_NE(environment.find("ORVANE_SPAWN_TEST_VISIBLE=shown\n"), std::string::npos);
  EXPECT_EQ(environment.find("QUARNIKS_KG_API_KEY"), std::string::npos) << environment;
}

TEST(CreateProcessInheriting, ReportsTheFailingStep) {
  const std::array<int, 1> stdio{-1};
  auto missing = buildCommandLine(Args{"/nonexistent/prog"});
  ASSERT_THAT(missing, IsOk());
  // A path with a slash is taken without a lookup, so the missing file comes to light only when
  // the child tries to exec it.
  auto exec = createProcessInheriting(*missing, {}, stdio);
  ASSERT_FALSE(exec.has_value());
  EXPECT_EQ(exec.error().step, SpawnStep::Exec);
  EXPECT_EQ(exec.error().errnoValue, ENOENT);

  // A directory exists but cannot be executed. The mapped error is checked rather than the errno,
  // since EACCES and EISDIR lead to the same answer.
  auto dir = buildCommandLine(Args{"/tmp"});
  ASSERT_THAT(dir, IsOk());
  auto notProgram = createProcessInheriting(*dir, {}, stdio);
  ASSERT_FALSE(notProgram.has_value());
  EXPECT_EQ(mapCreateProcessError(notProgram.error()), Error::ChildExecFailed);

  auto shell = buildCommandLine(Args{"sh", "-c", "true"});
  ASSERT_THAT(shell, IsOk());
  // The program is valid here, so only the directory can fail. The errno is ENOENT just as for the
  // missing program above; the step alone tells the two apart.
  auto chdir = createProcessInheriting(*shell, "/nonexistent/dir", stdio);
  ASSERT_FALSE(chdir.has_value());
  EXPECT_EQ(chdir.error().step, SpawnStep::Chdir);
  EXPECT_EQ(chdir.error().errnoValue, ENOENT);
}

}  // namespace
}  // namespace engine::support
