// FormalAuditTask end to end: the environment, the snapshot fetched from the fake side tool,
// the fake checker run as a real child process, its sidecars, the receipt and the bundle files.
#include "engine/tools/tasks/formal/formal_audit.h"

#include <dirent.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "engine/kg/kg_transport.h"
#include "engine/support/digest.h"
#include "engine/tools/core/tool_context.h"
#include "engine/tools/tasks/formal/formal_files_test.h"
#include "engine/tools/tasks/formal/formal_provenance.h"
#include "engine/tools/tasks/formal/formal_snapshot.h"
#include "engine/tools/tasks/formal/formal_snapshot_test_doc.h"
#include "platform/json/parse.h"
#include "tests/support/matchers.h"
#include "tests/support/scoped_env.h"
#include "tests/support/temp_dir.h"

namespace engine::tools::formal {
namespace {

using testing::ElementsAre;
using testing_support::ErrorIs;
using testing_support::IsOk;
using testing_support::IsOkAndHolds;
using testing_support::ScopedEnv;
using testing_support::TempDir;
namespace fs = std::filesystem;
namespace json = platform::json;

// The member at a dotted path of a parsed receipt; a missing step fails the test.
const json::Value& at(const json::Value& root, std::string_view path) {
  // Static, so that the reference returned after a failed lookup stays valid for the caller, which
  // goes on with a null value.
  static const json::Value missing;
  const json::Value* v = &root;
  while (!path.empty()) {
    const std::size_t dot = path.find('.');
    // For "pipeline.failure_kind" the first round finds "pipeline" and leaves "failure_kind". The
    // second finds no dot, takes the whole rest and empties the path, which ends the loop.
    v = v->find(path.substr(0, dot));
    if (v == nullptr) {
      ADD_FAILURE() << "no member " << path;
      return missing;
    }
    path = dot == std::string_view::npos ? std::string_view{} : path.substr(dot + 1);
  }
  return *v;
}
std::string word(const json::Value& root, std::string_view path) {
  // A null or a number gives the placeholder text, so a comparison with an expected word fails
  // with a readable message. Tests that expect null use at() and isNull() instead.
  return std::string(at(root, path).asString().value_or("<not a string>"));
}

// A workspace, a copy of the fake checker with its sidecars, the checker variables pointing at
// it, and a ready command-line transport over the fake side tool answering `snapshot.json`.
class FormalAuditTest : public testing::Test {
 protected:
  void SetUp() override {
    checker_ = dir_.file("checker");
    // The empty suffix copies the checker itself and the other two its sidecars. Tests can then
    // rewrite or remove them without touching the built program.
    for (std::string suffix : {"", ".provenance.json", ".build-receipt.json"}) {
      fs::copy_file(std::string(ORVANE_FAKE_FORMAL_CHECKER_PROGRAM) + suffix, checker_ + suffix);
    }
    // The pin is the digest of the copy as built. The mode goes into a separate file, so changing
    // it leaves the pin valid.
    pin_ = support::sha256Hex(TempDir::read(checker_));
    workspace_ = dir_.file("ws");
    fs::create_directory(workspace_);
    setEnv("QUARNIKS_FORMAL_KERNEL_PATH", checker_);
    setEnv("QUARNIKS_FORMAL_KERNEL_SHA256", pin_);
    // The largest accepted value, so that a test which does not set its own limit is unlikely to
    // meet the timeout.
    setEnv("QUARNIKS_FORMAL_KERNEL_TIMEOUT_MS", "30000");
    // Unset selects the default index under the workspace. An empty value would turn telemetry off
    // instead.
    setEnv("QUARNIKS_FORMAL_TELEMETRY_PATH", std::nullopt);
    setEnv("FAKE_VEXLIN_SNAPSHOT", dir_.file("snapshot.json"));
    setEnv("FAKE_VEXLIN_ARGV_LOG", dir_.file("argv.log"));
    setEnv("FAKE_VEXLIN_SCRIPT", std::nullopt);
    transport_.kind = KgTransportKind::exclusive_cli;
    transport_.storePath = dir_.file("store.kg");
    transport_.executablePath = ORVANE_FAKE_VEXLIN_PROGRAM;
    // With this flag false the handler ends with vexlin_unavailable before it sends a command.
    transport_.storeReady = true;
    context_.kgTransport = &transport_;
    context_.abortFlag = &abort_;
    context_.workspaceRoot = workspace_;
    // The line feed is part of the side tool's framing and must be there. Without it the answer is
    // a fetch failure and the snapshot is not judged at all.
    answer(SnapshotDoc{}.json() + "\n");
  }

  // No value passes a null pointer and unsets the variable, while an empty string sets it to
  // empty. The tests rely on the difference: an unset timeout means 5000, an empty one is invalid.
  void setEnv(const char* name, const std::optional<std::string>& value) {
    values_.push_back(value.value_or(""));
    env_.push_back(std::make_unique<ScopedEnv>(name, value ? values_.back().c_str() : nullptr));
  }
  // The bytes are used as given, so the caller adds the final line feed, or leaves it out to test
  // the framing.
  void answer(const std::string& bytes) { dir_.write("snapshot.json", bytes); }
  // The mode file stays until it is rewritten, so it also applies to later audits of the same
  // test.
  void setMode(const std::string& mode) { dir_.write("checker.mode", mode + "\n"); }

  // The tool's answer for the input, parsed; the text is kept in receiptText_.
  json::Value audit(std::string_view input = R"({"root_task_id":1})") {
    auto got = runFormalAuditTask(context_, input);
    EXPECT_THAT(got, IsOk());
    // The checks here do not stop the test, because the function has to return a value. After an
    // error the text is an empty object, and each later lookup reports its own failure.
    receiptText_ = got.value_or("{}");
    auto parsed = json::parse(receiptText_);
    EXPECT_TRUE(parsed.has_value()) << receiptText_;
    return parsed ? std::move(*parsed) : json::Value::object();
  }

  std::string indexPath() const { return workspace_ + std::string(kTelemetryDefaultSuffix); }
  // The event id is the directory name, so it has to be read from the receipt first. The path
  // holds only for the default telemetry place; a configured index has its bundles beside it.
  std::string bundleDir(const json::Value& receipt) const {
    return workspace_ + "/research/formal-control/artifacts-v1/" +
           word(receipt, "artifact_bundle.event_id");
  }

  // Declared first and so destroyed last, after the transport and context that hold paths into it.
  TempDir dir_;
  std::string checker_;
  std::string pin_;
  std::string workspace_;
  std::vector<std::string> values_;
  std::vector<std::unique_ptr<ScopedEnv>> env_;
  KgTransport transport_;
  // The context points to this byte, and a value other than 0 stops a running checker. A test may
  // set it from another thread while the audit runs.
  support::AbortFlag abort_{0};
  ToolContext context_;
  // The exact text matters, because the receipt file and the index line's receipt_sha256 are
  // compared with these bytes and not with the parsed value.
  std::string receiptText_;
};

TEST_F(FormalAuditTest, NoConfigurationGivesAReceiptWithoutChecker) {
  // Both variables have to go: either one alone counts as invalid configuration, not as a missing
  // one.
  setEnv("QUARNIKS_FORMAL_KERNEL_PATH", std::nullopt);
  setEnv("QUARNIKS_FORMAL_KERNEL_SHA256", std::nullopt);
  json::Value r = audit();
  EXPECT_EQ(word(r, "pipeline.failure_kind"), "config_missing");
  EXPECT_TRUE(at(r, "checker").isNull());
  EXPECT_TRUE(at(r, "identity").isNull());
  EXPECT_TRUE(at(r, "verdict").isNull());
  EXPECT_EQ(word(r, "work_cell.andon.reason_code"), "formal_configuration_unavailable");
  EXPECT_EQ(at(r, "work_cell.andon.permitted_recovery").asArray()->at(0).asString(),
            "configure_pinned_formal_kernel");
  EXPECT_EQ(word(r, "work_cell.phase"), "blocked");
  // The early end reports a single wall-clock value as both start and finish.
  EXPECT_EQ(at(r, "started_wall_ns").asInt64(), at(r, "finished_wall_ns").asInt64());
  // No command was sent; the evidence of the early end is the receipt and the manifest alone,
  // in the workspace's default telemetry place.
  EXPECT_FALSE(fs::exists(dir_.file("argv.log")));
  EXPECT_THAT(listDir(bundleDir(r)), ElementsAre("manifest.json", "receipt.json"));
  EXPECT_TRUE(at(r, "artifact_bundle.persisted").asBool().value_or(false)) << receiptText_;
  // Telemetry is configured separately from the checker, so even this audit leaves a persisted
  // receipt and an index.
  EXPECT_TRUE(at(r, "pipeline.telemetry_configured").asBool().value_or(false));
  EXPECT_TRUE(fs::exists(indexPath()));
}

TEST_F(FormalAuditTest, BadConfigurationIsConfigInvalid) {
  struct Case {
    const char* name;
    std::optional<std::string> value;
  };
  // The same digest in capitals names the same bytes but is still refused, since the pin must be
  // in lower case.
  std::string capitals = pin_;
  for (char& c : capitals) c = static_cast<char>(std::toupper(c));
  // The timeouts 99 and 30001 lie one step outside 100 to 30000, and an underscore is accepted
  // only between digits. The pins of 63 and 65 characters miss the length by one. An empty timeout
  // or path is invalid; it counts neither as unset nor as a default.
  const std::vector<Case> cases = {
      {"QUARNIKS_FORMAL_KERNEL_TIMEOUT_MS", "99"},
      {"QUARNIKS_FORMAL_KERNEL_TIMEOUT_MS", "30001"},
      {"QUARNIKS_FORMAL_KERNEL_TIMEOUT_MS", ""},
      {"QUARNIKS_FORMAL_KERNEL_TIMEOUT_MS", "5000 "},
      {"QUARNIKS_FORMAL_KERNEL_TIMEOUT_MS", "_5000"},
      {"QUARNIKS_FORMAL_KERNEL_TIMEOUT_MS", "5000_"},
      {"QUARNIKS_FORMAL_KERNEL_SHA256", capitals},
      {"QUARNIKS_FORMAL_KERNEL_SHA256", pin_.substr(1)},
      {"QUARNIKS_FORMAL_KERNEL_SHA256", pin_ + "0"},
      {"QUARNIKS_FORMAL_KERNEL_SHA256", std::nullopt},  // the path alone
      {"QUARNIKS_FORMAL_KERNEL_PATH", std::nullopt},    // the pin alone
      {"QUARNIKS_FORMAL_KERNEL_PATH", "checker"},
      {"QUARNIKS_FORMAL_KERNEL_PATH", "C:checker"},
      {"QUARNIKS_FORMAL_KERNEL_PATH", ""},
  };
  // Each round first sets all three variables to good values and then spoils one, so the refusal
  // can only come from the variable named in the trace.
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.name) + "=" + c.value.value_or("<unset>"));
    ::setenv("QUARNIKS_FORMAL_KERNEL_PATH", checker_.c_str(), 1);
    ::setenv("QUARNIKS_FORMAL_KERNEL_SHA256", pin_.c_str(), 1);
    ::setenv("QUARNIKS_FORMAL_KERNEL_TIMEOUT_MS", "30000", 1);
    if (c.value) {
      ::setenv(c.name, c.value->c_str(), 1);
    } else {
      ::unsetenv(c.name);
    }
    json::Value r = audit();
    EXPECT_EQ(word(r, "pipeline.failure_kind"), "config_invalid");
    EXPECT_TRUE(at(r, "checker").isNull());
    EXPECT_EQ(word(r, "work_cell.andon.reason_code"), "formal_configuration_unavailable");
  }
  // No round sent a command, which shows that the configuration is judged before the snapshot is
  // fetched.
  EXPECT_FALSE(fs::exists(dir_.file("argv.log")));
}

TEST_F(FormalAuditTest, TimeoutSyntaxAndBounds) {
  struct Case {
    std::optional<std::string> text;
    std::int64_t want;
  };
  // Signs and separators drop out before the range check: "+1_000" is read as 1000, and "2__5_0"
  // as 250, since a run of underscores between digits counts like one. Both ends of the range, 100
  // and 30000, are accepted.
  for (const Case& c : std::vector<Case>{{std::nullopt, 5000},
                                         {"100", 100},
                                         {"30000", 30000},
                                         {"+1_000", 1000},
                                         {"2__5_0", 250}}) {
    SCOPED_TRACE(c.text.value_or("<unset>"));
    setEnv("QUARNIKS_FORMAL_KERNEL_TIMEOUT_MS", c.text);
    // The reader is called directly and looks at the environment anew, so each setEnv takes effect
    // without building a new fixture.
    CheckerConfigReading reading = readFormalCheckerConfig();
    EXPECT_EQ(reading.state, CheckerConfigState::Configured);
    EXPECT_EQ(reading.config.timeoutMs, c.want);
    EXPECT_EQ(reading.config.path, checker_);
  }
}

TEST_F(FormalAuditTest, InputIsCheckedEvenWithoutConfiguration) {
  setEnv("QUARNIKS_FORMAL_KERNEL_PATH", std::nullopt);
  setEnv("QUARNIKS_FORMAL_KERNEL_SHA256", std::nullopt);
  // With the checker unset, a good input would end in a config_missing receipt. Getting the tool's
  // own error instead shows that the input is checked first.
  EXPECT_THAT(runFormalAuditTask(context_, R"({"root_task_id":0})"),
              ErrorIs(Error::InvalidRootTaskId));
  // The root id is fine here; the additional member alone makes the input invalid.
  EXPECT_THAT(runFormalAuditTask(context_, R"({"root_task_id":7,"depth":2})"),
              ErrorIs(Error::InvalidArguments));
  EXPECT_TRUE(listDir(workspace_).empty());  // no receipt persisted for refused input
}

TEST(FormalAuditInput, ReadsOneWholeRootId) {
  struct Case {
    std::string_view input;
    std::expected<std::uint64_t, Error> want;
  };
  // The value 18446744073709551615 is the largest 64-bit number and must arrive exactly; the next
  // one is refused and does not wrap to 0. Zero has its own error, as a number and as a string. A
  // repeated key is refused even when both values agree, and 5.0 counts as whole while 1.5 does
  // not.
  const std::vector<Case> cases = {
      {R"({"root_task_id":7})", 7},
      {R"({"root_task_id":"7"})", 7},
      {R"({"root_task_id":"+1_024"})", 1024},
      {R"({"root_task_id":5.0})", 5},
      {R"({"root_task_id":18446744073709551615})", 18446744073709551615ull},
      {R"({"root_task_id":0})", std::unexpected(Error::InvalidRootTaskId)},
      {R"({"root_task_id":"0"})", std::unexpected(Error::InvalidRootTaskId)},
      {R"({"root_task_id":-1})", std::unexpected(Error::InvalidArguments)},
      {R"({"root_task_id":1.5})", std::unexpected(Error::InvalidArguments)},
      {R"({"root_task_id":18446744073709551616})", std::unexpected(Error::InvalidArguments)},
      {R"({"root_task_id":true})", std::unexpected(Error::InvalidArguments)},
      {R"({"root_task_id":"_7"})", std::unexpected(Error::InvalidArguments)},
      {R"({"root_task_id":"7 "})", std::unexpected(Error::InvalidArguments)},
      {R"({"root_task_id":1,"root_task_id":1})", std::unexpected(Error::InvalidArguments)},
      {R"({})", std::unexpected(Error::InvalidArguments)},
      {R"([7])", std::unexpected(Error::InvalidArguments)},
      {R"(7)", std::unexpected(Error::InvalidArguments)},
  };
  for (const Case& c : cases) {
    // Comparing the whole expected checks the value or the error kind in one step, so a refusal
    // for the wrong reason fails too.
    EXPECT_EQ(parseFormalAuditInput(c.input), c.want) << c.input;
  }
}

TEST_F(FormalAuditTest, SideToolNotReadySendsNoCommand) {
  // Two ways of not being ready must look the same in the receipt: a transport whose store is not
  // ready, and no transport at all.
  for (bool withTransport : {true, false}) {
    SCOPED_TRACE(withTransport);
    transport_.storeReady = false;
    context_.kgTransport = withTransport ? &transport_ : nullptr;
    json::Value r = audit();
    EXPECT_EQ(word(r, "pipeline.failure_kind"), "vexlin_unavailable");
    // No command was sent, so there is no side tool error to quote, and both source fields are
    // null.
    EXPECT_TRUE(at(r, "pipeline.source_error").isNull());
    EXPECT_TRUE(at(r, "pipeline.source_detail").isNull());
    EXPECT_EQ(word(r, "work_cell.andon.reason_code"), "observation_source_unavailable");
    // The checker is configured but never ran: its run fields are all null.
    EXPECT_EQ(word(r, "checker.expected_sha256"), pin_);
    EXPECT_EQ(word(r, "checker.expected_version"), "quarniks-formal-kernel-v2");
    for (std::string_view field : {"checker.actual_sha256", "checker.binary_bytes",
                                   "checker.exit_code", "checker.runtime_failure_kind"}) {
      EXPECT_TRUE(at(r, field).isNull()) << field;
    }
    // The latency is exactly 0 and not merely small, because no fetch was started.
    EXPECT_EQ(at(r, "phase_latency_ns.snapshot_fetch").asUint64(), 0u);
  }
  EXPECT_FALSE(fs::exists(dir_.file("argv.log")));
}

TEST_F(FormalAuditTest, SnapshotCommandLine) {
  (void)audit(R"({"root_task_id":"1"})");
  // The limits are fixed arguments of the command. The "--" ends the options, so the root id after
  // it cannot be read as one.
  const std::string bounds =
      "\",\"--max-tasks\",\"256\",\"--max-edges\",\"1024\",\"--max-chars\",\"200000\",\"--\",\"1\"]\n";
  // The whole log is compared, so a second command or an additional argument would also fail the
  // test.
  EXPECT_EQ(TempDir::read(dir_.file("argv.log")),
            "[\"task-snapshot\",\"" + dir_.file("store.kg") + bounds);
  // A daemon-owned store is named so.
  fs::remove(dir_.file("argv.log"));
  // The fixed word takes the place of the store path; the limits and the id stay as they were.
  transport_.storeDaemonOwned = true;
  (void)audit(R"({"root_task_id":"1"})");
  EXPECT_EQ(TempDir::read(dir_.file("argv.log")), "[\"task-snapshot\",\"daemon-owned" + bounds);
}

TEST_F(FormalAuditTest, AnswerWithoutLineFeedOrObjectIsAFetchFailure) {
  // The body is a complete JSON object, so the absent line feed is the only thing that can be
  // refused.
  answer("{}");
  json::Value r = audit(R"({"root_task_id":7})");
  EXPECT_EQ(word(r, "pipeline.failure_kind"), "snapshot_fetch_failed");
  EXPECT_EQ(word(r, "pipeline.source_error"), "Data");
  EXPECT_EQ(word(r, "pipeline.source_detail"), "task-snapshot 7 缺少 CLI LF 框架: {}");
  // The receipt quotes the same text that the transport keeps as its last error.
  EXPECT_EQ(transport_.lastError(), "task-snapshot 7 缺少 CLI LF 框架: {}");
  EXPECT_EQ(word(r, "work_cell.andon.reason_code"), "observation_source_unavailable");

  // 500 bytes that are no object: the excerpt is the first 200 bytes after trimming.
  std::string body(500, 'x');
  // The first byte differs from the rest to mark where the excerpt begins. An excerpt cut before
  // trimming would start with the two spaces and hold only 198 bytes of the body.
  body[0] = 'a';
  answer("  " + body + "\n");
  r = audit(R"({"root_task_id":7})");
  EXPECT_EQ(word(r, "pipeline.source_detail"),
            "task-snapshot 7 非 JSON object: " + body.substr(0, 200));

  // The same empty object with its line feed passes the framing and is judged as a snapshot.
  answer("{}\n");
  r = audit(R"({"root_task_id":7})");
  EXPECT_EQ(word(r, "pipeline.failure_kind"), "snapshot_invalid");
  EXPECT_EQ(word(r, "pipeline.source_error"), "InvalidJson");
}

TEST_F(FormalAuditTest, FailingCommandRecordsTheSideToolsError) {
  fs::remove(dir_.file("snapshot.json"));  // the fake answers NotFound
  json::Value r = audit();
  EXPECT_EQ(word(r, "pipeline.failure_kind"), "snapshot_fetch_failed");
  EXPECT_EQ(word(r, "pipeline.source_error"), "Data");
  // The detail is the transport's own error text, unchanged. The fixed detail is used only when
  // there is no such text.
  EXPECT_EQ(word(r, "pipeline.source_detail"), transport_.lastError());
  EXPECT_THAT(word(r, "pipeline.source_detail"), testing::HasSubstr("NotFound"));
}

TEST_F(FormalAuditTest, FailureWithoutErrorTextGetsTheFixedDetail) {
  // The length pins the wording of the constant, so a change to the text that alters its size
  // stops the build here.
  static_assert(kSnapshotFetchFailedDetail.size() == 124);
  // An exit without an error kind is transient: retried, and no error text is recorded.
  dir_.write("script.json", R"({"task-snapshot":{"exit":1,"stdout":"","stderr":""}})");
  setEnv("FAKE_VEXLIN_SCRIPT", dir_.file("script.json"));
  json::Value r = audit();
  EXPECT_EQ(word(r, "pipeline.failure_kind"), "snapshot_fetch_failed");
  EXPECT_EQ(word(r, "pipeline.source_error"), "Transient");
  // The transport recorded no text for this failure, so the receipt falls back to the constant and
  // the detail is not left empty.
  EXPECT_EQ(word(r, "pipeline.source_detail"), kSnapshotFetchFailedDetail);
  const std::string calls = TempDir::read(dir_.file("argv.log"));
  // The fake logs one line per call, so three lines mean the first call and two retries.
  EXPECT_EQ(std::count(calls.begin(), calls.end(), '\n'), 3);  // three attempts
}

TEST_F(FormalAuditTest, SnapshotSizeIsBounded) {
  // The two sizes lie just outside the accepted range at either end: nothing at all, and one byte
  // more than kMaxSnapshotBytes.
  for (std::size_t size : {std::size_t{0}, kMaxSnapshotBytes + 1}) {
    SCOPED_TRACE(size);
    // The audit is called directly because blank text is no JSON object and would already fail as
    // a fetch. Telemetry is off, yet the outcome stays snapshot_invalid, so an earlier failure is
    // not replaced by telemetry_not_persisted.
    auto got = runFormalAudit(1, std::string(size, ' '), readFormalCheckerConfig().config,
                              std::nullopt, nullptr, AuditStart{}, 0);
    ASSERT_THAT(got, IsOk());
    auto r = json::parse(*got);
    ASSERT_TRUE(r.has_value());
    EXPECT_EQ(word(*r, "pipeline.failure_kind"), "snapshot_invalid");
    EXPECT_EQ(word(*r, "pipeline.source_error"), "ResourceLimit");
  }
}

TEST_F(FormalAuditTest, RefusedSnapshotsNeverStartTheChecker) {
  struct Case {
    std::string name;
    SnapshotDoc doc;
    std::string want;
  };
  SnapshotDoc descending;
  // The ids run 1, 3, 2. The tasks themselves are complete, and only their order breaks the
  // canonical form.
  descending.tasks = {{1, "open", std::nullopt, "root"},
                      {3, "completed", std::nullopt, "done"},
                      {2, "claimed", "agent-a", "child"}};
  SnapshotDoc cycle;
  cycle.tasks = {{1, "open", std::nullopt, "root"},
                 {2, "open", std::nullopt, "a"},
                 {3, "open", std::nullopt, "b"}};
  // Task 1 leads to 2, 2 to 3, and 3 back to 2, so the cycle lies below the root and does not
  // include it.
  cycle.hierarchy = {{1, 2}, {2, 3}, {3, 2}};
  // The other lists are emptied so that no other relation in the document can cause a different
  // refusal.
  cycle.verified = {};
  cycle.evidence = {};
  cycle.dependencies = {};
  SnapshotDoc otherRoot;
  // The snapshot says root 2 while audit() asks for root 1 by default.
  otherRoot.root = 2;
  for (const Case& c : std::vector<Case>{{"descending ids", descending, "NonCanonicalOrder"},
                                         {"a->b, b->a", cycle, "HierarchyCycle"},
                                         {"another root", otherRoot, "RootMismatch"}}) {
    SCOPED_TRACE(c.name);
    answer(c.doc.json() + "\n");
    setMode("rewrite-self");  // a checker that ran would change its file
    json::Value r = audit();
    EXPECT_EQ(word(r, "pipeline.failure_kind"), "snapshot_invalid");
    EXPECT_EQ(word(r, "pipeline.source_error"), c.want);
    EXPECT_EQ(word(r, "work_cell.andon.reason_code"), "observation_contract_invalid");
    EXPECT_TRUE(at(r, "identity").isNull());
    EXPECT_TRUE(at(r, "checker.runtime_failure_kind").isNull());
    // The digest still equals the pin, so the mode that rewrites the checker had no effect and the
    // checker did not run.
    EXPECT_EQ(support::sha256Hex(TempDir::read(checker_)), pin_);
    EXPECT_THAT(listDir(bundleDir(r)),
                ElementsAre("manifest.json", "receipt.json", "snapshot-source.bin"));
    // The source file holds the refused bytes as fetched, without the framing line feed, so the
    // refusal can be reproduced from the bundle.
    EXPECT_EQ(TempDir::read(bundleDir(r) + "/snapshot-source.bin"), c.doc.json());
  }
}

TEST_F(FormalAuditTest, CanonicalFormOfOneSnapshotIsStable) {
  std::string compact = SnapshotDoc{}.json();
  std::string spaced;
  for (char c : compact) {
    spaced += c;
    // This works on plain characters and would also add spaces inside a string. The document's
    // strings must therefore contain no comma or colon, or the canonical texts would rightly
    // differ.
    if (c == ',' || c == ':') spaced += ' ';
  }
  std::vector<std::string> canonical;
  // The first two rounds repeat the same text to show a stable result, and the third shows that
  // spacing does not matter.
  for (const std::string& text : {compact, compact, spaced}) {
    answer(text + "\n");
    json::Value r = audit();
    ASSERT_EQ(word(r, "pipeline.failure_kind"), "none");
    canonical.push_back(TempDir::read(bundleDir(r) + "/snapshot.json"));
    // The digest in the receipt is that of the bundle's snapshot.json, so a reader can check it
    // against the file.
    EXPECT_EQ(word(r, "identity.snapshot_sha256"), support::sha256Hex(canonical.back()));
  }
  EXPECT_EQ(canonical[0], canonical[1]);
  EXPECT_EQ(canonical[0], canonical[2]);
}

TEST_F(FormalAuditTest, CleanRunPersistsTheBundleAndTheIndexLine) {
  json::Value r = audit();
  EXPECT_EQ(word(r, "schema_version"), "quarniks-formal-audit-receipt-v1");
  EXPECT_EQ(word(r, "pipeline.failure_kind"), "none");
  EXPECT_EQ(word(r, "work_cell.phase"), "verified");
  EXPECT_EQ(at(r, "work_cell.pipeline_admitted").asBool(), true);
  EXPECT_EQ(at(r, "pipeline.admitted").asBool(), true);
  EXPECT_EQ(at(r, "artifact_bundle.persisted").asBool(), true);
  EXPECT_EQ(at(r, "work_cell.andon.tripped").asBool(), false);
  EXPECT_TRUE(at(r, "work_cell.andon.reason_code").isNull());
  EXPECT_EQ(word(r, "checker.runtime_failure_kind"), "none");
  EXPECT_EQ(word(r, "checker.actual_sha256"), pin_);
  EXPECT_EQ(at(r, "checker.exit_code").asInt64(), 0);
  EXPECT_EQ(word(r, "checker.provenance.host_os"), "Linux");
  // The fixture's document has a revision of 64 letters "a". The work cell repeats it here, while
  // in a blocked audit the field is null.
  EXPECT_EQ(word(r, "work_cell.snapshot_revision"), std::string(64, 'a'));
  EXPECT_EQ(at(r, "identity.root_task_id").asUint64(), 1u);
  EXPECT_EQ(at(r, "identity.facts.task_count").asUint64(), 3u);
  EXPECT_EQ(at(r, "verdict.checker_admitted").asBool(), true);

  const std::string event = word(r, "artifact_bundle.event_id");
  // Stops the test if it fails, since the id is used as a directory name in everything that
  // follows.
  ASSERT_TRUE(isLowerHexDigest(event));
  const std::string bundle = bundleDir(r);
  // No checker-stderr.bin is listed, because the checker wrote nothing there and an empty artifact
  // gets no file.
  EXPECT_THAT(listDir(bundle),
              ElementsAre("checker-build-receipt.json", "checker-provenance.json",
                          "checker-stdout.bin", "manifest.json", "proposal.json", "receipt.json",
                          "request.json", "snapshot-source.bin", "snapshot.json", "verdict.json"));
  // The file and the tool's answer are the same bytes, which the digests checked below depend on.
  EXPECT_EQ(TempDir::read(bundle + "/receipt.json"), receiptText_);
  for (const std::string& name : listDir(bundle)) {
    struct stat st {};
    ASSERT_EQ(::stat((bundle + "/" + name).c_str(), &st), 0);
    // The mask leaves the permission bits alone; 0600 means that only the owner can read and write
    // the evidence.
    EXPECT_EQ(st.st_mode & 0777, 0600u) << name;
  }

  const std::string manifestText = TempDir::read(bundle + "/manifest.json");
  EXPECT_EQ(manifestText.back(), '}');
  auto manifest = json::parse(manifestText);
  ASSERT_TRUE(manifest.has_value());
  EXPECT_EQ(word(*manifest, "event_id"), event);
  EXPECT_EQ(word(*manifest, "write_policy"), "exclusive_create_manifest_last");
  std::vector<std::string> names;
  // Size and digest of each listed file are recomputed from disk, so a file changed after the
  // manifest was built would be noticed.
  for (const json::Value& file : *at(*manifest, "files").asArray()) {
    const std::string name = word(file, "name");
    names.push_back(name);
    const std::string bytes = TempDir::read(bundle + "/" + name);
    EXPECT_EQ(at(file, "bytes").asUint64(), bytes.size()) << name;
    EXPECT_EQ(word(file, "sha256"), support::sha256Hex(bytes)) << name;
  }
  // The manifest has its own order, unlike the directory listing, with the receipt last. It does
  // not list manifest.json, since a file cannot contain its own digest.
  EXPECT_THAT(names, ElementsAre("snapshot-source.bin", "snapshot.json", "proposal.json",
                                 "request.json", "verdict.json", "checker-stdout.bin",
                                 "checker-provenance.json", "checker-build-receipt.json",
                                 "receipt.json"));

  const std::string index = TempDir::read(indexPath());
  ASSERT_FALSE(index.empty());
  EXPECT_EQ(index.find('\n'), index.size() - 1);  // one line
  auto line = json::parse(index);
  ASSERT_TRUE(line.has_value());
  EXPECT_EQ(word(*line, "schema_version"), "quarniks-formal-event-index-v1");
  EXPECT_EQ(word(*line, "event_id"), event);
  // The path is relative to the index file's directory, so index and bundles can be moved
  // together.
  EXPECT_EQ(word(*line, "bundle_rel"), "artifacts-v1/" + event);
  // The index line holds the manifest's digest and the manifest holds those of the files, so one
  // line is enough to check the whole bundle.
  EXPECT_EQ(word(*line, "manifest_sha256"), support::sha256Hex(manifestText));
  EXPECT_EQ(word(*line, "receipt_sha256"), support::sha256Hex(receiptText_));
  EXPECT_EQ(word(*line, "request_id"), word(r, "identity.request_id"));
  EXPECT_EQ(word(*line, "snapshot_revision"), std::string(64, 'a'));
  EXPECT_EQ(at(*line, "pipeline_admitted").asBool(), true);
  EXPECT_EQ(word(*line, "failure_kind"), "none");
  EXPECT_EQ(at(*line, "started_wall_ns").asInt64(), at(r, "started_wall_ns").asInt64());

  // A second audit gets its own event and one more index line.
  json::Value again = audit();
  // The input and the snapshot are unchanged, so the event id must depend on more than these two.
  EXPECT_NE(word(again, "artifact_bundle.event_id"), event);
  const std::string both = TempDir::read(indexPath());
  // The first line is kept and the second one added after it.
  EXPECT_EQ(std::count(both.begin(), both.end(), '\n'), 2);
}

TEST_F(FormalAuditTest, CheckerFaultsAreRuntimeFailures) {
  struct Case {
    std::string mode;
    std::string want;
  };
  const std::vector<Case> cases = {
      {"exit-1", "checker_nonzero"},
      {"stderr-byte", "checker_stderr"},
      {"two-lines", "malformed_verdict"},
      {"extra-member", "malformed_verdict"},
      {"operation artifact_transition", "verdict_binding_mismatch"},
      {"admit-with-code invalid_reference", "inconsistent_verdict"},
      {"rewrite-self", "checker_changed_after_execution"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.mode);
    // The "rewrite-self" mode changes the checker's file, so each round starts from a fresh copy
    // that matches pin_ again. The sidecars stay, since no round gets as far as reading them.
    fs::copy_file(std::string(ORVANE_FAKE_FORMAL_CHECKER_PROGRAM), checker_,
                  fs::copy_options::overwrite_existing);
    setMode(c.mode);
    json::Value r = audit();
    EXPECT_EQ(word(r, "pipeline.failure_kind"), "runtime_failure");
    EXPECT_EQ(word(r, "checker.runtime_failure_kind"), c.want);
    EXPECT_EQ(word(r, "work_cell.andon.reason_code"), "formal_runtime_unavailable");
    // This also holds for "admit-with-code", where the checker did answer: a verdict that
    // contradicts itself is not shown as one.
    EXPECT_TRUE(at(r, "verdict").isNull());
    EXPECT_TRUE(at(r, "checker.provenance").isNull());
    EXPECT_EQ(at(r, "checker.provenance_elapsed_ns").asUint64(), 0u);
    EXPECT_FALSE(fs::exists(bundleDir(r) + "/verdict.json"));
    // The request was written before the run, so it is kept as evidence although the run failed.
    EXPECT_TRUE(fs::exists(bundleDir(r) + "/request.json"));
  }
  // The captured outputs are evidence whatever the kind.
  fs::copy_file(std::string(ORVANE_FAKE_FORMAL_CHECKER_PROGRAM), checker_,
                fs::copy_options::overwrite_existing);
  setMode("stderr-byte");
  json::Value r = audit();
  EXPECT_EQ(at(r, "checker.stderr_bytes").asUint64(), 1u);
  EXPECT_EQ(TempDir::read(bundleDir(r) + "/checker-stderr.bin").size(), 1u);
}

TEST_F(FormalAuditTest, CrLfVerdictIsAccepted) {
  // A carriage return before the line feed still counts as the end of one line, in contrast to the
  // "two-lines" mode, which is malformed.
  setMode("crlf");
  json::Value r = audit();
  EXPECT_EQ(word(r, "pipeline.failure_kind"), "none");
  EXPECT_EQ(word(r, "checker.runtime_failure_kind"), "none");
}

TEST_F(FormalAuditTest, TimeoutStopsTheCheckerBeforeProvenance) {
  // The smallest accepted limit keeps the test short, and the sleeping checker outlasts it.
  setEnv("QUARNIKS_FORMAL_KERNEL_TIMEOUT_MS", "100");
  setMode("sleep 60000");
  fs::remove(provenancePath(checker_));  // read, it would be checker_provenance_invalid
  json::Value r = audit();
  EXPECT_EQ(word(r, "pipeline.failure_kind"), "runtime_failure");
  EXPECT_EQ(word(r, "checker.runtime_failure_kind"), "timeout");
  // The checker was stopped and did not exit by itself, so there is no exit code to report.
  EXPECT_TRUE(at(r, "checker.exit_code").isNull());
  EXPECT_TRUE(at(r, "pipeline.source_error").isNull());
  EXPECT_EQ(at(r, "checker.provenance_elapsed_ns").asUint64(), 0u);
}

// True once a process runs the program at `path` (its /proc entry's exe link).
bool programRunning(const std::string& path) {
  for (const auto& entry : fs::directory_iterator("/proc")) {
    std::error_code ec;
    // The error_code form does not throw for entries that are no processes or for one that ends
    // between the listing and this read. The result is then an empty path, which does not match.
    if (fs::read_symlink(entry.path() / "exe", ec) == path) return true;
  }
  return false;
}

TEST_F(FormalAuditTest, AbortByteStopsTheChecker) {
  setMode("sleep 60000");
  // The audit blocks the main thread, so the abort has to come from a second one.
  std::thread setter([this] {
    // The fetch shares the abort byte: set it only once the checker itself runs.
    for (int i = 0; i < 60000 && !programRunning(checker_); ++i) {
      // With 60000 rounds of 5 ms the wait ends after about 300 s, so the thread can be joined
      // even if the checker does not start.
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    abort_.store(1, std::memory_order_release);
  });
  json::Value r = audit();
  // Joined before the checks, because the thread uses the fixture's members and must not outlive
  // them.
  setter.join();
  EXPECT_EQ(word(r, "pipeline.failure_kind"), "runtime_failure");
  // If the abort byte had no effect, the fixture's limit of 30000 ms would end the run and the
  // kind would be "timeout".
  EXPECT_EQ(word(r, "checker.runtime_failure_kind"), "aborted");
  // The process must be gone by the time the receipt is returned, not merely be told to stop.
  EXPECT_FALSE(programRunning(checker_));
}

TEST_F(FormalAuditTest, BlockingVerdictIsACounterexample) {
  setMode("block snapshot_truncated,claim_without_owner");
  json::Value r = audit();
  EXPECT_EQ(word(r, "pipeline.failure_kind"), "checker_blocked");
  EXPECT_EQ(word(r, "work_cell.andon.reason_code"), "formal_counterexample");
  EXPECT_EQ(at(r, "work_cell.andon.permitted_recovery").asArray()->at(0).asString(),
            "inspect_typed_counterexample");
  EXPECT_EQ(word(r, "work_cell.phase"), "blocked");
  EXPECT_EQ(at(r, "work_cell.formal_gate_admitted").asBool(), false);
  EXPECT_EQ(at(r, "verdict.checker_admitted").asBool(), false);
  std::vector<std::string> codes;
  for (const json::Value& code : *at(r, "verdict.reason_codes").asArray()) {
    codes.emplace_back(code.asString().value_or(""));
  }
  // The codes appear in the order in which the checker gave them.
  EXPECT_THAT(codes, ElementsAre("snapshot_truncated", "claim_without_owner"));
  // A blocking verdict is still a run without failure, so the provenance is checked and reported
  // as for an admitted one.
  EXPECT_FALSE(word(r, "checker.provenance.manifest_sha256").empty());
  // The revision is left out of the work cell when the audit does not admit it, although a
  // snapshot was accepted and checked.
  EXPECT_TRUE(at(r, "work_cell.snapshot_revision").isNull());
  // The refusal is a valid verdict and is kept as such, unlike the answers of failed runs.
  EXPECT_TRUE(fs::exists(bundleDir(r) + "/verdict.json"));
}

TEST_F(FormalAuditTest, RejectedProvenanceIsCheckerProvenanceInvalid) {
  auto replaceIn = [](const std::string& path, std::string_view from, std::string_view to) {
    std::string text = TempDir::read(path);
    const auto at = text.find(from);
    // Text that is not found must fail the test; otherwise the file would stay as it was and the
    // case would check nothing. The assertion leaves only the lambda, and only the first
    // occurrence is replaced.
    ASSERT_NE(at, std::string::npos) << from;
    text.replace(at, from.size(), to);
    std::ofstream(path, std::ios::binary | std::ios::trunc) << text;
  };
  const std::string provenance = TempDir::read(provenancePath(checker_));
  const std::string receipt = TempDir::read(buildReceiptPath(checker_));
  const std::string bytes = std::to_string(fs::file_size(checker_));
  auto restore = [&] {
    // Both sidecars are written back, since a case may have removed or edited either of them.
    std::ofstream(provenancePath(checker_), std::ios::binary | std::ios::trunc) << provenance;
    std::ofstream(buildReceiptPath(checker_), std::ios::binary | std::ios::trunc) << receipt;
  };
  // The provenance edited and the build receipt bound to the edited text again.
  auto editBound = [&](std::string_view from, std::string_view to) {
    // The second replacement looks for the digest of the untouched provenance, so both files must
    // have been restored before. Without it the case would end in BuildReceiptBindingMismatch, as
    // "one edited byte" does, and would not reach the binary check.
    replaceIn(provenancePath(checker_), from, to);
    replaceIn(buildReceiptPath(checker_), support::sha256Hex(provenance),
              support::sha256Hex(TempDir::read(provenancePath(checker_))));
  };
  struct Case {
    std::string name;
    std::function<void()> change;
    std::string want;  // empty: accepted
  };
  // The size is raised by one in a bound pair, so only the comparison with the real binary can
  // refuse it. For the dates, 2024 is a leap year and has a 29 February, while 2023 has none. The
  // date is in the build receipt, which can change without breaking its digest of the provenance.
  const std::vector<Case> cases = {
      {"missing", [&] { fs::remove(provenancePath(checker_)); }, "ProvenanceOpenFailed"},
      {"binary_bytes one too high",
       [&] {
         editBound("\"binary_bytes\":" + bytes,
                   "\"binary_bytes\":" + std::to_string(std::stoull(bytes) + 1));
       },
       "ProvenanceBinaryMismatch"},
      {"one edited byte", [&] { replaceIn(provenancePath(checker_), "test build", "test bui1d"); },
       "BuildReceiptBindingMismatch"},
      {"leap day",
       [&] { replaceIn(buildReceiptPath(checker_), "2026-01-02T03:04:05Z", "2024-02-29T23:59:59Z"); },
       ""},
      {"no leap day",
       [&] { replaceIn(buildReceiptPath(checker_), "2026-01-02T03:04:05Z", "2023-02-29T00:00:00Z"); },
       "InvalidBuildReceiptTimestamp"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    restore();
    c.change();
    json::Value r = audit();
    // An empty want marks the accepted case, and the date read back shows that the edited receipt
    // was the one used.
    if (c.want.empty()) {
      EXPECT_EQ(word(r, "pipeline.failure_kind"), "none");
      EXPECT_EQ(word(r, "checker.provenance.built_at_utc"), "2024-02-29T23:59:59Z");
      continue;
    }
    EXPECT_EQ(word(r, "pipeline.failure_kind"), "checker_provenance_invalid");
    EXPECT_EQ(word(r, "pipeline.source_error"), c.want);
    EXPECT_EQ(word(r, "work_cell.andon.reason_code"), "formal_runtime_unavailable");
    // The checker's own verdict admitted the snapshot, so its gate stays true. Only the pipeline
    // as a whole is refused, because the origin of the checker could not be confirmed.
    EXPECT_EQ(at(r, "work_cell.formal_gate_admitted").asBool(), true);
    EXPECT_EQ(at(r, "pipeline.admitted").asBool(), false);
    EXPECT_TRUE(at(r, "checker.provenance").isNull());
    EXPECT_FALSE(fs::exists(bundleDir(r) + "/checker-provenance.json"));
  }
}

TEST_F(FormalAuditTest, WithoutTelemetryNothingIsWritten) {
  // Neither value falls back to the default place: both mean that there is no telemetry.
  for (const char* value : {"relative/events.jsonl", ""}) {
    SCOPED_TRACE(value);
    setEnv("QUARNIKS_FORMAL_TELEMETRY_PATH", std::string(value));
    json::Value r = audit();
    // The checker ran and admitted the snapshot, as the verdict below shows, but an audit whose
    // evidence is not stored does not count as passed.
    EXPECT_EQ(word(r, "pipeline.failure_kind"), "telemetry_not_persisted");
    EXPECT_EQ(at(r, "pipeline.telemetry_configured").asBool(), false);
    EXPECT_EQ(at(r, "pipeline.telemetry_persisted").asBool(), false);
    EXPECT_EQ(at(r, "artifact_bundle.persisted").asBool(), false);
    EXPECT_EQ(word(r, "work_cell.andon.reason_code"), "evidence_not_persisted");
    EXPECT_EQ(word(r, "work_cell.phase"), "blocked");
    EXPECT_EQ(at(r, "verdict.checker_admitted").asBool(), true);
    EXPECT_TRUE(listDir(workspace_).empty());
    EXPECT_FALSE(fs::exists(dir_.file("relative")));
  }
}

TEST_F(FormalAuditTest, AbsoluteTelemetryPathPutsTheBundleBesideIt) {
  // The fixture creates neither "telemetry" nor "sub", so the audit has to make the directories
  // itself.
  const std::string index = dir_.file("telemetry/sub/events.jsonl");
  setEnv("QUARNIKS_FORMAL_TELEMETRY_PATH", index);
  json::Value r = audit();
  EXPECT_EQ(word(r, "pipeline.failure_kind"), "none");
  // The bundle goes into artifacts-v1 beside the index file, whatever the index is called.
  EXPECT_TRUE(fs::exists(dir_.file("telemetry/sub/artifacts-v1/") +
                         word(r, "artifact_bundle.event_id") + "/manifest.json"));
  EXPECT_FALSE(TempDir::read(index).empty());
  // With its own path configured, nothing goes to the default place in the workspace.
  EXPECT_TRUE(listDir(workspace_).empty());
}

}  // namespace
}  // namespace engine::tools::formal
