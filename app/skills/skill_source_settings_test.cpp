#include "app/skills/skill_source_settings.h"

#include <sys/stat.h>

#include <algorithm>
#include <filesystem>
#include <fstream>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "app/base/scripted_random_test.h"
#include "app/skills/skill_test_support.h"
#include "tests/support/matchers.h"

namespace app::skills {
namespace {

using testing::ScopedFd;
using testing::SkillTree;
using testing_support::ErrorIs;
using testing_support::IsOk;
using Outcome = SkillSourcesReadOutcome;

std::string doc(std::string_view schema, std::string_view revision, std::string_view sources,
                std::string_view extra = "") {
  return std::string("{\"schema\":") + std::string(schema) + ",\"revision\":" + std::string(revision) +
         ",\"sources\":{" + std::string(sources) + "}" + std::string(extra) + "}";
}
constexpr std::string_view kRows =
    "\"compat.zoziri.user\":true,\"compat.zoziri.workspace\":false,\"compat.codex.user\":false,"
    "\"compat.codex.workspace\":true";

SkillSourcesReadResult readFile(SkillTree& tree, std::string_view bytes) {
  std::filesystem::remove_all(tree.file("skill-sources.json"));
  tree.write("skill-sources.json", bytes);
  ScopedFd dir(tree.open());
  return loadSkillSourcesFile(posixStoreIo(), dir.fd);
}

TEST(SkillSourcesFile, OutcomesOfTheReader) {
  SkillTree tree;
  struct Case {
    std::string text;
    Outcome want;
  };
  std::string padded = doc("1", "7", kRows);
  padded.append(4096 - padded.size(), ' ');
  const Case cases[] = {
      {doc("1", "18446744073709551615", kRows), Outcome::loaded},
      {padded, Outcome::loaded},
      {padded + " ", Outcome::tooLarge},
      {doc("2", "1", kRows), Outcome::unsupportedSchema},
      {doc("0", "1", kRows), Outcome::malformed},
      {doc("\"1\"", "1", kRows), Outcome::malformed},
      {doc("1", "0", kRows), Outcome::malformed},
      {doc("1", "-1", kRows), Outcome::malformed},
      {doc("1", "1.5", kRows), Outcome::malformed},
      {doc("1", "1e2", kRows), Outcome::malformed},
      {doc("1", "18446744073709551616", kRows), Outcome::malformed},
      {doc("1", "1", std::string(kRows) + ",\"compat.other\":true"), Outcome::malformed},
      {doc("1", "1", "\"compat.zoziri.user\":true,\"compat.zoziri.workspace\":false,\"compat.codex.user\":false"),
       Outcome::malformed},
      {doc("1", "1", "\"compat.zoziri.user\":1,\"compat.zoziri.workspace\":false,\"compat.codex.user\":false,"
                     "\"compat.codex.workspace\":true"),
       Outcome::malformed},
      {doc("1", "1", kRows, ",\"more\":1"), Outcome::malformed},
      {"", Outcome::malformed},
      {"[]", Outcome::malformed},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text.substr(0, 120));
    const SkillSourcesReadResult r = readFile(tree, c.text);
    EXPECT_EQ(r.outcome, c.want);
    EXPECT_FALSE(r.error.has_value());
  }
  const SkillSourcesReadResult loaded = readFile(tree, doc("1", "3", kRows));
  EXPECT_EQ(loaded.settings, (SkillSourceSettings{3, {1, 0, 0, 1}}));

  std::filesystem::remove(tree.file("skill-sources.json"));
  ScopedFd dir(tree.open());
  SkillSourcesReadResult missing = loadSkillSourcesFile(posixStoreIo(), dir.fd);
  EXPECT_EQ(missing.outcome, Outcome::absent);
  EXPECT_FALSE(missing.error.has_value());
  tree.mkdir("skill-sources.json");
  SkillSourcesReadResult folder = loadSkillSourcesFile(posixStoreIo(), dir.fd);
  EXPECT_EQ(folder.outcome, Outcome::absent);
  EXPECT_EQ(folder.error, std::optional<Error>(Error::UnsupportedEntry));
  std::filesystem::remove(tree.file("skill-sources.json"));
  tree.write("skill-sources.json", doc("1", "3", kRows));
  FaultingIo faulting(posixStoreIo());
  faulting.arm(IoOp::pread, 1);
  EXPECT_EQ(loadSkillSourcesFile(faulting.io(), dir.fd).error, std::optional<Error>(Error::ReadFailed));
}

TEST(SkillSourcesFile, WriterTextAndFailures) {
  SkillTree tree;
  ScopedFd dir(tree.open());
  ASSERT_THAT(writeSkillSourcesFile(posixStoreIo(), dir.fd, 12, {1, 0, 0, 1}), IsOk());
  EXPECT_EQ(tree.read("skill-sources.json"),
            "{\"schema\":1,\"revision\":12,\"sources\":{\"compat.zoziri.user\":true,\"compat.zoziri.workspace\":false,"
            "\"compat.codex.user\":false,\"compat.codex.workspace\":true}}\n");
  EXPECT_THAT(writeSkillSourcesFile(posixStoreIo(), dir.fd, 0, {}), ErrorIs(Error::InvalidSettings));
  FaultingIo faulting(posixStoreIo());
  faulting.arm(IoOp::fsync, 1);
  EXPECT_THAT(writeSkillSourcesFile(faulting.io(), dir.fd, 13, {}), ErrorIs(Error::WriteFailed));
  std::vector<std::string> names;
  for (const auto& e : std::filesystem::directory_iterator(tree.path())) names.push_back(e.path().filename());
  EXPECT_THAT(names, ::testing::ElementsAre("skill-sources.json"));
  EXPECT_NE(tree.read("skill-sources.json").find("\"revision\":12,"), std::string::npos);
  // The temporary's name: ".skill-sources." + 16 hex digits + ".tmp", made exclusively.
  faulting.arm(IoOp::renameAt, 1);
  EXPECT_THAT(writeSkillSourcesFile(faulting.io(), dir.fd, 13, {}), ErrorIs(Error::WriteFailed));
  EXPECT_EQ(faulting.count(IoOp::deleteAt), 2u);
}

// The rules run in a fixed order and the first failure decides: the schema before the member
// count, the member count before the revision, the revision before the sources.
TEST(SkillSourcesFile, TheFirstFailingRuleDecides) {
  SkillTree tree;
  struct Case {
    std::string text;
    Outcome want;
  };
  const std::string noSchema = "{\"revision\":1,\"sources\":{" + std::string(kRows) + "},\"extra\":1}";
  const Case cases[] = {
      {doc("2", "1", kRows, ",\"more\":1"), Outcome::unsupportedSchema},
      {doc("2", "0", "\"compat.other\":1"), Outcome::unsupportedSchema},
      {doc("18446744073709551616", "1", kRows), Outcome::malformed},
      {doc("1.0", "1", kRows), Outcome::malformed},
      {doc("-1", "1", kRows), Outcome::malformed},
      {noSchema, Outcome::malformed},
      {"{\"schema\":1,\"revision\":1,\"sources\":[true,false,false,true]}", Outcome::malformed},
      {"{\"schema\":1,\"revision\":1,\"other\":{" + std::string(kRows) + "}}", Outcome::malformed},
      {"{\"schema\":1,\"revision\":1,\"sources\":{" + std::string(kRows), Outcome::malformed},
      {"{\"schema\":1,\"revision\":1}", Outcome::malformed},
      {"1", Outcome::malformed},
      // A later schema may nest its values deeper than this one: it still reads as a later
      // schema (which no reset may overwrite), not as a damaged file.
      {doc("2", "1", "\"compat.zoziri.user\":{\"paths\":[{\"root\":[\"~/.zoziri\"]}]}"), Outcome::unsupportedSchema},
      {doc("1", "1", "\"compat.zoziri.user\":{\"paths\":[{\"root\":[\"~/.zoziri\"]}]}"), Outcome::malformed},
      {doc("2", "1", kRows, ",\"deep\":" + std::string(1900, '[') + std::string(1900, ']')), Outcome::unsupportedSchema},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    const SkillSourcesReadResult r = readFile(tree, c.text);
    EXPECT_EQ(r.outcome, c.want);
    EXPECT_FALSE(r.error.has_value());
  }
  // The members may come in any order.
  const SkillSourcesReadResult reordered =
      readFile(tree, "{\"sources\":{\"compat.codex.workspace\":false,\"compat.codex.user\":true,"
                     "\"compat.zoziri.workspace\":true,\"compat.zoziri.user\":false},\"revision\":9,\"schema\":1}");
  EXPECT_EQ(reordered.outcome, Outcome::loaded);
  EXPECT_EQ(reordered.settings, (SkillSourceSettings{9, {0, 1, 1, 0}}));
}

// Every road of the reader after the open closes the file; a failing stat or open is an
// unreadable file, not a missing one.
TEST(SkillSourcesFile, TheReaderClosesWhatItOpenedOnEveryRoad) {
  SkillTree tree;
  ScopedFd dir(tree.open());
  std::string big(kMaxSkillSourcesBytes + 1, ' ');
  for (const std::string& text : {doc("1", "3", kRows), doc("2", "3", kRows), std::string("{"), big}) {
    SCOPED_TRACE(text.substr(0, 40));
    std::filesystem::remove(tree.file("skill-sources.json"));
    tree.write("skill-sources.json", text);
    FaultingIo faulting(posixStoreIo());
    (void)loadSkillSourcesFile(faulting.io(), dir.fd);
    EXPECT_EQ(faulting.count(IoOp::openAt), 1u);
    EXPECT_EQ(faulting.count(IoOp::close), 1u);
  }
  std::filesystem::remove(tree.file("skill-sources.json"));
  tree.write("skill-sources.json", doc("1", "3", kRows));
  struct Fault {
    IoOp op;
    std::uint32_t nth;
    std::uint64_t closes;
  };
  for (const Fault f : {Fault{IoOp::statAt, 1, 0}, Fault{IoOp::openAt, 1, 0}, Fault{IoOp::statHandle, 1, 1},
                        Fault{IoOp::statHandle, 2, 1}, Fault{IoOp::pread, 1, 1}}) {
    SCOPED_TRACE(static_cast<int>(f.op) * 10 + static_cast<int>(f.nth));
    FaultingIo faulting(posixStoreIo());
    faulting.arm(f.op, f.nth);
    const SkillSourcesReadResult r = loadSkillSourcesFile(faulting.io(), dir.fd);
    EXPECT_EQ(r.outcome, Outcome::absent);
    EXPECT_EQ(r.error, std::optional<Error>(Error::ReadFailed));
    EXPECT_EQ(faulting.count(IoOp::close), f.closes);
  }
}

// File systems stamp change times from a coarse clock: waits until a write stamps a time other
// than the file's own, so that a rewrite of the same length is told apart by its change time.
void awaitAnotherChangeTime(const std::string& path) {
  struct stat file {};
  ASSERT_EQ(::stat(path.c_str(), &file), 0);
  const std::string probe = path + ".probe";
  for (;;) {
    std::ofstream(probe) << 'x';
    struct stat touched {};
    ASSERT_EQ(::stat(probe.c_str(), &touched), 0);
    if (touched.st_ctim.tv_sec != file.st_ctim.tv_sec || touched.st_ctim.tv_nsec != file.st_ctim.tv_nsec) break;
  }
  std::filesystem::remove(probe);
}

// A file that another writer changes while it is read is not taken for the settings: the reads
// run against the real file, and each first read is followed by a write from outside (a byte
// appended, the text rewritten to another length, or rewritten to another text of the same
// length), so the read bytes and the file disagree.
std::string gChangedFile;
std::string gChangedText;
PlatformError changingPread(void* ctx, int fd, void* buffer, std::size_t length, std::uint64_t offset,
                            std::size_t* got) {
  const PlatformError e = posixStoreIo().operations->pread(ctx, fd, buffer, length, offset, got);
  if (!gChangedFile.empty()) {
    awaitAnotherChangeTime(gChangedFile);
    std::ofstream(gChangedFile, std::ios::binary | std::ios::in | std::ios::out) << gChangedText;
    gChangedFile.clear();
  }
  return e;
}

TEST(SkillSourcesFile, AFileChangedWhileItIsReadIsAReadFailure) {
  SkillTree tree;
  ScopedFd dir(tree.open());
  const std::string text = doc("1", "3", kRows);
  IoOperations changing = *posixStoreIo().operations;
  changing.pread = changingPread;
  for (const std::string& replacement : {text + " ", doc("1", "30", kRows), doc("1", "4", kRows)}) {
    SCOPED_TRACE(replacement);
    std::filesystem::remove(tree.file("skill-sources.json"));
    tree.write("skill-sources.json", text);
    gChangedFile = tree.file("skill-sources.json");
    gChangedText = replacement;
    const SkillSourcesReadResult r = loadSkillSourcesFile(IoInterface{nullptr, &changing}, dir.fd);
    EXPECT_EQ(r.outcome, Outcome::absent);
    EXPECT_EQ(r.error, std::optional<Error>(Error::ReadFailed));
    // Unchanged, the same file reads as its settings.
    const SkillSourcesReadResult again = loadSkillSourcesFile(IoInterface{nullptr, &changing}, dir.fd);
    EXPECT_EQ(again.outcome, Outcome::loaded);
  }
}

// Each step of the durable write answers its own failure: nothing written before the temporary
// exists, no temporary left after a failed write, and a failure after the rename is an unknown
// outcome with the new text in place.
TEST(SkillSourcesFile, EveryWriteStepAnswersItsFailure) {
  SkillTree tree;
  ScopedFd dir(tree.open());
  const auto names = [&tree] {
    std::vector<std::string> out;
    for (const auto& e : std::filesystem::directory_iterator(tree.path())) out.push_back(e.path().filename());
    std::sort(out.begin(), out.end());
    return out;
  };
  ASSERT_THAT(writeSkillSourcesFile(posixStoreIo(), dir.fd, 1, {}), IsOk());
  EXPECT_EQ(tree.read("skill-sources.json"),
            "{\"schema\":1,\"revision\":1,\"sources\":{\"compat.zoziri.user\":false,"
            "\"compat.zoziri.workspace\":false,\"compat.codex.user\":false,\"compat.codex.workspace\":false}}\n");
  struct Fault {
    IoOp op;
    std::uint32_t nth;
    Error want;
    std::uint64_t revision;  // what the file holds afterwards
  };
  for (const Fault f : {Fault{IoOp::randomBytes, 1, Error::WriteFailed, 1}, Fault{IoOp::openAt, 1, Error::WriteFailed, 1},
                        Fault{IoOp::pwrite, 1, Error::WriteFailed, 1}, Fault{IoOp::close, 1, Error::WriteFailed, 1},
                        Fault{IoOp::openAt, 2, Error::PersistenceOutcomeUnknown, 5},
                        Fault{IoOp::fsync, 2, Error::PersistenceOutcomeUnknown, 6}}) {
    SCOPED_TRACE(static_cast<int>(f.op) * 10 + static_cast<int>(f.nth));
    const std::uint64_t revision = f.want == Error::WriteFailed ? 2 : f.revision;
    FaultingIo faulting(posixStoreIo());
    faulting.arm(f.op, f.nth);
    EXPECT_THAT(writeSkillSourcesFile(faulting.io(), dir.fd, revision, {1, 1, 1, 1}), ErrorIs(f.want));
    EXPECT_THAT(names(), ::testing::ElementsAre("skill-sources.json"));
    const SkillSourcesReadResult r = loadSkillSourcesFile(posixStoreIo(), dir.fd);
    EXPECT_EQ(r.settings.revision, f.revision);
    if (f.op == IoOp::randomBytes) {
      EXPECT_EQ(faulting.count(IoOp::openAt), 0u);
    }
  }

  // A rename that fails and a delete that fails as well leave the one temporary, named
  // ".skill-sources." + 16 lower-case hex digits + ".tmp".
  std::filesystem::remove(tree.file("skill-sources.json"));
  tree.write("skill-sources.json/keep", "x");
  FaultingIo faulting(posixStoreIo());
  faulting.arm(IoOp::deleteAt, 1);
  EXPECT_THAT(writeSkillSourcesFile(faulting.io(), dir.fd, 3, {}), ErrorIs(Error::WriteFailed));
  const std::vector<std::string> left = names();
  ASSERT_EQ(left.size(), 2u);
  EXPECT_THAT(left[0], ::testing::MatchesRegex("\\.skill-sources\\.[0-9a-f]{16}\\.tmp"));
  EXPECT_EQ(left[1], "skill-sources.json");
}

// An entry that turns into a folder between the look by name and the open is refused as the
// wrong kind of entry, found on the open file itself.
std::string gSwappedFile;
PlatformError swappingOpenAt(void* ctx, int dir, Text name, std::uint32_t flags, int* fd) {
  if (!gSwappedFile.empty()) {
    std::filesystem::remove(gSwappedFile);
    std::filesystem::create_directory(gSwappedFile);
    gSwappedFile.clear();
  }
  return posixStoreIo().operations->openAt(ctx, dir, name, flags, fd);
}

TEST(SkillSourcesFile, AnEntrySwappedForAFolderBeforeTheOpenIsUnsupported) {
  SkillTree tree;
  ScopedFd dir(tree.open());
  tree.write("skill-sources.json", doc("1", "3", kRows));
  IoOperations swapping = *posixStoreIo().operations;
  swapping.openAt = swappingOpenAt;
  gSwappedFile = tree.file("skill-sources.json");
  const SkillSourcesReadResult r = loadSkillSourcesFile(IoInterface{nullptr, &swapping}, dir.fd);
  EXPECT_EQ(r.outcome, Outcome::absent);
  EXPECT_EQ(r.error, std::optional<Error>(Error::UnsupportedEntry));
}

// Reads and writes that move fewer bytes than asked: the reader goes on until it has the size
// the open file reported, and a read that ends before it is an unreadable file, not a shorter
// document; the writer goes on until every byte is written.
std::size_t gReadLimit = 0;   // bytes per read
std::size_t gReadsLeft = 0;   // reads that return bytes; the next one reports the end
PlatformError shortPread(void* ctx, int fd, void* buffer, std::size_t length, std::uint64_t offset,
                         std::size_t* got) {
  if (gReadsLeft == 0) {
    *got = 0;
    return PlatformError::Success;
  }
  --gReadsLeft;
  return posixStoreIo().operations->pread(ctx, fd, buffer, std::min(length, gReadLimit), offset, got);
}
PlatformError shortPwrite(void* ctx, int fd, const void* bytes, std::size_t length, std::uint64_t offset,
                          std::size_t* wrote) {
  return posixStoreIo().operations->pwrite(ctx, fd, bytes, std::min<std::size_t>(length, 7), offset, wrote);
}

TEST(SkillSourcesFile, ShortReadsAndWritesMoveTheWholeText) {
  SkillTree tree;
  ScopedFd dir(tree.open());
  IoOperations shortened = *posixStoreIo().operations;
  shortened.pread = shortPread;
  shortened.pwrite = shortPwrite;
  const IoInterface io{nullptr, &shortened};
  ASSERT_THAT(writeSkillSourcesFile(io, dir.fd, 12, {1, 0, 0, 1}), IsOk());
  const std::string text = tree.read("skill-sources.json");
  EXPECT_EQ(text,
            "{\"schema\":1,\"revision\":12,\"sources\":{\"compat.zoziri.user\":true,\"compat.zoziri.workspace\":false,"
            "\"compat.codex.user\":false,\"compat.codex.workspace\":true}}\n");

  gReadLimit = 5;
  gReadsLeft = SIZE_MAX;
  const SkillSourcesReadResult whole = loadSkillSourcesFile(io, dir.fd);
  EXPECT_EQ(whole.outcome, Outcome::loaded);
  EXPECT_EQ(whole.settings, (SkillSourceSettings{12, {1, 0, 0, 1}}));

  // The end reported after the first 5 bytes, of a file that did not change.
  gReadsLeft = 1;
  const SkillSourcesReadResult cut = loadSkillSourcesFile(io, dir.fd);
  EXPECT_EQ(cut.outcome, Outcome::absent);
  EXPECT_EQ(cut.error, std::optional<Error>(Error::ReadFailed));
  gReadsLeft = 0;
  const SkillSourcesReadResult none = loadSkillSourcesFile(io, dir.fd);
  EXPECT_EQ(none.outcome, Outcome::absent);
  EXPECT_EQ(none.error, std::optional<Error>(Error::ReadFailed));
}

// The temporary is created exclusively: a name already taken (here by a link to a file outside
// the store) fails the write, and nothing is written through the link or over the settings.
TEST(SkillSourcesFile, ATakenTemporaryNameFailsTheWriteAndIsNotFollowed) {
  SkillTree tree;
  tree.mkdir("store");
  ScopedFd dir(tree.open("store"));
  ASSERT_THAT(writeSkillSourcesFile(posixStoreIo(), dir.fd, 4, {}), IsOk());
  const std::string before = tree.read("store/skill-sources.json");
  tree.write("outside", "keep");
  std::filesystem::create_symlink(tree.file("outside"), tree.file("store/.skill-sources.0123456789abcdef.tmp"));
  ScriptedRandom random{{0x0123456789abcdefULL}};
  EXPECT_THAT(writeSkillSourcesFile(random.io(), dir.fd, 5, {1, 1, 1, 1}), ErrorIs(Error::WriteFailed));
  EXPECT_EQ(tree.read("outside"), "keep");
  EXPECT_EQ(tree.read("store/skill-sources.json"), before);
  EXPECT_TRUE(std::filesystem::is_symlink(tree.file("store/.skill-sources.0123456789abcdef.tmp")));
}

// A write that answers success has made its bytes durable: the temporary, the renamed file
// under its final name and the folder that holds the rename are each flushed.
TEST(SkillSourcesFile, ASuccessfulWriteFlushesTheTemporaryTheFinalFileAndTheFolder) {
  SkillTree tree;
  ScopedFd dir(tree.open());
  FaultingIo counting(posixStoreIo());
  ASSERT_THAT(writeSkillSourcesFile(counting.io(), dir.fd, 2, {}), IsOk());
  EXPECT_EQ(counting.count(IoOp::fsync), 3u);
  EXPECT_EQ(counting.count(IoOp::openAt), 2u);
  EXPECT_EQ(counting.count(IoOp::close), 2u);
  // The final file's own flush failing is an unknown outcome, even though the folder's succeeds.
  for (std::uint32_t nth : {2u, 3u}) {
    SCOPED_TRACE(nth);
    FaultingIo faulting(posixStoreIo());
    faulting.arm(IoOp::fsync, nth);
    EXPECT_THAT(writeSkillSourcesFile(faulting.io(), dir.fd, 3, {}), ErrorIs(Error::PersistenceOutcomeUnknown));
  }
}

TEST(SkillSourcesFile, CanonicalDecimals) {
  EXPECT_EQ(parseCanonicalDecimal("0"), std::optional<std::uint64_t>(0));
  EXPECT_EQ(parseCanonicalDecimal("18446744073709551615"), std::optional<std::uint64_t>(UINT64_MAX));
  for (std::string_view bad : {"", "01", "18446744073709551616", "1a", "-1", "+1", " 1"}) {
    EXPECT_FALSE(parseCanonicalDecimal(bad).has_value()) << bad;
  }
}

}  // namespace
}  // namespace app::skills
