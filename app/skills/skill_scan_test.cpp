/*
 * Runs the scan and the front matter reader on trees written for each test and compares file
 * lists, digests, call counts and errors. Plain cases go straight through the POSIX file layer.
 * Where a failure or a change in mid-scan is wanted, that layer is wrapped: FaultingIo fails a
 * chosen call or counts calls, ChangingIo alters what the hash step meets, and ListedAsFilesIo
 * misreports kinds in the listing. Several expectations name the nth open, stat or read, so a
 * change to the order of calls in the scan means working those numbers out again.
 */
#include "app/skills/skill_scan.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "app/skills/skill_test_support.h"
#include "platform/crypto/sha256.h"
#include "tests/support/matchers.h"

namespace app::skills {
namespace {

using testing::ScopedFd;
using testing::SkillTree;
using testing_support::ErrorIs;

std::vector<std::string> paths(const SkillDirectoryScan& scan) {
  std::vector<std::string> out;
  for (const auto& f : scan.files) out.push_back(f.path);
  return out;
}

// The result can outlive the folder's descriptor, because a scan holds paths, sizes and a digest
// but no handle.
std::expected<SkillDirectoryScan, Error> scan(const SkillTree& tree, std::string_view folder) {
  ScopedFd fd(tree.open(folder));
  return scanSkillDirectory(posixStoreIo(), fd.fd);
}

TEST(SkillScan, HashIsOverLengthNameAndBytesOfEachFile) {
  SkillTree tree;
  tree.write("a/SKILL.md", "abc");
  auto one = scan(tree, "a");
  ASSERT_TRUE(one.has_value());
  // 19 is 8 length bytes, 8 for the path and 3 for the content. The count has to be given, since a
  // string built from the bare literal would stop at the first zero byte.
  std::string input("\x08\0\0\0\0\0\0\0SKILL.mdabc", 19);
  EXPECT_EQ(one->contentHash, platform::crypto::sha256(input));
  EXPECT_EQ(one->totalBytes, 3u);

  // The same files elsewhere, and with an empty folder added, hash the same.
  tree.write("b/SKILL.md", "abc");
  tree.mkdir("b/empty/deeper");
  auto copy = scan(tree, "b");
  ASSERT_TRUE(copy.has_value());
  EXPECT_EQ(copy->contentHash, one->contentHash);
  // One byte or one name more changes it.
  tree.write("c/SKILL.md", "abd");
  EXPECT_NE(scan(tree, "c")->contentHash, one->contentHash);
  // An empty file still counts: it adds no content, but its path and the path's length enter the
  // digest.
  tree.write("b/x", "");
  EXPECT_NE(scan(tree, "b")->contentHash, one->contentHash);
}

TEST(SkillScan, ReleasingTheFileListFreesItWhole) {
  SkillTree tree;
  tree.write("a/SKILL.md", "abc");
  tree.write("a/scripts/run.sh", "x");
  tree.write("a/scripts/lib.sh", "y");
  auto one = scan(tree, "a");
  ASSERT_TRUE(one.has_value());
  ASSERT_EQ(one->files.size(), 3u);
  // The list comes back trimmed to its length (three entries grow a list to room for four).
  EXPECT_EQ(one->files.capacity(), 3u);
  releaseSkillFileList(one->files);
  EXPECT_TRUE(one->files.empty());
  // clear() alone would leave the capacity at 3; only giving up the buffer brings it to 0.
  EXPECT_EQ(one->files.capacity(), 0u);
}

TEST(SkillScan, SkipsClutterByExactNamesAndSortsByBytes) {
  SkillTree tree;
  // Near misses stand beside the real clutter. ".GIT", "__macosx" and ".ds_store" are kept because
  // those names match in exact case only, "a.git" because the whole name must match. "Thumbs.DB"
  // and "THUMBS.db" go, as that one name is folded, while the folder "thumbs.db" keeps its file.
  for (const char* name : {"s/SKILL.md", "s/.git/config", "s/a/.git/x", "s/__MACOSX/y", "s/sub/__MACOSX/z",
                           "s/.DS_Store", "s/Thumbs.DB", "s/d/THUMBS.db", "s/a.git", "s/.GIT/k", "s/__macosx/q",
                           "s/.ds_store", "s/B.md", "s/a.md", "s/a/b.md", "s/a0.md", "s/thumbs.db/inner"}) {
    tree.write(name, "1");
  }
  // A link below a skipped component is never looked at.
  ASSERT_EQ(::symlink("/etc/passwd", tree.file("s/.git/link").c_str()), 0);
  // So is a link that carries a skipped file name.
  ASSERT_EQ(::symlink("/etc/passwd", tree.file("s/d/Thumbs.db").c_str()), 0);
  auto got = scan(tree, "s");
  ASSERT_TRUE(got.has_value());
  // Whole paths are compared, not folder by folder: '.' (0x2E), '/' (0x2F) and '0' (0x30) follow
  // one another, so "a.md" comes before "a/b.md" and that before "a0.md".
  EXPECT_THAT(paths(*got), ::testing::ElementsAre(".GIT/k", ".ds_store", "B.md", "SKILL.md", "__macosx/q", "a.git",
                                                  "a.md", "a/b.md", "a0.md", "thumbs.db/inner"));
}

// ".git" and "__MACOSX" are skipped whatever the entry is: a submodule's ".git" file, or a link of
// that name, which would otherwise be an unsupported entry.
TEST(SkillScan, GitAndMacosxEntriesAreSkippedWhateverTheirKind) {
  SkillTree tree;
  tree.write("s/SKILL.md", "1");
  tree.write("s/sub/.git", "gitdir: ../.git/modules/sub");
  tree.write("s/sub/kept", "1");
  ASSERT_EQ(::symlink("/etc/passwd", tree.file("s/__MACOSX").c_str()), 0);
  ASSERT_EQ(::symlink("/etc", tree.file("s/sub/__MACOSX").c_str()), 0);
  // Passes only while the walk tests the name ahead of the kind; the other way round, this FIFO
  // and the links above would end the scan.
  ASSERT_EQ(::mkfifo(tree.file("s/.git").c_str(), 0600), 0);
  auto got = scan(tree, "s");
  ASSERT_TRUE(got.has_value()) << errorName(got.error());
  EXPECT_THAT(paths(*got), ::testing::ElementsAre("SKILL.md", "sub/kept"));
}

// Bytes above 0x7F (UTF-8 names) order as unsigned values, after every ASCII name, so the order
// and the hash do not depend on the sign of char.
TEST(SkillScan, NamesOfUtf8BytesSortAfterAscii) {
  SkillTree tree;
  for (const char* name : {"s/\xc3\xa9.md", "s/z.md", "s/SKILL.md", "s/\xe2\x82\xac/x", "s/~"}) tree.write(name, "1");
  auto got = scan(tree, "s");
  ASSERT_TRUE(got.has_value());
  // As a signed char 0xC3 would be -61 and put that name ahead of "SKILL.md". Unsigned, it is 195
  // and follows '~' (126), with 0xE2 after it.
  EXPECT_THAT(paths(*got), ::testing::ElementsAre("SKILL.md", "z.md", "~", "\xc3\xa9.md", "\xe2\x82\xac/x"));
}

TEST(SkillScan, RefusalsAndLimits) {
  SkillTree tree;
  // Neither the lower-case name nor a definition one folder down satisfies the scan, though both
  // are valid files to list.
  tree.write("nodef/skill.md", "x");
  tree.write("nested/sub/SKILL.md", "x");
  EXPECT_THAT(scan(tree, "nodef"), ErrorIs(Error::SkillDefinitionMissing));
  EXPECT_THAT(scan(tree, "nested"), ErrorIs(Error::SkillDefinitionMissing));

  tree.write("link/SKILL.md", "x");
  // The target is a regular file of the same folder, which shows that a link is refused for what
  // it is and not for where it leads.
  ASSERT_EQ(::symlink("SKILL.md", tree.file("link/other").c_str()), 0);
  EXPECT_THAT(scan(tree, "link"), ErrorIs(Error::UnsupportedEntry));
  tree.write("fifo/SKILL.md", "x");
  ASSERT_EQ(::mkfifo(tree.file("fifo/pipe").c_str(), 0600), 0);
  EXPECT_THAT(scan(tree, "fifo"), ErrorIs(Error::UnsupportedEntry));
  tree.write("badname/SKILL.md", "x");
  // "con" and "aux" are device names on Windows, where adding an extension does not free the name.
  tree.write("badname/con.txt", "x");
  EXPECT_THAT(scan(tree, "badname"), ErrorIs(Error::InvalidPath));
  // Folders are checked too, also an empty one that adds no file.
  tree.write("baddir/SKILL.md", "x");
  tree.mkdir("baddir/aux");
  EXPECT_THAT(scan(tree, "baddir"), ErrorIs(Error::InvalidPath));

  tree.write("many/SKILL.md", "x");
  // 511 files and the definition make exactly 512, the most allowed; "f512" is then the 513th.
  for (int i = 1; i < 512; ++i) tree.write("many/f" + std::to_string(i), "");
  ASSERT_TRUE(scan(tree, "many").has_value());
  tree.write("many/f512", "");
  EXPECT_THAT(scan(tree, "many"), ErrorIs(Error::FileLimitExceeded));

  tree.write("big/SKILL.md", "");
  // truncate stretches the empty file to the size limit without writing the bytes, and the scan
  // reads them back as zeros. The limit itself passes, one byte more does not.
  ASSERT_EQ(::truncate(tree.write("big/blob", "").c_str(), 16'777'216), 0);
  ASSERT_TRUE(scan(tree, "big").has_value());
  ASSERT_EQ(::truncate(tree.file("big/blob").c_str(), 16'777'217), 0);
  EXPECT_THAT(scan(tree, "big"), ErrorIs(Error::FileTooLarge));

  tree.write("total/SKILL.md", "");
  for (int i = 0; i < 4; ++i) {
    // Four files at the limit of one file add up to exactly 67,108,864, which is why the
    // definition here has to be empty.
    ASSERT_EQ(::truncate(tree.write("total/p" + std::to_string(i), "").c_str(), 16'777'216), 0);
  }
  auto exact = scan(tree, "total");
  ASSERT_TRUE(exact.has_value());
  EXPECT_EQ(exact->totalBytes, 67'108'864u);
  tree.write("total/one-more", "1");
  EXPECT_THAT(scan(tree, "total"), ErrorIs(Error::TotalSizeExceeded));
}

TEST(SkillScan, FailedCallsOfTheFileLayerAreReported) {
  SkillTree tree;
  tree.write("s/SKILL.md", "abc");
  tree.write("s/d/x", "y");
  ScopedFd fd(tree.open("s"));
  FaultingIo faulting(posixStoreIo());
  struct Case {
    IoOp op;
    std::uint32_t nth;
    Error want;
  };
  // The tree has two files, so the walk makes opens 1 and 2 and handle stats 1 and 2, and the hash
  // makes opens 3 and 4 and stats 3 and 4. Reads happen only in the hash. A walk's open that fails
  // on a regular file is SourceUnavailable, because the lookup that follows still finds a file.
  const Case cases[] = {
      {IoOp::listAt, 1, Error::SourceUnavailable},
      {IoOp::openDirectoryNoFollowAt, 1, Error::SourceUnavailable},
      {IoOp::openAt, 1, Error::SourceUnavailable},  // a file opened while walking
      {IoOp::openAt, 3, Error::SourceUnavailable},  // a file opened again for the hash
      {IoOp::statHandle, 1, Error::SourceUnavailable},
      {IoOp::pread, 1, Error::ReadFailed},
      {IoOp::statHandle, 3, Error::ReadFailed},  // the size check after hashing
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(static_cast<int>(c.op));
    faulting.arm(c.op, c.nth);
    EXPECT_THAT(scanSkillDirectory(faulting.io(), fd.fd), ErrorIs(c.want));
    faulting.disarm();
  }
  // With nothing armed the same descriptor scans well, so the errors came from the armed calls and
  // the failed scans left the caller's folder open.
  EXPECT_TRUE(scanSkillDirectory(faulting.io(), fd.fd).has_value());
}

TEST(SkillScan, TheFileLimitStopsBeforeTheNextFileIsOpened) {
  SkillTree tree;
  tree.write("many/SKILL.md", "x");
  for (int i = 1; i <= 512; ++i) tree.write("many/f" + std::to_string(i), "");
  ScopedFd fd(tree.open("many"));
  FaultingIo counting(posixStoreIo());
  EXPECT_THAT(scanSkillDirectory(counting.io(), fd.fd), ErrorIs(Error::FileLimitExceeded));
  // There are 513 files. Which one comes last depends on the listing, but it is refused before its
  // open, so the count is 512 in any order.
  EXPECT_EQ(counting.count(IoOp::openAt), 512u);
  EXPECT_EQ(counting.count(IoOp::pread), 0u);  // nothing hashed
}

TEST(SkillScan, FilesStreamThroughChunksOf8KiB) {
  SkillTree tree;
  const std::string one(8192, 'a');
  std::string three(16'385, 'b');
  // 16,385 is two full chunks and one byte. The differing last byte is all that the third read
  // brings, so losing it or hashing stale buffer content would change the digest.
  three.back() = 'c';
  tree.write("s/SKILL.md", "abc");
  tree.write("s/one", one);
  tree.write("s/three", three);
  ScopedFd fd(tree.open("s"));
  FaultingIo counting(posixStoreIo());
  auto got = scanSkillDirectory(counting.io(), fd.fd);
  ASSERT_TRUE(got.has_value());
  // One read each for the 3 bytes and the exact 8,192, then three for the longest file. A full
  // chunk needs no extra read to find the end.
  EXPECT_EQ(counting.count(IoOp::pread), 1u + 1u + 3u);
  // Builds one file's share of the hash input separately from the scan: eight length bytes, lowest
  // first, then path and content. The shares are joined below in the sorted order of the paths.
  auto entry = [](std::string_view path, std::string_view bytes) {
    std::string out(8, '\0');
    for (int i = 0; i < 8; ++i) out[i] = static_cast<char>(path.size() >> (8 * i));
    return out.append(path).append(bytes);
  };
  EXPECT_EQ(got->contentHash, platform::crypto::sha256(entry("SKILL.md", "abc") + entry("one", one) +
                                                       entry("three", three)));
  EXPECT_EQ(got->totalBytes, 3u + 8192u + 16'385u);
}

// The real file layer, with one change made while the scan hashes "grows": its second open (the
// one for the hash) first appends a byte to it, and a pread may answer the end of the file once.
struct ChangingIo {
  IoOperations table = *posixStoreIo().operations;
  std::string grownPath;
  int opensOfGrown = 0;
  int endOfFileAtRead = 0;  // the nth pread answers no bytes; 0: none
  int reads = 0;

  ChangingIo() {
    table.openAt = [](void* ctx, int dir, Text name, std::uint32_t flags, int* fd) {
      auto* self = static_cast<ChangingIo*>(ctx);
      // The first open is the walk's, which records the size. Appending just before the second
      // lets the hash open a file already one byte longer than recorded.
      if (name.view() == "grows" && ++self->opensOfGrown == 2 && !self->grownPath.empty()) {
        std::FILE* f = std::fopen(self->grownPath.c_str(), "ab");
        std::fputc('+', f);
        std::fclose(f);
      }
      return posixStoreIo().operations->openAt(nullptr, dir, name, flags, fd);
    };
    table.pread = [](void* ctx, int fd, void* buffer, std::size_t size, std::uint64_t offset, std::size_t* got) {
      auto* self = static_cast<ChangingIo*>(ctx);
      // The counter is raised before the comparison, so the default 0 never matches. The call
      // reports success with no bytes, as a read at the end of a file does.
      if (++self->reads == self->endOfFileAtRead) {
        *got = 0;
        return PlatformError::Success;
      }
      return posixStoreIo().operations->pread(nullptr, fd, buffer, size, offset, got);
    };
  }
  IoInterface io() { return {this, &table}; }
};

TEST(SkillScan, AFileThatEndsEarlyOrGrowsWhileHashedIsAReadFailure) {
  SkillTree tree;
  tree.write("s/SKILL.md", "abc");
  tree.write("s/grows", std::string(100, 'g'));
  ScopedFd fd(tree.open("s"));
  {
    ChangingIo io;
    ASSERT_TRUE(scanSkillDirectory(io.io(), fd.fd).has_value());
    // Sets the numbering used below: each file fits one read, and "SKILL.md" sorts before "grows",
    // so read 1 belongs to the definition and read 2 to "grows".
    EXPECT_EQ(io.reads, 2);
  }
  {
    ChangingIo io;
    io.grownPath = tree.file("s/grows");
    // All 100 recorded bytes are read without trouble; it is the stat after them, finding 101,
    // that fails the scan.
    EXPECT_THAT(scanSkillDirectory(io.io(), fd.fd), ErrorIs(Error::ReadFailed));
  }
  for (int nth : {1, 2}) {
    SCOPED_TRACE(nth);
    ChangingIo io;
    io.endOfFileAtRead = nth;
    EXPECT_THAT(scanSkillDirectory(io.io(), fd.fd), ErrorIs(Error::ReadFailed));
  }
}

// The real file layer whose listing names every entry but a folder a regular file: what a scan
// sees when a link or a FIFO takes a file's place between the listing and the open.
struct ListedAsFilesIo {
  IoOperations table = *posixStoreIo().operations;
  ListedAsFilesIo() {
    table.listAt = [](void*, int dir, void (*onEntry)(void*, Text, EntryKind), void* user) {
      // Takes the walker's callback and its user pointer through the single void* of the inner
      // listing. It lives on this stack frame, which suffices because the entries are delivered
      // before listAt returns.
      struct Relay {
        void (*onEntry)(void*, Text, EntryKind);
        void* user;
      } relay{onEntry, user};
      return posixStoreIo().operations->listAt(
          nullptr, dir,
          [](void* r, Text name, EntryKind kind) {
            auto* to = static_cast<Relay*>(r);
            // Folders keep their kind so that the walk can still enter them; everything else
            // reaches addFile as if it were a regular file.
            to->onEntry(to->user, name, kind == EntryKind::directory ? kind : EntryKind::file);
          },
          &relay);
    };
  }
  IoInterface io() { return {this, &table}; }
};

TEST(SkillScan, ALinkOrFifoInAListedFilesPlaceIsAnUnsupportedEntry) {
  SkillTree tree;
  tree.write("link/SKILL.md", "x");
  ASSERT_EQ(::symlink("SKILL.md", tree.file("link/other").c_str()), 0);
  tree.write("fifo/SKILL.md", "x");
  ASSERT_EQ(::mkfifo(tree.file("fifo/pipe").c_str(), 0600), 0);
  ListedAsFilesIo io;
  // The two are caught in different places. The link's open fails and the lookup by name then
  // shows that it is no file; the FIFO opens without waiting and is refused by the kind of its
  // handle.
  for (const char* folder : {"link", "fifo"}) {
    SCOPED_TRACE(folder);
    ScopedFd fd(tree.open(folder));
    EXPECT_THAT(scanSkillDirectory(io.io(), fd.fd), ErrorIs(Error::UnsupportedEntry));
  }
}

std::expected<SkillFrontMatter, Error> frontMatter(SkillTree& tree, std::string_view text) {
  // Every call gets a folder of its own, so no earlier definition is overwritten and each scan
  // sees exactly one file.
  static int n = 0;
  const std::string folder = "fm" + std::to_string(++n);
  tree.write(folder + "/SKILL.md", text);
  ScopedFd fd(tree.open(folder));
  return readSkillFrontMatter(posixStoreIo(), fd.fd);
}

TEST(SkillFrontMatterTest, NameAndDescriptionRules) {
  SkillTree tree;
  struct Good {
    std::string_view text, name, description;
  };
  // The value of "description: >" is the marker itself, since the indented line after it is
  // skipped. Lines without a colon, blank lines and unknown keys are passed over, and tabs around
  // a value are trimmed like spaces.
  const Good good[] = {
      {"---\nname: my-skill\ndescription: Does things\n---\nbody", "my-skill", "Does things"},
      {"---\nname: 'my-skill'\n---\n", "my-skill", ""},
      {"---\nname: \"my-skill\"\n---\n", "my-skill", ""},
      {"---\r\nname: a1\r\ndescription: >\r\n  folded text\r\n---\r\n", "a1", ">"},
      {"---\nother: x\n  indented: y\nno colon here\n\nname:\tz\t\n---\n", "z", ""},
      {"---\nname: x\ndescription:\n---\n", "x", ""},
  };
  for (const Good& g : good) {
    SCOPED_TRACE(g.text);
    auto fm = frontMatter(tree, g.text);
    ASSERT_TRUE(fm.has_value()) << errorName(fm.error());
    EXPECT_EQ(fm->invocationName, g.name);
    EXPECT_EQ(fm->displayName, g.name);
    EXPECT_EQ(fm->description, g.description);
    EXPECT_EQ(fm->fileCount, 1u);
  }
  const std::string name128(128, 'a');
  EXPECT_TRUE(frontMatter(tree, "---\nname: " + name128 + "\n---\n").has_value());
  // The byte order mark is valid UTF-8 but keeps the first line from being exactly three hyphens.
  // A name with only an opening quote keeps it and fails the name rule. The last text is sound up
  // to its closing line and fails on the 0xFF after it.
  const std::string bad[] = {
      "\n---\nname: x\n---\n",          "---\nname: x\nname: x\n---\n",
      "---\nname: 'x\n---\n",           "---\nname: My\n---\n",
      "---\nname: a_b\n---\n",          "---\nname: -a\n---\n",
      "---\nname: a-\n---\n",           "---\nname: " + name128 + "a\n---\n",
      "---\ndescription: d\n---\n",     "---\nname: x\n",
      "\xef\xbb\xbf---\nname: x\n---\n", " ---\nname: x\n---\n",
      "---\nname: x\ndescription: a\ndescription: b\n---\n",
      "---\nname: x\ndescription: " + std::string(4097, 'd') + "\n---\n",
      "---\nname: x\n---\n\xff",
  };
  for (const std::string& text : bad) {
    SCOPED_TRACE(text.substr(0, 40));
    EXPECT_THAT(frontMatter(tree, text), ErrorIs(Error::InvalidDefinition));
  }
}

TEST(SkillFrontMatterTest, DefinitionSizeLimit) {
  SkillTree tree;
  std::string text = "---\nname: x\n---\n";
  // Pads the body behind the closing line up to exactly 256 KiB, so the front matter stays valid
  // and only the size is under test.
  text.resize(262'144, 'z');
  EXPECT_TRUE(frontMatter(tree, text).has_value());
  text.push_back('z');
  // The error is the size's own and not InvalidDefinition, because the recorded size is compared
  // before any text is read for parsing.
  EXPECT_THAT(frontMatter(tree, text), ErrorIs(Error::DefinitionTooLarge));
}

}  // namespace
}  // namespace app::skills
