/*
 * Exercises package inspection, extraction and writing on real files. Most tests assemble a ZIP
 * byte string with ZipBuilder, store it in a temporary tree, open it, and hand the descriptor to
 * the function under test, comparing either the returned Error or the resulting tree.
 * SkillArchiveTest carries that path for incoming packages; the WrittenPackage fixture runs the
 * other direction, from a scanned folder to a package, and two of its tests feed the result back
 * into the inspection. Extraction is often called without a prior inspection, so it has to refuse
 * bad entries by itself. Folder names must be new for each extraction within a test, because it
 * expects an empty folder.
 */
#include "app/skills/skill_archive.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "app/skills/skill_scan.h"
#include "app/skills/skill_test_support.h"
#include "platform/codec/crc32.h"
#include "tests/support/matchers.h"
#include "tests/support/zip_builder.h"

namespace app::skills {
namespace {

using testing::ScopedFd;
using testing::SkillTree;
using testing_support::ErrorIs;
using testing_support::ZipBuilder;
using testing_support::ZipEntrySpec;

// 55 bytes long, which the size totals below count on through size(). The name in the front matter
// is what the first test expects back as the invocation name.
const std::string kDefinition = "---\nname: pdf-tools\ndescription: Read PDFs\n---\nUse it.\n";

// GoogleTest builds a new fixture for each test, so tests share no tree and can reuse names such
// as "out" and "p.zip".
class SkillArchiveTest : public ::testing::Test {
 protected:
  IoInterface io_ = posixStoreIo();
  SkillTree tree_;

  // The caller owns the returned descriptor and wraps it in ScopedFd. With the default name each
  // call rewrites the same "p.zip", so a test that inspects many packages leaves one file behind.
  // The check on open is non-fatal: after a failure the caller goes on with -1 and its own
  // expectations fail too.
  int openPackage(const std::string& bytes, const std::string& name = "p.zip") {
    const std::string path = tree_.write(name, bytes);
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    EXPECT_GE(fd, 0);
    return fd;
  }
  // Builds from a const builder, so a test can inspect a package, add one more entry to the same
  // builder and inspect it again, as the 64 MiB case does.
  std::expected<SkillPackageInspection, Error> inspect(const ZipBuilder& zip) {
    ScopedFd fd(openPackage(zip.build()));
    return inspectSkillPackage(io_, fd.fd);
  }
  // Extracts into a fresh folder "out-N" and answers its name.
  std::expected<void, Error> extract(const std::string& bytes, const std::string& folder) {
    // The package is stored beside the folder, as "out.zip" next to "out", and not inside it,
    // since extraction must start from an empty folder.
    tree_.mkdir(folder);
    ScopedFd fd(openPackage(bytes, folder + ".zip"));
    ScopedFd dir(tree_.open(folder));
    return extractSkillPackage(io_, fd.fd, dir.fd);
  }
  // Every path below the tree's root, for "nothing written elsewhere".
  std::vector<std::string> listing() const {
    // Holds folders as well as files, so a stray empty folder would show up too. Sorted because
    // directory iteration has no specified order.
    std::vector<std::string> out;
    for (const auto& e : std::filesystem::recursive_directory_iterator(tree_.path())) {
      out.push_back(std::filesystem::relative(e.path(), tree_.path()).string());
    }
    std::sort(out.begin(), out.end());
    return out;
  }
};

// No entry names "pdf-tools/scripts/" itself, so extraction has to create that parent from the
// file's path. The package mixes a folder entry, the definition and a deflated file (method 8).
TEST_F(SkillArchiveTest, InspectsARootFolderPackageAndExtractsItExactly) {
  ZipBuilder zip;
  zip.folder("pdf-tools/")
      .file("pdf-tools/SKILL.md", kDefinition)
      .file("pdf-tools/scripts/run.sh", std::string(5000, 'r') + "echo\n", 8);
  auto inspection = inspect(zip);
  ASSERT_TRUE(inspection.has_value()) << errorName(inspection.error());
  // The "pdf-tools/" folder entry is not counted; only the definition and the script are.
  EXPECT_EQ(inspection->fileCount, 2u);
  // Uncompressed sizes are summed: 55 for the definition plus 5,000 + 5 for the script, 5,060 in
  // all, however few bytes the deflated script takes in the archive.
  EXPECT_EQ(inspection->totalBytes, kDefinition.size() + 5005);
  EXPECT_TRUE(inspection->hasRootFolder);
  EXPECT_EQ(inspection->rootFolder, "pdf-tools");

  ASSERT_TRUE(extract(zip.build(), "out").has_value());
  EXPECT_EQ(tree_.read("out/pdf-tools/SKILL.md"), kDefinition);
  EXPECT_EQ(tree_.read("out/pdf-tools/scripts/run.sh"), std::string(5000, 'r') + "echo\n");
  // Extracted files are plain files; the folder scans like any skill.
  ScopedFd skill(tree_.open("out/pdf-tools"));
  auto front = readSkillFrontMatter(io_, skill.fd);
  ASSERT_TRUE(front.has_value());
  EXPECT_EQ(front->invocationName, "pdf-tools");
  EXPECT_EQ(front->fileCount, 2u);
}

TEST_F(SkillArchiveTest, ReadsZip64RecordsAndDataDescriptors) {
  ZipBuilder zip;
  // The hardest mix for a reader: the sizes sit in ZIP64 fields and the local header defers them
  // to a data descriptor after the deflated bytes. The definition lies at the top level, hence no
  // root folder below.
  zip.add({.name = "SKILL.md", .data = kDefinition, .method = 8, .dataDescriptor = true, .zip64 = true})
      .add({.name = "notes.txt", .data = "plain", .zip64 = true})
      .zip64End();
  auto inspection = inspect(zip);
  ASSERT_TRUE(inspection.has_value()) << errorName(inspection.error());
  EXPECT_FALSE(inspection->hasRootFolder);
  EXPECT_EQ(inspection->fileCount, 2u);
  ASSERT_TRUE(extract(zip.build(), "out").has_value());
  EXPECT_EQ(tree_.read("out/SKILL.md"), kDefinition);
  EXPECT_EQ(tree_.read("out/notes.txt"), "plain");
}

// The packages a skill must never come from, each with what the inspection says of it.
TEST_F(SkillArchiveTest, RefusesHostilePackages) {
  struct Case {
    std::string label;
    ZipBuilder zip;
    Error want;
  };
  // Puts a valid definition in front of the one odd entry. Without it the package could be refused
  // for having no SKILL.md, and the case would prove nothing about the entry.
  auto withDefinition = [&](ZipEntrySpec extra) {
    ZipBuilder z;
    z.file("SKILL.md", kDefinition);
    z.add(std::move(extra));
    return z;
  };
  std::vector<Case> cases;
  cases.push_back({"dot-dot", withDefinition({.name = "../x", .data = "x"}), Error::InvalidPath});
  cases.push_back({"backslash", withDefinition({.name = "a\\b", .data = "x"}), Error::InvalidPath});
  cases.push_back({"absolute", withDefinition({.name = "/abs", .data = "x"}), Error::InvalidPath});
  cases.push_back({"drive", withDefinition({.name = "C:x", .data = "x"}), Error::InvalidPath});
  // One byte above kMaxArchiveNameBytes, which is 513.
  cases.push_back({"long name", withDefinition({.name = std::string(514, 'n'), .data = "x"}), Error::InvalidPath});
  // 0120777 is the Unix mode of a symbolic link: type bits 0120000 with permissions 0777. The data
  // would be the link's target.
  cases.push_back({"unix link", withDefinition({.name = "link", .data = "/etc/passwd", .unixMode = 0120777}),
                   Error::UnsupportedEntry});
  // Host 0 is DOS, where attribute bit 0x10 marks a folder, while a name without a trailing slash
  // says file. The two must agree.
  cases.push_back({"dos folder bit on a file", withDefinition({.name = "f", .data = "x", .host = 0,
                                                               .dosAttributes = 0x10}),
                   Error::UnsupportedEntry});
  cases.push_back({"unix folder mode on a file", withDefinition({.name = "f", .data = "x", .unixMode = 040755}),
                   Error::UnsupportedEntry});
  // The trailing slash makes this a folder, which has no data, so a declared size of 5 contradicts
  // it.
  cases.push_back({"a folder entry with a size", withDefinition({.name = "d/", .uncompressedSize = 5}),
                   Error::ArchiveCorrupt});
  cases.push_back({"unix file mode on a folder", withDefinition({.name = "d/", .unixMode = 0100644}),
                   Error::UnsupportedEntry});
  {
    ZipBuilder z;
    // "pdf-tools2/run.sh" starts with "pdf-tools" but not with "pdf-tools/". A root check that
    // compared the bare prefix would let it through.
    z.file("pdf-tools/SKILL.md", kDefinition).file("pdf-tools2/run.sh", "x");
    cases.push_back({"a sibling sharing the root's prefix", z, Error::InvalidArchiveRoot});
  }
  {
    ZipBuilder z;
    // The folder "docs/" and the file "docs" need the same place on disk, so they count as
    // duplicates although their raw names differ by the slash.
    z.file("SKILL.md", kDefinition).folder("docs/").file("docs", "x");
    cases.push_back({"folder beside file", z, Error::DuplicatePath});
  }
  cases.push_back({"method 12", withDefinition({.name = "b.bz2", .data = "x", .method = 12}),
                   Error::UnsupportedCompression});
  {
    ZipBuilder z;
    z.file("SKILL.md", kDefinition).file("docs/SKILL.md", kDefinition);
    cases.push_back({"two definitions", z, Error::MultipleSkillDefinitions});
  }
  {
    ZipBuilder z;
    // A definition may lie at the top or one folder down; here it is two folders down.
    z.file("a/b/SKILL.md", kDefinition);
    cases.push_back({"deep definition", z, Error::InvalidArchiveRoot});
  }
  {
    ZipBuilder z;
    z.file("pdf-tools/SKILL.md", kDefinition).file("README.md", "top");
    cases.push_back({"entry outside the root", z, Error::InvalidArchiveRoot});
  }
  {
    ZipBuilder z;
    // The definition's name is matched with its letter case, so "skill.md" is an ordinary file and
    // the package has no definition.
    z.file("skill.md", kDefinition);
    cases.push_back({"lower-case definition", z, Error::SkillDefinitionMissing});
  }
  {
    ZipBuilder z;
    z.file("SKILL.md", kDefinition);
    // 512 empty files plus SKILL.md make 513. Being empty, they cannot trip a size limit first.
    for (int i = 0; i < 512; ++i) z.file("f/" + std::to_string(i), "");
    cases.push_back({"513 files", z, Error::FileLimitExceeded});
  }
  // Only the declared size is too large; the entry carries no data. The inspection must therefore
  // judge from the central directory, without unpacking.
  cases.push_back({"file above 16 MiB",
                   withDefinition({.name = "big", .data = "", .uncompressedSize = kMaxSkillFileBytes + 1}),
                   Error::FileTooLarge});
  // Every case goes through the same "p.zip", which is what lets the listing check below accept a
  // single name.
  for (Case& c : cases) {
    SCOPED_TRACE(c.label);
    EXPECT_THAT(inspect(c.zip), ErrorIs(c.want));
  }
  // Nothing but the package files themselves was written.
  for (const std::string& p : listing()) EXPECT_EQ(p, "p.zip");
}

TEST_F(SkillArchiveTest, PassesTheLimitsExactlyAndFailsOneBeyond) {
  // 512 files pass; folder entries do not count.
  ZipBuilder many;
  // SKILL.md and 511 files make exactly 512. If "f/" counted as well, this would be 513 and fail.
  many.file("SKILL.md", kDefinition).folder("f/");
  for (int i = 0; i < 511; ++i) many.file("f/" + std::to_string(i), "");
  auto ok = inspect(many);
  ASSERT_TRUE(ok.has_value()) << errorName(ok.error());
  EXPECT_EQ(ok->fileCount, 512u);

  // An archive of exactly 32 MiB is inspected; one byte more is refused before it is read.
  const std::string half(12'000'000, 'a');
  const std::string head = ZipBuilder().file("SKILL.md", kDefinition).file("a", half).file("b", half).build();
  // Adding a stored file "c" costs a 30-byte local header and a 46-byte central header, each
  // followed by the 1-byte name: 78 bytes beyond the data. The end record is already in
  // head.size() and does not grow, so the fill brings the archive to exactly 33,554,432 bytes.
  const std::size_t fill = kMaxSkillPackageBytes - head.size() - 30 - 1 - 46 - 1;
  ZipBuilder exact;
  exact.file("SKILL.md", kDefinition).file("a", half).file("b", half).file("c", std::string(fill, 'c'));
  const std::string bytes = exact.build();
  ASSERT_EQ(bytes.size(), kMaxSkillPackageBytes);
  {
    ScopedFd fd(openPackage(bytes));
    EXPECT_TRUE(inspectSkillPackage(io_, fd.fd).has_value());
  }
  {
    ScopedFd fd(openPackage(bytes + "x"));
    EXPECT_THAT(inspectSkillPackage(io_, fd.fd), ErrorIs(Error::ArchiveTooLarge));
  }
  {
    // An empty file has no end record to find, which is corruption and not a read failure.
    ScopedFd fd(openPackage(""));
    EXPECT_THAT(inspectSkillPackage(io_, fd.fd), ErrorIs(Error::ArchiveCorrupt));
  }
  // A total of 64 MiB passes, one byte more does not.
  ZipBuilder total;
  // The definition is empty so that it adds nothing to the total: four declared sizes of 16 MiB
  // give exactly 64 MiB, and the one-byte "t4" then goes over. None of the four carries data,
  // which the inspection does not look at.
  total.file("SKILL.md", "");
  for (int i = 0; i < 3; ++i) total.add({.name = "t" + std::to_string(i), .uncompressedSize = kMaxSkillFileBytes});
  total.add({.name = "t3", .uncompressedSize = kMaxSkillFileBytes});
  EXPECT_TRUE(inspect(total).has_value());
  total.file("t4", "x");
  EXPECT_THAT(inspect(total), ErrorIs(Error::TotalSizeExceeded));
  // Letter case counts: Docs and docs are two names; a link type with no type bits is a file.
  ZipBuilder cased;
  cased.file("SKILL.md", kDefinition).file("Docs", "1").file("docs", "2");
  cased.add({.name = "plain", .data = "x", .unixMode = 0644});
  EXPECT_TRUE(inspect(cased).has_value());
}

// Each case keeps a valid definition first and damages one thing in the second entry, so the
// expected error can only come from that entry.
TEST_F(SkillArchiveTest, ExtractionRefusesDamagedData) {
  struct Case {
    std::string label;
    ZipEntrySpec entry;
  };
  const std::string data = std::string(3000, 'd') + "tail";
  std::string flipped = data;
  // Turns one 'd' into 'e'. The length stays 3,004, so only the CRC-32 can tell the difference.
  flipped[100] ^= 1;
  std::vector<Case> cases;
  // One data byte changed under the central CRC.
  cases.push_back({"flipped stored byte", {.name = "f", .data = data, .payload = flipped}});
  // The stream itself is well formed and inflates to the right length; again only the checksum of
  // the inflated bytes gives it away.
  cases.push_back({"flipped deflate byte", {.name = "f", .data = data, .method = 8,
                                            .payload = ZipBuilder::deflateRaw(flipped)}});
  // A deflate stream that inflates past the declared size.
  cases.push_back({"longer than declared", {.name = "f", .data = data, .method = 8,
                                            .uncompressedSize = data.size() - 1}});
  // The stream ends after 3,004 bytes where 3,005 are declared. Together with the case above it
  // pins the end of the data from both sides.
  cases.push_back({"shorter than declared", {.name = "f", .data = data, .method = 8,
                                             .uncompressedSize = data.size() + 1}});
  // A stored entry's two sizes must be equal; here they are 3,003 and 3,004.
  cases.push_back({"stored size mismatch", {.name = "f", .data = data, .compressedSize = data.size() - 1}});
  cases.push_back({"wrong crc", {.name = "f", .data = data, .crc = 1234}});
  cases.push_back({"local header disagrees", {.name = "f", .data = data, .localVersionNeeded = 10}});
  // Stored data that ends before the declared size, though its CRC-32 is that of what is there.
  cases.push_back({"stored data shorter than declared",
                   {.name = "f", .data = data, .crc = platform::codec::crc32(data.data(), data.size() - 1),
                    .compressedSize = data.size() - 1}});
  // What the inspection refuses is refused again here, for a file that changed after it.
  cases.push_back({"a folder entry with a size", {.name = "d/", .uncompressedSize = 5}});
  // The payload would inflate correctly with a matching CRC-32, so the refusal must come from the
  // method number and not from the data. Extraction reports ArchiveCorrupt where the inspection
  // says UnsupportedCompression.
  cases.push_back({"an unknown method over deflate bytes",
                   {.name = "f", .data = data, .method = 12, .payload = ZipBuilder::deflateRaw(data)}});
  // Runs on through both loops, out0 to out9 and then out10 to out18, so that each extraction gets
  // a folder of its own.
  int n = 0;
  for (Case& c : cases) {
    SCOPED_TRACE(c.label);
    ZipBuilder z;
    z.file("SKILL.md", kDefinition).add(c.entry);
    const std::string folder = "out" + std::to_string(n++);
    EXPECT_THAT(extract(z.build(), folder), ErrorIs(Error::ArchiveCorrupt));
  }
  // A local header whose version needed, flags, method, time, date, CRC-32, sizes or name length
  // differs from the central entry's (the data matches the central one): the first entry's local
  // header starts the archive.
  for (const std::size_t at : {4u, 6u, 8u, 10u, 12u, 14u, 18u, 22u, 26u}) {
    SCOPED_TRACE("local header byte " + std::to_string(at));
    ZipBuilder z;
    z.file("SKILL.md", kDefinition);
    std::string bytes = z.build();
    bytes[at] = static_cast<char>(bytes[at] ^ 1);
    EXPECT_THAT(extract(bytes, "out" + std::to_string(n++)), ErrorIs(Error::ArchiveCorrupt));
  }
  // An entry that inflates far past its declared size is cut before the excess reaches the disk.
  ZipBuilder inflating;
  // 1,048,576 zero bytes deflate to very little, yet 10 are declared. The excess has to be noticed
  // while inflating, not after the whole entry has been written.
  inflating.file("SKILL.md", kDefinition).add({.name = "f", .data = std::string(1 << 20, '\0'), .method = 8,
                                              .uncompressedSize = 10});
  EXPECT_THAT(extract(inflating.build(), "inflating"), ErrorIs(Error::ArchiveCorrupt));
  // file_size throws for a path that does not exist, so this also relies on the partly written
  // file staying in the folder after the failure.
  EXPECT_LE(std::filesystem::file_size(tree_.file("inflating/f")), 10u);
  // Two entries the folder holds under one name: the second create is exclusive.
  ZipBuilder twice;
  // extract() skips the inspection, so both "x" entries reach the disk step. The first file must
  // keep its "1", which shows that the second neither replaced nor truncated it.
  twice.file("SKILL.md", kDefinition).file("x", "1").file("x", "2");
  EXPECT_THAT(extract(twice.build(), "dup"), ErrorIs(Error::ArchiveCorrupt));
  EXPECT_EQ(tree_.read("dup/x"), "1");
}

TEST_F(SkillArchiveTest, ExtractionMakesNoLinkAndFollowsNone) {
  // A link entry from a DOS host arrives as a plain file holding the link's text.
  ZipBuilder z;
  z.file("SKILL.md", kDefinition).add({.name = "link", .data = "/etc/passwd", .host = 0});
  ASSERT_TRUE(extract(z.build(), "out").has_value());
  struct stat st{};
  // lstat looks at the entry itself. With stat, a link to /etc/passwd would also pass as a regular
  // file and the check would prove nothing.
  ASSERT_EQ(::lstat(tree_.file("out/link").c_str(), &st), 0);
  EXPECT_TRUE(S_ISREG(st.st_mode));
  EXPECT_EQ(tree_.read("out/link"), "/etc/passwd");
  // A link already in the folder is never walked through.
  tree_.mkdir("out2");
  tree_.mkdir("elsewhere");
  // The link has to be in the folder before extraction, so this case cannot use extract(), which
  // makes its own. "sub/x" would end up as "elsewhere/x" if opening "sub" followed the link.
  ASSERT_EQ(::symlink(tree_.file("elsewhere").c_str(), tree_.file("out2/sub").c_str()), 0);
  ZipBuilder through;
  through.file("SKILL.md", kDefinition).file("sub/x", "x");
  ScopedFd fd(openPackage(through.build(), "t.zip"));
  ScopedFd dir(tree_.open("out2"));
  EXPECT_THAT(extractSkillPackage(io_, fd.fd, dir.fd), ErrorIs(Error::ArchiveCorrupt));
  EXPECT_FALSE(tree_.exists("elsewhere/x"));
}

// The unpacking checks names again, for a file that changed after its inspection: an entry
// that climbs out of the folder or names a backslash path writes nothing outside it.
TEST_F(SkillArchiveTest, ExtractionRefusesNamesThatLeaveTheFolder) {
  // The extra level keeps an escape inside the test's tree, where it can be seen: from "work/out",
  // both "../escaped" and "sub/../../escaped" lead to "work/escaped".
  tree_.mkdir("work");
  for (const char* name : {"../escaped", "sub/../../escaped", "..", "a\\b"}) {
    SCOPED_TRACE(name);
    ZipBuilder z;
    z.file("SKILL.md", kDefinition).file(name, "x");
    EXPECT_THAT(extract(z.build(), "work/out"), ErrorIs(Error::ArchiveCorrupt));
    EXPECT_FALSE(tree_.exists("work/escaped"));
    EXPECT_FALSE(tree_.exists("escaped"));
    // SKILL.md comes first and may already be unpacked when the bad name is met, so the folder is
    // removed to give the next round an empty one.
    std::filesystem::remove_all(tree_.file("work/out"));
  }
}

TEST_F(SkillArchiveTest, PackageFileNames) {
  // "/a/b.skill/" loses its trailing slash before the check. "..zip" counts because its last dot
  // is the second character, so the extension is "zip".
  for (const char* yes : {"/a/Skill.ZIP", "/a/x.SKILL", "p.zip", "/a/b.skill/", "..zip"}) {
    EXPECT_TRUE(isSkillPackageFileName(yes)) << yes;
  }
  // ".zip" has its only dot in front and so no extension, "x." has an empty one, and in "/a.zip/x"
  // the dot belongs to a folder, not to the last component.
  for (const char* no : {"/a/.zip", "/a/x.zip.txt", "/a/zip", "/a/x.", "", "/a.zip/x"}) {
    EXPECT_FALSE(isSkillPackageFileName(no)) << no;
  }
}

// Adds the export direction: scan a folder, pack the scanned files, and look at the bytes on disk.
class WrittenPackage : public SkillArchiveTest {
 protected:
  // Writes the folder's scan as "<name>.skill" and answers its path.
  std::string writePackage(const std::string& folder, const std::string& name) {
    // The folder stays open for both steps, because the scan yields entries that writeSkillPackage
    // then reads relative to this same handle.
    ScopedFd dir(tree_.open(folder));
    auto scan = scanSkillDirectory(io_, dir.fd);
    EXPECT_TRUE(scan.has_value());
    const std::string path = tree_.file(name);
    // O_EXCL makes the name a precondition: a second package of the same name within one test
    // fails here.
    const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644);
    EXPECT_GE(fd, 0);
    // The writer has no destructor that flushes, and nothing here calls flush(). The tests that
    // read the file back therefore depend on writeSkillPackage having flushed before it returned.
    BufferedFileWriter writer(io_, fd);
    EXPECT_TRUE(writeSkillPackage(writer, io_, dir.fd, scan->files).has_value());
    ::close(fd);
    return path;
  }
};

TEST_F(WrittenPackage, OneEmptyDefinitionIs114Bytes) {
  tree_.write("s/SKILL.md", "");
  const std::string path = writePackage("s", "s.skill");
  // Local header 30 + name 8, central header 46 + name 8, end record 22: 114 bytes, with no data,
  // extra fields or comment.
  EXPECT_EQ(std::filesystem::file_size(path), 114u);
}

TEST_F(WrittenPackage, ReadsBackThroughUnzipAndOurReader) {
  tree_.write("s/SKILL.md", kDefinition);
  // 20,000 bytes exceed the 8,192-byte buffer, so this file is spread over several writes and its
  // checksum and offsets must hold across them.
  tree_.write("s/scripts/run.sh", std::string(20000, 'z'));
  tree_.write("s/a.txt", "a");
  const std::string path = writePackage("s", "s.skill");
  // Checks the package with an independent reader, so a mistake shared by our own writer and
  // reader cannot hide. The unzip command must be installed on the machine running the tests.
  const std::string test = "unzip -tq '" + path + "' > /dev/null 2>&1";
  EXPECT_EQ(std::system(test.c_str()), 0);
  const std::string list = "unzip -Z1 '" + path + "' > '" + tree_.file("names") + "'";
  ASSERT_EQ(std::system(list.c_str()), 0);
  // The order is by byte value, capitals before small letters, so SKILL.md leads. There is no line
  // for "scripts/", since folders are not written as entries.
  EXPECT_EQ(tree_.read("names"), "SKILL.md\na.txt\nscripts/run.sh\n");
  // The import side reads what the export side writes.
  ScopedFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  auto inspection = inspectSkillPackage(io_, fd.fd);
  ASSERT_TRUE(inspection.has_value());
  EXPECT_EQ(inspection->fileCount, 3u);
  tree_.mkdir("back");
  ScopedFd back(tree_.open("back"));
  ASSERT_TRUE(extractSkillPackage(io_, fd.fd, back.fd).has_value());
  EXPECT_EQ(tree_.read("back/scripts/run.sh"), std::string(20000, 'z'));
}

TEST_F(WrittenPackage, AFailedWriteIsWriteFailed) {
  tree_.write("s/SKILL.md", kDefinition);
  ScopedFd dir(tree_.open("s"));
  auto scan = scanSkillDirectory(io_, dir.fd);
  ASSERT_TRUE(scan.has_value());
  const int fd = ::open(tree_.file("x.skill").c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0644);
  // Only the writer gets the faulting interface; the folder is still read through io_. The error
  // thus has to come from the package's side. The whole package is 169 bytes and fits the buffer,
  // so the failure first appears when the buffer is flushed.
  FaultingIo faulting(io_);
  faulting.arm(IoOp::pwrite, 1, PlatformError::NoSpaceLeft);
  BufferedFileWriter writer(faulting.io(), fd);
  EXPECT_THAT(writeSkillPackage(writer, io_, dir.fd, scan->files), ErrorIs(Error::WriteFailed));
  ::close(fd);
  std::vector<SkillFileEntry> tooMany(513);
  // With descriptor -1 any attempt to write would fail differently, so FileLimitExceeded shows
  // that the count is checked first.
  BufferedFileWriter unused(io_, -1);
  EXPECT_THAT(writeSkillPackage(unused, io_, dir.fd, tooMany), ErrorIs(Error::FileLimitExceeded));
}

// Every byte of a one-file package: the headers' fixed fields, the checksum and the offsets.
TEST_F(WrittenPackage, EveryHeaderFieldOfAOneFilePackage) {
  tree_.write("s/SKILL.md", "a");
  writePackage("s", "s.skill");
  const std::string bytes = tree_.read("s.skill");
  // Lays a number out in n bytes, lowest first, as ZIP does: le(0x0314, 2) gives 0x14, 0x03.
  const auto le = [](std::uint32_t v, int n) {
    std::string out;
    for (int i = 0; i < n; ++i) out.push_back(static_cast<char>((v >> (8 * i)) & 0xFF));
    return out;
  };
  const std::string crc = le(0xE8B7BE43u, 4);  // CRC-32 of "a"
  // Version needed 20, then zero flags, method (stored), time and date. Both sizes are 1 and the
  // name length is 8, giving 30 + 8 + 1 = 39 bytes.
  const std::string local = std::string("PK\x03\x04", 4) + le(20, 2) + le(0, 2) + le(0, 2) + le(0, 2) + le(0, 2) + crc +
                            le(1, 4) + le(1, 4) + le(8, 2) + le(0, 2) + "SKILL.md" + "a";
  // 0x0314 means made on Unix (3) by version 20 (0x14). The upper half of 0x81A40000 is the Unix
  // mode 0100644, a regular file. The last four-byte zero is the local header's offset, since the
  // entry starts the archive.
  const std::string central = std::string("PK\x01\x02", 4) + le(0x0314, 2) + le(20, 2) + le(0, 2) + le(0, 2) +
                              le(0, 2) + le(0, 2) + crc + le(1, 4) + le(1, 4) + le(8, 2) + le(0, 2) + le(0, 2) +
                              le(0, 2) + le(0, 2) + le(0x81A40000u, 4) + le(0, 4) + "SKILL.md";
  // One entry on this disk and one in total, then the central directory's size, 54, and its
  // offset, 39, which is where the local part ends.
  const std::string end = std::string("PK\x05\x06", 4) + le(0, 2) + le(0, 2) + le(1, 2) + le(1, 2) +
                          le(static_cast<std::uint32_t>(central.size()), 4) +
                          le(static_cast<std::uint32_t>(local.size()), 4) + le(0, 2);
  EXPECT_EQ(bytes, local + central + end);
}

// A file that grows between the scan and its reading is not packed short.
TEST_F(WrittenPackage, AFileThatChangedSizeSinceTheScanIsReadFailed) {
  tree_.write("s/SKILL.md", kDefinition);
  tree_.write("s/notes.txt", "before");
  ScopedFd dir(tree_.open("s"));
  auto scan = scanSkillDirectory(io_, dir.fd);
  ASSERT_TRUE(scan.has_value());
  // The scan recorded 6 bytes and the file now has 16. Packing must notice this, because the size
  // in the scan no longer fits the data.
  tree_.write("s/notes.txt", "before and after");
  const int fd = ::open(tree_.file("x.skill").c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0644);
  ASSERT_GE(fd, 0);
  BufferedFileWriter writer(io_, fd);
  EXPECT_THAT(writeSkillPackage(writer, io_, dir.fd, scan->files), ErrorIs(Error::ReadFailed));
  ::close(fd);
}

// A file removed between the scan and its reading is a source gone, not a failed read.
TEST_F(WrittenPackage, AFileGoneSinceTheScanIsSourceUnavailable) {
  tree_.write("s/SKILL.md", kDefinition);
  tree_.write("s/notes.txt", "notes");
  ScopedFd dir(tree_.open("s"));
  auto scan = scanSkillDirectory(io_, dir.fd);
  ASSERT_TRUE(scan.has_value());
  // The folder's handle is still open and SKILL.md is still there, so only opening this one file
  // can fail.
  std::filesystem::remove(tree_.file("s/notes.txt"));
  const int fd = ::open(tree_.file("x.skill").c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0644);
  ASSERT_GE(fd, 0);
  BufferedFileWriter writer(io_, fd);
  EXPECT_THAT(writeSkillPackage(writer, io_, dir.fd, scan->files), ErrorIs(Error::SourceUnavailable));
  ::close(fd);
}

// 512 files are packed; 513 are refused before anything is written.
TEST_F(WrittenPackage, FiveHundredTwelveFilesArePacked) {
  tree_.write("s/SKILL.md", kDefinition);
  // Starts at 1 because SKILL.md is the first of the 512. The scan, the writer and the inspection
  // must all accept this count for the test to pass.
  for (int i = 1; i < 512; ++i) tree_.write("s/f" + std::to_string(i), "x");
  const std::string path = writePackage("s", "s.skill");
  ScopedFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  auto inspection = inspectSkillPackage(io_, fd.fd);
  ASSERT_TRUE(inspection.has_value());
  EXPECT_EQ(inspection->fileCount, 512u);
}

}  // namespace
}  // namespace app::skills
