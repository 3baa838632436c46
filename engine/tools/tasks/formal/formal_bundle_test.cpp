// The evidence bundle and the finisher against real directories: exclusive files, the symlink
// checks, the index file's limits and the receipt that says whether evidence was persisted.
#include "engine/tools/tasks/formal/formal_bundle.h"

#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "engine/support/digest.h"
#include "engine/tools/tasks/formal/formal_files_test.h"
#include "engine/tools/tasks/formal/formal_receipt.h"
#include "platform/json/parse.h"
#include "tests/support/matchers.h"
#include "tests/support/temp_dir.h"

namespace engine::tools::formal {
namespace {

using testing::ElementsAre;
using testing_support::ErrorIs;
using testing_support::IsOk;
using testing_support::TempDir;
namespace fs = std::filesystem;
namespace json = platform::json;

// The event id is the same for every call while each test has its own temporary directory, so two
// successful calls in one test need different parent directories for their index files.
class FormalBundleTest : public testing::Test {
 protected:
  // Sets just two index fields: a negative start time and a failure word. The others keep their
  // defaults, so a test can see how unset values are written.
  std::expected<PersistedBundle, Error> persist(const std::string& telemetry,
                                                std::string_view receipt = "{\"r\":1}") {
    IndexFields index;
    index.startedWallNs = -5;
    index.failureKind = "config_missing";
    return persistEvidenceBundle(telemetry, event_, receipt, artifacts_, index);
  }
  // Holds only for an index file directly in dir_, because the bundle root is made beside the
  // index file. Tests that put the index in a subdirectory must build the path from that
  // directory.
  std::string eventDir() const { return dir_.file("artifacts-v1/") + event_; }

  TempDir dir_;
  // Sixty-four lower-case hex characters, the form that isLowerHexDigest accepts and
  // nextFormalEventId produces.
  std::string event_ = std::string(64, 'e');
  FormalArtifacts artifacts_;
};

TEST_F(FormalBundleTest, EarlyAuditHoldsOnlyReceiptAndManifest) {
  auto got = persist(dir_.file("events.jsonl"));
  ASSERT_THAT(got, IsOk());
  EXPECT_TRUE(got->indexAppended);
  EXPECT_THAT(listDir(eventDir()), ElementsAre("manifest.json", "receipt.json"));
  const std::string manifest = TempDir::read(eventDir() + "/manifest.json");
  // The digests are over the exact stored bytes, so hashing the file as read back must give the
  // reported value.
  EXPECT_EQ(got->manifestSha256, support::sha256Hex(manifest));
  EXPECT_EQ(got->receiptSha256, support::sha256Hex("{\"r\":1}"));
  auto parsed = json::parse(manifest);
  ASSERT_TRUE(parsed.has_value());
  // The manifest lists the receipt but not itself: two files in the directory, one entry here.
  ASSERT_EQ(parsed->find("files")->size(), 1u);
  // The index did not exist before, so its whole content is one line. Comparing it as text fixes
  // the member order, the bundle path relative to the index, null for unset optional fields and
  // the closing line feed.
  EXPECT_EQ(TempDir::read(dir_.file("events.jsonl")),
            "{\"schema_version\":\"quarniks-formal-event-index-v1\",\"event_id\":\"" + event_ +
                "\",\"bundle_rel\":\"artifacts-v1/" + event_ +
                "\",\"bundle_schema\":\"quarniks-formal-artifact-bundle-v1\",\"manifest_sha256\":\"" +
                got->manifestSha256 + "\",\"receipt_sha256\":\"" + got->receiptSha256 +
                "\",\"started_wall_ns\":-5,\"request_id\":null,\"snapshot_revision\":null,"
                "\"pipeline_admitted\":false,\"failure_kind\":\"config_missing\"}\n");
}

TEST_F(FormalBundleTest, TargetsThatAreRefused) {
  EXPECT_THAT(persist("relative/events.jsonl"), ErrorIs(Error::InvalidArtifactTarget));
  EXPECT_THAT(persist(dir_.file("events.jsonl"), ""), ErrorIs(Error::InvalidArtifactTarget));
  // One byte over the limit. With the empty receipt above, both ends of the size range are
  // covered.
  EXPECT_THAT(persist(dir_.file("events.jsonl"), std::string(kMaxBundleFileBytes + 1, 'r')),
              ErrorIs(Error::InvalidArtifactTarget));
  // Shows that these refusals come before any directory is made. It has to run before the steps
  // below, which create entries in the same directory.
  EXPECT_TRUE(listDir(dir_.path()).empty());

  // A bundle root that is a symbolic link is refused and nothing is written through it.
  fs::create_directory(dir_.file("elsewhere"));
  fs::create_directory(dir_.file("linked"));
  // The link leads to an existing directory, so following it would work; the error can only come
  // from the link itself.
  fs::create_directory_symlink(dir_.file("elsewhere"), dir_.file("linked/artifacts-v1"));
  EXPECT_THAT(persist(dir_.file("linked/events.jsonl")), ErrorIs(Error::ArtifactRootSymlink));
  EXPECT_TRUE(listDir(dir_.file("elsewhere")).empty());

  // An event directory that exists already is never reused.
  fs::create_directories(eventDir());
  // create_directories has also made the artifacts-v1 root. The error is about the event
  // directory, which shows that an existing root is accepted and only the event directory must be
  // new.
  EXPECT_THAT(persist(dir_.file("events.jsonl")), ErrorIs(Error::EventDirectoryCreateFailed));
  EXPECT_TRUE(listDir(eventDir()).empty());

  // A root that cannot be created: a file where its parent directory should be.
  dir_.write("plain", "x");
  // A path below a regular file cannot be created, whatever the user's rights, so this failure
  // does not depend on who runs the test.
  EXPECT_THAT(persist(dir_.file("plain/events.jsonl")), ErrorIs(Error::MkdirFailed));
}

// Two slots are filled, the first within the limit and the second one byte over it, to show what
// stays on disk when a bundle fails halfway.
TEST_F(FormalBundleTest, OversizedArtifactStopsBeforeTheManifest) {
  const std::string big(kMaxBundleFileBytes + 1, 's');
  artifacts_[ArtifactSlot::SnapshotSource] = "source";
  artifacts_[ArtifactSlot::Proposal] = big;
  EXPECT_THAT(persist(dir_.file("events.jsonl")), ErrorIs(Error::ArtifactTooLarge));
  // The artifact already written is not removed. Neither receipt nor manifest follows it, so a
  // directory without a manifest is an unfinished bundle.
  EXPECT_THAT(listDir(eventDir()), ElementsAre("snapshot-source.bin"));
  // No index line is written for the unfinished bundle, so a reader of the index is not led to it.
  EXPECT_FALSE(fs::exists(dir_.file("events.jsonl")));
}

TEST_F(FormalBundleTest, ExclusiveFilesNeverReplaceOrFollow) {
  dir_.write("taken", "old");
  EXPECT_THAT(writeExclusiveFile(dir_.path(), "taken", "new"), ErrorIs(Error::ArtifactOpenFailed));
  EXPECT_EQ(TempDir::read(dir_.file("taken")), "old");
  // The target does not exist. A create that followed the link would make it, so its absence
  // afterwards is the proof that the link was not followed.
  fs::create_symlink(dir_.file("target"), dir_.file("link"));
  EXPECT_THAT(writeExclusiveFile(dir_.path(), "link", "new"), ErrorIs(Error::ArtifactOpenFailed));
  EXPECT_FALSE(fs::exists(dir_.file("target")));
  ASSERT_THAT(writeExclusiveFile(dir_.path(), "fresh", "bytes"), IsOk());
  struct stat st {};
  ASSERT_EQ(::stat(dir_.file("fresh").c_str(), &st), 0);
  // The mask drops the file type bits that st_mode also carries. What remains must be read and
  // write for the owner alone.
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  EXPECT_EQ(TempDir::read(dir_.file("fresh")), "bytes");
}

// Trouble with the index is not an error of the call: the bundle is kept and indexAppended tells
// the caller that no line was added.
TEST_F(FormalBundleTest, UnusableIndexLeavesACompleteBundle) {
  // make runs inside the loop, so each row sets up its own directory just before use. The separate
  // directories are needed because the event id does not change between rows.
  struct Case {
    std::string name;
    std::function<std::string()> make;  // gives the index path
  };
  const std::vector<Case> cases = {
      {"a directory",
       [&] {
         fs::create_directories(dir_.file("d1/events.jsonl"));
         return dir_.file("d1/events.jsonl");
       }},
      {"exactly 512 MiB",
       [&] {
         fs::create_directory(dir_.file("d2"));
         std::ofstream(dir_.file("d2/events.jsonl")).close();
         // The size equals the limit and is not over it: an index that has reached
         // kMaxIndexFileBytes takes no further line.
         fs::resize_file(dir_.file("d2/events.jsonl"), kMaxIndexFileBytes);  // sparse
         return dir_.file("d2/events.jsonl");
       }},
      {"a FIFO without a reader",
       [&] {
         fs::create_directory(dir_.file("d4"));
         // A plain open for writing on a FIFO waits until a reader appears. With none here, such
         // an open would hang the test instead of failing it.
         EXPECT_EQ(::mkfifo(dir_.file("d4/events.jsonl").c_str(), 0600), 0);
         return dir_.file("d4/events.jsonl");
       }},
      {"a symbolic link",
       [&] {
         fs::create_directory(dir_.file("d3"));
         dir_.write("d3/real.jsonl", "");
         // The file behind the link exists and can be written, so an append that followed the link
         // would succeed and show up in real.jsonl.
         fs::create_symlink(dir_.file("d3/real.jsonl"), dir_.file("d3/events.jsonl"));
         return dir_.file("d3/events.jsonl");
       }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string index = c.make();
    // Only regular files have a meaningful size; asking for that of a directory or a FIFO may
    // throw. is_regular_file follows links, so the symbolic link row measures real.jsonl.
    const auto before = fs::is_regular_file(index) ? fs::file_size(index) : 0;
    auto got = persist(index);
    ASSERT_THAT(got, IsOk());
    EXPECT_FALSE(got->indexAppended);
    const std::string bundle = fs::path(index).parent_path() / "artifacts-v1" / event_;
    EXPECT_THAT(listDir(bundle), ElementsAre("manifest.json", "receipt.json"));
    if (fs::is_regular_file(index)) {
      EXPECT_EQ(fs::file_size(index), before);
    }
  }
  EXPECT_EQ(TempDir::read(dir_.file("d3/real.jsonl")), "");
}

// A record as the audit core leaves it for an admitted run, without a checker.
FormalAuditRecord blockedRecord() {
  FormalAuditRecord r;
  r.outcome = AuditFailureKind::CheckerBlocked;
  r.startedWallNs = 1;
  r.telemetryConfigured = true;
  return r;
}

// A text that does not parse is recorded as a non-fatal failure together with the text, and the
// caller gets an empty object.
json::Value parse(const std::string& text) {
  auto parsed = json::parse(text);
  EXPECT_TRUE(parsed.has_value()) << text;
  return parsed ? std::move(*parsed) : json::Value::object();
}

// A failure to persist never hides an earlier one. CheckerBlocked keeps its word and its andon,
// while None, having nothing to keep, becomes telemetry_not_persisted.
TEST_F(FormalBundleTest, FailedPersistenceKeepsOtherOutcomes) {
  dir_.write("plain", "x");
  // The parent of the index is a regular file, so the bundle root cannot be made.
  const std::optional<std::string> broken = dir_.file("plain/events.jsonl");
  struct Case {
    AuditFailureKind outcome;
    std::string_view want;
    std::string_view andon;
  };
  for (const Case& c : std::vector<Case>{
           {AuditFailureKind::CheckerBlocked, "checker_blocked", "formal_counterexample"},
           {AuditFailureKind::None, "telemetry_not_persisted", "evidence_not_persisted"}}) {
    FormalAuditRecord r = blockedRecord();
    r.outcome = c.outcome;
    auto got = finishFormalAudit(r, broken, FormalArtifacts{});
    // The finisher still succeeds when the bundle fails; the loss is told inside the receipt.
    ASSERT_THAT(got, IsOk());
    json::Value receipt = parse(*got);
    EXPECT_EQ(receipt.find("pipeline")->find("failure_kind")->asString(), c.want);
    EXPECT_EQ(receipt.find("artifact_bundle")->find("persisted")->asBool(), false);
    EXPECT_EQ(receipt.find("artifact_bundle")->find("authoritative_raw_evidence")->asBool(), false);
    EXPECT_EQ(receipt.find("pipeline")->find("telemetry_persisted")->asBool(), false);
    EXPECT_EQ(receipt.find("work_cell")->find("andon")->find("reason_code")->asString(), c.andon);
    // Both rows end blocked, including the one whose audit had no failure of its own: missing
    // evidence is enough.
    EXPECT_EQ(receipt.find("work_cell")->find("phase")->asString(), "blocked");
  }
}

TEST_F(FormalBundleTest, StoredReceiptReportsPersistence) {
  FormalAuditRecord r = blockedRecord();
  auto got = finishFormalAudit(r, dir_.file("events.jsonl"), FormalArtifacts{});
  ASSERT_THAT(got, IsOk());
  // The directory name is the event id that the record holds after the call, so the record is read
  // again here.
  const std::string stored =
      TempDir::read(dir_.file("artifacts-v1/") + r.eventId + "/receipt.json");
  // The returned receipt and the stored one must be the same bytes. The stored copy therefore
  // already says persisted, although it is itself part of the bundle being written.
  EXPECT_EQ(stored, *got);
  EXPECT_EQ(parse(stored).find("artifact_bundle")->find("persisted")->asBool(), true);
}

// The record, with its start time, is the same for both calls, so the time alone cannot be what
// tells the ids apart.
TEST(FormalReceipt, EventIdsDifferWithinOneNanosecond) {
  FormalAuditRecord r = blockedRecord();
  const std::string a = nextFormalEventId(r);
  const std::string b = nextFormalEventId(r);
  EXPECT_NE(a, b);
  EXPECT_TRUE(isLowerHexDigest(a));
}

TEST(FormalReceipt, SourceDetailIsCutOnACharacterBoundary) {
  FormalAuditRecord r = blockedRecord();
  std::string detail;
  while (detail.size() < 5000) detail += "框";
  r.sourceDetail = detail;
  json::Value receipt = parse(renderFormalReceipt(r));
  auto written = receipt.find("pipeline")->find("source_detail")->asString();
  ASSERT_TRUE(written.has_value());
  // Each character takes three bytes in UTF-8, so the loop above stops at 5001. 4095 bytes are
  // 1365 whole characters; one byte more would split the next one and make the receipt invalid
  // UTF-8.
  EXPECT_EQ(written->size(), 4095u);
  EXPECT_EQ(*written, detail.substr(0, 4095));

  // The byte 0xff never occurs in UTF-8. One such byte replaces the whole detail by a fixed text,
  // not just the byte itself.
  r.sourceDetail = "ok \xff then";
  receipt = parse(renderFormalReceipt(r));
  EXPECT_EQ(receipt.find("pipeline")->find("source_detail")->asString(),
            "[invalid UTF-8 source detail]");
}

TEST(FormalReceipt, EveryOutcomeHasItsWordAndAndon) {
  struct Case {
    AuditFailureKind kind;
    std::string_view word;
    std::string_view andon;
  };
  // Several kinds share an andon word: ten kinds map to six. None has one too, because this record
  // is not admitted. The loop visits only these rows, so a new AuditFailureKind needs its own row.
  const std::vector<Case> cases = {
      {AuditFailureKind::None, "none", "formal_runtime_unavailable"},
      {AuditFailureKind::ConfigMissing, "config_missing", "formal_configuration_unavailable"},
      {AuditFailureKind::ConfigInvalid, "config_invalid", "formal_configuration_unavailable"},
      {AuditFailureKind::VexlinUnavailable, "vexlin_unavailable", "observation_source_unavailable"},
      {AuditFailureKind::SnapshotFetchFailed, "snapshot_fetch_failed",
       "observation_source_unavailable"},
      {AuditFailureKind::SnapshotInvalid, "snapshot_invalid", "observation_contract_invalid"},
      {AuditFailureKind::RuntimeFailure, "runtime_failure", "formal_runtime_unavailable"},
      {AuditFailureKind::CheckerProvenanceInvalid, "checker_provenance_invalid",
       "formal_runtime_unavailable"},
      {AuditFailureKind::CheckerBlocked, "checker_blocked", "formal_counterexample"},
      {AuditFailureKind::TelemetryNotPersisted, "telemetry_not_persisted",
       "evidence_not_persisted"},
  };
  for (const Case& c : cases) {
    FormalAuditRecord r = blockedRecord();
    r.outcome = c.kind;
    r.evidencePersisted = true;  // an outcome 0 that is persisted yet not admitted
    json::Value receipt = parse(renderFormalReceipt(r));
    EXPECT_EQ(receipt.find("pipeline")->find("failure_kind")->asString(), c.word);
    EXPECT_EQ(receipt.find("work_cell")->find("andon")->find("reason_code")->asString(), c.andon)
        << c.word;
  }
}

}  // namespace
}  // namespace engine::tools::formal
