/*
 * Exercises the folder reader on real folders in a temp directory. Tree builds the folders through
 * descriptors, the fixture's read opens the folder as a root and reads it with a fresh query
 * counter, and removeTreeAt clears it between cases. Two SkillFileSystem subclasses stand in front
 * of the real calls: one hides the entry kinds, the other changes the disk or fails an open at a
 * set point. The limit cases form a table that is run once with each kind of listing.
 */
#include "engine/skills/skill_folder.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <functional>
#include <utility>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "tests/support/matchers.h"
#include "tests/support/temp_dir.h"

namespace engine::skills {
namespace {

using ::testing::ElementsAre;

// Builds folder trees through descriptors, so that paths longer than PATH_MAX can be made.
class Tree {
 public:
  explicit Tree(int fd) : fd_(fd) {}
  // The -1 left in the source keeps its destructor from closing the descriptor a second time.
  Tree(Tree&& other) noexcept : fd_(std::exchange(other.fd_, -1)) {}
  ~Tree() {
    if (fd_ >= 0) ::close(fd_);
  }
  Tree(const Tree&) = delete;
  Tree& operator=(const Tree&) = delete;

  int fd() const { return fd_; }
  Tree dir(const std::string& name) const {
    ::mkdirat(fd_, name.c_str(), 0755);
    // mkdirat's result is not looked at, so a directory that already exists is just opened.
    return Tree(::openat(fd_, name.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  }
  void file(const std::string& name, std::string_view bytes) const {
    const int f = ::openat(fd_, name.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    ASSERT_GE(f, 0) << name;
    ASSERT_EQ(::write(f, bytes.data(), bytes.size()), static_cast<ssize_t>(bytes.size()));
    ::close(f);
  }
  // A file of `size` zero bytes that takes no disk space.
  void sparse(const std::string& name, off_t size) const {
    const int f = ::openat(fd_, name.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    ASSERT_GE(f, 0) << name;
    ASSERT_EQ(::ftruncate(f, size), 0);
    ::close(f);
  }
  void link(const std::string& name, const std::string& target) const {
    ASSERT_EQ(::symlinkat(target.c_str(), fd_, name.c_str()), 0) << name;
  }
  void fifo(const std::string& name) const { ASSERT_EQ(::mkfifoat(fd_, name.c_str(), 0644), 0) << name; }

 private:
  int fd_;
};

void removeTreeAt(int parentFd, const std::string& name) {
  // Going one name at a time from the parent's descriptor keeps the paths short, however deep the
  // tree. If the folder is not there, the open fails and nothing is removed.
  const int fd = ::openat(parentFd, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if (fd >= 0) {
    DIR* dir = ::fdopendir(fd);
    // The names are collected before anything is deleted, since removing entries while readdir
    // runs can disturb the listing.
    std::vector<std::string> names;
    while (const dirent* e = ::readdir(dir))
      if (std::string_view(e->d_name) != "." && std::string_view(e->d_name) != "..") names.emplace_back(e->d_name);
    // A plain unlink works for files, links and FIFOs but fails on a directory, which the
    // recursion then empties and removes. closedir has to wait until after the loop, because it
    // closes `fd` too.
    for (const std::string& n : names)
      if (::unlinkat(fd, n.c_str(), 0) != 0) removeTreeAt(fd, n);
    ::closedir(dir);
  }
  ::unlinkat(parentFd, name.c_str(), AT_REMOVEDIR);
}

// Reports no entry kinds, as some file systems do: every entry is stat'ed by name.
class NoKindsFileSystem : public SkillFileSystem {
 public:
  std::expected<std::optional<ListedEntry>, Error> nextEntry(DirectoryListing& listing) override {
    auto entry = SkillFileSystem::nextEntry(listing);
    // The real kind is read and then dropped, which sends walk to statAt for each entry it visits.
    if (entry && entry->has_value()) (*entry)->kind = EntryKind::NotGiven;
    return entry;
  }
};

// One skill folder per case, under a fresh temp folder; removed by descriptor at the end, since
// some cases hold paths longer than PATH_MAX.
class SkillFolderTest : public ::testing::Test {
 protected:
  ~SkillFolderTest() override { removeTreeAt(AT_FDCWD, folderPath()); }

  std::string folderPath() const { return temp_.file("skill"); }
  Tree folder() const {
    ::mkdir(folderPath().c_str(), 0755);
    return Tree(::open(folderPath().c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  }
  std::expected<SkillFolderContents, Error> read(SkillFileSystem& fs = defaultSkillFileSystem()) {
    auto fd = fs.openRoot(folderPath());
    if (!fd) return std::unexpected(fd.error());
    std::uint64_t queryEntries = 0;
    return readSkillFolder(fs, fd->get(), queryEntries);
  }

  testing_support::TempDir temp_;
};

TEST_F(SkillFolderTest, ReadsEveryFileAndSubdirectoryWithRelativePaths) {
  {
    Tree f = folder();
    f.file("SKILL.md", "---\nname: x\n---\nBody\n");
    Tree docs = f.dir("docs");
    docs.file("guide.md", "guide");
    docs.dir("sub").file("b.txt", "b");
    f.dir("empty");
    f.dir("Zeta").file("z", "");
  }
  auto contents = read();
  ASSERT_THAT(contents, IsOk());
  // Bytewise order: upper case before lower case, a proper prefix first.
  EXPECT_THAT(contents->subdirectories, ElementsAre("Zeta", "docs", "docs/sub", "empty"));
  std::vector<std::string> paths, bytes;
  for (const SkillFile& file : contents->files) {
    paths.push_back(file.relativePath);
    bytes.push_back(file.content);
    EXPECT_FALSE(file.flag);
  }
  EXPECT_THAT(paths, ElementsAre("SKILL.md", "Zeta/z", "docs/guide.md", "docs/sub/b.txt"));
  EXPECT_THAT(bytes, ElementsAre("---\nname: x\n---\nBody\n", "", "guide", "b"));
}

struct LimitCase {
  std::string_view name;
  std::function<void(const Tree&)> build;
  std::optional<Error> want;  // none: the folder reads
};

// `count` files named f0000..., each `size` bytes, and one of them `extra` bytes larger.
void manyFiles(const Tree& f, int count, off_t size, off_t extra = 0) {
  // 1,024 files of 32,768 bytes make exactly 33,554,432. With one extra byte in f0000 the sum
  // passes the limit only at the last file, when the file count is still allowed, so the error is
  // SkillTooLarge and not TooManyFiles.
  for (int i = 0; i < count; ++i) {
    char name[16];
    std::snprintf(name, sizeof name, "f%04d", i);
    f.sparse(name, size + (i == 0 ? extra : 0));
  }
}

// Sixteen directories of 250-byte names (4,015 bytes with their separators), then a file whose
// name makes the relative path `total` bytes long.
void longPath(const Tree& f, std::size_t total) {
  const std::string d(250, 'd');
  std::vector<Tree> chain;
  chain.reserve(16);
  chain.push_back(f.dir(d));
  for (int i = 1; i < 16; ++i) chain.push_back(chain.back().dir(d));
  // 16 names of 250 bytes, 15 separators between them and one before the file make 4,016, so the
  // file name takes 80 bytes for a total of 4,096 and 81 for 4,097. Each component stays within
  // the usual 255-byte limit on names.
  chain.back().file(std::string(total - 4016, 'f'), "x");
}

void nested(const Tree& f, int levels) {
  std::vector<Tree> chain;
  chain.reserve(static_cast<std::size_t>(levels));
  // The first directory is at depth 1, so 64 levels end at depth 64, and a 65th is refused while
  // the 64th is walked.
  chain.push_back(f.dir("n"));
  for (int i = 1; i < levels; ++i) chain.push_back(chain.back().dir("n"));
}

const std::vector<LimitCase>& limitCases() {
  static const std::vector<LimitCase> cases = {
      {"a file of 16,777,216 bytes", [](const Tree& f) { f.sparse("big", 16777216); }, std::nullopt},
      {"a file one byte larger", [](const Tree& f) { f.sparse("big", 16777217); }, Error::FileTooLarge},
      {"1,024 files of 32 MiB in all", [](const Tree& f) { manyFiles(f, 1024, 32768); }, std::nullopt},
      {"a 1,025th file", [](const Tree& f) { manyFiles(f, 1025, 0); }, Error::TooManyFiles},
      {"one byte past 32 MiB", [](const Tree& f) { manyFiles(f, 1024, 32768, 1); }, Error::SkillTooLarge},
      {"a relative path of 4,096 bytes", [](const Tree& f) { longPath(f, 4096); }, std::nullopt},
      {"a relative path of 4,097 bytes", [](const Tree& f) { longPath(f, 4097); }, Error::PathTooLong},
      {"4,096 entries",
       [](const Tree& f) {
         // Directories rather than files, as 4,096 files would fail with TooManyFiles.
         for (int i = 0; i < 4096; ++i) ::mkdirat(f.fd(), std::to_string(i).c_str(), 0755);
       },
       std::nullopt},
      {"a 4,097th entry",
       [](const Tree& f) {
         for (int i = 0; i < 4097; ++i) ::mkdirat(f.fd(), std::to_string(i).c_str(), 0755);
       },
       Error::TooManyEntries},
      {"64 nested directories", [](const Tree& f) { nested(f, 64); }, std::nullopt},
      {"a directory inside the 64th", [](const Tree& f) { nested(f, 65); }, Error::DirectoryTooDeep},
      {"a link to a regular file", [](const Tree& f) {
         f.file("target", "t");
         f.link("zlink", "target");
       }, Error::UnsupportedEntry},
      {"a link to a directory deep inside", [](const Tree& f) { f.dir("a").dir("b").link("c", "/tmp"); },
       Error::UnsupportedEntry},
      {"a FIFO", [](const Tree& f) { f.fifo("pipe"); }, Error::UnsupportedEntry},
      {"a name that is not UTF-8", [](const Tree& f) { f.file("bad\xff", ""); }, Error::UnsupportedEntry},
      {"the first problem in name order: a link", [](const Tree& f) {
         // This case and the next give the same two problems swapped names: whichever sorts first
         // decides the error.
         f.link("a", "/tmp");
         f.sparse("b", 16777217);
       }, Error::UnsupportedEntry},
      {"the first problem in name order: a large file", [](const Tree& f) {
         f.sparse("a", 16777217);
         f.link("b", "/tmp");
       }, Error::FileTooLarge},
  };
  return cases;
}

// The same table through a listing that gives kinds and one that gives none.
TEST_F(SkillFolderTest, LimitsHoldAtTheLimitAndFailOnePast) {
  NoKindsFileSystem noKinds;
  for (SkillFileSystem* fs : {&defaultSkillFileSystem(), static_cast<SkillFileSystem*>(&noKinds)}) {
    for (const LimitCase& c : limitCases()) {
      SCOPED_TRACE(std::string(c.name) + (fs == &noKinds ? " (no kinds listed)" : ""));
      removeTreeAt(AT_FDCWD, folderPath());
      // The temporary Tree lives until the end of this statement, so the folder's descriptor is
      // closed before the read.
      c.build(folder());
      if (c.want) {
        EXPECT_THAT(read(*fs), ErrorIs(*c.want));
      } else {
        EXPECT_THAT(read(*fs), IsOk());
      }
    }
  }
}

TEST_F(SkillFolderTest, TheQueryEntryCounterIsSharedAndBounded) {
  {
    Tree f = folder();
    f.file("SKILL.md", "x");
    f.file("two", "y");
  }
  auto fd = defaultSkillFileSystem().openRoot(folderPath());
  ASSERT_THAT(fd, IsOk());
  // The two files bring the counter to exactly 65,536, which still passes; "." and ".." must not
  // count, or the read would fail.
  std::uint64_t queryEntries = kQueryMaxEntries - 2;
  EXPECT_THAT(readSkillFolder(defaultSkillFileSystem(), fd->get(), queryEntries), IsOk());
  EXPECT_EQ(queryEntries, kQueryMaxEntries);
  // Room for one entry only: the second raises the counter to 65,537. The same `fd` can be used
  // again, since listDirectory opens a description of its own and so starts at the first entry.
  queryEntries = kQueryMaxEntries - 1;
  EXPECT_THAT(readSkillFolder(defaultSkillFileSystem(), fd->get(), queryEntries), ErrorIs(Error::ResourceLimit));
}

// A layer that changes the disk at one chosen moment of the read.
class ChangingFileSystem : public SkillFileSystem {
 public:
  // Each hook fires once per arming, as std::exchange empties it before the call. beforeRead runs
  // between the file's first stat and its read, afterRead between the read and the second stat,
  // and duringListing after the folder's first stat and before an entry is fetched.
  std::function<void()> beforeRead, afterRead, duringListing;
  std::expected<std::string, Error> readToEnd(int fd, std::uint64_t expectedSize, std::uint64_t limit) override {
    if (beforeRead) std::exchange(beforeRead, nullptr)();
    auto bytes = SkillFileSystem::readToEnd(fd, expectedSize, limit);
    if (afterRead) std::exchange(afterRead, nullptr)();
    return bytes;
  }
  std::expected<std::optional<ListedEntry>, Error> nextEntry(DirectoryListing& listing) override {
    if (duringListing) std::exchange(duringListing, nullptr)();
    return SkillFileSystem::nextEntry(listing);
  }
  std::string failOpenOf;
  std::expected<support::UniqueFd, Error> openFileAt(int dirFd, std::string_view name) override {
    if (name == failOpenOf) return std::unexpected(Error::OpenFailed);
    return SkillFileSystem::openFileAt(dirFd, name);
  }
};

TEST_F(SkillFolderTest, ChangesWhileReadingAreNoticed) {
  const std::string file = folderPath() + "/SKILL.md";
  struct Case {
    std::string_view name;
    std::function<void(ChangingFileSystem&)> arm;
    Error want;
  };
  const Case cases[] = {
      {"a file that grows between its stat and its read",
       [&](ChangingFileSystem& fs) {
         // Truncates and rewrites the same file, so the descriptor already open reads 5 bytes
         // where the stat said 4.
         fs.beforeRead = [&] { Tree(::open(folderPath().c_str(), O_RDONLY | O_DIRECTORY)).file("SKILL.md", "body+"); };
       },
       Error::ResourceChanged},
      {"a file whose times change during its read",
       [&](ChangingFileSystem& fs) {
         fs.afterRead = [&] {
           // Size and content stay the same and only the times move, so it is the stat after the
           // read that has to notice.
           const timespec times[2] = {{1, 0}, {1, 0}};
           ASSERT_EQ(::utimensat(AT_FDCWD, file.c_str(), times, 0), 0);
         };
       },
       Error::ResourceChanged},
      {"a folder that gains an entry while it is listed",
       [&](ChangingFileSystem& fs) {
         // Times in the past first: a change within one tick of the clock the kernel stamps
         // with would not move them.
         const timespec times[2] = {{1, 0}, {1, 0}};
         ASSERT_EQ(::utimensat(AT_FDCWD, folderPath().c_str(), times, 0), 0);
         // Adding "new" moves the folder's modification time from the one set above to the
         // present, so the outcome does not depend on whether the listing still shows "new".
         fs.duringListing = [&] { Tree(::open(folderPath().c_str(), O_RDONLY | O_DIRECTORY)).file("new", ""); };
       },
       Error::ResourceChanged},
      {"a file that cannot be opened", [](ChangingFileSystem& fs) { fs.failOpenOf = "SKILL.md"; },
       Error::ResourceUnavailable},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    removeTreeAt(AT_FDCWD, folderPath());
    folder().file("SKILL.md", "body");
    ChangingFileSystem fs;
    c.arm(fs);
    EXPECT_THAT(read(fs), ErrorIs(c.want));
  }
  // Unchanged, the same folder reads.
  removeTreeAt(AT_FDCWD, folderPath());
  folder().file("SKILL.md", "body");
  // With no hook set the layer only forwards, which shows that the errors above come from the
  // changes and not from the layer or the folder.
  ChangingFileSystem fs;
  EXPECT_THAT(read(fs), IsOk());
}

}  // namespace
}  // namespace engine::skills
