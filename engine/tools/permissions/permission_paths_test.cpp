#include "engine/tools/permissions/permission_paths.h"

#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "tests/support/temp_dir.h"

namespace engine::tools {
namespace {

TEST(PermissionPaths, FindRawJsonString) {
  EXPECT_EQ(findRawJsonString(R"({"file_path":"a\"b"})", "file_path"), R"(a\"b)");
  EXPECT_EQ(findRawJsonString(R"({"file_path":"x"})", "path"), std::nullopt);
  EXPECT_EQ(findRawJsonString(R"({"a":{"path":	"in"}})", "path"), "in");
  EXPECT_EQ(findRawJsonString(R"({"path":1})", "path"), std::nullopt);
  EXPECT_EQ(findRawJsonString(R"({"path":"open)", "path"), std::nullopt);
  // The pattern must fit 128 bytes: a key of 125 bytes does, one of 126 does not.
  const std::string fits(125, 'k');
  const std::string tooLong(126, 'k');
  EXPECT_EQ(findRawJsonString("{\"" + fits + "\":\"v\"}", fits), "v");
  EXPECT_EQ(findRawJsonString("{\"" + tooLong + "\":\"v\"}", tooLong), std::nullopt);
}

TEST(PermissionPaths, ToolPathKeys) {
  EXPECT_EQ(rawToolPath(R"({"notebook_path":"n","path":"p"})"), "n");
  EXPECT_EQ(rawToolPath(R"({"x":1})"), "");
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
  const std::string atLimit = "/" + std::string(kMaxPermissionPathBytes - 1, 'a');
  EXPECT_EQ(normalizeAbsolutePath(atLimit), atLimit);
  EXPECT_EQ(normalizeAbsolutePath(atLimit + "b"), std::nullopt);
}

TEST(PermissionPaths, WorkingDirectories) {
  MatchContext context;
  context.workingDirectory = "/work";
  context.home = "/home/u";
  context.additionalWorkingDirectories = {"/extra/"};
  EXPECT_TRUE(isWithinWorkingDirs(context, "/work/src/x.c"));
  EXPECT_TRUE(isWithinWorkingDirs(context, "/work"));
  EXPECT_FALSE(isWithinWorkingDirs(context, "/Work/src/x.c"));
  EXPECT_FALSE(isWithinWorkingDirs(context, "/workshop/x"));
  EXPECT_TRUE(isWithinWorkingDirs(context, "src/x.c"));
  EXPECT_FALSE(isWithinWorkingDirs(context, "../x.c"));
  EXPECT_TRUE(isWithinWorkingDirs(context, "/extra/a"));
  EXPECT_FALSE(isWithinWorkingDirs(context, ""));
  EXPECT_EQ(resolveToolPath(context, "~/notes.md"), "/home/u/notes.md");
  EXPECT_EQ(resolveToolPath(context, "a"), "/work/a");
  EXPECT_TRUE(isPathWithinDir("/", "/anything"));
  EXPECT_FALSE(isPathWithinDir("", "/a"));
  EXPECT_FALSE(isPathWithinDir("rel", "/rel/a"));
  EXPECT_EQ(joinPathInto("/d", std::string(kMaxPermissionPathBytes, 'x')), std::nullopt);
}

TEST(PermissionPaths, MemoryDirectory) {
  testing_support::TempDir dir;
  const std::string mem = dir.file("mem");
  ASSERT_EQ(::mkdir(mem.c_str(), 0700), 0);
  ASSERT_EQ(::mkdir((mem + "/sub").c_str(), 0700), 0);
  dir.write("mem/sub/old.md", "x");
  ASSERT_EQ(::symlink(dir.path().c_str(), (mem + "/up").c_str()), 0);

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
