/*
 * Checks the folder resolution in two ways. The name and capacity tests hand a made-up Environment
 * to the functions and compare strings, so their paths need not exist. The state root tests point
 * XDG_DATA_HOME into a temporary folder and let resolveStateRoot create, open and canonicalise
 * real folders there, with links, a blocking file, a full descriptor table and a very deep path to
 * bring out its errors.
 */
#include "app/shell/app_folders.h"

#include <fcntl.h>
#include <sys/resource.h>
#include <unistd.h>

#include <cerrno>
#include <vector>

#include <gtest/gtest.h>

#include "app/shell/shell_test_support.h"

namespace app::shell {
namespace {

TEST(AppFolders, EachKindComesFromItsXdgVariableOrItsFallbackUnderHome) {
  struct Case {
    const char* what;
    std::vector<std::pair<std::string, std::string>> env;
    AppDirectoryKind kind;
    // Holding the path or the error lets one comparison cover both outcomes.
    std::expected<std::string, Error> want;
  };
  // Each variable has a value of its own, so a kind that reads the wrong one shows in the result.
  const std::vector<std::pair<std::string, std::string>> all = {
      {"HOME", "/h"},          {"XDG_CONFIG_HOME", "/c"}, {"XDG_CACHE_HOME", "/k"},
      {"XDG_DATA_HOME", "/d"}, {"XDG_STATE_HOME", "/s"},  {"TMPDIR", "/t"}};
  // The trailing slash is deliberate input: the fallbacks must come out as "/h/.config/N", without
  // a doubled slash.
  const std::vector<std::pair<std::string, std::string>> home = {{"HOME", "/h/"}};
  const Case cases[] = {
      {"config", all, AppDirectoryKind::config, "/c/N"},
      {"cache", all, AppDirectoryKind::cache, "/k/N"},
      {"data", all, AppDirectoryKind::data, "/d/N"},
      {"state", all, AppDirectoryKind::state, "/s/N"},
      {"logs", all, AppDirectoryKind::logs, "/s/N/logs"},
      {"temp", all, AppDirectoryKind::temp, "/t/N"},
      {"config fallback", home, AppDirectoryKind::config, "/h/.config/N"},
      {"cache fallback", home, AppDirectoryKind::cache, "/h/.cache/N"},
      {"data fallback", home, AppDirectoryKind::data, "/h/.local/share/N"},
      {"state fallback", home, AppDirectoryKind::state, "/h/.local/state/N"},
      {"logs fallback", home, AppDirectoryKind::logs, "/h/.local/state/N/logs"},
      {"temp fallback", home, AppDirectoryKind::temp, "/tmp/N"},
      {"empty XDG value", {{"HOME", "/h"}, {"XDG_DATA_HOME", ""}}, AppDirectoryKind::data, "/h/.local/share/N"},
      {"relative XDG value", {{"HOME", "/h"}, {"XDG_DATA_HOME", "rel"}}, AppDirectoryKind::data,
       "/h/.local/share/N"},
      {"relative TMPDIR", {{"TMPDIR", "rel"}}, AppDirectoryKind::temp, "/tmp/N"},
      {"no HOME", {}, AppDirectoryKind::data, std::unexpected(Error::MissingRequiredEnv)},
      {"no HOME, XDG set", {{"XDG_DATA_HOME", "/d"}}, AppDirectoryKind::data, "/d/N"},
  };
  for (const Case& c : cases) {
    Environment env{c.env};
    EXPECT_EQ(resolveAppDirectory("N", readEnvironmentDirectories(env), c.kind), c.want) << c.what;
  }
}

TEST(AppFolders, NamesThatAreNotOneComponentAndPathsOverCapacityAreRefused) {
  Environment env{{{"HOME", "/h"}}};
  const auto dirs = readEnvironmentDirectories(env);
  // The explicit length keeps the NUL inside the last name. Without it the view would end at "a",
  // which is a valid name.
  for (std::string_view bad : {std::string_view(""), std::string_view("."), std::string_view(".."), std::string_view("a/b"), std::string_view("a\\b"), std::string_view("a\0b", 3)})
    EXPECT_EQ(resolveAppDirectory(bad, dirs, AppDirectoryKind::data), std::unexpected(Error::InvalidAppName));
  // "/h/.local/share/N" is 17 bytes.
  EXPECT_EQ(resolveAppDirectory("N", dirs, AppDirectoryKind::data, 17), "/h/.local/share/N");
  // One byte short of the same path, so the limit itself is what refuses it.
  EXPECT_EQ(resolveAppDirectory("N", dirs, AppDirectoryKind::data, 16), std::unexpected(Error::NoSpaceLeft));
  // The root alone is 4,091 bytes and fits, but "/account" brings it to 4,099: the folders below
  // the root are measured too.
  EXPECT_EQ(buildStoreFolders("/" + std::string(4090, 'x')).error(), Error::NoSpaceLeft);
}

// A name may carry up to two sub-folders below it; each part is held to the rules of the name.
TEST(AppFolders, ANameOfUpToThreeComponentsIsJoinedAndEachComponentIsChecked) {
  Environment env{{{"HOME", "/h"}}};
  const auto dirs = readEnvironmentDirectories(env);
  using Parts = std::vector<std::string_view>;
  struct Case {
    const char* what;
    Parts name;
    AppDirectoryKind kind;
    std::expected<std::string, Error> want;
  };
  // The bad parts stand in second or third place, so a check of the first component alone would
  // let them through. With logs, the fixed folder comes below all the given parts and does not
  // count towards the three.
  const Case cases[] = {
      {"name alone", {"N"}, AppDirectoryKind::data, "/h/.local/share/N"},
      {"two parts", {"N", "a"}, AppDirectoryKind::cache, "/h/.cache/N/a"},
      {"three parts", {"N", "a", "b"}, AppDirectoryKind::data, "/h/.local/share/N/a/b"},
      {"three parts, logs below them", {"N", "a", "b"}, AppDirectoryKind::logs, "/h/.local/state/N/a/b/logs"},
      {"four parts", {"N", "a", "b", "c"}, AppDirectoryKind::data, std::unexpected(Error::InvalidAppName)},
      {"no part", {}, AppDirectoryKind::data, std::unexpected(Error::InvalidAppName)},
      {"empty sub-folder", {"N", ""}, AppDirectoryKind::data, std::unexpected(Error::InvalidAppName)},
      {"dot-dot sub-folder", {"N", "a", ".."}, AppDirectoryKind::data, std::unexpected(Error::InvalidAppName)},
      {"dot sub-folder", {"N", "."}, AppDirectoryKind::data, std::unexpected(Error::InvalidAppName)},
      {"slash in a sub-folder", {"N", "a/b"}, AppDirectoryKind::data, std::unexpected(Error::InvalidAppName)},
      {"backslash in the last part", {"N", "a", "b\\c"}, AppDirectoryKind::data,
       std::unexpected(Error::InvalidAppName)},
      {"NUL in a sub-folder", {"N", std::string_view("a\0b", 3)}, AppDirectoryKind::data,
       std::unexpected(Error::InvalidAppName)},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(resolveAppDirectory(std::span<const std::string_view>(c.name), dirs, c.kind), c.want) << c.what;
  }
  // "/h/.local/share/N/a/b" is 21 bytes.
  const Parts three = {"N", "a", "b"};
  EXPECT_EQ(resolveAppDirectory(std::span<const std::string_view>(three), dirs, AppDirectoryKind::data, 21),
            "/h/.local/share/N/a/b");
  // The parts are all valid here; only the joined length, one byte over, is refused.
  EXPECT_EQ(resolveAppDirectory(std::span<const std::string_view>(three), dirs, AppDirectoryKind::data, 20),
            std::unexpected(Error::NoSpaceLeft));
}

TEST(AppFolders, TheStateRootIsCreatedWithItsParentsAndCanonical) {
  testing_support::TempDir dir;
  // The link leads back to the temporary folder itself, so "link/a/b" and "a/b" name the same
  // place.
  ASSERT_EQ(symlink(dir.path().c_str(), dir.file("link").c_str()), 0);
  // HOME points elsewhere, so a root inside the temporary folder can only come from the XDG value.
  Environment env{{{"HOME", "/nonexistent"}, {"XDG_DATA_HOME", dir.file("link/a/b")}}};
  auto root = resolveStateRoot(readEnvironmentDirectories(env));
  ASSERT_TRUE(root) << errorName(root.error());
  // "link" must be gone from the result. The expected side is canonicalised as well, because the
  // temporary folder may itself be reached through a link.
  EXPECT_EQ(*root, canonicalPath(dir.path()).value() + "/a/b/Orvane");
  struct stat st {};
  ASSERT_EQ(stat(root->c_str(), &st), 0);
  EXPECT_TRUE(S_ISDIR(st.st_mode));
  // A file where a folder must go fails the start with the file-system error.
  dir.write("file", "x");
  // The root would be "file/Orvane". mkdir on "file" answers EEXIST, which is let pass, and the
  // mkdir below it then fails because its parent is no folder.
  Environment blocked{{{"XDG_DATA_HOME", dir.file("file")}}};
  EXPECT_FALSE(resolveStateRoot(readEnvironmentDirectories(blocked)));
}

// The state root is opened once it stands, and a root that cannot be opened ends the start with
// the error: here every descriptor the process may have is taken, so the open alone fails.
TEST(AppFolders, AStateRootThatCannotBeOpenedEndsTheStart) {
  testing_support::TempDir dir;
  Environment env{{{"HOME", "/nonexistent"}, {"XDG_DATA_HOME", dir.file("data")}}};
  const auto dirs = readEnvironmentDirectories(env);
  // This first call makes the folders, so the blocked call later finds them standing and gets as
  // far as the open.
  ASSERT_TRUE(resolveStateRoot(dirs));
  rlimit saved{};
  ASSERT_EQ(getrlimit(RLIMIT_NOFILE, &saved), 0);
  rlimit low = saved;
  // Only the soft limit is lowered, which lets the process raise it again afterwards. The low
  // number also keeps the loop that fills the table short.
  low.rlim_cur = 256;
  ASSERT_EQ(setrlimit(RLIMIT_NOFILE, &low), 0);
  const int source = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
  std::vector<int> held;
  // Each dup takes one more descriptor until the table is full and dup returns -1.
  for (int fd; (fd = ::dup(source)) >= 0;) held.push_back(fd);
  // Saved at once, since the calls that follow may overwrite errno.
  const int dupError = errno;
  // mkdir and stat need no descriptor, so the open is the first step to meet the full table.
  auto blocked = resolveStateRoot(dirs);
  // Descriptors and limit are given back before any result is asserted: a failed ASSERT returns
  // from the test and would leave the whole process without them.
  for (int fd : held) ::close(fd);
  if (source >= 0) ::close(source);
  ASSERT_EQ(setrlimit(RLIMIT_NOFILE, &saved), 0);
  // Shows that the loop ended because the table was full. Had /dev/null not opened, dup would have
  // failed with another error.
  ASSERT_EQ(dupError, EMFILE);
  // EMFILE has no case in errorFromErrno and so arrives as IoFailed.
  EXPECT_EQ(blocked, std::unexpected(Error::IoFailed));
  EXPECT_TRUE(resolveStateRoot(dirs)) << "with descriptors free again the root opens";
}

// A state root reached through a link may be longer, once resolved, than the 4,096 bytes its
// folders are built in: the start ends with NameTooLong before any store folder is named.
TEST(AppFolders, AStateRootLongerThan4096BytesOnceResolvedIsNameTooLong) {
  testing_support::TempDir dir;
  // A folder about 3,900 bytes deep, made one component at a time; a link to it keeps the
  // environment's path short.
  const std::string component(190, 'd');
  std::string deep = dir.path();
  // Each round adds 191 bytes, so the loop ends between 3,900 and 4,090 bytes, still short enough
  // for mkdir and for the link's target.
  while (deep.size() < 3'900) {
    deep += "/" + component;
    ASSERT_EQ(mkdir(deep.c_str(), 0700), 0);
  }
  ASSERT_EQ(symlink(deep.c_str(), dir.file("link").c_str()), 0);
  // The two names and "/Orvane" add 389 bytes below the link's target, which makes the resolved
  // path at least 4,289 bytes.
  const std::string data = dir.file("link/" + std::string(190, 'e') + "/" + std::string(190, 'f'));
  Environment env{{{"HOME", "/nonexistent"}, {"XDG_DATA_HOME", data}}};
  // The error is the same whichever step meets the length: realpath failing with ENAMETOOLONG, or
  // the size check on the path it returned.
  EXPECT_EQ(resolveStateRoot(readEnvironmentDirectories(env)), std::unexpected(Error::NameTooLong));
  // Past 4,096 bytes only the link's short path reaches these folders.
  for (const std::string& made : {data + "/Orvane", data, dir.file("link/" + std::string(190, 'e'))})
    (void)rmdir(made.c_str());
}

}  // namespace
}  // namespace app::shell
