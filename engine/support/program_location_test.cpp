/*
 * Checks the look-ups against small folder trees made for each test. PATH walking and the
 * program's own path are mostly checked by direct calls, while ripgrep scenarios run in forked
 * children that set their own environment and report through a pipe. No enabled test here may call
 * findRipgrep in the test process itself, because children forked later would inherit the filled
 * cache. The machine matters too: /usr/bin/rg must exist, and no rg may lie beside the test
 * program.
 */
#include "engine/support/program_location.h"

#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <string>

#include <gtest/gtest.h>

#include "tests/support/matchers.h"
#include "tests/support/temp_dir.h"

namespace engine::support {
namespace {

using testing_support::TempDir;

// The explicit chmod gives the execute bits that ProgramTest::Executable asks for through
// access(X_OK). A name such as "sub/tool" needs its folder created first.
std::string makeExecutable(const TempDir& dir, const std::string& name) {
  const std::string path = dir.write(name, "#!/bin/sh\n");
  EXPECT_EQ(::chmod(path.c_str(), 0755), 0);
  return path;
}

// The ripgrep location is resolved once per process, so each scenario runs in a forked child
// that starts with an unresolved cache. The child sends back the text of its answers.
std::string inFreshProcess(const std::function<std::string()>& scenario) {
  int fds[2];
  if (::pipe(fds) != 0) return "pipe failed";
  const pid_t pid = ::fork();
  if (pid == 0) {
    ::close(fds[0]);
    // Runs on the child's copy of memory, so captured references stay usable, while setenv and
    // chdir inside the scenario leave the parent unchanged. The _exit below skips destructors, so
    // the child does not run the clean-up of the parent's objects.
    const std::string answer = scenario();
    (void)!::write(fds[1], answer.data(), answer.size());
    ::_exit(0);
  }
  ::close(fds[1]);
  // The parent has closed its write end, otherwise read would never report the end. Reading comes
  // before waitpid so that an answer larger than the pipe's buffer cannot leave both processes
  // waiting.
  std::string answer;
  char buf[4096];
  ssize_t n;
  while ((n = ::read(fds[0], buf, sizeof buf)) > 0) answer.append(buf, static_cast<std::size_t>(n));
  ::close(fds[0]);
  int status = 0;
  ::waitpid(pid, &status, 0);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  return answer;
}

// Folds path and error into one string, since text is all that crosses the pipe.
std::string describe(const std::expected<std::string_view, Error>& found) {
  return found ? std::string(*found) : std::string(errorName(found.error()));
}

TEST(FindProgramOnPath, TakesTheFirstAbsoluteEntryThatHasTheProgram) {
  TempDir a, b;
  const std::string inB = makeExecutable(b, "tool");
  // Folder a comes first in the joined path, so its plain "tool" is the hit for Exists, while
  // Executable has to walk on to b.
  a.write("tool", "not executable");
  std::filesystem::create_directory(a.file("dir-tool"));
  const std::string both = a.path() + ":" + b.path();
  struct Case {
    std::string_view name;
    std::string program, path;
    ProgramTest test;
    std::optional<std::string> want;
  };
  // A trailing slash in an entry is not normalised: entry "/x/" and name "tool" give "/x//tool".
  // In "::.:relative:" plus b, four entries are skipped before b is tried.
  const Case cases[] = {
      {"executable skips a plain file", "tool", both, ProgramTest::Executable, inB},
      {"exists takes the plain file", "tool", both, ProgramTest::Exists, a.file("tool")},
      {"directory is no program", "dir-tool", both, ProgramTest::Executable, std::nullopt},
      {"directory exists", "dir-tool", both, ProgramTest::Exists, a.file("dir-tool")},
      {"empty and relative entries", "tool", "::.:relative:" + b.path(), ProgramTest::Executable, inB},
      {"trailing slash", "tool", b.path() + "/", ProgramTest::Executable, b.path() + "//tool"},
      {"not there", "absent", both, ProgramTest::Exists, std::nullopt},
      {"empty path", "tool", "", ProgramTest::Exists, std::nullopt},
      {"name with slash", "x/tool", both, ProgramTest::Exists, std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(findProgramOnPath(c.program, c.path, c.test), c.want);
  }
}

TEST(FindProgramOnPath, NeverLooksInTheCurrentDirectory) {
  TempDir dir;
  makeExecutable(dir, "tool");
  std::filesystem::create_directory(dir.file("sub"));
  makeExecutable(dir, "sub/tool");
  const std::string answer = inFreshProcess([&] {
    if (::chdir(dir.path().c_str()) != 0) return std::string("chdir failed");
    // Each entry would hit if it were tried: the empty one and "." at tool, "sub" and "./sub" at
    // sub/tool. Exists is the looser test, so "none" can come only from skipping the entries.
    auto hit = findProgramOnPath("tool", ":.:sub:./sub", ProgramTest::Exists);
    return hit ? *hit : std::string("none");
  });
  EXPECT_EQ(answer, "none");
}

TEST(ExecutablePath, IsTheResolvedPathOfThisProgram) {
  auto path = executablePath();
  ASSERT_TRUE(path.has_value());
  EXPECT_EQ(path->front(), '/');
  EXPECT_EQ(*path, std::filesystem::canonical("/proc/self/exe").string());
  // Tied to the name of the test binary; renaming that build target breaks this line.
  EXPECT_EQ(std::filesystem::path(*path).filename(), "engine_support_test");
}

TEST(FindRipgrep, RgBinWinsWhenItExists) {
  TempDir dir;
  const std::string fake = makeExecutable(dir, "my-rg");
  EXPECT_EQ(inFreshProcess([&] {
              ::setenv("RG_BIN", fake.c_str(), 1);
              return describe(findRipgrep());
            }),
            fake);
}

TEST(FindRipgrep, MissingRgBinFallsBackToPath) {
  TempDir dir;
  // The temp folder is absolute but holds no rg, so the search passes over it and stops at
  // /usr/bin, ahead of /bin.
  EXPECT_EQ(inFreshProcess([&] {
              ::setenv("RG_BIN", dir.file("absent").c_str(), 1);
              ::setenv("PATH", ("relative::" + dir.path() + ":/usr/bin:/bin").c_str(), 1);
              return describe(findRipgrep());
            }),
            "/usr/bin/rg");
}

TEST(FindRipgrep, SkipsEmptyAndRelativePathEntries) {
  TempDir dir;
  makeExecutable(dir, "rg");
  std::filesystem::create_directory(dir.file("bin"));
  makeExecutable(dir, "bin/rg");
  // Expecting RipgrepNotFound also means that the last resort, an rg next to the test binary,
  // finds nothing.
  EXPECT_EQ(inFreshProcess([&] {
              if (::chdir(dir.path().c_str()) != 0) return std::string("chdir failed");
              ::unsetenv("RG_BIN");
              ::setenv("PATH", "::.:bin", 1);
              return describe(findRipgrep());
            }),
            "RipgrepNotFound");
}

TEST(FindRipgrep, SearchesOnlyOnce) {
  TempDir dir;
  const std::string fake = makeExecutable(dir, "rg");
  EXPECT_EQ(inFreshProcess([&] {
              ::unsetenv("RG_BIN");
              ::setenv("PATH", dir.path().c_str(), 1);
              const std::string first = describe(findRipgrep());
              ::setenv("PATH", "/usr/bin:/bin", 1);
              return first + "|" + describe(findRipgrep());
            }),
            fake + "|" + fake);
  // A miss is remembered like a hit: the folder "empty" was never created, so the first search
  // fails, and the RG_BIN set afterwards is not looked at.
  EXPECT_EQ(inFreshProcess([&] {
              ::unsetenv("RG_BIN");
              ::setenv("PATH", dir.file("empty").c_str(), 1);
              const std::string first = describe(findRipgrep());
              ::setenv("RG_BIN", fake.c_str(), 1);
              return first + "|" + describe(findRipgrep());
            }),
            "RipgrepNotFound|RipgrepNotFound");
}

// Run by RipgrepBesideTheProgram in a copy of this test program; prints what it finds.
TEST(FindRipgrepChild, DISABLED_BesideTheProgram) {
  const auto self = executablePath();
  std::printf("self=%s\nfound=%s\n", self ? self->c_str() : "none", describe(findRipgrep()).c_str());
}

// Neither RG_BIN nor PATH has ripgrep: the copy beside the running program is found.
TEST(FindRipgrep, RipgrepBesideTheProgram) {
  const auto self = executablePath();
  ASSERT_TRUE(self.has_value());
  TempDir dir;
  const std::string program = dir.file("program-copy");
  // A real copy, not a symbolic link: /proc/self/exe resolves links, which would lead the search
  // back to the original binary's folder.
  std::filesystem::copy_file(*self, program);
  ASSERT_EQ(::chmod(program.c_str(), 0755), 0);
  const std::string besideRg = makeExecutable(dir, "rg");
  std::filesystem::create_directory(dir.file("empty"));

  int fds[2];
  ASSERT_EQ(::pipe(fds), 0);
  const pid_t pid = ::fork();
  if (pid == 0) {
    ::dup2(fds[1], STDOUT_FILENO);
    ::close(fds[0]);
    ::close(fds[1]);
    ::unsetenv("RG_BIN");
    ::setenv("PATH", dir.file("empty").c_str(), 1);
    // Both flags are needed: the filter selects the child test, and the other flag lets a
    // DISABLED_ test run. If execv fails, exit code 127 fails the status check in the parent.
    const char* argv[] = {program.c_str(), "--gtest_also_run_disabled_tests",
                          "--gtest_filter=FindRipgrepChild.DISABLED_BesideTheProgram", nullptr};
    ::execv(program.c_str(), const_cast<char* const*>(argv));
    ::_exit(127);
  }
  ::close(fds[1]);
  std::string out;
  char buf[4096];
  ssize_t n;
  while ((n = ::read(fds[0], buf, sizeof buf)) > 0) out.append(buf, static_cast<std::size_t>(n));
  ::close(fds[0]);
  int status = 0;
  ::waitpid(pid, &status, 0);
  ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << out;
  // The closing newline in the pattern rules out a longer path that merely starts the same. The
  // match also relies on the temp folder's path having no symbolic link in it, as the child prints
  // a resolved path.
  EXPECT_NE(out.find("self=" + program + "\n"), std::string::npos) << out;
  EXPECT_NE(out.find("found=" + besideRg + "\n"), std::string::npos) << out;
}

}  // namespace
}  // namespace engine::support
