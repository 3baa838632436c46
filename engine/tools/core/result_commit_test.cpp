/*
 * Checks the commit against a real store in temporary directories: captures are written and sealed
 * as files, attached to queued calls and committed, and then the result text, the error flag, the
 * stored blobs and the leftover temp files are examined. Failures are provoked through the file
 * system, by a symbolic link in place of the blob directory, a nearly full quota or a capture file
 * altered after sealing. Ids and temp paths have to be noted before the commit, because it empties
 * the calls' slots. Log lines are checked by running a disabled test in a child process and
 * comparing its stderr.
 */
#include "engine/tools/core/result_commit.h"

#include <errno.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>
#include <vector>

#include <fmt/format.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "engine/support/log_capture_test.h"
#include "engine/tools/artifacts/artifact_store.h"
#include "engine/tools/artifacts/spool.h"
#include "platform/json/parse.h"
#include "tests/support/matchers.h"
#include "tests/support/temp_dir.h"

namespace engine::tools {
namespace {

using ::testing::HasSubstr;
using testing_support::ErrorIs;
using testing_support::IsOk;
using testing_support::TempDir;
namespace testing_logs = engine::support::testing_logs;

// Has to match the suite and test name of the child test below. The DISABLED_ prefix keeps
// googletest from running it unless disabled tests are asked for.
constexpr std::string_view kLogChild = "ResultCommitLogChild.DISABLED_Run";
constexpr std::string_view kRequest = "00c0ffee0042";

// root/tool-results, as the store makes it.
void makeToolResultsDir(const std::string& root) {
  // An existing directory is accepted, so the helper works whether or not a spool was created in
  // this root before.
  const std::string path = toolResultsDir(root);
  ASSERT_TRUE(::mkdir(path.c_str(), 0700) == 0 || errno == EEXIST);
}

// lstat does not follow links, so a dangling symbolic link still counts as existing. Every failure
// counts as absent.
bool exists(const std::string& path) {
  struct stat st {};
  return ::lstat(path.c_str(), &st) == 0;
}

// Creates, writes and seals a spool but publishes nothing. Leaving out the name gives an unnamed
// capture, and `inlineLimit` keeps the slot's default. The checks are EXPECT because ASSERT
// returns without a value and cannot be used in a function that returns one.
CaptureSlot sealedCapture(const std::string& root, std::string_view bytes, std::string name = {}) {
  CaptureSlot slot;
  auto spool = spoolCreate(root);
  EXPECT_TRUE(spool.has_value());
  EXPECT_TRUE(spoolWrite(*spool, bytes).has_value());
  auto sealed = spoolSeal(*spool);
  EXPECT_TRUE(sealed.has_value());
  slot.spool = std::move(*sealed);
  slot.name = std::move(name);
  slot.captureComplete = true;
  return slot;
}

// Builds the id the way publishNamedCaptures does, so the texts made from it contain what the
// commit searches for.
std::string artifactId(const CaptureSlot& slot) { return std::string(kArtifactIdPrefix) + slot.spool.digest; }

// The stream group members a Bash result holds for a preserved capture.
std::string streamMembers(std::string_view name, std::string_view id) {
  // Key order and spacing must stay exactly like the strings searched for in rewriteFailedCapture.
  // Even one added space would leave the members unreplaced and fail the quota test.
  return fmt::format(
      R"("{0}":"preview","{0}_encoding":"utf-8","{0}_truncated":true,"{0}_artifact_id":"{1}","{0}_recoverable":true,)"
      R"("{0}_read":{{"tool":"ReadArtifact","artifact_id":"{1}","offset":0,"limit_max":32768}})",
      name, id);
}

std::string bashResult(std::string_view stdoutId, std::string_view stderrId) {
  return fmt::format(R"({{"schema_version":"quarniks.bash-result.v2",{},{},"exit_code":0}})",
                     streamMembers("stdout", stdoutId), streamMembers("stderr", stderrId));
}

struct ResultCommitTest : ::testing::Test {
  ResultCommitTest() { resetStoreUsageForTesting(); }

  // Makes publications into this root fail with ArtifactPathSymlink: the blob directory is a
  // symbolic link.
  void breakBlobDirectory() {
    makeToolResultsDir(root);
    // The link's target is a real directory, so publication fails because the path is a link and
    // not because the target is missing.
    ASSERT_EQ(::mkdir(elsewhere.file("blobs").c_str(), 0700), 0);
    ASSERT_EQ(::symlink(elsewhere.file("blobs").c_str(), artifactBlobDir(root).c_str()), 0);
  }

  // Leaves `room` bytes of the blob quota free, with a sparse file in the blob directory.
  void fillQuotaLeaving(std::uint64_t room) {
    // Both directories must exist before the filler can be created inside the inner one.
    makeToolResultsDir(root);
    const std::string blobDir = artifactBlobDir(root);
    ASSERT_EQ(::mkdir(blobDir.c_str(), 0700), 0);
    const int fd = ::open((blobDir + "/filler.blob").c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
    ASSERT_GE(fd, 0);
    // Sets the length without writing data: with `room` 1000 the file appears to be the quota
    // minus 1000 bytes. `room` must not exceed the quota, or the unsigned subtraction wraps.
    ASSERT_EQ(::ftruncate(fd, static_cast<off_t>(kArtifactQuotaBytes - room)), 0);
    ::close(fd);
  }

  QueuedToolCall call(std::string tool, std::string output) {
    QueuedToolCall c;
    c.toolName = std::move(tool);
    c.outputText = std::move(output);
    return c;
  }

  TempDir dir;
  TempDir elsewhere;
  // Members are initialised in declaration order, so this must stay below `dir`.
  std::string root = dir.path();
};

TEST(ReplaceFirst, Table) {
  struct Case {
    std::string_view text, needle, replacement, want;
  };
  // The rows cover a needle that occurs twice, one that is missing, an empty one, one that is the
  // whole text, an empty text, and a replacement longer than the needle.
  const Case cases[] = {
      {"a-b-b", "b", "X", "a-X-b"}, {"abc", "zz", "X", "abc"}, {"abc", "", "X", "abc"},
      {"abc", "abc", "", ""},       {"", "a", "X", ""},       {"xaay", "aa", "bbb", "xbbby"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(replaceFirst(c.text, c.needle, c.replacement), c.want);
  }
}

TEST(ConcurrentSuspendError, OtherSystemErrorRecoverable) {
  const std::string text = concurrentSuspendError("AskUserQuestion");
  // Compares the complete JSON, so a change to the classification or the wording shows up here.
  EXPECT_EQ(text,
            R"({"error":{"code":"other","category":"system_error","detail":"tool AskUserQuestion requested UI )"
            R"(while another suspended; not supported in MVP","recoverable":true}})");
}

TEST_F(ResultCommitTest, NamedCapturesPublishedLeaveTheResultUnchanged) {
  std::vector<QueuedToolCall> calls;
  calls.push_back(call("Bash", ""));
  // The slots fill in order of attachment, so stdout is slot 0 and stderr slot 1 in the lines
  // below.
  ASSERT_TRUE(attachCapture(calls[0].captures, sealedCapture(root, std::string(100000, 'a'), "stdout")));
  ASSERT_TRUE(attachCapture(calls[0].captures, sealedCapture(root, "warning\n", "stderr")));
  const std::string stdoutId = artifactId(calls[0].captures.slots[0]);
  // Copied now because the commit exchanges the call's captures for empty ones, and the paths
  // would be lost.
  const std::string temps[] = {calls[0].captures.slots[0].spool.tempPath, calls[0].captures.slots[1].spool.tempPath};
  calls[0].outputText = bashResult(stdoutId, artifactId(calls[0].captures.slots[1]));
  const std::string before = calls[0].outputText;

  ASSERT_THAT(publishSealedResult(calls, kRequest), IsOk());
  EXPECT_EQ(calls[0].outputText, before);
  EXPECT_FALSE(calls[0].isError);
  EXPECT_EQ(calls[0].captures.count, 0);
  EXPECT_FALSE(calls[0].captures.slots[0].present);
  for (const std::string& temp : temps) EXPECT_FALSE(exists(temp)) << temp;
  // Offset 99999 is the last of the 100000 bytes, so reading one byte there shows that the blob
  // was stored to its full length.
  auto blob = readArtifactRange(root, stdoutId, 99999, 1);
  ASSERT_TRUE(blob.has_value());
  EXPECT_EQ(blob->data, "a");
}

TEST_F(ResultCommitTest, NamedCaptureOverQuotaGetsItsStorageError) {
  // Room for the small stderr capture only.
  fillQuotaLeaving(1000);
  std::vector<QueuedToolCall> calls;
  calls.push_back(call("Bash", ""));
  // 5000 bytes do not fit in the 1000 left, while the 4 bytes of stderr do. The failing capture
  // comes first, which shows that the loop goes on to the next one.
  ASSERT_TRUE(attachCapture(calls[0].captures, sealedCapture(root, std::string(5000, 'o'), "stdout")));
  ASSERT_TRUE(attachCapture(calls[0].captures, sealedCapture(root, "err\n", "stderr")));
  const std::string stdoutId = artifactId(calls[0].captures.slots[0]);
  const std::string stderrId = artifactId(calls[0].captures.slots[1]);
  const std::string stdoutTemp = calls[0].captures.slots[0].spool.tempPath;
  calls[0].outputText = bashResult(stdoutId, stderrId);

  ASSERT_THAT(publishSealedResult(calls, kRequest), IsOk());
  // Only the stdout members differ from the tool's text: the id is null, the storage error follows
  // it, and the read object is gone. The stderr members are expected unchanged.
  const std::string want = fmt::format(
      R"({{"schema_version":"quarniks.bash-result.v2","stdout":"preview","stdout_encoding":"utf-8",)"
      R"("stdout_truncated":true,"stdout_artifact_id":null,"stdout_storage_error":"artifact_session_quota_exceeded",)"
      R"("stdout_recoverable":false,{},"exit_code":0}})",
      streamMembers("stderr", stderrId));
  EXPECT_EQ(calls[0].outputText, want);
  // Shows that cutting and inserting members as plain text still leaves well-formed JSON.
  EXPECT_TRUE(platform::json::parse(calls[0].outputText).has_value());
  EXPECT_FALSE(calls[0].isError);
  EXPECT_FALSE(exists(stdoutTemp));
  EXPECT_TRUE(readArtifactRange(root, stderrId, 0, 10).has_value());
  EXPECT_FALSE(readArtifactRange(root, stdoutId, 0, 10).has_value());
}

TEST_F(ResultCommitTest, NamedCaptureWhoseFieldsAreAbsentLeavesTheTextAndDeletesTheFile) {
  breakBlobDirectory();
  std::vector<QueuedToolCall> calls;
  // The space before the colon keeps the exact search from matching, so the text has to come
  // through unchanged although the publication fails.
  calls.push_back(call("Bash", R"({"stdout_artifact_id" : "written differently"})"));
  ASSERT_TRUE(attachCapture(calls[0].captures, sealedCapture(root, "bytes", "stdout")));
  const std::string temp = calls[0].captures.slots[0].spool.tempPath;
  const std::string before = calls[0].outputText;
  ASSERT_THAT(publishSealedResult(calls, kRequest), IsOk());
  EXPECT_EQ(calls[0].outputText, before);
  EXPECT_FALSE(exists(temp));
}

TEST_F(ResultCommitTest, UnnamedCapturePublishedKeepsItsProjection) {
  std::vector<QueuedToolCall> calls;
  calls.push_back(call("WebFetch", "projection text naming the artifact"));
  ASSERT_TRUE(attachCapture(calls[0].captures, sealedCapture(root, std::string(40000, 'w'))));
  // Goes into the second slot, which the unnamed path does not publish.
  ASSERT_TRUE(attachCapture(calls[0].captures, sealedCapture(root, "second")));
  const std::string id = artifactId(calls[0].captures.slots[0]);
  const std::string secondTemp = calls[0].captures.slots[1].spool.tempPath;
  ASSERT_THAT(publishSealedResult(calls, kRequest), IsOk());
  EXPECT_EQ(calls[0].outputText, "projection text naming the artifact");
  EXPECT_TRUE(readArtifactRange(root, id, 0, 1).has_value());
  EXPECT_FALSE(exists(secondTemp));  // a second slot is dropped unpublished
}

TEST_F(ResultCommitTest, UnnamedCaptureThatFailsIsRetainedInlineOrReportedAsAToolError) {
  breakBlobDirectory();
  std::string small;
  // Counting lines make the content differ from place to place, so a read-back that lost or
  // misplaced a block would not compare equal. The final resize cuts the text to exactly 10000
  // bytes.
  for (int i = 0; small.size() < 10000; ++i) small += fmt::format("{}\n", i);
  small.resize(10000);
  std::vector<QueuedToolCall> calls;
  calls.push_back(call("WebFetch", "projection"));
  // Starts as an error to show that keeping the capture inline clears the flag.
  calls.back().isError = true;
  calls.push_back(call("WebFetch", "projection"));
  CaptureSlot incomplete = sealedCapture(root, "partial");
  // Its 7 bytes would easily fit inline, so the missing completeness alone leads to the tool
  // error.
  incomplete.captureComplete = false;
  calls.push_back(call("Grep", "projection"));
  ASSERT_TRUE(attachCapture(calls[0].captures, sealedCapture(root, small)));
  // Complete but larger than the default inline limit, so here the size alone leads to the tool
  // error.
  ASSERT_TRUE(attachCapture(calls[1].captures, sealedCapture(root, std::string(70000, 'x'))));
  ASSERT_TRUE(attachCapture(calls[2].captures, std::move(incomplete)));
  std::vector<std::string> temps;
  for (const auto& c : calls) temps.push_back(c.captures.slots[0].spool.tempPath);

  ASSERT_THAT(publishSealedResult(calls, kRequest), IsOk());
  EXPECT_EQ(calls[0].outputText, small);
  EXPECT_FALSE(calls[0].isError);

  const std::string envelope =
      R"({"error":{"code":"io_error","category":"system_error","detail":"artifact publication for {} failed at the )"
      R"(batch commit boundary (ArtifactPathSymlink); the result was not retained, retry the call","recoverable":true}})";
  for (std::size_t i : {std::size_t{1}, std::size_t{2}}) {
    SCOPED_TRACE(calls[i].toolName);
    // The envelope is JSON full of literal braces and could not serve as a format string, so
    // replaceFirst fills in the tool name instead.
    EXPECT_EQ(calls[i].outputText, replaceFirst(envelope, "{}", calls[i].toolName));
    EXPECT_TRUE(calls[i].isError);
  }
  for (const std::string& temp : temps) EXPECT_FALSE(exists(temp)) << temp;
}

TEST_F(ResultCommitTest, ChangedCaptureFileIsNotReadBack) {
  breakBlobDirectory();
  std::vector<QueuedToolCall> calls;
  calls.push_back(call("WebFetch", "projection"));
  ASSERT_TRUE(attachCapture(calls[0].captures, sealedCapture(root, "sealed bytes")));
  const std::string temp = calls[0].captures.slots[0].spool.tempPath;
  {
    // Appending keeps the inode and changes only the size, from 12 to 13 bytes. The broken blob
    // directory is needed too, as the file is read back only after a failed publish.
    const int fd = ::open(temp.c_str(), O_WRONLY | O_APPEND | O_CLOEXEC);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(::write(fd, "!", 1), 1);
    ::close(fd);
  }
  ASSERT_THAT(publishSealedResult(calls, kRequest), IsOk());
  EXPECT_THAT(calls[0].outputText, HasSubstr(R"("code":"io_error")"));
  EXPECT_TRUE(calls[0].isError);
  EXPECT_FALSE(exists(temp));
}

TEST_F(ResultCommitTest, CapturesWithoutAResultTextAreDropped) {
  std::vector<QueuedToolCall> calls;
  calls.push_back(call("Bash", ""));
  calls.push_back(call("Read", "no captures here"));
  // The store works in this test, so the ArtifactNotFound below comes from the capture not being
  // published, not from a failed publication.
  ASSERT_TRUE(attachCapture(calls[0].captures, sealedCapture(root, "out", "stdout")));
  const std::string temp = calls[0].captures.slots[0].spool.tempPath;
  const std::string id = artifactId(calls[0].captures.slots[0]);
  ASSERT_THAT(publishSealedResult(calls, kRequest), IsOk());
  EXPECT_EQ(calls[0].outputText, "");
  EXPECT_FALSE(exists(temp));
  EXPECT_THAT(readArtifactRange(root, id, 0, 1), ErrorIs(Error::ArtifactNotFound));
  EXPECT_EQ(calls[1].outputText, "no captures here");
}

// Runs inside a child process with the logger configured by the parent test.
TEST(ResultCommitLogChild, DISABLED_Run) {
  // Without a scenario from the parent the test skips itself, for example when someone runs all
  // disabled tests directly.
  if (testing_logs::loggerScenario() == nullptr) GTEST_SKIP();
  TempDir dir;
  TempDir elsewhere;
  const std::string root = dir.path();
  std::vector<QueuedToolCall> calls(3);
  calls[0].toolName = "Inline";
  calls[1].toolName = "TooLarge";
  calls[2].toolName = "Changed";
  // One call for each outcome: 5 bytes that fit inline, 70000 that do not, and a file altered
  // after sealing.
  ASSERT_TRUE(attachCapture(calls[0].captures, sealedCapture(root, "small")));
  ASSERT_TRUE(attachCapture(calls[1].captures, sealedCapture(root, std::string(70000, 'x'))));
  ASSERT_TRUE(attachCapture(calls[2].captures, sealedCapture(root, "changed")));
  // Leaves 2 of the 7 sealed bytes, so the size check refuses the read-back.
  ASSERT_EQ(::truncate(calls[2].captures.slots[0].spool.tempPath.c_str(), 2), 0);
  // Repeats the steps of breakBlobDirectory, as this plain TEST has no fixture to call it on.
  makeToolResultsDir(root);
  ASSERT_EQ(::mkdir(elsewhere.file("blobs").c_str(), 0700), 0);
  ASSERT_EQ(::symlink(elsewhere.file("blobs").c_str(), artifactBlobDir(root).c_str()), 0);
  ASSERT_TRUE(publishSealedResult(calls, kRequest).has_value());
}

TEST(ResultCommitLog, LinesOfFailedPublications) {
  const auto run = testing_logs::runLoggerScenario(kLogChild, "commit", {"QUARNIKS_LOG=agent:warn"});
  const std::string prefix = testing_logs::linePrefix(support::LogLevel::Warn, "agent", kRequest);
  const auto lines = testing_logs::splitLines(run.err);
  // The altered capture gives two lines, the failed read-back and then the tool error; the other
  // calls give one each. Comparing whole vectors also checks the order and that no further such
  // line appears.
  const std::vector<std::string> want = {
      prefix + "sealed result of Inline could not be published (ArtifactPathSymlink); retained inline\n",
      prefix + "sealed result of TooLarge could not be published (ArtifactPathSymlink); reported as a tool error\n",
      prefix + "sealed result of Changed could not be read back (ArtifactSourceChanged) after a failed publish "
               "(ArtifactPathSymlink)\n",
      prefix + "sealed result of Changed could not be published (ArtifactPathSymlink); reported as a tool error\n",
  };
  std::vector<std::string> got;
  for (std::string_view line : lines) {
    // Keeps only the commit's own messages, so unrelated output on the child's stderr does not
    // disturb the comparison.
    if (line.find("sealed result of") != std::string_view::npos) got.emplace_back(line);
  }
  EXPECT_EQ(got, want) << run.err;
}

}  // namespace
}  // namespace engine::tools
