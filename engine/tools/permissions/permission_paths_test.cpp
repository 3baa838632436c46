/*
 * Checks the path functions on exact inputs and outputs, from raw JSON field to final containment
 * answer. The first tests need only strings, while the link and memory-directory tests build a
 * small tree of folders, files and symbolic links in a temporary directory, because those answers
 * come from the file system. Most expectations are full strings, so a change in normalisation,
 * precedence or a byte limit shows up as a failed comparison. Each test sets up its own context or
 * tree and shares no state with the others.
 */
#include "engine/tools/permissions/permission_paths.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <string>

#include <gtest/gtest.h>

#include "tests/support/temp_dir.h"

namespace engine::tools {
namespace {

TEST(PermissionPaths, FindRawJsonString) {
  EXPECT_EQ(findRawJsonString(R"({"file_path":"a\"b"})", "file_path"), R"(a\"b)");
  EXPECT_EQ(findRawJsonString(R"({"file_path":"x"})", "path"), std::nullopt);
  // The key sits in a nested object and a tab stands before the value; the text search accepts
  // both.
  EXPECT_EQ(findRawJsonString(R"({"a":{"path":	"in"}})", "path"), "in");
  // A number follows the colon instead of an opening quote, so there is no string to return.
  EXPECT_EQ(findRawJsonString(R"({"path":1})", "path"), std::nullopt);
  EXPECT_EQ(findRawJsonString(R"({"path":"open)", "path"), std::nullopt);
  // The pattern must fit 128 bytes: a key of 125 bytes does, one of 126 does not.
  const std::string fits(125, 'k');
  // The two quotes and the colon add 3 bytes to the key: 125 + 3 = 128 just fits, 126 + 3 = 129
  // does not.
  const std::string tooLong(126, 'k');
  EXPECT_EQ(findRawJsonString("{\"" + fits + "\":\"v\"}", fits), "v");
  EXPECT_EQ(findRawJsonString("{\"" + tooLong + "\":\"v\"}", tooLong), std::nullopt);
}

TEST(PermissionPaths, ToolPathKeys) {
  EXPECT_EQ(rawToolPath(R"({"notebook_path":"n","path":"p"})"), "n");
  EXPECT_EQ(rawToolPath(R"({"x":1})"), "");
  // The input is a raw literal, so it holds a backslash and a "t"; the expected text holds one
  // real tab byte, which shows that the escape was decoded.
  EXPECT_EQ(decodedToolPath(R"({"file_path":"a\tb"})"), "a\tb");
  EXPECT_EQ(decodedToolPath(R"({"file_path":""})"), std::nullopt);
  EXPECT_EQ(decodedToolPath(R"({"file_path":"a\qb"})"), std::nullopt);
}

TEST(PermissionPaths, NormalizeAbsolutePath) {
  struct Case {
    std::string_view path;
    std::optional<std::string> want;
  };
  const Case cases[] = {
      {"/a/./b/../c", "/a/c"},
      {"/a/../..", "/"},
      {"//a//b/", "/a/b"},
      {"/", "/"},
      {"a/b", std::nullopt},
      {"C:/a", std::nullopt},
      {"", std::nullopt},
      {"/a\\..\\b", "/a\\..\\b"},  // "\" is part of a name
  };
  for (const Case& c : cases) {
    EXPECT_EQ(normalizeAbsolutePath(c.path), c.want) << c.path;
  }
  // The leading "/" counts towards the limit: 1 + 98301 = 98302 bytes is accepted unchanged, and
  // one more byte gives none.
  const std::string atLimit = "/" + std::string(kMaxPermissionPathBytes - 1, 'a');
  EXPECT_EQ(normalizeAbsolutePath(atLimit), atLimit);
  EXPECT_EQ(normalizeAbsolutePath(atLimit + "b"), std::nullopt);
}

TEST(PermissionPaths, WorkingDirectories) {
  MatchContext context;
  context.workingDirectory = "/work";
  context.home = "/home/u";
  // The trailing "/" must vanish in normalisation for "/extra/a" to match below.
  context.additionalWorkingDirectories = {"/extra/"};
  EXPECT_TRUE(isWithinWorkingDirs(context, "/work/src/x.c"));
  EXPECT_TRUE(isWithinWorkingDirs(context, "/work"));
  EXPECT_FALSE(isWithinWorkingDirs(context, "/Work/src/x.c"));
  // "/workshop/x" begins with the bytes of "/work", but the next byte is "s" and not "/", so a
  // bare prefix comparison would wrongly accept it.
  EXPECT_FALSE(isWithinWorkingDirs(context, "/workshop/x"));
  EXPECT_TRUE(isWithinWorkingDirs(context, "src/x.c"));
  // Joined, this is "/work/../x.c", which normalises to "/x.c".
  EXPECT_FALSE(isWithinWorkingDirs(context, "../x.c"));
  EXPECT_TRUE(isWithinWorkingDirs(context, "/extra/a"));
  EXPECT_FALSE(isWithinWorkingDirs(context, ""));
  EXPECT_EQ(resolveToolPath(context, "~/notes.md"), "/home/u/notes.md");
  EXPECT_EQ(resolveToolPath(context, "a"), "/work/a");
  // The root already ends in "/", so a rule that asks for a further "/" after the directory would
  // reject every path here.
  EXPECT_TRUE(isPathWithinDir("/", "/anything"));
  EXPECT_FALSE(isPathWithinDir("", "/a"));
  EXPECT_FALSE(isPathWithinDir("rel", "/rel/a"));
  // The result would be 2 + 1 + 98302 = 98305 bytes, over the limit.
  EXPECT_EQ(joinPathInto("/d", std::string(kMaxPermissionPathBytes, 'x')), std::nullopt);
}

// Links are resolved as the kernel resolves them when a file tool opens the path, including a
// link that names nothing (the tool creates its target) and ".." after a link.
TEST(PermissionPaths, ResolvePathThroughLinks) {
  testing_support::TempDir dir;
  // With a null buffer realpath allocates the result, which must be freed; an empty string stands
  // for failure.
  const auto real = [](const std::string& path) {
    char* resolved = ::realpath(path.c_str(), nullptr);
    std::string out = resolved != nullptr ? resolved : "";
    std::free(resolved);
    return out;
  };
  // The temporary directory may itself be reached through a link, so the expected paths start from
  // its resolved form.
  const std::string root = real(dir.path());
  ASSERT_FALSE(root.empty());
  ASSERT_EQ(::mkdir(dir.file("w").c_str(), 0700), 0);
  ASSERT_EQ(::mkdir(dir.file("outside").c_str(), 0700), 0);
  dir.write("outside/victim.txt", "v");
  dir.write("w/file.txt", "f");
  const auto link = [&](const char* target, const char* name) {
    ASSERT_EQ(::symlink(target, dir.file(name).c_str()), 0) << name;
  };
  // A relative link target is read from the folder that holds the link, so "../outside" from "w"
  // is the "outside" folder under the root.
  link("../outside/victim.txt", "w/link.txt");
  link("../outside", "w/outdir");
  link("../outside/new.txt", "w/dangling.txt");
  link("dangling.txt", "w/chain.txt");
  link((root + "/outside/abs-new.txt").c_str(), "w/absolute.txt");
  link("../nowhere", "w/nodir");
  // Each of these two links names the other, so following them never reaches a file and must end
  // in none.
  link("loop-b", "w/loop-a");
  link("loop-a", "w/loop-b");

  struct Case {
    std::string_view name;
    std::string path;
    std::optional<std::string> want;
  };
  // The ".." cases tell link resolution from text normalisation: "w/outdir" leads to "outside",
  // whose parent is the root, so "w/outdir/../w/file.txt" is "w/file.txt". Dropping components as
  // text would give "w/w/file.txt".
  const Case cases[] = {
      {"an existing file", root + "/w/file.txt", root + "/w/file.txt"},
      {"a missing tail", root + "/w/new/deeper.txt", root + "/w/new/deeper.txt"},
      {"a link to a file", root + "/w/link.txt", root + "/outside/victim.txt"},
      {"a link to a folder, missing file", root + "/w/outdir/new.txt", root + "/outside/new.txt"},
      {"a link that names nothing", root + "/w/dangling.txt", root + "/outside/new.txt"},
      {"a chain ending in nothing", root + "/w/chain.txt", root + "/outside/new.txt"},
      {"an absolute link to nothing", root + "/w/absolute.txt", root + "/outside/abs-new.txt"},
      {"a link to a missing folder", root + "/w/nodir/x.txt", root + "/nowhere/x.txt"},
      {"'..' climbs from where the link leads", root + "/w/outdir/../w/file.txt",
       root + "/w/file.txt"},
      {"'..' after a link to a folder", root + "/w/outdir/../victim-sibling",
       root + "/victim-sibling"},
      {"a loop", root + "/w/loop-a", std::nullopt},
      {"a file used as a folder", root + "/w/file.txt/x", root + "/w/file.txt/x"},
      {"a relative path", "w/file.txt", std::nullopt},
      {"the root", "/", "/"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.name));
    EXPECT_EQ(resolvePathThroughLinks(c.path), c.want);
  }

  // The tools' own normalisation comes first: blanks are trimmed and "~/" is the home folder.
  MatchContext context;
  context.workingDirectory = root + "/w";
  context.home = root + "/outside";
  EXPECT_EQ(resolveToolTarget(context, " ../outside/victim.txt\n"), root + "/outside/victim.txt");
  EXPECT_EQ(resolveToolTarget(context, "~/victim.txt"), root + "/outside/victim.txt");
  EXPECT_EQ(resolveToolTarget(context, "link.txt"), root + "/outside/victim.txt");
  // The explicit length keeps the NUL byte inside the string; without it the literal would end at
  // "a", an ordinary relative path.
  EXPECT_EQ(resolveToolTarget(context, std::string("a\0b", 3)), std::nullopt);

  // One resolution per call: the target keeps what it found.
  const CallTarget target = CallTarget::fromInput(context, R"({"file_path":"link.txt"})");
  EXPECT_EQ(target.spelled(), "link.txt");
  // The accessor returns a reference into the target's cache, so equal addresses show that the
  // second call hands out the stored value.
  const std::string* first = &target.resolved().value();
  EXPECT_EQ(&target.resolved().value(), first);
  EXPECT_EQ(target.resolvedDirectory(ContextDirectory::Home), root + "/outside");
  // The context's project root was left empty, which gives none rather than some default
  // directory.
  EXPECT_EQ(target.resolvedDirectory(ContextDirectory::ProjectRoot), std::nullopt);
}

TEST(PermissionPaths, MemoryDirectory) {
  testing_support::TempDir dir;
  const std::string mem = dir.file("mem");
  ASSERT_EQ(::mkdir(mem.c_str(), 0700), 0);
  ASSERT_EQ(::mkdir((mem + "/sub").c_str(), 0700), 0);
  dir.write("mem/sub/old.md", "x");
  // This link inside the memory directory leads to its parent, so a path through it is spelled
  // inside but lands outside.
  ASSERT_EQ(::symlink(dir.path().c_str(), (mem + "/up").c_str()), 0);

  // The file need not exist yet, only its folder; "none/new.md" below fails for want of that
  // folder.
  EXPECT_TRUE(isInMemoryDir(mem, mem + "/new.md"));
  EXPECT_TRUE(isInMemoryDir(mem, mem + "/sub/old.md"));
  EXPECT_TRUE(isInMemoryDir(mem, "sub/old.md", mem));  // relative to the working directory
  EXPECT_TRUE(isInMemoryDir(mem, mem));
  EXPECT_FALSE(isInMemoryDir(mem, mem + "/none/new.md"));
  EXPECT_FALSE(isInMemoryDir(mem, mem + "/up/x.md"));
  EXPECT_FALSE(isInMemoryDir(mem, mem + "/../x.md"));
  EXPECT_FALSE(isInMemoryDir(mem + "x", mem + "x/a"));  // a memory folder that does not exist
  EXPECT_FALSE(isInMemoryDir("", mem + "/a"));
  EXPECT_FALSE(isInMemoryDir(mem, ""));
}

}  // namespace
}  // namespace engine::tools
