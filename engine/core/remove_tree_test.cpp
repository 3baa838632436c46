#include "engine/core/remove_tree.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <string>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "engine/support/file_io.h"
#include "tests/support/matchers.h"
#include "tests/support/temp_dir.h"

namespace engine::core {
namespace {

namespace fs = std::filesystem;
using testing_support::ErrorIs;
using testing_support::IsOk;
using testing_support::TempDir;

support::UniqueFd openDir(const std::string& path) {
  return support::UniqueFd(::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
}

TEST(RemoveTreeTest, RemovesATreeAndLeavesTheTargetsOfItsLinksIntact) {
  TempDir dir;
  const std::string outsideFile = dir.write("outside.txt", "keep me");
  fs::create_directories(dir.file("outside-dir/inner"));
  dir.write("outside-dir/inner/f", "keep me too");

  const std::string tree = dir.file("tree");
  fs::create_directories(tree + "/a/b/c");
  dir.write("tree/top.txt", "x");
  dir.write("tree/a/b/c/deep.txt", "y");
  fs::create_symlink(outsideFile, tree + "/a/file-link");
  fs::create_symlink(dir.file("outside-dir"), tree + "/a/b/dir-link");
  fs::create_symlink(tree + "/missing", tree + "/dangling");

  auto parent = openDir(dir.path());
  ASSERT_THAT(removeDirectoryTree(parent.get(), "tree"), IsOk());
  EXPECT_FALSE(fs::exists(fs::symlink_status(tree)));
  EXPECT_EQ(TempDir::read(outsideFile), "keep me");
  EXPECT_EQ(TempDir::read(dir.file("outside-dir/inner/f")), "keep me too");
}

TEST(RemoveTreeTest, ALinkAtTheTopIsRemovedAsALink) {
  TempDir dir;
  fs::create_directories(dir.file("target"));
  dir.write("target/f", "kept");
  fs::create_symlink(dir.file("target"), dir.file("link"));
  auto parent = openDir(dir.path());
  ASSERT_THAT(removeDirectoryTree(parent.get(), "link"), IsOk());
  EXPECT_FALSE(fs::exists(fs::symlink_status(dir.file("link"))));
  EXPECT_EQ(TempDir::read(dir.file("target/f")), "kept");
}

TEST(RemoveTreeTest, AFileAndNothingAreRemovedToo) {
  TempDir dir;
  dir.write("plain", "x");
  auto parent = openDir(dir.path());
  EXPECT_THAT(removeDirectoryTree(parent.get(), "plain"), IsOk());
  EXPECT_FALSE(fs::exists(dir.file("plain")));
  EXPECT_THAT(removeDirectoryTree(parent.get(), "never-there"), IsOk());
}

TEST(RemoveTreeTest, RefusesNamesThatAreNotOneComponentAndReportsFailures) {
  TempDir dir;
  fs::create_directories(dir.file("sub/x"));
  auto parent = openDir(dir.path());
  for (std::string_view name : {"", ".", "..", "sub/x", "/"}) {
    SCOPED_TRACE(name);
    EXPECT_THAT(removeDirectoryTree(parent.get(), name), ErrorIs(Error::InvalidPath));
  }
  EXPECT_TRUE(fs::exists(dir.file("sub/x")));
  EXPECT_THAT(removeDirectoryTree(-1, "sub"), ErrorIs(Error::UnlinkFailed));
}

TEST(RemoveTreeTest, ThePathFormOpensTheParent) {
  TempDir dir;
  fs::create_directories(dir.file("t/u"));
  dir.write("t/u/f", "x");
  EXPECT_THAT(removeDirectoryTreeAt(dir.file("t") + "/"), IsOk());
  EXPECT_FALSE(fs::exists(dir.file("t")));
  EXPECT_TRUE(fs::exists(dir.path()));
  EXPECT_THAT(removeDirectoryTreeAt("relative/t"), ErrorIs(Error::InvalidPath));
  EXPECT_THAT(removeDirectoryTreeAt("/"), ErrorIs(Error::InvalidPath));
}

}  // namespace
}  // namespace engine::core
