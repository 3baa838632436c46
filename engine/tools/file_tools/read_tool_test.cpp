/*
 * Calls Read's handler on files made in temporary directories and checks three things: the answer
 * text, the error or its detail, and the entry left in the ReadStateMap. Most cases go through a
 * fixture whose read() builds the JSON input and passes it to readToolHandler with a context that
 * points at the fixture's own state. Refused paths, links and /proc files are tried as well as
 * plain text and images. The install cases go through the executor instead, so they see what the
 * model would see. The outline cases add a scripted language server, and the last one a real
 * clangd; their context must be pointed at a manager before the read.
 */
#include "engine/tools/file_tools/read_tool.h"

#include <fcntl.h>
#include <fmt/format.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <condition_variable>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "engine/lsp/lsp_fixture_test.h"
#include "engine/lsp/lsp_manager.h"
#include "platform/codec/base64.h"
#include "platform/hash/wyhash.h"
#include "engine/tools/core/executor_fixture_test.h"
#include "engine/tools/core/tool_context.h"
#include "engine/tools/file_tools/install.h"
#include "engine/tools/file_tools/read_state.h"
#include "platform/json/parse.h"
#include "tests/support/matchers.h"
#include "tests/support/scoped_env.h"
#include "tests/support/temp_dir.h"

namespace engine::tools {
namespace {

using lsp::testing_lsp::symbolRange;
using testing::HasSubstr;
using testing::Not;
using testing::StartsWith;
using testing_support::ErrorIs;
using testing_support::IsOkAndHolds;
using testing_support::TempDir;

// Adds the quotes and escapes nothing, so the text must hold no quote, backslash or control
// character unless a broken escape is wanted.
std::string jsonQuoted(std::string_view text) {
  std::string out = "\"";
  out += text;
  out += '"';
  return out;
}

std::string numberedLines(int count) {
  std::string text;
  for (int i = 1; i <= count; ++i) text += "line " + std::to_string(i) + "\n";
  return text;
}

// The context borrows the map and the detail string by pointer, so a case can look at both after a
// call. No language-server manager is set here, which is what the outline case of this fixture
// relies on.
class ReadToolTest : public testing::Test {
 protected:
  ReadToolTest() {
    context_.workingDirectory = dir_.path();
    context_.readState = &readState_;
    context_.errorDetail = &detail_;
  }

  // The extra text is pasted in raw before the closing brace, so it must start with its own comma:
  // ",\"limit\":0" gives {"file_path":"...","limit":0}. Being raw, it can also carry number tokens
  // that strict JSON would not allow.
  std::expected<std::string, Error> read(const std::string& path, std::string_view extra = {}) {
    std::string input = "{\"file_path\":" + jsonQuoted(path);
    input += extra;
    input += '}';
    return readToolHandler(context_, input);
  }

  TempDir dir_;
  ReadStateMap readState_;
  std::string detail_;
  // Declared after the objects it points to, so it is destroyed before them.
  ToolContext context_;
};

TEST_F(ReadToolTest, PrintsNumberedLinesAndRecordsTheRead) {
  const std::string text = numberedLines(9);
  const std::string path = dir_.write("a.txt", text);
  auto out = read(path);
  ASSERT_TRUE(out.has_value()) << errorName(out.error());
  EXPECT_THAT(*out, StartsWith("     1\tline 1\n     2\tline 2\n"));
  EXPECT_THAT(*out, HasSubstr("\n     7\tline 7\n"));
  // The answer ends with the file's own newline, so no notice was added after the last line.
  EXPECT_EQ(out->back(), '\n');
  const auto record = readState_.lookupFileReadRecord(path);
  ASSERT_TRUE(record.has_value());
  EXPECT_EQ(record->size, text.size());
  EXPECT_EQ(record->contentHash, platform::hash::wyhash(text));
  // The fraction of a second is dropped from the recorded time, so a file time compared with it
  // has to be cut the same way, or an untouched file would look changed.
  EXPECT_EQ(record->mtimeNs % 1000000000, 0) << "whole seconds";
}

TEST_F(ReadToolTest, RangesSelectLinesAndStillHashTheWholeFile) {
  const std::string text = numberedLines(10);
  const std::string path = dir_.write("a.txt", text);
  EXPECT_THAT(read(path, ",\"offset\":3,\"limit\":2"),
              IsOkAndHolds(std::string("     3\tline 3\n     4\tline 4\n")));
  // The hash covers all ten lines although two were shown. A hash of the shown range would never
  // match a later hash of the whole file.
  EXPECT_EQ(readState_.lookupFileReadRecord(path)->contentHash, platform::hash::wyhash(text));
  EXPECT_THAT(read(path, ",\"offset\":11"), IsOkAndHolds(std::string()));
  EXPECT_THAT(read(path, ",\"offset\":0"), ErrorIs(Error::InvalidOffset));
}

TEST_F(ReadToolTest, LimitZeroGivesNothingButRecords) {
  const std::string path = dir_.write("a.txt", "x\n");
  // Zero is taken as a real limit, not as an absent one that would fall back to the default.
  EXPECT_THAT(read(path, ",\"limit\":0"), IsOkAndHolds(std::string()));
  EXPECT_TRUE(readState_.lookupFileReadRecord(path).has_value());
}

TEST_F(ReadToolTest, EmptyFileGivesNothingAndRecordsNothing) {
  const std::string path = dir_.write("empty.txt", "");
  EXPECT_THAT(read(path), IsOkAndHolds(std::string()));
  // Unlike the read with limit 0 of a file that has content, reading an empty file leaves no entry
  // in the map.
  EXPECT_FALSE(readState_.lookupFileReadRecord(path).has_value());
}

TEST_F(ReadToolTest, FullReadLimitIsInclusive) {
  // One line of exactly 262,144 bytes still counts as a full read and is recorded, even though the
  // output and line caps shorten what is shown.
  const std::string atLimit = dir_.write("at.txt", std::string(262144, 'a'));
  auto whole = read(atLimit);
  ASSERT_TRUE(whole.has_value());
  EXPECT_THAT(*whole, StartsWith("     1\taaaa"));
  EXPECT_TRUE(readState_.lookupFileReadRecord(atLimit).has_value());

  const std::string over = dir_.write("over.txt", std::string(262145, 'a'));
  // One byte more turns the answer into a refusal, but it is still a value and not an Error, so
  // callers cannot tell it by has_value().
  EXPECT_THAT(read(over),
              IsOkAndHolds(std::string(
                  "{\"error\":\"file too large (262145 bytes, limit 262144). Read a range with "
                  "offset+limit, or use Grep to find specific content.\"}")));
  EXPECT_FALSE(readState_.lookupFileReadRecord(over).has_value());
  // Any range key lifts the limit.
  auto ranged = read(over, ",\"limit\":2000");
  // The limit given equals the default of 2000, so it is the presence of the key that matters, not
  // its value.
  ASSERT_TRUE(ranged.has_value());
  EXPECT_THAT(*ranged, StartsWith("     1\taaaa"));
}

TEST_F(ReadToolTest, LongOutputIsCutWithAPagingOrSingleLineNotice) {
  std::string shortLines;
  while (shortLines.size() < 200000) shortLines += "0123456789abcdefghi\n";  // 20 bytes a line
  // 10,000 lines of 20 bytes make 200,000 bytes, which stays under the full-read limit; the limit
  // of 100,000 lines keeps the default 2000 lines from ending the output first.
  const std::string many = dir_.write("many.txt", shortLines);
  auto paged = read(many, ",\"limit\":100000");
  ASSERT_TRUE(paged.has_value());
  // 102,400 bytes hold 5,120 whole lines.
  ASSERT_LT(paged->size(), 200000u);
  // The cap counts file bytes, not the number columns: 5,120 lines of 20 bytes fill 102,400
  // exactly, yet print as 27 bytes each, 138,240 in all. The offered offset is the last shown line
  // plus one, so paging neither skips nor repeats a line.
  EXPECT_THAT(*paged, HasSubstr("\n  5120\t0123456789abcdefghi\n\n… [output truncated at 102400 "
                                "bytes to protect the context window. To continue, Read this "
                                "file again with offset=5121 (and an optional limit)."));
  EXPECT_THAT(*paged, testing::Not(HasSubstr("\t  5121\t")));

  const std::string one = dir_.write("one.txt", std::string(200000, 'z'));
  auto single = read(one);
  ASSERT_TRUE(single.has_value());
  // Both cuts apply here: the text is cut to the output cap, then its only line to 2,000 bytes. An
  // offset counts lines and cannot reach further into this one, so the notice differs from the
  // paging one.
  EXPECT_THAT(*single, HasSubstr(std::string(2000, 'z') + " … [line truncated]\n… [output "
                                 "truncated: this content is a single line longer than 102400"));
}

TEST_F(ReadToolTest, LongLinesAreCutAtACharacterAndCarriageReturnsStay) {
  std::string line(1999, 'a');
  // The character takes bytes 2,000 and 2,001, so only its first half would fit. The cut falls
  // back to 1,999 bytes instead of leaving half a character.
  line += "\xC3\xA9";  // é across byte 2,000
  line += std::string(1000, 'b');
  const std::string path = dir_.write("wide.txt", line + "\r\nnext\r\n");
  auto out = read(path);
  ASSERT_TRUE(out.has_value());
  // The first line loses its "\r" with the rest of its cut tail but keeps its "\n"; the second is
  // short and keeps both.
  EXPECT_EQ(*out, "     1\t" + std::string(1999, 'a') + " … [line truncated]\n     2\tnext\r\n");
}

TEST_F(ReadToolTest, InvalidUtf8ShowsReplacementCharacters) {
  // The ending .pdf is not an image ending, so the file is read as text. The bytes FF and FE never
  // occur in UTF-8, and each becomes one U+FFFD, written EF BF BD.
  const std::string path = dir_.write("bin.pdf", "%PDF\xFF\xFE\n");
  EXPECT_THAT(read(path), IsOkAndHolds(std::string("     1\t%PDF\xEF\xBF\xBD\xEF\xBF\xBD\n")));
}

TEST_F(ReadToolTest, NumbersThatAreNotUnsignedCountAsAbsent) {
  const std::string path = dir_.write("a.txt", numberedLines(3));
  struct Case {
    std::string_view offset;
    std::string_view wantStart;
  };
  const Case cases[] = {{"-5", "     1\t"}, {"2.5", "     1\t"}, {"\"two\"", "     1\t"},
                        {"+2", "     2\t"}, {"1_0", ""},         {"99999999999999999999", "     1\t"}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.offset);
    auto out = read(path, std::string(",\"offset\":") + std::string(c.offset));
    ASSERT_TRUE(out.has_value());
    EXPECT_THAT(*out, StartsWith(std::string(c.wantStart)));
  }
  EXPECT_EQ(parseReadNumber("1_000"), 1000u);
  EXPECT_EQ(parseReadNumber("1__0"), std::nullopt);
  EXPECT_EQ(parseReadNumber("-0"), 0u);
  EXPECT_EQ(parseReadNumber("1e3"), std::nullopt);
}

TEST_F(ReadToolTest, OutlineWithoutALanguageServerNamesTheReason) {
  const std::string path = dir_.write("a.cpp", "int main() {}\n");
  auto out = read(path, ",\"outline\":true");
  ASSERT_TRUE(out.has_value());
  // The file's text comes first and the notice after it, so a missing outline never costs the
  // caller the contents.
  EXPECT_THAT(*out, StartsWith("     1\tint main() {}\n\n\n<system-reminder>Outline was requested but "
                               "is unavailable: language server integration is not available in "
                               "this context"));
  const std::string empty = dir_.write("e.cpp", "");
  // The string "true" asks for an outline just as the boolean does. An empty file would otherwise
  // give empty text, so the notice says that it is empty.
  EXPECT_THAT(read(empty, ",\"outline\":\"true\""),
              IsOkAndHolds(HasSubstr("The file (or the requested range) is empty.")));
  const std::string big = dir_.write("big.cpp", std::string(300000, 'x'));
  // At 300,000 bytes neither the text nor an outline can be given, so the reason is put inside the
  // refusal itself.
  EXPECT_THAT(read(big, ",\"outline\":true"),
              IsOkAndHolds(HasSubstr("content. No outline was available: language server")));
}

TEST_F(ReadToolTest, RefusedPaths) {
  struct Case {
    std::string input;
    Error want;
  };
  const std::string fifo = dir_.file("pipe");
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  // "/dev/nullx" shows that device names are compared whole, and "path" works as another key for
  // the file. The last row reaches the parser as /a\q, and \q is no JSON escape.
  const Case cases[] = {
      {"{}", Error::MissingPath},
      {"{\"file_path\":\"\"}", Error::EmptyPath},
      {"{\"file_path\":\"/dev/fd/3\"}", Error::DevicePathBlocked},
      {"{\"file_path\":\"/dev/null\"}", Error::DevicePathBlocked},
      {"{\"path\":\"/dev/urandom\"}", Error::DevicePathBlocked},
      {"{\"file_path\":\"/dev/nullx\"}", Error::FileNotFound},
      {"{\"file_path\":\"../x\"}", Error::FileNotFound},
      {"{\"file_path\":" + jsonQuoted(dir_.path()) + "}", Error::FileNotFound},
      {"{\"file_path\":" + jsonQuoted(fifo) + "}", Error::NotRegularFile},
      {"{\"file_path\":" + jsonQuoted(dir_.file("missing")) + "}", Error::FileNotFound},
      {"{\"file_path\":\"/a\\q\"}", Error::InvalidEscape},
  };
  // A FIFO without a writer blocks whoever opens it for reading. Should the tool do that, a
  // writer comes after two minutes to free it, and the test knows that it had to.
  std::mutex mutex;
  std::condition_variable changed;
  bool finished = false;
  bool writerCame = false;
  std::thread rescuer([&] {
    std::unique_lock lock(mutex);
    // Waiting releases the mutex, so the main thread can set the flag. The predicate also covers a
    // flag set before the wait began, and false wakeups.
    if (changed.wait_for(lock, std::chrono::minutes(2), [&] { return finished; })) return;
    writerCame = true;
    // Released before the open so that the main thread, once freed, can take the mutex and see
    // writerCame.
    lock.unlock();
    // With O_NONBLOCK this open fails at once if nobody has the FIFO open for reading, so the
    // rescuer cannot get stuck itself. If a reader is stuck in its open, this lets it go, and the
    // close that follows gives it end of file.
    const int fd = ::open(fifo.c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC);
    if (fd >= 0) ::close(fd);
  });
  // The checks in this loop do not return on failure. Leaving before the join would destroy a
  // running std::thread, which ends the process.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.input);
    EXPECT_THAT(readToolHandler(context_, c.input), ErrorIs(c.want));
  }
  {
    std::lock_guard lock(mutex);
    // Set under the same mutex the rescuer tests it with, so the wakeup cannot fall between its
    // test and its wait.
    finished = true;
    EXPECT_FALSE(writerCame) << "a refused path waited for a writer";
  }
  changed.notify_all();
  // The thread holds references to locals of this function, so it must end before they go out of
  // scope.
  rescuer.join();
}

TEST(ReadProcessPaths, SecretsOfProcessesAreNamedExactly) {
  struct Case {
    std::string_view path;
    bool refused;
  };
  // Only the string is judged, so the processes need not exist. The part after /proc must be self,
  // thread-self or all digits, with an optional task and all-digit number after it, and the
  // secret's name must come last: "1a", an empty part and "environ/x" all fail one of these.
  const Case cases[] = {
      {"/proc/self/environ", true},     {"/proc/thread-self/environ", true},
      {"/proc/1/environ", true},        {"/proc/123/mem", true},
      {"/proc/self/cmdline", true},     {"/proc/self/auxv", true},
      {"/proc/1/task/2/environ", true}, {"/proc/self/task/77/mem", true},
      {"/proc/self/status", false},     {"/proc/self/environ/x", false},
      {"/proc/selfx/environ", false},   {"/proc/1a/environ", false},
      {"/proc//environ", false},        {"/proc/1/task/x/environ", false},
      {"/proc/environ", false},         {"/procx/self/environ", false},
      {"/proc/1/task/2/status", false}, {"/home/u/proc/self/environ", false},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(isRefusedProcessPath(c.path), c.refused) << c.path;
  }
}

TEST_F(ReadToolTest, ProcessSecretsAreRefusedNamedOrLinked) {
  const std::string self = std::to_string(::getpid());
  // The test runs on this thread, so its id is a valid entry under /proc/self/task and the paths
  // built from it exist.
  const std::string thread = std::to_string(::gettid());
  ASSERT_EQ(::symlink("/proc/self/environ", dir_.file("env.txt").c_str()), 0);
  // The image ending would send this path down the image branch, which must refuse it as well.
  ASSERT_EQ(::symlink("/proc/self/environ", dir_.file("env.png").c_str()), 0);
  // A link to the folder, not to the file: "me/environ" holds nothing that looks like /proc, and
  // only the place the opened descriptor leads to gives it away.
  ASSERT_EQ(::symlink("/proc/self", dir_.file("me").c_str()), 0);
  ASSERT_EQ(::symlink("/proc/thread-self/cmdline", dir_.file("cmd").c_str()), 0);
  const std::string paths[] = {
      "/proc/self/environ", "/proc/thread-self/environ", "/proc/" + self + "/environ",
      "/proc/self/cmdline", "/proc/self/mem", "/proc/self/auxv",
      "/proc/self/task/" + thread + "/environ", "/proc/" + self + "/task/" + thread + "/mem",
      "env.txt", "env.png", "me/environ", "me/task/" + thread + "/auxv", "cmd",
  };
  for (const std::string& path : paths) {
    EXPECT_THAT(read(path), ErrorIs(Error::DevicePathBlocked)) << path;
  }
  // The rest of /proc reads as before.
  EXPECT_THAT(read("/proc/self/status"), IsOkAndHolds(HasSubstr("Pid:")));
}

TEST_F(ReadToolTest, LinksToDevicesAndFifosAreNotRegularFiles) {
  const std::string fifo = dir_.file("pipe");
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  ASSERT_EQ(::mkdir(dir_.file("sub").c_str(), 0700), 0);
  ASSERT_EQ(::symlink(fifo.c_str(), dir_.file("pipe-link").c_str()), 0);
  ASSERT_EQ(::symlink("/dev/zero", dir_.file("zero").c_str()), 0);
  ASSERT_EQ(::symlink("/dev", dir_.file("devices").c_str()), 0);
  // The target is relative and is resolved from the folder that holds the link.
  ASSERT_EQ(::symlink("sub", dir_.file("sub-link").c_str()), 0);
  struct Case {
    std::string path;
    Error want;
  };
  // A link to /dev/zero gives NotRegularFile, whereas naming /dev/zero itself gives
  // DevicePathBlocked: the device names are matched against the path as asked for, and a link is
  // judged by the kind of file it leads to.
  const Case cases[] = {
      {"pipe-link", Error::NotRegularFile},
      {"zero", Error::NotRegularFile},
      {"devices/null", Error::NotRegularFile},
      {"pipe", Error::NotRegularFile},    // named directly: a FIFO all the same
      {"sub-link", Error::FileNotFound},  // a folder, as a folder named directly
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.path);
    // The string is shared by all rows; without this, a message left by an earlier row could
    // satisfy the check below.
    detail_.clear();
    EXPECT_THAT(read(c.path), ErrorIs(c.want));
    if (c.want == Error::NotRegularFile) {
      EXPECT_THAT(detail_, HasSubstr("not a regular file"));
    }
  }
}

TEST_F(ReadToolTest, ExpiredToolResultGivesTheCacheAnswer) {
  // Nothing creates this file. The same missing file outside such a folder would give
  // FileNotFound, but here the answer is a success whose text explains the loss.
  const std::string path = dir_.file(".quarniks/tool-results/gone.txt");
  auto out = read(path);
  ASSERT_TRUE(out.has_value());
  // The exact length pins the rest of the message, of which only the start is compared below.
  EXPECT_EQ(out->size(), 157u);
  EXPECT_THAT(*out, StartsWith("{\"error\":\"This cached tool-result file no longer exists"));
}

TEST_F(ReadToolTest, RelativePathsResolveInTheSessionDirectory) {
  TempDir session;
  // The same name exists in both folders with different text, so the output shows which folder was
  // used.
  dir_.write("rel.txt", "elsewhere\n");
  session.write("rel.txt", "session\n");
  context_.workingDirectory = session.path();
  // Turned off to show that the handler itself resolves a relative path, without leaning on this
  // setting.
  context_.resolveRelativePaths = false;
  EXPECT_THAT(readToolHandler(context_, R"({"file_path":"rel.txt"})"),
              IsOkAndHolds(std::string("     1\tsession\n")));
  // The entry is stored under the full path, so a later lookup has to use that and not "rel.txt".
  EXPECT_TRUE(readState_.lookupFileReadRecord(session.file("rel.txt")).has_value());
}

TEST_F(ReadToolTest, ImagesBecomeImageObjects) {
  const std::string png = std::string("\x89PNG\r\n\x1a\n", 8) + "pixels";
  const std::string path = dir_.write("photo.PNG", png);
  // The offset has no effect on an image: the whole file comes back.
  auto out = read(path, ",\"offset\":5");
  ASSERT_TRUE(out.has_value()) << errorName(out.error());
  auto parsed = platform::json::parse(*out);
  ASSERT_TRUE(parsed.has_value());
  EXPECT_EQ(*out, "{\"type\":\"image\",\"media_type\":\"image/png\",\"data\":\"" +
                      platform::codec::encodeBase64(png) + "\"}");
  // The hash is taken over the file's bytes, not over the base64 text that is shown.
  EXPECT_EQ(readState_.lookupFileReadRecord(path)->contentHash, platform::hash::wyhash(png));

  // One byte over the image cap. At the cap itself, 3,750,000 bytes become 5,000,000 base64
  // characters. Unlike an oversized text file, this is an Error.
  const std::string big = dir_.write("big.gif", std::string(3750001, 'g'));
  EXPECT_THAT(read(big), ErrorIs(Error::ImageTooLarge));
}

TEST_F(ReadToolTest, ModelWithoutImagesGetsADetail) {
  const std::string path = dir_.write("x.webp", "abc");
  context_.imageCapabilityDeclared = true;
  context_.activeModelName = "text-1";
  EXPECT_THAT(read(path), ErrorIs(Error::ImageInputUnsupported));
  // No lister of image models is set yet, so the detail says that none is declared.
  EXPECT_EQ(detail_,
            "Image file exists (image/webp, 3 bytes) but model \"text-1\" cannot receive images on "
            "this route (image_input=false), and no model on this route declares image input. "
            "Extract what you need without viewing it (OCR / metadata / dimensions via a script), "
            "or ask the user to switch to a vision-capable provider. Do not retry this Read with "
            "the same model.");
  // Ten names against the eight that are printed, so the detail has to count the remaining two.
  context_.visionModelLister = [] {
    std::vector<std::string> names;
    for (int i = 1; i <= 10; ++i) names.push_back("v" + std::to_string(i));
    return names;
  };
  EXPECT_THAT(read(path), ErrorIs(Error::ImageInputUnsupported));
  EXPECT_THAT(detail_, HasSubstr("declare image input: v1, v2, v3, v4, v5, v6, v7, v8, … (2 "
                                 "more). Switch with /model <id>"));
  context_.modelAcceptsImages = true;
  // The bytes "abc" are no real WebP picture, yet the read succeeds: the type comes from the
  // ending, and the content is not checked.
  EXPECT_TRUE(read(path).has_value());
}

TEST_F(ReadToolTest, LargeRangedReadIsStreamedAndRecordsNoHash) {
  std::string text;
  text.reserve(11 * 1024 * 1024);
  // Stops at the first row that brings the text to 10,485,760 bytes, the size from which ranged
  // reads are streamed. That takes over 900,000 rows, so row 100,000 exists and offset 99,999,999
  // lies far past the end.
  for (int i = 1; text.size() < 10485760; ++i) text += "row " + std::to_string(i) + "\n";
  const std::string path = dir_.write("huge.txt", text);
  auto out = read(path, ",\"offset\":100000,\"limit\":2");
  ASSERT_TRUE(out.has_value());
  // Six digits fill the number column, so no padding comes before them.
  EXPECT_EQ(*out, "100000\trow 100000\n100001\trow 100001\n");
  const auto record = readState_.lookupFileReadRecord(path);
  ASSERT_TRUE(record.has_value());
  // Zero means here that no hash was taken, since the file was never held whole; the size is still
  // that of the full file.
  EXPECT_EQ(record->contentHash, 0u);
  EXPECT_EQ(record->size, text.size());
  // A range that runs past the cap is cut at a line end with a paging notice.
  auto capped = read(path, ",\"offset\":1,\"limit\":100000");
  ASSERT_TRUE(capped.has_value());
  EXPECT_THAT(*capped, HasSubstr("[output truncated at 102400 bytes"));
  EXPECT_THAT(read(path, ",\"offset\":99999999"), IsOkAndHolds(std::string()));
}

TEST(ReadPiecesTest, FormatAndCut) {
  EXPECT_EQ(formatNumberedLines("", 1), "");
  // The column grows for a seven-digit number instead of cutting it, and the last line gets no
  // newline because the text had none.
  EXPECT_EQ(formatNumberedLines("a\nb", 1234567), "1234567\ta\n1234568\tb");
  // The literal is split because a, b and c are hex digits and would be read as part of the \xFF
  // escape. Even with a limit of 0 one byte is returned, so a loop that cuts piece by piece always
  // moves on.
  EXPECT_EQ(cutAtCharacter("\xFF" "abc", 0), "\xFF");
  // The first character is three bytes long, so the result may exceed the limit of 2 rather than
  // be empty or broken.
  EXPECT_EQ(cutAtCharacter("\xE2\x82\xAC" "x", 2), "\xE2\x82\xAC");
  EXPECT_EQ(imageMediaType("/a/b.JpEg"), std::optional<std::string_view>("image/jpeg"));
  EXPECT_EQ(imageMediaType("/a/b.svg"), std::nullopt);
}

TEST(ReadInstallTest, TheExecutorReachesTheInstalledHandler) {
  // The executor finds Read by its name only after this call. The next case calls it again, so
  // repeating it within one process must do no harm.
  installFileToolHandlers();
  TempDir dir;
  dir.write("seen.txt", "hello\n");
  ToolContext context;
  context.workingDirectory = dir.path();
  // This context is given no ReadStateMap, and the read has to work all the same.
  const CompletedCall completed = tool_testing::runToCompletion(
      context, "Read", R"({"file_path":"seen.txt"})", "toolu_1", "req000000001");
  EXPECT_FALSE(completed.isError) << completed.outputText;
  EXPECT_EQ(completed.outputText, "     1\thello\n");
}

// What the model gets back for a process secret holds none of the environment, whether the
// path names the file or a link in the working folder leads to it.
TEST(ReadInstallTest, NoByteOfTheEnvironmentReachesTheModel) {
  installFileToolHandlers();
  const testing_support::ScopedEnv secret("ORVANE_READ_SECRET_PROBE", "probe-5b1f0c7e9a2d4e86");
  TempDir dir;
  ASSERT_EQ(::symlink("/proc/self/environ", dir.file("environ.txt").c_str()), 0);
  ToolContext context;
  context.workingDirectory = dir.path();
  for (const std::string_view path : {"/proc/self/environ", "environ.txt"}) {
    SCOPED_TRACE(std::string(path));
    const CompletedCall completed = tool_testing::runToCompletion(
        context, "Read", R"({"file_path":")" + std::string(path) + "\"}", "toolu_1", "req000000001");
    EXPECT_TRUE(completed.isError);
    EXPECT_THAT(completed.outputText, HasSubstr("DevicePathBlocked"));
    EXPECT_THAT(completed.outputText, testing::Not(HasSubstr("probe-5b1f0c7e9a2d4e86")));
    EXPECT_THAT(completed.outputText, testing::Not(HasSubstr("ORVANE_READ_SECRET_PROBE")));
    // /proc/self/environ shows the block the process was started with, where variables set later
    // may not appear. PATH is normally in that block, so it is looked for as well.
    EXPECT_THAT(completed.outputText, testing::Not(HasSubstr("PATH=")));
  }
}

// ---- The outline from a language server ----

class ReadOutlineTest : public lsp::testing_lsp::LspFixture {
 protected:
  void SetUp() override {
    LspFixture::SetUp();
    // repo_ is read only after the base class has done its own set-up.
    context_.workingDirectory = repo_;
    context_.readState = &readState_;
    context_.errorDetail = &detail_;
  }

  testing_support::FakeLanguageServer& startFake(std::string_view script) {
    auto& fake = LspFixture::startFake(script);
    // Hides the base class's function of the same name so that the context gets the manager's
    // pointer anew on every start; calling the base one directly would leave the context with an
    // old pointer or none.
    context_.lspManager = manager_.get();
    return fake;
  }

  std::expected<std::string, Error> read(const std::string& path, std::string_view extra = {}) {
    return readToolHandler(context_, "{\"file_path\":" + jsonQuoted(path) + std::string(extra) + "}");
  }

  ReadStateMap readState_;
  std::string detail_;
  ToolContext context_;
};

// The raw strings use a ~ delimiter because "double ()" contains the two characters that would end
// a plain one. Kinds 5 and 6 are class and method in the language server protocol, and its lines
// count from 0, so the range 0 to 9 is printed as (1-10) and 2 to 4 as (3-5).
const std::string kShapeOutline =
    R"~({"on": {"textDocument/documentSymbol": [{"respond": [{"name": "Shape", "kind": 5, "range": )~" +
    symbolRange(0, 9) + R"~(, "children": [{"name": "area", "kind": 6, "detail": "double ()", "range": )~" +
    symbolRange(2, 4) + "}]}]}]}}";

TEST_F(ReadOutlineTest, AnOutlineIsTheWholeAnswerAndRecordsNoRead) {
  startFake(kShapeOutline);
  // The file has one line while the outline speaks of ten: the outline is built from the server's
  // answer alone.
  const std::string path = dir_.write("repo/src/shape.kiln", "class Shape\n");
  EXPECT_THAT(read(path, ",\"outline\":true"),
              IsOkAndHolds(std::string("  class Shape               (1-10)  \n"
                                       "    method area             (3-5)  double ()\n")));
  // No contents were shown, so there is nothing that a later Write or Edit could rely on having
  // been seen.
  EXPECT_FALSE(readState_.lookupFileReadRecord(path).has_value());
  // Without the request the file is shown and recorded.
  EXPECT_THAT(read(path), IsOkAndHolds(std::string("     1\tclass Shape\n")));
  EXPECT_TRUE(readState_.lookupFileReadRecord(path).has_value());
}

TEST_F(ReadOutlineTest, NoSymbolsShowTheFileAndAFailedServerIsNamed) {
  startFake(R"~({"on": {"textDocument/documentSymbol": [{"respond": []}]}})~");
  const std::string path = dir_.write("repo/src/a.kiln", "text\n");
  EXPECT_THAT(read(path, ",\"outline\":true"), IsOkAndHolds(std::string("     1\ttext\n")));

  // This server exits during the handshake. That is a failure and gets a notice, unlike the valid
  // but empty symbol list above, which passes in silence.
  startFake(R"~({"on": {"initialize": [{"exit": 1}]}})~");
  EXPECT_THAT(read(path, ",\"outline\":true"),
              IsOkAndHolds(std::string("     1\ttext\n\n\n<system-reminder>Outline was requested but is "
                                       "unavailable: the 'kls' language server could not be started. "
                                       "The file contents are shown above instead; this does NOT mean "
                                       "the file has no structure.</system-reminder>")));
  // The .py ending selects a different server, and one that is absent from PATH is reported
  // differently from one that fails to start.
  const std::string python = dir_.write("repo/src/a.py", "x = 1\n");
  EXPECT_THAT(read(python, ",\"outline\":true"),
              IsOkAndHolds(HasSubstr("unavailable: the 'pyright-langserver' language server is not "
                                     "installed (not found in PATH).")));
}

TEST_F(ReadOutlineTest, AFileTooLargeForAFullReadIsOutlinedWhenItsServerIsInstalled) {
  startFake(kShapeOutline);
  // 300,000 bytes lie between the two limits: too large to show in full, but under the 2,097,152
  // bytes a server may be given.
  const std::string path = dir_.write("repo/src/big.kiln", std::string(300000, 'x'));
  EXPECT_THAT(read(path),
              IsOkAndHolds(std::string("File too large to show in full (300000 bytes, limit 262144). "
                                       "Outline below; Read a range with offset+limit for bodies.\n\n"
                                       "  class Shape               (1-10)  \n"
                                       "    method area             (3-5)  double ()\n")));
  EXPECT_FALSE(readState_.lookupFileReadRecord(path).has_value());

  // A file over 2 MiB is never handed to its server, asked or not: the plain refusal.
  const std::string huge = dir_.write("repo/src/huge.kiln", std::string(3000000, 'x'));
  for (std::string_view extra : {"", ",\"outline\":true"}) {
    EXPECT_THAT(read(huge, extra),
                IsOkAndHolds("{\"error\":\"file too large (3000000 bytes, limit 262144). Read a range "
                             "with offset+limit, or use Grep to find specific content.\"}"));
  }
  // The fake server logs what it receives, so a missing file name proves that the large file was
  // never sent, not merely that its outline was dropped.
  for (const auto& log : fake_->logs()) {
    for (const std::string& body : log.bodies) EXPECT_EQ(body.find("huge.kiln"), std::string::npos);
  }

  // A server that cannot start leaves the refusal, which names why when the outline was asked.
  startFake(R"~({"on": {"initialize": [{"exit": 1}]}})~");
  EXPECT_THAT(read(path, ",\"outline\":true"),
              IsOkAndHolds(HasSubstr("content. No outline was available: the 'kls' language "
                                     "server could not be started.\"}")));
  startFake(R"~({"on": {"initialize": [{"exit": 1}]}})~");
  // The closing quote and brace directly after the usual advice show that no reason was added,
  // since no outline had been asked for.
  EXPECT_THAT(read(path), IsOkAndHolds(HasSubstr("to find specific content.\"}")));
}

TEST_F(ReadOutlineTest, ALongSourceFileWithAServerGetsTheCodeMapHintOnce) {
  startFake(kShapeOutline);
  const std::string path = dir_.write("repo/src/long.kiln", numberedLines(200));
  // The count is newlines plus one: 200 lines that each end in "\n" are reported as 201.
  EXPECT_THAT(read(path), IsOkAndHolds(HasSubstr("<system-reminder>This is a 201-line source file.")));
  EXPECT_THAT(read(path), IsOkAndHolds(Not(HasSubstr("<system-reminder>"))));
  // A file whose server is not installed gets no hint.
  const std::string python = dir_.write("repo/src/long.py", numberedLines(200));
  EXPECT_THAT(read(python), IsOkAndHolds(Not(HasSubstr("<system-reminder>"))));
}

TEST(ReadOutlineClangd, TheOutlineOfACFileComesFromClangd) {
  TempDir dir;
  const std::string repo = dir.file("repo");
  // An ASSERT inside the helper leaves only the helper; this wrapper stops the case too, rather
  // than going on with a half-made repository.
  ASSERT_NO_FATAL_FAILURE(lsp::testing_lsp::initClangdRepository(repo));
  const std::string path = dir.write("repo/src/a.c", lsp::testing_lsp::kClangdPointSource);
  // Declared before the context that points to it, so it is destroyed after it.
  lsp::LspManager manager(lsp::LspManagerOptions{repo});
  ToolContext context;
  context.workingDirectory = repo;
  context.lspManager = &manager;
  // The structure is listed as a class because that is the kind reported for it, with "struct"
  // kept as its detail. The two fields share its range of one line.
  EXPECT_THAT(readToolHandler(context, R"~({"file_path":"src/a.c","outline":true})~"),
              IsOkAndHolds(std::string("  class point               (1-1)  struct\n"
                                       "    field x                 (1-1)  int\n"
                                       "    field y                 (1-1)  int\n"
                                       "  function add              (3-5)  int (int, int)\n"
                                       "  function main             (7-10)  int (void)\n")));
}

}  // namespace
}  // namespace engine::tools
