/*
 * Drives Grep through a real ripgrep run and compares the exact text, error and error-slot detail
 * that come back. The parameterised tests run once with in-memory capture and once with spools, so
 * an expectation without a spooled() branch pins the same text for both forms. Artifact tests
 * publish blobs into a temporary store first and then search them by the returned id, while the
 * last group checks the pure helpers without starting a process. One test starts this test binary
 * again as a child, because the ripgrep lookup is made once per process. Files have to be written
 * before the search, and the detail slot describes the latest call.
 */
#include "engine/tools/code_search/grep_tool.h"
#include "engine/tools/code_search/glob_tool.h"

#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <string>
#include <thread>

#include <fmt/format.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "engine/support/abort_flag.h"
#include "engine/support/child_process.h"
#include "engine/support/program_location.h"
#include "engine/support/text.h"
#include "engine/tools/artifacts/artifact_store.h"
#include "engine/tools/artifacts/publish_test.h"
#include "engine/tools/code_search/ripgrep_tool_fixture_test.h"
#include "engine/tools/core/tool_context.h"
#include "tests/support/matchers.h"
#include "tests/support/temp_dir.h"

namespace engine::tools {
namespace {

namespace fs = std::filesystem;
using testing::HasSubstr;
using testing::Not;
using testing::StartsWith;
using testing_support::ErrorIs;
using testing_support::IsOk;
using testing_support::IsOkAndHolds;

// Both ends are included and each line ends in a newline, so (1, 2) gives "match 1\nmatch 2\n";
// from above to gives an empty text. It builds the searched file and also the expected result of
// an unpaged search without line numbers.
std::string numberedLines(int from, int to) {
  std::string text;
  for (int i = from; i <= to; ++i) text += fmt::format("match {}\n", i);
  return text;
}

std::string limitNotice(int first, int end, int total, int next) {
  return fmt::format("\n[appliedLimit: showing lines {}-{} of {}; pass offset={} for the next page]\n",
                     first, end, total, next);
}

// The Session folder and, in the spooled form, the state root, with an abort flag and a result
// budget of 1 MiB.
class GrepToolTest : public testing_code_search::RipgrepToolFixture {
 protected:
  // The base SetUp runs first so that the settings made here are applied on top of the fixture's
  // own. The context gets a pointer to abort_, so a test can raise the flag after this point and
  // the next call sees it.
  void SetUp() override {
    RipgrepToolFixture::SetUp();
    context_.abortFlag = &abort_;
    // 1048576 bytes, far above the pages these tests produce, so results stay inline unless a test
    // lowers the budget.
    context_.resultBudgetBytes = 1 << 20;
  }

  std::expected<std::string, Error> grep(std::string_view input) { return runTool(&grepTool, input); }

  support::AbortFlag abort_{0};
};

INSTANTIATE_TEST_SUITE_P(BothForms, GrepToolTest, ::testing::Values(false, true),
                         &testing_code_search::ripgrepFormName);

// A file whose name is not UTF-8 (Latin-1 "é", as archives from other systems carry them) and
// one whose lines are not: each match comes back with U+FFFD for the byte, and the search goes
// on past them.
TEST_P(GrepToolTest, NamesAndLinesThatAreNotUtf8ComeBackEscaped) {
  // A lone 0xE9 byte opens a three-byte sequence in UTF-8, but the "." after it cannot continue
  // one, so it is invalid. The hex escape in the literal also ends there, because "." is not a hex
  // digit.
  put("h/caf\xe9.txt", "hostile needle\n");
  put("h/latin.txt", "needle in caf\xe9\n");
  put("h/plain.txt", "needle\n");
  auto files = grep(R"({"pattern":"needle","path":"h"})");
  ASSERT_TRUE(files.has_value());
  EXPECT_TRUE(support::isValidUtf8(*files));
  // The bytes EF BF BD are U+FFFD in UTF-8: one replacement for the one bad byte, with the name
  // around it unchanged.
  EXPECT_THAT(*files, HasSubstr("h/caf\xef\xbf\xbd.txt"));
  EXPECT_THAT(*files, HasSubstr("h/plain.txt"));
  auto lines = grep(R"({"pattern":"needle","path":"h","output_mode":"content"})");
  ASSERT_TRUE(lines.has_value());
  EXPECT_TRUE(support::isValidUtf8(*lines));
  EXPECT_THAT(*lines, HasSubstr("needle in caf\xef\xbf\xbd"));
  // In content mode the name is a prefix of the matching line, so name and line text both have to
  // be converted.
  EXPECT_THAT(*lines, HasSubstr("h/caf\xef\xbf\xbd.txt"));
}

TEST_P(GrepToolTest, PagesSixHundredMatchingLines) {
  put("lines.txt", numberedLines(1, 600));
  std::string want;
  // The target is a single file, so ripgrep prints "number:text" without a file name. The loop
  // stops at 250, the default head_limit.
  for (int i = 1; i <= 250; ++i) want += fmt::format("{}:match {}\n", i, i);
  EXPECT_THAT(grep(R"({"pattern":"match","path":"lines.txt","output_mode":"content"})"),
              IsOkAndHolds(want + limitNotice(1, 250, 600, 250)));
  // A head_limit that is not a number leaves the default.
  EXPECT_THAT(grep(R"({"pattern":"match","path":"lines.txt","output_mode":"content","head_limit":"ten"})"),
              IsOkAndHolds(want + limitNotice(1, 250, 600, 250)));

  // Offset 500 skips 500 lines and leaves 100, fewer than the default limit. The notice still
  // appears because earlier lines were left out, and its next offset of 600 equals the total, so a
  // further page would be empty.
  std::string last;
  for (int i = 501; i <= 600; ++i) last += fmt::format("{}:match {}\n", i, i);
  EXPECT_THAT(grep(R"({"pattern":"match","path":"lines.txt","output_mode":"content","offset":500})"),
              IsOkAndHolds(last + limitNotice(501, 600, 600, 600)));
  // A count may come as a JSON string: blanks are trimmed, the plus sign is accepted and the
  // underscore between digits is ignored, which gives 500 again.
  EXPECT_THAT(grep(R"({"pattern":"match","path":"lines.txt","output_mode":"content","offset":" +5_00 "})"),
              IsOkAndHolds(last + limitNotice(501, 600, 600, 600)));

  // head_limit 0 without offset: ripgrep's whole output, unpaged; "-n": false drops the numbers.
  auto whole = grep(R"({"pattern":"match","path":"lines.txt","output_mode":"content","head_limit":0,"-n":false})");
  EXPECT_THAT(whole, IsOkAndHolds(numberedLines(1, 600)));
}

TEST_P(GrepToolTest, AResultPastTheBudgetIsHandedOverAsACaptureInTheSpooledForm) {
  put("lines.txt", numberedLines(1, 600));
  // Both inputs exceed 1000 bytes. A line "i:match i" takes 8 bytes plus twice the digits of i, so
  // the first 250 lines make 3284 bytes before the notice and all 600 make 8184.
  context_.resultBudgetBytes = 1000;
  for (std::string_view input : {R"({"pattern":"match","path":"lines.txt","output_mode":"content"})",
                                 R"({"pattern":"match","path":"lines.txt","output_mode":"content","head_limit":0})"}) {
    SCOPED_TRACE(std::string(input));
    // The handler is called directly because grep() yields only a text, and this test needs the
    // kind of the outcome.
    auto outcome = grepTool(context_, input);
    ASSERT_TRUE(outcome.has_value()) << errorName(outcome.error());
    if (spooled()) {
      EXPECT_EQ(outcome->kind, OutcomeKind::SealedCapture);
      // The text lives in the sealed capture, so the inline text has to be empty instead of
      // holding a partial copy.
      EXPECT_EQ(outcome->outputText, "");
    } else {
      EXPECT_EQ(outcome->kind, OutcomeKind::PlainText);
      // Without a state root there is nowhere to hand the result over to, so the whole page comes
      // back inline in spite of the budget.
      EXPECT_GT(outcome->outputText.size(), 1000u);
    }
  }
}

TEST_P(GrepToolTest, RetriesAnUnparsablePatternAsALiteral) {
  // "(" opens a group that is not closed, and it holds no doubled backslash to repair, so the
  // literal search is the next attempt. The second line shows that the retry still filters.
  put("f.txt", "a(b\nplain\n");
  EXPECT_THAT(grep(R"({"pattern":"(","path":"f.txt","output_mode":"content"})"),
              IsOkAndHolds(std::string(kGrepLiteralNotice) + "1:a(b\n"));
}

TEST_P(GrepToolTest, CollapsesDoubledBackslashesThatRipgrepRefuses) {
  // On disk the second line is foo\d with one backslash; the C++ literal doubles it.
  put("f.txt", "x 12( y\nfoo\\d\n");
  // In the JSON text the pattern's backslashes are escaped; read raw they reach ripgrep
  // doubled: "\\d+\\(" is refused (unclosed group), "\d+\(" matches.
  EXPECT_THAT(grep(R"({"pattern":"\\d+\\(","path":"f.txt","output_mode":"content"})"),
              IsOkAndHolds(std::string(kGrepRepairedNotice) + "1:x 12( y\n"));
  // Refused collapsed too ("\((" leaves a group open): the unrepaired pattern as a literal.
  put("g.txt", "a\\\\((b\n");
  // This case uses all three permitted runs: as given, a literal backslash and two open groups;
  // collapsed, a literal parenthesis and one open group; then the original text as a literal, both
  // backslashes included.
  EXPECT_THAT(grep(R"({"pattern":"\\((","path":"g.txt","output_mode":"content"})"),
              IsOkAndHolds(std::string(kGrepLiteralNotice) + "1:a\\\\((b\n"));
  // A doubled backslash ripgrep accepts is searched unchanged: a literal backslash, then d.
  EXPECT_THAT(grep(R"({"pattern":"o\\d","path":"f.txt","output_mode":"content"})"),
              IsOkAndHolds("2:foo\\d\n"));
}

TEST_P(GrepToolTest, NeverTakesAPatternOrPathForAnOption) {
  // Both the file name and its first line start with a dash, so the first search fails if either
  // the pattern or the target is parsed as an option.
  put("-x.txt", "-foo here\nbar\n");
  EXPECT_THAT(grep(R"({"pattern":"-foo","path":"-x.txt","output_mode":"content"})"),
              IsOkAndHolds("1:-foo here\n"));
  // Taken as an option, --files would list names instead of counting. Bound to its option it is
  // only a glob that matches nothing here, and a file named as the target is searched regardless
  // of globs.
  EXPECT_THAT(grep(R"({"pattern":"bar","path":"-x.txt","glob":"--files","output_mode":"count"})"),
              IsOkAndHolds("1\n"));
}

TEST_P(GrepToolTest, ARelativePathPrintsRelativeNames) {
  put("src/a.txt", "needle\n");
  put("src/b.txt", "hay\n");
  // Without output_mode the result is the list of matching files, so src/b.txt must be absent.
  EXPECT_THAT(grep(R"({"pattern":"needle","path":"src"})"), IsOkAndHolds("src/a.txt\n"));
  // Normalising drops the leading "./" and the trailing slash, so this spelling prints the same
  // name as "src".
  EXPECT_THAT(grep(R"({"pattern":"needle","path":"./src/"})"), IsOkAndHolds("src/a.txt\n"));
  // With no path the target is ".", and ripgrep puts that in front of the names it prints.
  EXPECT_THAT(grep(R"({"pattern":"needle"})"), IsOkAndHolds("./src/a.txt\n"));
  // "~" expands to the home directory, which makes the target absolute, and so the printed name is
  // absolute too.
  EXPECT_THAT(grep(R"({"pattern":"needle","path":"~/work/src"})"),
              IsOkAndHolds(work_ + "/src/a.txt\n"));
  // A directory target adds the file name before the line number, unlike a search of one named
  // file.
  EXPECT_THAT(grep(R"({"pattern":"needle","path":"src","output_mode":"content"})"),
              IsOkAndHolds("src/a.txt:1:needle\n"));
}

TEST_P(GrepToolTest, NothingMatchedIsAnEmptyText) {
  // ripgrep exits with 1 when nothing matches, which must not count as a failure. The three calls
  // cover default paging, the unpaged result and an offset past the end; none may add a notice to
  // the empty text.
  put("f.txt", "abc\n");
  EXPECT_THAT(grep(R"({"pattern":"zzz","path":"f.txt"})"), IsOkAndHolds(""));
  EXPECT_THAT(grep(R"({"pattern":"zzz","path":"f.txt","head_limit":0})"), IsOkAndHolds(""));
  EXPECT_THAT(grep(R"({"pattern":"zzz","path":"f.txt","offset":3})"), IsOkAndHolds(""));
}

TEST_P(GrepToolTest, ContextOptionsApplyInContentModeOnly) {
  put("f.txt", "one\ntwo\nthree\nfour\nfive\n");
  // "-C" takes precedence over "context", and an explicit 0 counts as given, so no neighbouring
  // lines appear.
  EXPECT_THAT(grep(R"({"pattern":"three","path":"f.txt","output_mode":"content","-C":0,"context":1})"),
              IsOkAndHolds("3:three\n"));
  // ripgrep marks a context line with "-" after its number and a matching line with ":".
  EXPECT_THAT(grep(R"({"pattern":"three","path":"f.txt","output_mode":"content","context":1})"),
              IsOkAndHolds("2-two\n3:three\n4-four\n"));
  // "-B" and "-A" act separately, and the string "0" is accepted as a number: two lines before,
  // none after.
  EXPECT_THAT(grep(R"({"pattern":"three","path":"f.txt","output_mode":"content","-B":2,"-A":"0"})"),
              IsOkAndHolds("1-one\n2-two\n3:three\n"));
  // The upper-case pattern matches only through "-i", so that option works outside content mode,
  // while "context" leaves the count at 1.
  EXPECT_THAT(grep(R"({"pattern":"THREE","path":"f.txt","output_mode":"count","-i":true,"context":1})"),
              IsOkAndHolds("1\n"));
}

TEST_P(GrepToolTest, RefusesBadInputsWithTheirErrors) {
  put("f.txt", "abc\n");
  // The path does not exist in this call or the next, so getting the pattern errors shows that the
  // pattern is checked before the path.
  EXPECT_THAT(grep(R"({"path":"nowhere"})"), ErrorIs(Error::MissingPattern));
  EXPECT_THAT(grep(R"({"pattern":"","path":"nowhere"})"), ErrorIs(Error::EmptyPattern));
  EXPECT_THAT(grep(R"({"pattern":"a","path":"no/such"})"), ErrorIs(Error::PathNotFound));
  // The detail shows the resolved absolute path although the input was relative, which tells the
  // caller where the search looked.
  EXPECT_EQ(detail_, "path not found: '" + work_ + "/no/such' (用绝对路径或 ~/...?)");
  EXPECT_THAT(grep(R"({"pattern":"a","path":"f.txt","output_mode":"lines"})"),
              ErrorIs(Error::InvalidOutputMode));
  // This error leaves the slot empty here; refusing files_with_matches for an artifact does fill
  // it.
  EXPECT_EQ(detail_, "");
  // A type ripgrep does not know fails the run: exit 2, nothing printed.
  EXPECT_THAT(grep(R"({"pattern":"a","path":"f.txt","type":"nosuchtype"})"), ErrorIs(Error::GrepExecFailed));
  EXPECT_THAT(detail_, StartsWith("ripgrep failed (exit 2): "));
  EXPECT_LE(detail_.size(), std::string_view("ripgrep failed (exit 2): ").size() + kRipgrepFailureDetailBytes);
  // ripgrep names the type in its message; 300 bytes would end inside the two-byte "é" there,
  // so the quote stops before it.
  std::string longType = "x";
  // 200 characters of two bytes each make 400 bytes, so the 300-byte limit falls inside this run.
  for (int i = 0; i < 200; ++i) longType += "\xc3\xa9";
  EXPECT_THAT(grep(R"({"pattern":"a","path":"f.txt","type":")" + longType + "\"}"), ErrorIs(Error::GrepExecFailed));
  const std::string_view prefix = "ripgrep failed (exit 2): ";
  EXPECT_THAT(detail_, StartsWith(prefix));
  // The quote is 299 bytes because byte 300 is the first half of an "é". This holds while ripgrep
  // prints an even number of bytes before the type name: that text, the "x" and the whole pairs
  // then add up to 299.
  EXPECT_EQ(detail_.size(), prefix.size() + kRipgrepFailureDetailBytes - 1);
  EXPECT_TRUE(support::isValidUtf8(detail_));
}

TEST_P(GrepToolTest, AProcessSecretIsRefusedLikeRead) {
  // A count on the engine's own environment would give its keys away one guess at a time.
  ASSERT_EQ(::symlink("/proc/self/environ", (work_ + "/env-link").c_str()), 0);
  ASSERT_EQ(::symlink("/proc/self", (work_ + "/self-link").c_str()), 0);
  const std::string pid = std::to_string(::getpid());
  // Directories are listed as well as files, because a recursive search from /proc or a process
  // folder would reach the same files. The numeric pid, the links and the route through
  // /proc/self/root are other spellings of the same targets, so the check has to work on the
  // resolved path.
  const std::string refused[] = {
      "/proc/self/environ", "/proc/" + pid + "/environ", "/proc/thread-self/mem",
      "/proc/self/cmdline", "/proc/self",  "/proc/" + pid, "/proc/self/task", "/proc",
      "/proc/self/task/" + pid, "/proc/self/task/" + pid + "/environ", "env-link", "self-link",
      "/proc/self/root/proc/self/environ",
  };
  // The two link names are relative and resolve against this directory.
  context_.workingDirectory = work_;
  for (const std::string& path : refused) {
    SCOPED_TRACE(path);
    EXPECT_THAT(grep(R"({"pattern":"PATH=","path":")" + path + R"(","output_mode":"count"})"),
                ErrorIs(Error::DevicePathBlocked));
    EXPECT_THAT(detail_, HasSubstr("holds a process's secrets"));
    // Glob gets the same list, so both search tools have to keep the same path rule.
    EXPECT_THAT(runTool(&globTool, R"({"pattern":"*","path":")" + path + "\"}"),
                ErrorIs(Error::DevicePathBlocked));
  }
  // The rest of /proc is no secret.
  EXPECT_THAT(grep(R"({"pattern":"^processor","path":"/proc/cpuinfo","output_mode":"count"})"),
              IsOk());
}

// Run by the next test in a child process of its own, where RG_BIN names a wrapper that writes
// the environment it was started with: the process-wide ripgrep lookup happens only once.
TEST(GrepChildEnvironment, DISABLED_OneGrepInAChildProcess) {
  // No state root is set, so the child takes the in-memory form. The folder arrives through the
  // environment because a test body receives no arguments.
  ToolContext context;
  const char* folder = ::getenv("ORVANE_GREP_TEST_FOLDER");
  ASSERT_NE(folder, nullptr);
  context.workingDirectory = folder;
  EXPECT_THAT(grepTool(context, R"({"pattern":"x","path":"."})"), IsOk());
}

TEST(GrepChildEnvironment, RipgrepNeverSeesTheKgKey) {
  testing_support::TempDir dir;
  dir.write("f.txt", "x\n");
  // The real path is looked up here and written into the wrapper. If the wrapper searched for
  // ripgrep through RG_BIN, it would find itself.
  auto ripgrep = support::findRipgrep();
  ASSERT_THAT(ripgrep, IsOk());
  // The dump and the wrapper lie in the folder the child searches, so their content may turn up as
  // matches; the child therefore checks only that the call succeeds.
  const std::string dump = dir.file("rg-env.log");
  // "$@" passes the arguments on unchanged, and exec replaces the shell, so ripgrep's exit code
  // reaches the caller directly.
  const std::string wrapper = dir.write(
      "rg", fmt::format("#!/bin/sh\nenv > '{}'\nexec '{}' \"$@\"\n", dump, *ripgrep));
  ASSERT_EQ(::chmod(wrapper.c_str(), 0700), 0);
  char self[4096];
  // readlink writes no terminating zero, so the string below is built from the returned length n.
  const ssize_t n = ::readlink("/proc/self/exe", self, sizeof self - 1);
  ASSERT_GT(n, 0);
  // The filter picks the one disabled test, and the last argument is needed for gtest to run it at
  // all.
  const std::vector<std::string> argv = {std::string(self, static_cast<std::size_t>(n)),
                                         "--gtest_filter=GrepChildEnvironment.DISABLED_OneGrepInAChildProcess",
                                         "--gtest_also_run_disabled_tests"};
  // The key sits in the child's first environment, as it would in an engine started with it.
  std::vector<std::string> entries = {"RG_BIN=" + wrapper, "QUARNIKS_KG_API_KEY=kg-secret",
                                      "ORVANE_GREP_TEST_FOLDER=" + dir.path(),
                                      "PATH=" + std::string(::getenv("PATH") ? ::getenv("PATH") : "/usr/bin:/bin")};
  // The child gets only the entries listed here, so sanitizer settings have to be copied over by
  // hand.
  if (const char* options = ::getenv("ASAN_OPTIONS")) entries.push_back(std::string("ASAN_OPTIONS=") + options);
  // These pointers refer to the strings in entries, which must not change until the run is over.
  // The null pointer added last ends the list.
  std::vector<const char*> environment;
  for (const std::string& e : entries) environment.push_back(e.c_str());
  environment.push_back(nullptr);
  support::CapturedRunOptions options;
  options.environment = environment.data();
  options.timeoutMs = 60000;
  auto run = support::runProcessCaptured(argv, options);
  ASSERT_THAT(run, IsOk());
  EXPECT_EQ(run->exitCode, 0) << run->standardOutput << run->standardError;
  const std::string seen = testing_support::TempDir::read(dump);
  // This proves that the wrapper ran and wrote its dump; without it, an empty dump would satisfy
  // the check for the missing key.
  EXPECT_THAT(seen, HasSubstr("RG_BIN="));
  EXPECT_THAT(seen, Not(HasSubstr("QUARNIKS_KG_API_KEY")));
}

TEST_P(GrepToolTest, TheArtifactIdNeedsAStateRootAndNoPath) {
  put("f.txt", "abc\n");
  // The id is well formed but names no blob, which is enough because both refusals come before any
  // lookup.
  const std::string id = "sha256:" + std::string(64, 'a');
  if (!spooled()) {
    EXPECT_THAT(grep(R"({"pattern":"a","artifact_id":")" + id + "\"}"), ErrorIs(Error::ArtifactStoreRequired));
    // The pattern is missing too, so this fixes the order: the state root is checked before the
    // pattern.
    EXPECT_THAT(grep(R"({"artifact_id":")" + id + "\"}"), ErrorIs(Error::ArtifactStoreRequired));
    return;
  }
  EXPECT_THAT(grep(R"({"pattern":"a","path":"f.txt","artifact_id":")" + id + "\"}"),
              ErrorIs(Error::GrepTargetConflict));
  EXPECT_EQ(detail_, "pass either path or artifact_id, not both");
}

TEST_P(GrepToolTest, ACancelEndsTheCallWithAborted) {
  // The flag is raised before the call, so a pending cancel has to give Aborted and not an empty
  // result.
  abort_.store(support::kAbortBit);
  put("f.txt", "abc\n");
  EXPECT_THAT(grep(R"({"pattern":"a","path":"f.txt"})"), ErrorIs(Error::Aborted));
}

// Artifact mode: blobs published through the store itself.
class GrepArtifactTest : public ::testing::Test {
 protected:
  // The state root selects the spooled form, and the large budget keeps results inline, so grep()
  // below can return them as text.
  void SetUp() override {
    context_.artifactStoreRoot = dir_.path();
    context_.workingDirectory = dir_.path();
    context_.errorDetail = &detail_;
    context_.resultBudgetBytes = 1 << 20;
  }

  std::string publish(std::string_view bytes) {
    return testing_artifacts::publishBytes(dir_.path(), bytes).artifactId;
  }

  // The slot is cleared first, so a detail read afterwards belongs to this call. The kind of the
  // outcome is dropped.
  std::expected<std::string, Error> grep(std::string_view input) {
    detail_.clear();
    auto outcome = grepTool(context_, input);
    if (!outcome) return std::unexpected(outcome.error());
    return std::move(outcome->outputText);
  }

  testing_support::TempDir dir_;
  std::string detail_;
  ToolContext context_;
};

TEST_F(GrepArtifactTest, SearchesAPublishedBlobByItsId) {
  const std::string id = publish("alpha\nbeta one\ngamma\nbeta two\n");
  // For an artifact the default mode is content, not the list of files, and the lines carry no
  // file name.
  EXPECT_THAT(grep(R"({"pattern":"beta","artifact_id":")" + id + "\"}"),
              IsOkAndHolds("2:beta one\n4:beta two\n"));
  EXPECT_THAT(grep(R"({"pattern":"beta","artifact_id":")" + id + R"(","output_mode":"count"})"),
              IsOkAndHolds("2\n"));
  // One of two matches is shown, so the notice reads 1-1 of 2 and the next page starts at offset
  // 1.
  EXPECT_THAT(grep(R"({"pattern":"beta","artifact_id":")" + id + R"(","head_limit":1})"),
              IsOkAndHolds("2:beta one\n" + limitNotice(1, 1, 2, 1)));
  EXPECT_THAT(grep(R"({"pattern":"beta","artifact_id":")" + id + R"(","output_mode":"files_with_matches"})"),
              ErrorIs(Error::InvalidOutputMode));
  EXPECT_EQ(detail_, "output_mode files_with_matches is meaningless for a single artifact; use content or count");
}

TEST_F(GrepArtifactTest, RefusesIdsThatNameNoSearchableBlob) {
  // The store holds one blob, so ArtifactNotFound below concerns the id and not an empty store.
  publish("x\n");
  struct Case {
    const char* name;
    std::string id;
    Error want;
  };
  // The upper-case id has the right length and fails on letter case alone; the last id is well
  // formed and fails only at the lookup.
  const Case kCases[] = {
      {"upper-case digits", "sha256:" + std::string(64, 'A'), Error::InvalidArtifactId},
      {"short", "sha256:abc", Error::InvalidArtifactId},
      {"other prefix", "sha512:" + std::string(64, 'a'), Error::InvalidArtifactId},
      {"no such blob", "sha256:" + std::string(64, 'b'), Error::ArtifactNotFound},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    EXPECT_THAT(grep(R"({"pattern":"x","artifact_id":")" + c.id + "\"}"), ErrorIs(c.want));
    // The detail quotes the id and the error name, without the blob's path in the store.
    EXPECT_EQ(detail_, fmt::format("artifact '{}' is not searchable: {}", c.id, errorName(c.want)));
  }
  // A blob directory that is a link is refused before anything is opened.
  const std::string blobs = artifactBlobDir(dir_.path());
  // The directory is moved and linked back, so its content stays reachable and only the link can
  // cause the refusal. The same id gave ArtifactNotFound above, so the link check comes before the
  // lookup.
  fs::rename(blobs, blobs + ".moved");
  fs::create_directory_symlink(blobs + ".moved", blobs);
  const std::string id = "sha256:" + std::string(64, 'b');
  EXPECT_THAT(grep(R"({"pattern":"x","artifact_id":")" + id + "\"}"), ErrorIs(Error::ArtifactPathSymlink));
}

TEST(GrepTexts, RepairsCountsAndFailureRules) {
  // Pairs are taken from left to right and the result is not scanned again: four backslashes
  // become two, not one.
  EXPECT_EQ(repairDoubledBackslashes("a\\\\b\\\\\\\\c"), "a\\b\\\\c");
  // Three backslashes are one pair and a leftover: the pair becomes one and the leftover stays,
  // which makes two.
  EXPECT_EQ(repairDoubledBackslashes("\\\\\\"), "\\\\");
  // Without a pair the result is none rather than an unchanged copy, so a caller can tell that
  // there is nothing to retry.
  EXPECT_EQ(repairDoubledBackslashes("a\\b"), std::nullopt);
  EXPECT_EQ(repairDoubledBackslashes("\\"), std::nullopt);

  struct Count {
    std::string_view text;
    std::optional<std::uint64_t> want;
  };
  // The largest 64-bit value is accepted and one more gives none instead of wrapping to 0. An
  // underscore counts only between digits, so "_1" and "1_" are refused.
  const Count kCounts[] = {
      {"10", 10},      {" \t+1_000\t", 1000}, {"0", 0},           {"18446744073709551615", UINT64_MAX},
      {"18446744073709551616", std::nullopt}, {"-1", std::nullopt}, {"1.5", std::nullopt},
      {"ten", std::nullopt}, {"null", std::nullopt}, {"_1", std::nullopt}, {"1_", std::nullopt},
      {"+", std::nullopt}, {"", std::nullopt},
  };
  for (const Count& c : kCounts) {
    SCOPED_TRACE(std::string(c.text));
    EXPECT_EQ(parseGrepCount(c.text), c.want);
  }

  EXPECT_FALSE(ripgrepRunFailed(1, true, true));   // nothing matched
  EXPECT_FALSE(ripgrepRunFailed(2, false, false)); // some files unreadable, output kept
  EXPECT_FALSE(ripgrepRunFailed(2, true, true));
  EXPECT_TRUE(ripgrepRunFailed(2, true, false));
  EXPECT_TRUE(ripgrepRunFailed(3, true, true));
  // Read as unsigned, -9 is 4294967287 and so above 2. The next line shows that any output
  // outweighs the exit code.
  EXPECT_TRUE(ripgrepRunFailed(-9, true, true));
  EXPECT_FALSE(ripgrepRunFailed(-9, false, true));
}

TEST(GrepTexts, TheDescriptionNamesTheAgentToolOnlyWhenOffered) {
  ToolSetOptions plain;
  // The lower-case "agent" must not count, since tool names are compared exactly.
  plain.offeredToolNames = {"Read", "Grep", "agent"};
  ToolSetOptions withAgent;
  withAgent.offeredToolNames = {"Read", "Agent"};
  ToolSetOptions withTask;
  withTask.offeredToolNames = {"Task"};
  auto without = describeGrepTool(plain);
  auto with = describeGrepTool(withAgent);
  ASSERT_TRUE(without.has_value());
  ASSERT_TRUE(with.has_value());
  EXPECT_THAT(*without, StartsWith("A powerful search tool built on ripgrep\n\nUsage:\n- ALWAYS use Grep"));
  // The description itself holds two backslashes before "s" and "w"; the C++ literal doubles each
  // of them again.
  EXPECT_THAT(*without, HasSubstr("(e.g., \"log.*Error\", \"function\\\\s+\\\\w+\")\n"));
  EXPECT_THAT(*without, HasSubstr("Prefer narrowing the pattern over fetching everything.\n- Pattern syntax: "));
  EXPECT_THAT(*without, HasSubstr("(use `interface\\\\{\\\\}` to find `interface{}` in Go code)\n"));
  EXPECT_THAT(*without, HasSubstr("`struct \\\\{[\\\\s\\\\S]*?field`, use `multiline: true`\n"));
  EXPECT_THAT(*without, testing::EndsWith("(there is only one file to name), and path must be omitted."));
  EXPECT_THAT(*with, HasSubstr("everything.\n- Use Agent tool for open-ended searches requiring multiple rounds\n- Pattern syntax: "));
  // "Task" and "Agent" lead to the same text, and the added line says "Agent tool" in both cases.
  EXPECT_EQ(*describeGrepTool(withTask), *with);
  // The length difference is exactly the added line with one newline, which guards against other
  // text changing along with it.
  EXPECT_EQ(with->size(), without->size() + std::string_view("\n- Use Agent tool for open-ended searches requiring multiple rounds").size());
}

}  // namespace
}  // namespace engine::tools
