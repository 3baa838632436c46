/*
 * Runs a fake checker program through runPinnedChecker and compares the failure words that come
 * back. The fixture copies the program into a fresh directory, pins the copy's digest and builds a
 * request whose binding values match; a mode file beside the copy then selects how the program
 * misbehaves. Tests change the mode or the configuration before calling run, which reads both
 * anew. The tests at the end need no process: they check line framing, the derivation of the
 * request id and the exact text of the proposal and the request.
 */
#include "engine/tools/tasks/formal/formal_checker.h"

#include <sys/stat.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "engine/support/digest.h"
#include "engine/tools/tasks/formal/formal_request.h"
#include "engine/tools/tasks/formal/formal_snapshot.h"
#include "engine/tools/tasks/formal/formal_snapshot_test_doc.h"
#include "tests/support/matchers.h"
#include "tests/support/temp_dir.h"

namespace engine::tools::formal {
namespace {

using testing::ElementsAre;
using testing_support::ErrorIs;
using testing_support::IsOk;
namespace fs = std::filesystem;

// A copy of the fake checker with its sidecars in a fresh directory, and a real request of the
// default snapshot.
class FormalCheckerTest : public testing::Test {
 protected:
  // The order follows the data: the proposal and snapshot digests come first, the request id is
  // derived from them and the revision, and the request repeats the same values. A verdict that
  // echoes the request then fits binding_.
  void SetUp() override {
    checker_ = dir_.path() + "/checker";
    // The empty suffix copies the program itself; the other two copy the files that belong beside
    // it.
    for (std::string suffix : {"", ".provenance.json", ".build-receipt.json"}) {
      fs::copy_file(std::string(ORVANE_FAKE_FORMAL_CHECKER_PROGRAM) + suffix, checker_ + suffix);
    }
    auto accepted = checkFormalTaskSnapshot(*readFormalTaskSnapshot(SnapshotDoc{}.json()), 1);
    ASSERT_THAT(accepted, IsOk());
    std::string canonical = writeCanonicalSnapshot(*accepted);
    binding_.proposalSha256 = support::sha256Hex(writeFormalProposal(1, accepted->revision));
    binding_.snapshotSha256 = support::sha256Hex(canonical);
    binding_.snapshotRevision = accepted->revision;
    binding_.requestId = deriveFormalRequestId(binding_.proposalSha256, binding_.snapshotSha256,
                                               binding_.snapshotRevision);
    request_ = writeFormalRequest(binding_.requestId, binding_.proposalSha256,
                                  binding_.snapshotSha256, binding_.snapshotRevision,
                                  countSnapshotFacts(*accepted));
    config_.path = checker_;
    // The pin is measured from the copy, so an unchanged configuration passes the hash check.
    config_.sha256 = support::sha256Hex(testing_support::TempDir::read(checker_));
    // The largest accepted value, so that a slow machine does not turn other tests into time-outs.
    config_.timeoutMs = 30000;
  }

  // The checker gets no arguments beyond its path, so the mode travels in a file named after it.
  // Without that file the program does a clean run, and a mode stays in force until it is
  // overwritten.
  void setMode(const std::string& mode) { dir_.write("checker.mode", mode + "\n"); }

  // Checker failures arrive inside the record, so the expectation here trips only when the call
  // itself fails.
  CheckerRunRecord run(const std::atomic<std::uint8_t>* cancel = nullptr) {
    auto record = runPinnedChecker(config_, request_, binding_, cancel);
    EXPECT_THAT(record, IsOk());
    return record ? *record : CheckerRunRecord{};
  }

  testing_support::TempDir dir_;
  std::string checker_;
  FormalVerdictBinding binding_;
  std::string request_;
  FormalCheckerConfig config_;
};

TEST_F(FormalCheckerTest, CleanRunAcceptsTheVerdict) {
  CheckerRunRecord r = run();
  EXPECT_EQ(checkerFailureWord(r.kind), "none");
  ASSERT_TRUE(r.verdict.has_value());
  EXPECT_TRUE(r.verdict->admitted);
  EXPECT_EQ(r.binarySha256, config_.sha256);
  EXPECT_EQ(r.binaryBytes, fs::file_size(checker_));
  EXPECT_EQ(r.requestBytes, request_.size());
  EXPECT_EQ(r.exitCode, 0);
  ASSERT_TRUE(r.verdictLine.has_value());
  // The one byte of difference is the final LF, which is not part of the line or of its digest.
  EXPECT_EQ(r.verdictLine->size() + 1, r.standardOutput.size());
  EXPECT_EQ(r.verdictLineSha256, support::sha256Hex(*r.verdictLine));
}

TEST_F(FormalCheckerTest, CheckerFaultsAreFailureKinds) {
  struct Case {
    std::string mode;
    std::string_view want;
  };
  // The "crlf" row is the accepted one among the faults: a line ended by CR LF is valid.
  // "no-final-lf" shows that the line ending itself is required.
  const std::vector<Case> cases = {
      {"exit-1", "checker_nonzero"},
      {"stderr-byte", "checker_stderr"},
      {"two-lines", "malformed_verdict"},
      {"no-final-lf", "malformed_verdict"},
      {"extra-member", "malformed_verdict"},
      {"crlf", "none"},
      {"operation artifact_transition", "verdict_binding_mismatch"},
      {"admit-with-code invalid_reference", "inconsistent_verdict"},
      {"rewrite-self", "checker_changed_after_execution"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.mode);
    // "rewrite-self" changes the copy on disk. Restoring the program before each row keeps a
    // following row from failing on the pin instead of on its own fault.
    fs::copy_file(std::string(ORVANE_FAKE_FORMAL_CHECKER_PROGRAM), checker_,
                  fs::copy_options::overwrite_existing);
    setMode(c.mode);
    EXPECT_EQ(checkerFailureWord(run().kind), c.want);
  }
}

// A blocking verdict is a successful run: the kind stays None and the refusal is found in the
// verdict.
TEST_F(FormalCheckerTest, BlockingVerdictKeepsItsCodes) {
  setMode("block snapshot_truncated,claim_without_owner");
  CheckerRunRecord r = run();
  EXPECT_EQ(r.kind, CheckerFailureKind::None);
  ASSERT_TRUE(r.verdict.has_value());
  EXPECT_FALSE(r.verdict->admitted);
  // The words from the mode come back as numeric codes, and ElementsAre fixes their order as well
  // as their values.
  EXPECT_THAT(r.verdict->reasonCodes, ElementsAre(2, 4));
}

TEST_F(FormalCheckerTest, TimeoutStopsTheChecker) {
  setMode("sleep 60000");
  // Must stay within the accepted range, here at least 100, or the run would end as config_invalid
  // without starting the checker. The sleep is far longer than this, so the time-out ends it.
  config_.timeoutMs = 200;
  CheckerRunRecord r = run();
  EXPECT_EQ(checkerFailureWord(r.kind), "timeout");
  // The exit code is recorded only when the process run returns a result, and a time-out returns
  // an error instead.
  EXPECT_FALSE(r.exitCode.has_value());
}

TEST_F(FormalCheckerTest, AbortByteStopsTheChecker) {
  setMode("sleep 60000");
  std::atomic<std::uint8_t> abort{0};
  // The flag is set from a second thread because run blocks until the child is gone. The delay
  // lets the child start first, and the time-out of 30 seconds is too far off to end the run
  // before the flag does.
  std::thread setter([&] {
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    abort.store(1, std::memory_order_release);
  });
  CheckerRunRecord r = run(&abort);
  // The thread writes to a local variable, and destroying a thread that was not joined ends the
  // program, so the join comes before any check.
  setter.join();
  EXPECT_EQ(checkerFailureWord(r.kind), "aborted");
}

TEST_F(FormalCheckerTest, ConfigurationAndPinAreCheckedFirst) {
  struct Case {
    std::string name;
    std::function<void(FormalCheckerConfig&)> change;
    std::string_view want;
  };
  // 99 and 30001 lie one step outside the accepted range. "other pin" is well formed, so it passes
  // the configuration check and fails only at the comparison.
  const std::vector<Case> cases = {
      {"timeout 99", [](FormalCheckerConfig& c) { c.timeoutMs = 99; }, "config_invalid"},
      {"timeout 30001", [](FormalCheckerConfig& c) { c.timeoutMs = 30001; }, "config_invalid"},
      {"pin in capitals",
       [](FormalCheckerConfig& c) {
         // Upper case names the same digest, so the refusal is for its form alone.
         for (char& ch : c.sha256) ch = static_cast<char>(std::toupper(ch));
       },
       "config_invalid"},
      {"relative path", [](FormalCheckerConfig& c) { c.path = "checker"; }, "config_invalid"},
      {"other pin", [](FormalCheckerConfig& c) { c.sha256 = std::string(64, '0'); },
       "checker_hash_mismatch"},
      {"missing file", [](FormalCheckerConfig& c) { c.path += ".missing"; },
       "checker_open_failed"},
      {"directory", [this](FormalCheckerConfig& c) { c.path = dir_.path(); },
       "checker_not_regular"},
      {"empty file", [this](FormalCheckerConfig& c) { c.path = dir_.write("empty", ""); },
       "checker_size_invalid"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    FormalCheckerConfig saved = config_;
    // Changes the fixture's own configuration, which is why it is saved before and put back after;
    // otherwise the faults would add up from row to row.
    c.change(config_);
    CheckerRunRecord r = run();
    EXPECT_EQ(checkerFailureWord(r.kind), c.want);
    // No exit code means that the child was not run for any of these rows.
    EXPECT_FALSE(r.exitCode.has_value());
    config_ = saved;
  }
  // The accepted bounds of the time-out.
  for (std::int64_t timeout : {100, 30000}) {
    config_.timeoutMs = timeout;
    EXPECT_EQ(run().kind, CheckerFailureKind::None) << timeout;
  }
  // A mismatching pin still records the digest measured.
  config_.sha256 = std::string(64, '0');
  EXPECT_EQ(run().binarySha256, support::sha256Hex(testing_support::TempDir::read(checker_)));
}

TEST_F(FormalCheckerTest, RequestSizeIsBounded) {
  // Both ends of the range: nothing at all, and 65537 bytes, one over the limit. An empty request
  // shares the word for one that is too long.
  for (std::size_t size : {std::size_t{0}, kMaxRequestBytes + 1}) {
    auto r = runPinnedChecker(config_, std::string(size, '{'), binding_, nullptr);
    ASSERT_THAT(r, IsOk());
    EXPECT_EQ(checkerFailureWord(r->kind), "request_oversize");
    EXPECT_TRUE(r->binarySha256.empty());  // never hashed
  }
}

TEST(FormalVerdictFrame, FramesOneObjectLine) {
  EXPECT_EQ(frameVerdictLine("{}\n"), "{}");
  EXPECT_EQ(frameVerdictLine("{\"a\":1}\r\n"), "{\"a\":1}");
  // Each text breaks one framing rule: no LF, no object, a second line, a leading character or a
  // surplus CR. In the last one, removing one LF leaves another at the end, where the closing
  // brace should be.
  for (std::string_view bad : {"{}", "\n", "{}\n{}\n", "x{}\n", "{}\r\r\n", "", "{}\r\n\n"}) {
    EXPECT_EQ(frameVerdictLine(bad), std::nullopt) << bad;
  }
}

// Changes one input at a time, so an input left out of the hash would give an equal id and fail
// the test.
TEST(FormalRequestId, DependsOnEachOfItsThreeInputs) {
  const std::string a(64, 'a'), b(64, 'b'), c(64, 'c'), d(64, 'd');
  std::string base = deriveFormalRequestId(a, b, c);
  EXPECT_EQ(base, deriveFormalRequestId(a, b, c));
  EXPECT_NE(base, deriveFormalRequestId(d, b, c));
  EXPECT_NE(base, deriveFormalRequestId(a, d, c));
  EXPECT_NE(base, deriveFormalRequestId(a, b, d));
  std::string bytes = "quarniks-formal-request-id-v1";
  // The zero byte is appended on its own, because a string built from a literal ends at the first
  // zero byte.
  bytes += '\0';
  // Recomputes the id from its parts: the tag, the zero byte and three texts of 64 characters.
  // Their fixed length marks where each ends, so no separators are needed between them.
  EXPECT_EQ(base, support::sha256Hex(bytes + a + b + c));
}

TEST(FormalProposal, IsWrittenInItsFixedForm) {
  // The exact text matters because its digest goes into the request id: a different member order
  // or one added space would change both.
  EXPECT_EQ(writeFormalProposal(7, std::string(64, 'f')),
            "{\"schema_version\":\"quarniks-formal-proposal-v1\",\"operation\":\"task_audit\","
            "\"proposal_origin\":\"deterministic_kiln_read_only_audit\",\"root_task_id\":7,"
            "\"snapshot_revision\":\"" + std::string(64, 'f') + "\",\"mutation\":\"none\"}");
}

TEST(FormalRequest, IsWrittenInItsFixedForm) {
  // Only two counts are set, so the expected text also shows the defaults of the others.
  SnapshotFacts facts;
  facts.taskCount = 3;
  facts.openCount = 1;
  // Four different letters, so two arguments in the wrong order would show in the text.
  const std::string a(64, 'a'), b(64, 'b'), c(64, 'c'), d(64, 'd');
  EXPECT_EQ(writeFormalRequest(a, b, c, d, facts),
            "{\"schema_version\":\"quarniks-formal-request-v1\",\"request_id\":\"" + a +
                "\",\"operation\":\"task_audit\",\"proposal_sha256\":\"" + b +
                "\",\"snapshot_sha256\":\"" + c + "\",\"snapshot_revision\":\"" + d +
                "\",\"expected_checker_version\":\"quarniks-formal-kernel-v2\",\"facts\":{"
                "\"schema_supported\":true,\"snapshot_bounded\":true,\"task_count\":3,"
                "\"open_count\":1,\"claimed_count\":0,\"completed_count\":0,\"failed_count\":0,"
                "\"claimed_with_owner_count\":0,\"reachable_task_count\":0,"
                "\"terminal_with_evidence_count\":0,\"invalid_reference_count\":0,"
                "\"truncated\":false,\"proposal_bound\":true,\"preserves_tasks\":true,"
                "\"preserves_evidence\":true,\"preserves_recovery\":true,"
                "\"preserves_schema\":true,\"contradiction_safe\":true,\"reversible\":true}}");
}

}  // namespace
}  // namespace engine::tools::formal
