/*
 * Tests path handling from plain text up to whole tool calls. Normalisation and containment run on
 * literals; the probes and observeTargetState run on real entries in a temporary directory, which
 * the fixture sets as the context's working directory. Tests that depend on the current directory
 * switch it through CurrentDirectory. That switch affects the whole process, so such a test must
 * not share the process with a thread that relies on the current directory.
 */
#include "engine/tools/core/tool_paths.h"

#include <sys/stat.h>
#include <unistd.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <string>

#include "engine/tools/core/tool_context.h"
#include "tests/support/matchers.h"
#include "tests/support/temp_dir.h"

namespace engine::tools {
namespace {

using testing_support::TempDir;

// The struct is filled by position, home first, while the parameters put the base first.
// Reordering its two string fields would swap them here without a compile error.
PathResolveOptions options(std::string base, bool resolveRelative, std::string home = "/home/u") {
  return PathResolveOptions{std::move(home), std::move(base), resolveRelative};
}

// Runs the body with the process's current directory set to `dir`, then restores it.
class CurrentDirectory {
 public:
  explicit CurrentDirectory(const std::string& dir) {
    char buffer[4096];
    EXPECT_NE(::getcwd(buffer, sizeof buffer), nullptr);
    saved_ = buffer;
    EXPECT_EQ(::chdir(dir.c_str()), 0);
  }
  // Restoring in the destructor also covers a test that leaves early through a failed ASSERT.
  ~CurrentDirectory() { EXPECT_EQ(::chdir(saved_.c_str()), 0); }

 private:
  std::string saved_;
};

TEST(NormalizeToolPath, Results) {
  struct Case {
    std::string_view name, raw;
    PathResolveOptions opts;
    std::string_view want;
  };
  // In the first row trimming leaves "./src//a/./b/../c.txt"; the "." and empty components go and
  // ".." removes b, giving "src/a/c.txt". The base "/w/p/" keeps its slash because an empty path
  // with the flag set returns the base without collapsing it.
  const Case cases[] = {
      {"clean-up, flag clear, no base", " ./src//a/./b/../c.txt\n", options("", false), "src/a/c.txt"},
      {"flag clear joins the Session's directory", " ./src//a/./b/../c.txt\n", options("/w", false),
       "/w/src/a/c.txt"},
      {"flag set joins the base", "src/x.c", options("/w/proj", true), "/w/proj/src/x.c"},
      {"flag set lets .. climb out of the base", "../x", options("/w", true), "/x"},
      {"absolute stays", "/etc//hosts/", options("/w", true), "/etc/hosts"},
      {"absolute stays with flag clear", "/etc/./hosts", options("/w", false), "/etc/hosts"},
      {".. above the root is dropped", "/a/../../b", options("/w", false), "/b"},
      {"inner .. folds", "/a/b/../c", options("", true), "/a/c"},
      {"root", "//", options("/w", true), "/"},
      {"empty, flag clear, no base", "  \t", options("", false), "."},
      {"empty, flag clear, base", "", options("/w/p", false), "/w/p"},
      {"empty, flag set: base unchanged", "\r\n", options("/w/p/", true), "/w/p/"},
      {"dot with flag clear", ".", options("", false), "."},
      {"tilde", "~", options("/w", true), "/home/u"},
      {"tilde slash", "~/notes/a.md", options("/w", false), "/home/u/notes/a.md"},
      {"tilde user is a name", "~bob/x", options("/w", true), "/w/~bob/x"},
      {"backslash is an ordinary byte", "a\\..\\b", options("/w", true), "/w/a\\..\\b"},
      {"case kept", "Src/Main.C", options("/W", true), "/W/Src/Main.C"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_THAT(normalizeToolPath(c.raw, c.opts), IsOkAndHolds(std::string(c.want)));
  }
}

TEST(NormalizeToolPath, Errors) {
  using namespace std::string_view_literals;
  struct Case {
    std::string_view name, raw;
    PathResolveOptions opts;
    Error want;
  };
  // The sv suffix keeps the bytes from the NUL on; a view made from a plain literal would end
  // before it and the rows would test nothing. "src/../../x" fails despite its base because, with
  // the flag clear, it is folded before the join.
  const Case cases[] = {
      {"climbing out, flag clear", "../x", options("", false), Error::PathTraversal},
      {"climbing out with a base, flag clear", "src/../../x", options("/w", false),
       Error::PathTraversal},
      {"relative base that climbs", "x", options("../w", true), Error::PathTraversal},
      {"empty home", "~", options("/w", true, ""), Error::NoHome},
      {"empty home, tilde slash", "~/x", options("/w", false, ""), Error::NoHome},
      {"NUL byte", "a\0b.txt"sv, options("/w", true), Error::EmbeddedNullByte},
      {"NUL byte in an otherwise fine path", "/w/ok.txt\0"sv, options("/w", true),
       Error::EmbeddedNullByte},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_THAT(normalizeToolPath(c.raw, c.opts), ErrorIs(c.want));
  }
}

TEST(NormalizeToolPath, FlagSetWithoutBaseUsesTheCurrentDirectory) {
  TempDir dir;
  // Declared after dir so that it is destroyed first: the process leaves the directory before dir
  // goes away.
  CurrentDirectory in(dir.path());
  // The expected text is read back and not taken from dir.path(), since getcwd reports the
  // directory with links resolved and the two may differ.
  auto cwd = currentDirectoryPath();
  ASSERT_THAT(cwd, IsOk());
  EXPECT_THAT(normalizeToolPath("a/b", options("", true)), IsOkAndHolds(*cwd + "/a/b"));
  EXPECT_THAT(normalizeToolPath("", options("", true)), IsOkAndHolds(*cwd));
}

TEST(AbsolutePath, LexicalForm) {
  TempDir dir;
  CurrentDirectory in(dir.path());
  auto cwd = currentDirectoryPath();
  ASSERT_THAT(cwd, IsOk());
  // x does not exist, which shows that ".." is folded as text without asking the file system.
  EXPECT_EQ(absolutePath("x/../y/"), *cwd + "/y");
  EXPECT_EQ(absolutePath("/a/./b//"), "/a/b");
  EXPECT_EQ(absolutePath("/.."), "/");
  EXPECT_EQ(absolutePath(""), std::nullopt);
  // 40,000 bytes exceed the limit of 32,767; the next line uses FF, a byte that never occurs in
  // valid UTF-8.
  EXPECT_EQ(absolutePath(std::string(40000, 'a')), std::nullopt);
  EXPECT_EQ(absolutePath("\xff"), std::nullopt);
}

TEST(FileKind, Kinds) {
  TempDir dir;
  const std::string file = dir.write("f.txt", "x");
  ASSERT_EQ(::symlink(file.c_str(), dir.file("link").c_str()), 0);
  ASSERT_EQ(::mkfifo(dir.file("fifo").c_str(), 0600), 0);
  EXPECT_EQ(fileKind(file), FileKind::RegularFile);
  EXPECT_EQ(fileKind(dir.path()), FileKind::DirectoryOrLink);
  // The link leads to a regular file, so a probe that followed it would answer RegularFile.
  EXPECT_EQ(fileKind(dir.file("link")), FileKind::DirectoryOrLink);
  // lstat reads only the entry's metadata, so the probe does not block as opening a FIFO without a
  // writer would.
  EXPECT_EQ(fileKind(dir.file("fifo")), FileKind::DirectoryOrLink);
  EXPECT_EQ(fileKind(dir.file("missing")), FileKind::Missing);
  // A component that is a file: ENOTDIR, still missing.
  EXPECT_EQ(fileKind(file + "/below"), FileKind::Missing);
  EXPECT_EQ(fileKind(std::string(40000, 'a')), FileKind::Error);
  // ELOOP: a link that points at itself cannot be walked through.
  ASSERT_EQ(::symlink("loop", dir.file("loop").c_str()), 0);
  // The "/x" forces the system to follow the link; lstat on "loop" alone would succeed and report
  // a link.
  EXPECT_EQ(fileKind(dir.file("loop") + "/x"), FileKind::Error);
}

TEST(IsWithinRoot, Boundaries) {
  EXPECT_TRUE(isWithinRoot("/w", "/w"));
  EXPECT_TRUE(isWithinRoot("/w", "/w/a"));
  EXPECT_FALSE(isWithinRoot("/w", "/wx/a"));
  EXPECT_FALSE(isWithinRoot("/w", "/W/a"));
  // A root that ends in "/" skips the separator test; the byte after it here is "e" and would fail
  // that test.
  EXPECT_TRUE(isWithinRoot("/", "/etc/hosts"));
  EXPECT_FALSE(isWithinRoot("", "/etc/hosts"));
}

// Gives each test a new directory with a folder and a regular file in it. Relative inputs resolve
// against that directory through the context, so these tests leave the process's current directory
// alone.
class TargetStateTest : public ::testing::Test {
 protected:
  TargetStateTest() {
    context_.workingDirectory = dir_.path();
    context_.homeDirectory = "/home/u";
    ::mkdir(dir_.file("sub").c_str(), 0700);
    dir_.write("existing.txt", "content");
  }

  TargetState observe(std::string_view name, std::string_view input) {
    return observeTargetState(context_, name, input);
  }

  TempDir dir_;
  ToolContext context_;
};

TEST_F(TargetStateTest, States) {
  // Begins with the working directory's full text but goes on with "-", so only the separator test
  // in isWithinRoot keeps it outside. Its folder does not exist either, and that still counts as
  // Missing.
  const std::string outside = dir_.path() + "-elsewhere/new.txt";
  // A sibling of the working directory that does not exist, reached through "..".
  const std::string base = dir_.path().substr(dir_.path().rfind('/') + 1);
  // For a working directory ending in "/d" this is "../d-sibling.txt", which folds to a neighbour
  // that again shares the directory's text as a prefix.
  const std::string climbing = "../" + base + "-sibling.txt";
  // The fields own their text because some inputs are concatenated at run time; a view of such a
  // temporary would dangle.
  struct Case {
    std::string name;
    std::string tool, input;
    TargetState want;
  };
  const Case cases[] = {
      {"read is no file target", "Read", R"({"file_path":"existing.txt"})",
       {TargetKind::NotFileTarget, true}},
      {"write to a new file", "Write", R"({"file_path":"new.txt","content":""})",
       {TargetKind::Missing, true}},
      {"edit of a regular file", "Edit", R"({"file_path":"existing.txt"})",
       {TargetKind::RegularFile, true}},
      {"absolute path inside", "Write", R"({"file_path":")" + dir_.file("existing.txt") + "\"}",
       {TargetKind::RegularFile, true}},
      {"directory", "Write", R"({"file_path":"sub"})", {TargetKind::NotRegularFile, true}},
      {"notebook path key", "NotebookEdit", R"({"notebook_path":"sub/n.ipynb"})",
       {TargetKind::Missing, true}},
      {"path fallback", "Edit", R"({"path":"existing.txt"})", {TargetKind::RegularFile, true}},
      {"outside the working directory", "Write", R"({"file_path":")" + outside + "\"}",
       {TargetKind::Missing, false}},
      {"no path argument", "Write", R"({"content":"x"})", {TargetKind::Undetermined, false}},
      {"empty path", "Write", R"({"file_path":""})", {TargetKind::Undetermined, false}},
      {"bad escape", "Write", R"({"file_path":"a\qb"})", {TargetKind::Undetermined, false}},
      {"climbing out with the flag set", "Write", "{\"file_path\":\"" + climbing + "\"}",
       {TargetKind::Missing, false}},
      {"escaped separators", "Edit", R"({"file_path":"sub\/..\/existing.txt"})",
       {TargetKind::RegularFile, true}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(observe(c.tool, c.input), c.want);
  }
}

TEST_F(TargetStateTest, TraversalWithTheFlagClearIsUndetermined) {
  context_.resolveRelativePaths = false;
  // "../x" is normalised on its own and fails with PathTraversal, which observeTargetState reports
  // as a state instead of an error.
  EXPECT_EQ(observe("Write", R"({"file_path":"../x"})"), (TargetState{TargetKind::Undetermined, false}));
  // A relative path with the flag clear still names a file under the working directory.
  EXPECT_EQ(observe("Edit", R"({"file_path":"existing.txt"})"),
            (TargetState{TargetKind::RegularFile, true}));
}

TEST_F(TargetStateTest, LinkIsNotARegularFile) {
  // The probe sees the link itself, so the result does not depend on whether the file it names
  // exists, and inside is judged by the link's own path.
  ASSERT_EQ(::symlink("/etc/hostname", dir_.file("link").c_str()), 0);
  EXPECT_EQ(observe("Write", R"({"file_path":"link"})"), (TargetState{TargetKind::NotRegularFile, true}));
}

TEST_F(TargetStateTest, UnobservableTarget) {
  ASSERT_EQ(::symlink("loop", dir_.file("loop").c_str()), 0);
  // The text lies under the working directory, yet inside is false: reaching x means following the
  // loop, and the failed probe ends the check before the paths are compared.
  EXPECT_EQ(observe("Write", R"({"file_path":"loop/x"})"), (TargetState{TargetKind::Undetermined, false}));
}

TEST_F(TargetStateTest, EmptyWorkingDirectoryContainsNothing) {
  context_.workingDirectory.clear();
  // The path is absolute because a relative one would be joined to the process's current directory
  // when the base is empty. The file is still found to be regular; only containment needs a root.
  EXPECT_EQ(observe("Write", "{\"file_path\":\"" + dir_.file("existing.txt") + "\"}"),
            (TargetState{TargetKind::RegularFile, false}));
}

}  // namespace
}  // namespace engine::tools
