/*
 * Checks starting a child that writes straight into descriptors the caller opened, and building an
 * environment list with named variables left out. The output files lie in a TempDir and are read
 * back by path only after wait() has returned, when the child has finished writing. The cause of a
 * failed start is kept apart from the returned error and is cleared by taking it, so old causes
 * are discarded before a failure is provoked.
 */
#include "engine/support/captured_child.h"

#include <cstdlib>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "engine/support/file_io.h"
#include "tests/support/matchers.h"
#include "tests/support/temp_dir.h"

namespace engine::support {
namespace {

using testing_support::ErrorIs;
using testing_support::TempDir;

UniqueFd openOut(const std::string& path) {
  return UniqueFd(openPosix(path.c_str(),
                            OpenFlags{.access = OpenAccess::WriteOnly, .create = true, .truncate = true},
                            0600));
}

TEST(SpawnCapturedChild, WritesIntoTheGivenFiles) {
  TempDir dir;
  UniqueFd out = openOut(dir.file("out"));
  UniqueFd err = openOut(dir.file("err"));
  // The read fails at once only when standard input is at end of file, so "no-input" shows that
  // the child was given none. The || handles that failure, which leaves the exit status 0.
  const std::vector<std::string> argv{"/bin/sh", "-c", "pwd; read x || echo no-input >&2"};
  auto child = spawnCapturedChild(argv, out.get(), err.get(), dir.path());
  ASSERT_TRUE(child.has_value());
  // Asked before wait(), because a reaped child's pid no longer names it. Leading its own group
  // lets a group kill reach its descendants without touching the test process.
  EXPECT_EQ(::getpgid(child->pid()), child->pid());
  auto code = child->wait();
  ASSERT_TRUE(code.has_value());
  EXPECT_EQ(*code, 0u);
  EXPECT_EQ(TempDir::read(dir.file("out")), dir.path() + "\n");
  EXPECT_EQ(TempDir::read(dir.file("err")), "no-input\n");
}

TEST(SpawnCapturedChild, FailuresAreToldApart) {
  TempDir dir;
  UniqueFd out = openOut(dir.file("out"));
  (void)takeLastSpawnCause();
  const std::vector<std::string> sh{"/bin/sh", "-c", "true"};
  EXPECT_THAT(spawnCapturedChild(sh, out.get(), out.get(), dir.file("missing")),
              ErrorIs(Error::ChildChdirFailed));
  auto cause = takeLastSpawnCause();
  ASSERT_TRUE(cause.has_value());
  EXPECT_EQ(cause->errnoValue, ENOENT);
  EXPECT_EQ(cause->kind, SpawnCauseKind::Directory);

  const std::vector<std::string> missing{dir.file("no-such-program")};
  EXPECT_THAT(spawnCapturedChild(missing, out.get(), out.get()), ErrorIs(Error::ChildExecFailed));
  cause = takeLastSpawnCause();
  ASSERT_TRUE(cause.has_value());
  EXPECT_EQ(cause->kind, SpawnCauseKind::Program);
  EXPECT_EQ(errnoName(cause->errnoValue), "NOENT");

  // An unusable descriptor is neither a directory nor a program problem, so it gets the general
  // error.
  EXPECT_THAT(spawnCapturedChild(sh, -1, out.get()), ErrorIs(Error::SpawnFailed));
}

TEST(ChildEnvironment, DropsTheNamedVariablesOnly) {
  ::setenv("ORVANE_CC_HIDDEN", "h", 1);
  ::setenv("ORVANE_CC_SHOWN", "s", 1);
  // Built while both variables are set. They are unset straight after, so the later checks depend
  // on what the list took in, not on the live environment.
  const ChildEnvironment env = ChildEnvironment::inheritedWithout({"ORVANE_CC_HIDDEN"});
  ::unsetenv("ORVANE_CC_HIDDEN");
  ::unsetenv("ORVANE_CC_SHOWN");
  bool hidden = false;
  bool shown = false;
  std::size_t count = 0;
  for (const char* const* p = env.pointers(); *p != nullptr; ++p) {
    const std::string_view e(*p);
    // The "=" keeps a longer name with the same beginning from counting as the hidden one.
    hidden = hidden || e.starts_with("ORVANE_CC_HIDDEN=");
    shown = shown || e == "ORVANE_CC_SHOWN=s";
    ++count;
  }
  EXPECT_FALSE(hidden);
  EXPECT_TRUE(shown);
  EXPECT_EQ(count, env.entries().size());

  TempDir dir;
  UniqueFd out = openOut(dir.file("out"));
  // The form ${NAME-unset} gives "unset" only for an absent variable, so a variable merely emptied
  // would print nothing and fail the test.
  const std::vector<std::string> argv{"/bin/sh", "-c", "printf '%s|%s' \"${ORVANE_CC_HIDDEN-unset}\" \"$ORVANE_CC_SHOWN\""};
  auto child = spawnCapturedChild(argv, out.get(), out.get(), {}, env.pointers());
  ASSERT_TRUE(child.has_value());
  ASSERT_TRUE(child->wait().has_value());
  EXPECT_EQ(TempDir::read(dir.file("out")), "unset|s");
}

}  // namespace
}  // namespace engine::support
