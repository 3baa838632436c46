#include "app/attachments/preview.h"
#include "app/attachments/staging.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "tests/support/open_descriptors.h"
#include "tests/support/temp_dir.h"

namespace app::attachments {
namespace {

namespace fs = std::filesystem;

TEST(PreviewRelativePath, AbsoluteReferencesMustLieUnderTheRoot) {
  const std::string longest(4096, 'a');
  struct Case {
    FileReferenceKind kind;
    std::string recorded;
    std::string relative;  // empty: refused with `state`
    FilePreviewState state;
  };
  const Case cases[] = {
      {FileReferenceKind::absolute, "/w/Work/a.txt", "a.txt", {}},
      {FileReferenceKind::absolute, "/w/Work/sub/b.txt", "sub/b.txt", {}},
      {FileReferenceKind::absolute, "/w/Workshop/a.txt", "", FilePreviewState::restricted},
      {FileReferenceKind::absolute, "/w/work/a.txt", "", FilePreviewState::restricted},
      {FileReferenceKind::absolute, "/w/Work", "", FilePreviewState::restricted},
      {FileReferenceKind::absolute, "/w/Work/", "", FilePreviewState::restricted},
      {FileReferenceKind::absolute, "w/Work/a.txt", "", FilePreviewState::restricted},
      {FileReferenceKind::absolute, "/w/Work/" + longest + "a", "", FilePreviewState::restricted},
      {FileReferenceKind::relative, "a.txt", "a.txt", {}},
      {FileReferenceKind::relative, longest, longest, {}},
      {FileReferenceKind::relative, longest + "a", "", FilePreviewState::restricted},
      {FileReferenceKind::relative, "", "", FilePreviewState::restricted},
      {FileReferenceKind::other2, "a.txt", "", FilePreviewState::unsupported},
      {FileReferenceKind::other3, "a.txt", "", FilePreviewState::unsupported},
  };
  for (const auto& c : cases) {
    const auto got = previewRelativePath(c.kind, "/w/Work", c.recorded);
    if (c.relative.empty()) {
      ASSERT_FALSE(got.has_value()) << c.recorded;
      EXPECT_EQ(got.error(), c.state) << c.recorded;
    } else {
      ASSERT_TRUE(got.has_value()) << c.recorded;
      EXPECT_EQ(*got, c.relative);
    }
  }
}

TEST(PreviewLines, CutAtTheLineAndByteLimits) {
  const FilePreviewLimits limits{262'144, 3, 4};
  EXPECT_EQ(cutAtLineLimits("a\nb\nc\n", limits), 5u);     // the third line feed would start line 4
  EXPECT_EQ(cutAtLineLimits("a\nb\nc", limits), 5u);
  EXPECT_EQ(cutAtLineLimits("abcd\nx", limits), 6u);       // four bytes stay whole
  EXPECT_EQ(cutAtLineLimits("abcde", limits), 4u);         // the fifth ends the content
  EXPECT_EQ(cutAtLineLimits("ab\xC3\xA9z", limits), 4u);   // a whole character still fits
  EXPECT_EQ(cutAtLineLimits("abc\xC3\xA9", limits), 3u);   // half a character is dropped
  EXPECT_EQ(dropIncompleteTail("ab\xE2\x82"), 2u);
  EXPECT_EQ(dropIncompleteTail("ab\xE2\x82\xAC"), 5u);
  EXPECT_EQ(dropIncompleteTail("ab\xF0\x9F\x98"), 2u);
  EXPECT_EQ(dropIncompleteTail("abc"), 3u);
}

TEST(PreviewReply, CarriesContentOnlyWhenReady) {
  char buffer[256];
  EXPECT_EQ(*writeFilePreviewResult(FilePreviewState::ready, "a\"b\n", true, false, buffer),
            R"({"state":"ready","content":"a\"b\n","truncated":true,"redacted":false})");
  EXPECT_EQ(*writeFilePreviewResult(FilePreviewState::missing, "secret", true, true, buffer),
            R"({"state":"missing","content":"","truncated":false,"redacted":false})");
  char small[20];
  EXPECT_EQ(writeFilePreviewResult(FilePreviewState::ready, "x", false, false, small).error(), Error::BufferTooSmall);
  // A text that runs out of room leaves none of the file's bytes in the buffer (the writer
  // copies the runs between escapes whole, so the first run is written before the room runs out).
  char partial[48];
  std::memset(partial, '#', sizeof partial);
  EXPECT_EQ(writeFilePreviewResult(FilePreviewState::ready, "file-bytes\nfile-bytes\nfile-bytes", false, false, partial)
                .error(),
            Error::BufferTooSmall);
  EXPECT_EQ(std::string_view(partial, sizeof partial).find("file-bytes"), std::string_view::npos);
}

class PreviewTest : public ::testing::TestWithParam<BeneathOpen> {
 protected:
  void SetUp() override {
    root_ = tmp_.file("work");
    fs::create_directories(root_ + "/sub");
  }
  std::string put(const std::string& name, std::string_view bytes) { return tmp_.write("work/" + name, bytes); }
  FilePreviewRead read(std::string_view relative, FilePreviewLimits limits = {}) {
    return readFilePreview(posixStoreIo(), root_, relative, limits, GetParam());
  }

  testing_support::TempDir tmp_;
  std::string root_;
};

TEST_P(PreviewTest, ReadsTextAndNamesWhatCannotBeShown) {
  put("plain.txt", "hello\n");
  put("sub/crlf.txt", "a\tb\r\nc\r\n");
  put("nul.txt", std::string("a\0b", 3));
  put("formfeed.txt", "a\fb");
  put("latin1.txt", "caf\xE9!");
  put("empty.txt", "");
  put("odd \xFF\n name.txt", "odd\n");
  put("image.png", std::string("\x89PNG\r\n\x1a\n\0\0\0\rIHDR", 16));
  tmp_.write("outside.txt", "the user's other file");
  fs::create_symlink(tmp_.file("outside.txt"), root_ + "/out-link.txt");
  fs::create_symlink("/etc/hostname", root_ + "/abs-link.txt");
  fs::create_symlink("../..", root_ + "/sub/up");
  fs::create_symlink("plain.txt", root_ + "/in-link.txt");
  ASSERT_EQ(::mkfifo((root_ + "/pipe").c_str(), 0600), 0);

  struct Case {
    std::string relative;
    FilePreviewState state;
    std::string content;
  };
  const Case cases[] = {
      {"plain.txt", FilePreviewState::ready, "hello\n"},
      {"sub/crlf.txt", FilePreviewState::ready, "a\tb\r\nc\r\n"},
      {"sub/../plain.txt", GetParam() == BeneathOpen::automatic ? FilePreviewState::ready : FilePreviewState::restricted,
       GetParam() == BeneathOpen::automatic ? "hello\n" : ""},
      {"empty.txt", FilePreviewState::ready, ""},
      // A name is bytes: one that is not UTF-8 and holds a line feed is opened as it stands.
      {"odd \xFF\n name.txt", FilePreviewState::ready, "odd\n"},
      // A zero byte would end the name early at the kernel and open another file.
      {std::string("plain.txt\0.bak", 14), FilePreviewState::restricted, ""},
      {std::string("sub\0/../plain.txt", 18), FilePreviewState::restricted, ""},
      {"image.png", FilePreviewState::unsupported, ""},
      {"nul.txt", FilePreviewState::unsupported, ""},
      {"formfeed.txt", FilePreviewState::unsupported, ""},
      {"latin1.txt", FilePreviewState::unsupported, ""},
      {"pipe", FilePreviewState::unsupported, ""},
      {"sub", FilePreviewState::unsupported, ""},
      {"gone.txt", FilePreviewState::missing, ""},
      {"plain.txt/x", FilePreviewState::missing, ""},
      {"../outside.txt", FilePreviewState::restricted, ""},
      {"out-link.txt", FilePreviewState::restricted, ""},
      {"abs-link.txt", FilePreviewState::restricted, ""},
      {"sub/up/outside.txt", FilePreviewState::restricted, ""},
      {"/etc/hostname", FilePreviewState::restricted, ""},
      // A link that stays inside is followed by openat2; the walk refuses every link.
      {"in-link.txt", GetParam() == BeneathOpen::automatic ? FilePreviewState::ready : FilePreviewState::restricted,
       GetParam() == BeneathOpen::automatic ? "hello\n" : ""},
  };
  for (const auto& c : cases) {
    const auto got = read(c.relative);
    EXPECT_EQ(got.state, c.state) << c.relative;
    EXPECT_EQ(got.content, c.content) << c.relative;
    EXPECT_FALSE(got.truncated) << c.relative;
  }
  EXPECT_EQ(readFilePreview(posixStoreIo(), tmp_.file("no-root"), "plain.txt", {}, GetParam()).state,
            FilePreviewState::restricted);
}

// A file another program holds a write lease on refuses a non-blocking open until the lease is
// broken, which the kernel grants its holder up to the lease-break time to do: the preview
// refuses such a file at once instead of trying again until then.
TEST_P(PreviewTest, AFileUnderAnotherProgramsLeaseIsRefusedWithoutWaiting) {
  const std::string path = put("leased.txt", "held\n");
  const int held = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  ASSERT_GE(held, 0);
  // The lease's holder is told of the break by SIGIO, which would end this process.
  struct sigaction ignore {}, before {};
  ignore.sa_handler = SIG_IGN;
  ASSERT_EQ(::sigaction(SIGIO, &ignore, &before), 0);
  // A write lease, which every other open breaks.
  if (::fcntl(held, F_SETLEASE, F_WRLCK) != 0) {
    ::close(held);
    ::sigaction(SIGIO, &before, nullptr);
    GTEST_SKIP() << "this file system grants no lease";
  }
  const auto got = read("leased.txt");
  EXPECT_EQ(got.state, FilePreviewState::restricted);
  EXPECT_EQ(got.content, "");
  (void)::fcntl(held, F_SETLEASE, F_UNLCK);
  ::close(held);
  ::sigaction(SIGIO, &before, nullptr);
  EXPECT_EQ(read("leased.txt").content, "held\n");
}

TEST_P(PreviewTest, LimitsTruncateAtWholeCharactersAndLines) {
  std::string lines;
  for (int i = 0; i < 5000; ++i) lines += "line\n";
  put("lines.txt", lines);
  auto got = read("lines.txt");
  EXPECT_EQ(got.state, FilePreviewState::ready);
  EXPECT_TRUE(got.truncated);
  EXPECT_EQ(got.content, lines.substr(0, lines.size() - 1));

  put("wide.txt", std::string(8192, 'w') + "\n" + std::string(8193, 'x'));
  got = read("wide.txt");
  EXPECT_TRUE(got.truncated);
  EXPECT_EQ(got.content, std::string(8192, 'w') + "\n" + std::string(8192, 'x'));

  // Longer than maxBytes, with a euro sign across the limit.
  put("long.txt", std::string(9, 'a') + "\xE2\x82\xAC" + "tail");
  got = read("long.txt", {10, 5000, 8192});
  EXPECT_EQ(got.state, FilePreviewState::ready);
  EXPECT_TRUE(got.truncated);
  EXPECT_EQ(got.content, std::string(9, 'a'));

  // Longer than maxBytes and cut at a character boundary: the size alone says it is truncated.
  put("over.txt", std::string(12, 'o'));
  got = read("over.txt", {10, 5000, 8192});
  EXPECT_EQ(got.state, FilePreviewState::ready);
  EXPECT_TRUE(got.truncated);
  EXPECT_EQ(got.content, std::string(10, 'o'));
}

// The bytes a line limit cuts off were read into the same buffer as the content: they are zeroed
// before the preview leaves the reader, so wiping the content wipes all the file's bytes.
TEST_P(PreviewTest, BytesCutByTheLimitsAreZeroedInTheBuffer) {
  const std::string kept(40, 'k');
  put("cut.txt", kept + "\n" + std::string(4096, 's') + "\n" + std::string(4096, 't'));
  const auto got = read("cut.txt", {262'144, 1, 8192});
  ASSERT_EQ(got.state, FilePreviewState::ready);
  EXPECT_TRUE(got.truncated);
  ASSERT_EQ(got.content, kept);
  ASSERT_GE(got.content.capacity(), kept.size() + 1 + 2 * 4096);
  const char* buffer = got.content.data();
  std::size_t left = 0;
  for (std::size_t i = got.content.size(); i < got.content.capacity(); ++i) left += buffer[i] != '\0';
  EXPECT_EQ(left, 0u);
}

INSTANTIATE_TEST_SUITE_P(BothOpenPaths, PreviewTest,
                         ::testing::Values(BeneathOpen::automatic, BeneathOpen::componentWalk));

// A file layer that appends to the file after each of its first `changes` reads.
struct ChangingIo {
  static inline std::string path;
  static inline int changes = 0;
  static PlatformError pread(void* ctx, int fd, void* buffer, std::size_t length, std::uint64_t offset,
                             std::size_t* got) {
    const auto result = posixStoreIo().operations->pread(ctx, fd, buffer, length, offset, got);
    if (changes > 0) {
      --changes;
      std::ofstream(path, std::ios::app) << "+";
    }
    return result;
  }
};

// The checks go eight bytes at a time through ASCII: a refused byte is found at every position.
TEST(PreviewRead, EveryPositionOfALongAsciiRunIsChecked) {
  testing_support::TempDir tmp;
  fs::create_directories(tmp.file("work"));
  for (std::size_t at = 0; at < 20; ++at) {
    for (const char bad : {'\f', '\0', '\x1b', '\xff'}) {
      std::string text(20, 'a');
      text[at] = bad;
      tmp.write("work/f.txt", text);
      EXPECT_EQ(readFilePreview(posixStoreIo(), tmp.file("work"), "f.txt", {}).state, FilePreviewState::unsupported)
          << at << " " << int(bad);
    }
    std::string text(20, 'a');
    text[at] = '\t';
    tmp.write("work/f.txt", text);
    EXPECT_EQ(readFilePreview(posixStoreIo(), tmp.file("work"), "f.txt", {}).state, FilePreviewState::ready) << at;
    std::string wide(20, 'a');
    wide.replace(at < 18 ? at : 18, 2, "\xC3\xA9");
    EXPECT_TRUE(isValidUtf8(wide)) << at;
    wide[at < 18 ? at + 1 : 19] = 'x';
    EXPECT_FALSE(isValidUtf8(wide)) << at;
  }
}

TEST(PreviewRead, AFileChangedOnceIsReadAgainAndTwiceIsChanging) {
  testing_support::TempDir tmp;
  fs::create_directories(tmp.file("work"));
  ChangingIo::path = tmp.write("work/log.txt", "start");
  IoOperations ops = *posixStoreIo().operations;
  ops.pread = ChangingIo::pread;
  const IoInterface io{nullptr, &ops};
  ChangingIo::changes = 1;
  auto got = readFilePreview(io, tmp.file("work"), "log.txt", {});
  EXPECT_EQ(got.state, FilePreviewState::ready);
  EXPECT_EQ(got.content, "start+");
  ChangingIo::changes = 2;
  got = readFilePreview(io, tmp.file("work"), "log.txt", {});
  EXPECT_EQ(got.state, FilePreviewState::changing);
  EXPECT_TRUE(got.content.empty());
}

// A file layer over a file system that keeps no change times (every time stamp reads 0), whose
// file is rewritten in place, to the next text, after the first read of a preview: only its size
// tells the rewrite apart.
struct TimelessIo {
  static inline std::string path;
  static inline std::string next;
  static inline int changes = 0;
  static PlatformError statHandle(void* ctx, int fd, EntryMetadata* out) {
    const auto result = posixStoreIo().operations->statHandle(ctx, fd, out);
    out->changeSeconds = 0;
    out->changeNanoseconds = 0;
    return result;
  }
  static PlatformError pread(void* ctx, int fd, void* buffer, std::size_t length, std::uint64_t offset,
                             std::size_t* got) {
    const auto result = posixStoreIo().operations->pread(ctx, fd, buffer, length, offset, got);
    if (changes > 0) {
      --changes;
      std::ofstream(path, std::ios::binary | std::ios::trunc) << next;  // same file, same inode
    }
    return result;
  }
};

TEST(PreviewRead, AFileWhoseSizeChangedUnderTheSameTimesIsReadAgain) {
  testing_support::TempDir tmp;
  fs::create_directories(tmp.file("work"));
  IoOperations ops = *posixStoreIo().operations;
  ops.statHandle = TimelessIo::statHandle;
  ops.pread = TimelessIo::pread;
  const IoInterface io{nullptr, &ops};
  struct Case {
    std::string before, after;
  };
  const Case cases[] = {{"start", "start+"}, {"start!!", "sta"}, {"start", ""}};
  for (const auto& c : cases) {
    TimelessIo::path = tmp.write("work/log.txt", c.before);
    TimelessIo::next = c.after;
    TimelessIo::changes = 1;
    const auto got = readFilePreview(io, tmp.file("work"), "log.txt", {});
    EXPECT_EQ(got.state, FilePreviewState::ready) << c.before << " -> " << c.after;
    EXPECT_EQ(got.content, c.after) << c.before << " -> " << c.after;
    EXPECT_EQ(TimelessIo::changes, 0);
  }
}

// A file layer that reports a later status-change time at the second look of the first read, as
// a file rewritten in place to the same size shows itself; the looks are counted.
struct RestampedIo {
  static inline int looks = 0;
  static PlatformError statHandle(void* ctx, int fd, EntryMetadata* out) {
    const auto result = posixStoreIo().operations->statHandle(ctx, fd, out);
    if (++looks == 2) out->changeNanoseconds += 1;
    return result;
  }
};

TEST(PreviewRead, AFileWhoseChangeTimeMovedUnderTheSameSizeIsReadAgain) {
  testing_support::TempDir tmp;
  fs::create_directories(tmp.file("work"));
  tmp.write("work/same.txt", "same size");
  IoOperations ops = *posixStoreIo().operations;
  ops.statHandle = RestampedIo::statHandle;
  RestampedIo::looks = 0;
  const auto got = readFilePreview(IoInterface{nullptr, &ops}, tmp.file("work"), "same.txt", {});
  EXPECT_EQ(got.state, FilePreviewState::ready);
  EXPECT_EQ(got.content, "same size");
  EXPECT_EQ(RestampedIo::looks, 4);  // two looks for each of the two reads
}

// A file layer whose second look at the file of a preview's first read moves one member of what
// it reports, as a file replaced or rewritten in place between the looks shows itself.
struct MovedIo {
  static inline void (*move)(EntryMetadata&) = nullptr;
  static inline int looks = 0;
  static PlatformError statHandle(void* ctx, int fd, EntryMetadata* out) {
    const auto result = posixStoreIo().operations->statHandle(ctx, fd, out);
    if (++looks == 2) move(*out);
    return result;
  }
};

TEST(PreviewRead, AFileWhoseIdentityKindOrTimesMovedIsReadAgain) {
  testing_support::TempDir tmp;
  fs::create_directories(tmp.file("work"));
  tmp.write("work/same.txt", "same size");
  IoOperations ops = *posixStoreIo().operations;
  ops.statHandle = MovedIo::statHandle;
  struct Case {
    const char* what;
    void (*move)(EntryMetadata&);
  };
  const Case cases[] = {
      {"another device", [](EntryMetadata& m) { m.device += 1; }},
      {"another inode", [](EntryMetadata& m) { m.inode += 1; }},
      {"another kind", [](EntryMetadata& m) { m.kind = EntryKind::other; }},
      {"modified a second later", [](EntryMetadata& m) { m.modifySeconds += 1; }},
      {"modified a nanosecond later", [](EntryMetadata& m) { m.modifyNanoseconds += 1; }},
      {"status changed a second later", [](EntryMetadata& m) { m.changeSeconds += 1; }},
  };
  for (const auto& c : cases) {
    MovedIo::move = c.move;
    MovedIo::looks = 0;
    const auto got = readFilePreview(IoInterface{nullptr, &ops}, tmp.file("work"), "same.txt", {});
    EXPECT_EQ(got.state, FilePreviewState::ready) << c.what;
    EXPECT_EQ(got.content, "same size") << c.what;
    EXPECT_EQ(MovedIo::looks, 4) << c.what;  // two looks for each of the two reads
  }
}

// A file layer that fails the preview's read or one of its two looks at the file.
struct FailingIo {
  static inline int failLook = 0;  // 1 or 2: that look fails
  static inline bool failRead = false;
  static inline int looks = 0;
  static PlatformError statHandle(void* ctx, int fd, EntryMetadata* out) {
    if (++looks == failLook) return PlatformError::IoFailed;
    return posixStoreIo().operations->statHandle(ctx, fd, out);
  }
  static PlatformError pread(void* ctx, int fd, void* buffer, std::size_t length, std::uint64_t offset,
                             std::size_t* got) {
    if (failRead) return PlatformError::IoFailed;
    return posixStoreIo().operations->pread(ctx, fd, buffer, length, offset, got);
  }
};

// A failed read or look answers "error" at once (the file is not read again) and closes the file
// and the root.
TEST(PreviewRead, AFailedReadOrLookIsAnErrorWithItsFilesClosed) {
  testing_support::TempDir tmp;
  fs::create_directories(tmp.file("work"));
  tmp.write("work/f.txt", "some text");
  IoOperations ops = *posixStoreIo().operations;
  ops.statHandle = FailingIo::statHandle;
  ops.pread = FailingIo::pread;
  struct Case {
    const char* what;
    int failLook;
    bool failRead;
    int looks;
  };
  const Case cases[] = {
      {"the first look", 1, false, 1},
      {"the read", 0, true, 1},
      {"the second look", 2, false, 2},
  };
  for (const auto& c : cases) {
    FailingIo::failLook = c.failLook;
    FailingIo::failRead = c.failRead;
    FailingIo::looks = 0;
    const std::size_t before = testing_support::openDescriptorCount();
    const auto got = readFilePreview(IoInterface{nullptr, &ops}, tmp.file("work"), "f.txt", {});
    EXPECT_EQ(got.state, FilePreviewState::error) << c.what;
    EXPECT_EQ(got.content, "") << c.what;
    EXPECT_EQ(FailingIo::looks, c.looks) << c.what;
    EXPECT_EQ(testing_support::openDescriptorCount(), before) << c.what;
  }
}

}  // namespace
}  // namespace app::attachments

namespace app::attachments {
namespace {

// The secrets of a test: a plain list, matched where an occurrence starts at the position.
struct SecretList {
  std::vector<std::string> texts;
  static bool isProperPrefix(void* context, std::string_view text) {
    for (const auto& s : static_cast<SecretList*>(context)->texts)
      if (text.size() < s.size() && std::string_view(s).substr(0, text.size()) == text) return true;
    return false;
  }
  static std::optional<std::uint64_t> matchAt(void* context, std::string_view text, std::uint64_t position) {
    std::optional<std::uint64_t> end;
    for (const auto& s : static_cast<SecretList*>(context)->texts)
      if (text.substr(position).starts_with(s) && (!end || position + s.size() > *end)) end = position + s.size();
    return end;
  }
  static std::optional<std::uint64_t> nextStart(void* context, std::string_view text, std::uint64_t from) {
    std::optional<std::uint64_t> first;
    for (const auto& s : static_cast<SecretList*>(context)->texts) {
      const auto at = text.find(s, from);
      if (at != std::string_view::npos && (!first || at < *first)) first = at;
    }
    return first;
  }
  PreviewSecrets secrets() { return {this, isProperPrefix, matchAt}; }
  // The same secrets with the search that lets the text before a secret pass whole.
  PreviewSecrets searched() { return {this, isProperPrefix, matchAt, nextStart}; }
};

TEST(PreviewRedaction, MasksSecretsAndCutsABeginningLeftByTheLimit) {
  SecretList list{{"sk-live-0123456789", "pw"}};
  struct Case {
    std::string content;
    bool truncated;
    std::string shown;
    bool redacted;
  };
  const Case cases[] = {
      {"key=sk-live-0123456789;", false, "key=***;", true},
      {"pw and pw", false, "** and **", true},
      {"caf\xC3\xA9 sk-live-0123456789", false, "caf\xC3\xA9 ***", true},
      {"\xC3\xA9pw\xC3\xA9 x pw", false, "\xC3\xA9**\xC3\xA9 x **", true},
      {"nothing here", false, "nothing here", false},
      {"nothing here", true, "nothing here", false},
      {"the key is sk-li", true, "the key is ", true},
      {"the key is sk-li", false, "the key is sk-li", false},  // the whole file: nothing was cut off
      {"\xC3\xA9p", true, "\xC3\xA9", true},
      {"", true, "", false},
  };
  for (const auto& c : cases) {
    for (const PreviewSecrets& secrets : {list.secrets(), list.searched()}) {
      const auto got = redactPreviewContent(c.content, c.truncated, secrets);
      EXPECT_EQ(got.content, c.shown) << c.content;
      EXPECT_EQ(got.redacted, c.redacted) << c.content;
    }
  }
}

// The beginning of a secret is looked for in the last 4095 bytes of a truncated preview: one of
// 40 bytes, and one of exactly 4095 bytes, is cut; one of 4096 bytes starts before that window
// and stays (no byte of the window starts a beginning of it).
TEST(PreviewRedaction, ABeginningIsLookedForInTheLast4095Bytes) {
  const std::string secret = "Z" + std::string(4999, 'a');
  SecretList list{{secret}};
  struct Case {
    std::string content;
    std::string shown;
    bool redacted;
    bool truncated = true;
  };
  const Case cases[] = {
      {"x\n" + secret.substr(0, 40), "x\n", true},
      {"x\n" + secret.substr(0, 4095), "x\n", true},
      {"x\n" + secret.substr(0, 4096), "x\n" + secret.substr(0, 4096), false},
  };
  for (const auto& c : cases) {
    for (const PreviewSecrets& secrets : {list.secrets(), list.searched()}) {
      const auto got = redactPreviewContent(c.content, c.truncated, secrets);
      EXPECT_EQ(got.content, c.shown) << c.content.size();
      EXPECT_EQ(got.redacted, c.redacted) << c.content.size();
    }
  }
}

}  // namespace
}  // namespace app::attachments
