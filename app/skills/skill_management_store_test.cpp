/*
 * Checks the skill store from both ends: JSON text built by hand goes through the decoder into a
 * store, and stores go through the writer back to text that is compared byte for byte. Refusal
 * tests start from an asset the decoder or the insert would accept, break it, and expect a given
 * error with nothing left behind. The edit tests call insert, begin, clear and remove directly,
 * while some tests push records straight into the list to reach values the insert would refuse.
 * The persistence tests run on a directory of their own, with single I/O steps made to fail or
 * kill the process. Tests share constants and text builders, but each makes its own store.
 */
#include "app/skills/skill_management_store.h"

#include <sys/wait.h>
#include <unistd.h>

#include <csignal>
#include <filesystem>
#include <memory>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "app/skills/skill_test_support.h"
#include "tests/support/matchers.h"

namespace app::skills {
namespace {

using testing::ScopedFd;
using testing::SkillTree;
using testing_support::ErrorIs;
using testing_support::IsOk;

// Upper-case on purpose: the decoder takes either case and the writer answers in lower case, so a
// round trip shows the change. Its 32 digits are 16 bytes, the last being 0xFF.
constexpr std::string_view kIdA = "00112233445566778899AABBCCDDEEFF";
const std::string kHash(64, 'a');

// One asset object with its members in file order; fields overridden by the caller's text.
std::string asset(std::string_view id, std::string_view scope, std::string_view target, std::string_view state,
                  std::string_view recovery = "null", std::string_view installed = "100",
                  std::string_view reimported = "null", std::string_view kind = "local_package") {
  // The id, kind, target, state and hash are put between quotes here, so a caller must escape what
  // JSON needs escaped. Scope, times and recovery go in raw, which lets a case pass null, an
  // object, -1 or a quoted number where another type belongs.
  return std::string("{\"install_id\":\"") + std::string(id) + "\",\"source_kind\":\"" + std::string(kind) +
         "\",\"scope\":" + std::string(scope) + ",\"target_entry\":\"" + std::string(target) +
         "\",\"content_hash\":\"" + kHash + "\",\"installed_at_unix_seconds\":" + std::string(installed) +
         ",\"reimported_at_unix_seconds\":" + std::string(reimported) + ",\"state\":\"" + std::string(state) +
         "\",\"recovery\":" + std::string(recovery) + "}";
}
std::string document(const std::vector<std::string>& assets) {
  std::string out = "{\"schema_version\":1,\"assets\":[";
  // The comma goes before each asset but the first, so an empty list gives "[]" and one asset
  // gives no comma at all.
  for (std::size_t i = 0; i < assets.size(); ++i) out += (i ? "," : "") + assets[i];
  return out + "]}";
}
std::string id(int n) {
  // 32 digits and the terminating zero. The number sits in the last digits, so id(256) ends in
  // "0100", and id(0) is the all-zero id that a record may not have.
  char buf[33];
  std::snprintf(buf, sizeof buf, "%032x", n);
  return buf;
}
constexpr std::string_view kPersonal = R"({"kind":"personal","workspace_id":null})";
// The largest 64-bit unsigned value, 20 digits long. A parser that went through a double or a
// signed integer would lose or refuse it.
constexpr std::string_view kWorkspaceMax = R"({"kind":"project","workspace_id":18446744073709551615})";
std::string recovery(std::string_view op, std::string_view phase, bool remove, std::string_view candidate,
                     std::string_view backup) {
  // The candidate and backup arguments are raw JSON: a name comes with its own quotes, a missing
  // one is the word null. The hash is fixed at 64 upper-case digits, again to show the change to
  // lower case on writing.
  return std::string("{\"operation\":\"") + std::string(op) + "\",\"phase\":\"" + std::string(phase) +
         "\",\"remove_asset_on_rollback\":" + (remove ? "true" : "false") + ",\"candidate_hash\":\"" +
         std::string(64, 'B') + "\",\"candidate_entry\":" + std::string(candidate) +
         ",\"backup_entry\":" + std::string(backup) + "}";
}

std::string encode(const SkillManagementStore& store) {
  // Taken from the heap, as half a megabyte is a lot for a stack frame. The view the writer
  // returns points into this buffer, so the text is copied into a string before the buffer goes
  // away.
  std::unique_ptr<char[]> buffer(new char[kSkillStoreDocumentBytes]);
  auto text = writeSkillManagementDocument(buffer.get(), kSkillStoreDocumentBytes, store.assets);
  // EXPECT and not ASSERT, because ASSERT cannot leave a function that returns a value. A failed
  // encode is therefore reported and gives an empty string, which the caller's comparison then
  // also rejects.
  EXPECT_TRUE(text.has_value());
  return text ? std::string(*text) : std::string();
}

TEST(SkillManagementDocument, RoundTripKeepsEveryRecord) {
  // The three assets differ in what they exercise: a project scope with a quote in its name, a
  // pending asset in the middle of a replace, and a reimport in the same second as the install.
  // insertSkillAssetRecord refuses pending_verification, so the second one can load only because
  // the decoder treats a pending asset with a fitting recovery apart.
  const std::string text = document({
      asset(kIdA, kWorkspaceMax, "quo\\\"te", "ready"),
      asset(id(2), kPersonal, "Foo", "pending_verification",
            recovery("replace", "reconciled", false, "\".skill-candidate-x\"", "\".skill-backup-x\"")),
      asset(id(3), kPersonal, "bar", "ready", "null", "100", "100", "local_directory"),
  });
  SkillManagementStore store;
  ASSERT_THAT(decodeSkillManagementDocument(store, text), IsOk());
  ASSERT_EQ(store.assets.size(), 3u);
  EXPECT_EQ(store.assets[0].workspaceId, UINT64_MAX);
  EXPECT_EQ(store.assets[0].targetEntry, "quo\"te");
  // Hex pairs fill the id from the left, so the closing "FF" lands in byte 15.
  EXPECT_EQ(store.assets[0].installId[15], 0xff);
  EXPECT_EQ(store.assets[1].state, SkillAssetState::pendingVerification);
  ASSERT_TRUE(store.assets[1].recovery.has_value());
  EXPECT_EQ(store.assets[1].recovery->phase, SkillRecoveryPhase::reconciled);
  // A reimport time equal to the install time is the lowest accepted one; 99 against 100 is
  // refused further down.
  EXPECT_EQ(store.assets[2].reimportedAt, std::optional<std::uint64_t>(100));

  // Written back: lower-case hex, the 20-digit id, escapes; and read to the same records.
  const std::string written = encode(store);
  EXPECT_NE(written.find("\"install_id\":\"00112233445566778899aabbccddeeff\""), std::string::npos);
  EXPECT_NE(written.find("\"workspace_id\":18446744073709551615}"), std::string::npos);
  EXPECT_NE(written.find("\"target_entry\":\"quo\\\"te\""), std::string::npos);
  EXPECT_NE(written.find("\"candidate_hash\":\"" + std::string(64, 'b') + "\""), std::string::npos);
  SkillManagementStore again;
  ASSERT_THAT(decodeSkillManagementDocument(again, written), IsOk());
  // The second text is compared with the first written one and not with the hand-made input, whose
  // upper-case id and candidate hash cannot come back unchanged. Equal texts mean that reading and
  // writing again loses nothing the writer puts out.
  EXPECT_EQ(encode(again), written);
}

TEST(SkillManagementDocument, EmptyStoreAndEscapesAreExact) {
  SkillManagementStore store;
  EXPECT_EQ(encode(store), R"({"schema_version":1,"assets":[]})");
  EXPECT_EQ(encode(store).size(), 32u);
  SkillAssetRecord r;
  r.installId[0] = 1;
  r.installedAt = 5;
  // A present zero must be written as 0 and not as null, so the writer has to ask whether the
  // optional is set and not whether its value is non-zero. Being earlier than the install time, it
  // would also be refused by the insert, which is why the record is pushed directly.
  r.reimportedAt = 0;
  r.targetEntry = std::string("a\x01\tb", 4);
  store.assets.push_back(r);
  const std::string text = encode(store);
  EXPECT_NE(text.find(R"("target_entry":"a\u0001\tb")"), std::string::npos);
  EXPECT_NE(text.find(R"("reimported_at_unix_seconds":0,)"), std::string::npos);
  EXPECT_NE(text.find(R"("scope":{"kind":"personal","workspace_id":null})"), std::string::npos);
  // 40 bytes would hold the 32 of an empty document but not one with an asset, so the writer runs
  // out of room part of the way. A capacity of zero must give the same error without touching the
  // pointer's memory.
  char small[40];
  EXPECT_THAT(writeSkillManagementDocument(small, sizeof small, store.assets), ErrorIs(Error::StoreEncodeFailed));
  EXPECT_THAT(writeSkillManagementDocument(small, 0, store.assets), ErrorIs(Error::StoreEncodeFailed));
}

TEST(SkillManagementDocument, RefusalsAbandonTheWholeFile) {
  std::vector<std::string> many;
  // 257 assets is one over the default maxAssets of 256. Ids and entry names are all different, so
  // the count is the only thing wrong with this text.
  for (int i = 1; i <= 257; ++i) many.push_back(asset(id(i), kPersonal, "e" + std::to_string(i), "ready"));
  // An uninstall publishes no new folder, so a recovery that names a candidate is refused, and so
  // is one that asks for the asset to be removed on rollback.
  const std::string uninstallCandidate =
      recovery("uninstall", "backup_renamed", false, "\".skill-candidate-x\"", "\".skill-backup-x\"");
  const std::string uninstallRemove = recovery("uninstall", "backup_renamed", true, "null", "\".skill-backup-x\"");
  // Some rows are easy to misread. A pending asset is refused both without a recovery and with one
  // still in "prepared"; a project scope needs a workspace id that is neither 0 nor null, while a
  // personal scope needs null; "con" is a device name; substr(1) leaves 31 digits, one short; and
  // a repeated member is refused even when both values agree.
  const std::string cases[] = {
      document(many),
      document({asset(kIdA, kPersonal, "a", "pending_verification",
                      recovery("install", "prepared", true, "\".skill-candidate-x\"", "null"))}),
      document({asset(kIdA, kPersonal, "a", "pending_verification")}),
      document({asset(kIdA, kPersonal, "a", "ready", uninstallCandidate)}),
      document({asset(kIdA, kPersonal, "a", "ready", uninstallRemove)}),
      document({asset(kIdA, kPersonal, "a", "ready", "null", "100", "99")}),
      document({asset(kIdA, R"({"kind":"project","workspace_id":0})", "a", "ready")}),
      document({asset(kIdA, R"({"kind":"project","workspace_id":null})", "a", "ready")}),
      document({asset(kIdA, R"({"kind":"personal","workspace_id":3})", "a", "ready")}),
      document({asset(kIdA, kPersonal, "a", "ready"), asset(kIdA, kPersonal, "b", "ready")}),
      document({asset(kIdA, kPersonal, "a", "ready"), asset(id(2), kPersonal, "a", "ready")}),
      document({asset(kIdA, kPersonal, "a", "externally_managed")}),
      document({asset(kIdA, kPersonal, "a", "ready", "null", "0")}),
      document({asset(id(0), kPersonal, "a", "ready")}),
      document({asset(kIdA, kPersonal, "con", "ready")}),
      document({asset(kIdA, kPersonal, "a", "Ready")}),
      document({asset(kIdA.substr(1), kPersonal, "a", "ready")}),
      R"({"schema_version":2,"assets":[]})",
      R"({"schema_version":1,"assets":[],"x":1})",
      R"({"schema_version":1,"schema_version":1,"assets":[]})",
      R"({"schema_version":1})",
      R"({"schema_version":1,"assets":[]} x)",
  };
  for (const std::string& text : cases) {
    SCOPED_TRACE(text.substr(0, 200));
    SkillManagementStore store;
    EXPECT_THAT(decodeSkillManagementDocument(store, text), ErrorIs(Error::StoreCorrupt));
    // Several texts begin with an acceptable asset and go wrong later, such as the pair with one
    // id. The good first asset must not stay behind, or a later persist would write a shortened
    // list over the file.
    EXPECT_TRUE(store.assets.empty());
  }
  SkillManagementStore store;
  // Trailing blanks are accepted, unlike the trailing "x" above. The store is still empty after
  // this load, so it can take the next document.
  EXPECT_THAT(decodeSkillManagementDocument(store, R"({"schema_version":1,"assets":[]}  )"), IsOk());
  // The same entry in another scope is a different target.
  EXPECT_THAT(decodeSkillManagementDocument(
                  store, document({asset(kIdA, kPersonal, "a", "ready"), asset(id(2), kWorkspaceMax, "a", "ready")})),
              IsOk());
}

// Every level of the document is as strict as the top: a member too many or too few, a value of
// another type or out of its range abandons the file; the bounds themselves are accepted.
TEST(SkillManagementDocument, EveryLevelIsStrictAndItsBoundsAreAccepted) {
  const std::string install = recovery("install", "prepared", true, "\".skill-candidate-x\"", "null");
  // Cuts off the closing brace, adds one more member and closes the object again, so that the
  // recovery differs from the plain install in that member alone.
  const std::string withExtra = install.substr(0, install.size() - 1) + ",\"x\":1}";
  // Here candidate_hash is missing altogether. The member has to be there even when it has nothing
  // to say, in which case its value is null.
  const std::string withoutHash =
      R"({"operation":"install","phase":"prepared","remove_asset_on_rollback":true,"candidate_entry":".skill-candidate-x","backup_entry":null})";
  const std::string removeAsText =
      R"({"operation":"install","phase":"prepared","remove_asset_on_rollback":"true","candidate_hash":null,"candidate_entry":".skill-candidate-x","backup_entry":null})";
  std::string extraAsset = asset(kIdA, kPersonal, "a", "ready");
  // Inserting before the last character puts the member inside the asset's own braces, after its
  // recovery.
  extraAsset.insert(extraAsset.size() - 1, ",\"x\":1");
  const std::string refused[] = {
      document({extraAsset}),
      document({asset(kIdA, R"({"kind":"personal","workspace_id":null,"x":1})", "a", "ready")}),
      document({asset(kIdA, R"({"kind":"personal"})", "a", "ready")}),
      document({asset(kIdA, R"({"kind":"project","workspace_id":"3"})", "a", "ready")}),
      document({asset(kIdA, R"({"kind":"Personal","workspace_id":null})", "a", "ready")}),
      document({asset(kIdA, kPersonal, "a", "ready", withExtra)}),
      document({asset(kIdA, kPersonal, "a", "ready", withoutHash)}),
      document({asset(kIdA, kPersonal, "a", "ready", removeAsText)}),
      document({asset(kIdA, kPersonal, "a", "ready", "null", "-1")}),
      document({asset(kIdA, kPersonal, "a", "ready", "null", "1.5")}),
      document({asset(kIdA, kPersonal, "a", "ready", "null", "\"100\"")}),
      document({asset("00112233445566778899aabbccddeefg", kPersonal, "a", "ready")}),
      document({asset(std::string(kIdA) + "00", kPersonal, "a", "ready")}),
      // One id in upper and in lower case is one id.
      document({asset(kIdA, kPersonal, "a", "ready"), asset("00112233445566778899aabbccddeeff", kPersonal, "b", "ready")}),
      document({asset(kIdA, kPersonal, "a", "ready",
                      recovery("replace", "prepared", true, "\".skill-candidate-x\"", "\".SKILL-CANDIDATE-X\""))}),
      document({asset(kIdA, kPersonal, "a", "externally_managed", install, "100", "null", "external")}),
      document({asset(kIdA, kPersonal, "a", "ready", recovery("install", "Prepared", true, "\".skill-candidate-x\"", "null"))}),
      // A recovery the asset operations could not have written: each shape rule, a staging
      // name without its leading dot, a candidate hash that is not 64 hexadecimal digits.
      document({asset(kIdA, kPersonal, "a", "ready", recovery("install", "backup_renamed", true, "\".skill-candidate-x\"", "null"))}),
      document({asset(kIdA, kPersonal, "a", "ready", recovery("install", "prepared", true, "null", "null"))}),
      document({asset(kIdA, kPersonal, "a", "ready", recovery("replace", "prepared", false, "\".skill-candidate-x\"", "null"))}),
      document({asset(kIdA, kPersonal, "a", "ready", recovery("replace", "prepared", false, "null", "\".skill-backup-x\""))}),
      document({asset(kIdA, kPersonal, "a", "ready", recovery("uninstall", "candidate_published", false, "null", "\".skill-backup-x\""))}),
      document({asset(kIdA, kPersonal, "a", "ready", recovery("install", "prepared", true, "\"skill-candidate-x\"", "null"))}),
      document({asset(kIdA, kPersonal, "a", "ready", recovery("uninstall", "prepared", false, "null", "\".skill/backup\""))}),
      document({asset(kIdA, kPersonal, "a", "ready",
                      R"({"operation":"install","phase":"prepared","remove_asset_on_rollback":true,"candidate_hash":")" +
                          std::string(63, 'a') + R"(g","candidate_entry":".skill-candidate-x","backup_entry":null})")}),
  };
  for (const std::string& text : refused) {
    SCOPED_TRACE(text.substr(0, 400));
    SkillManagementStore store;
    EXPECT_THAT(decodeSkillManagementDocument(store, text), ErrorIs(Error::StoreCorrupt));
    EXPECT_TRUE(store.assets.empty());
  }

  std::vector<std::string> full;
  // Exactly maxAssets records, the largest list that loads. The check on index 255 also shows that
  // list order is document order: asset n sits at n - 1.
  for (int i = 1; i <= 256; ++i) full.push_back(asset(id(i), kPersonal, "e" + std::to_string(i), "ready"));
  SkillManagementStore store;
  ASSERT_THAT(decodeSkillManagementDocument(store, document(full)), IsOk());
  EXPECT_EQ(store.assets.size(), 256u);
  EXPECT_EQ(store.assets[255].targetEntry, "e256");

  SkillManagementStore pending;
  // The counterpart of the refused "prepared" case: the same pending install loads once its phase
  // is reconciliation_pending, so the state and the phase are judged together. The second asset
  // shows that externally_managed loads when its source is external.
  ASSERT_THAT(decodeSkillManagementDocument(
                  pending, document({asset(kIdA, kPersonal, "a", "pending_verification",
                                           recovery("install", "reconciliation_pending", true,
                                                    "\".skill-candidate-x\"", "null")),
                                     asset(id(2), kPersonal, "b", "externally_managed", "null", "100", "null",
                                           "external")})),
              IsOk());
  ASSERT_EQ(pending.assets.size(), 2u);
  EXPECT_EQ(pending.assets[0].state, SkillAssetState::pendingVerification);
  ASSERT_TRUE(pending.assets[0].recovery.has_value());
  EXPECT_EQ(pending.assets[0].recovery->phase, SkillRecoveryPhase::reconciliationPending);
  EXPECT_EQ(pending.assets[0].recovery->candidateEntry, std::optional<std::string>(".skill-candidate-x"));
  EXPECT_EQ(pending.assets[1].state, SkillAssetState::externallyManaged);
  EXPECT_EQ(pending.assets[1].sourceKind, SkillSourceKind::external);
}

TEST(SkillManagementStoreTest, NewRecordChecks) {
  SkillAssetRecord good;
  good.installId[3] = 1;
  good.installedAt = 10;
  good.targetEntry = "skill";
  // The baseline must pass first. Without this, a refusal below could come from the common record
  // and not from the one change the case makes.
  EXPECT_TRUE(checkNewSkillAssetRecord(good));
  struct Case {
    const char* name;
    void (*change)(SkillAssetRecord&);
  };
  // Each lambda captures nothing and so converts to the plain function pointer in Case. The near
  // misses matter most: 9 is one second before the install at 10, 129 is one byte over the longest
  // name, and "NUL.md" shows that an extension does not turn a device name into an ordinary one.
  const Case refused[] = {
      {"zero id", [](SkillAssetRecord& r) { r.installId = {}; }},
      {"no install time", [](SkillAssetRecord& r) { r.installedAt = 0; }},
      {"reimport before install", [](SkillAssetRecord& r) { r.reimportedAt = 9; }},
      {"pending", [](SkillAssetRecord& r) { r.state = SkillAssetState::pendingVerification; }},
      {"external state, local source", [](SkillAssetRecord& r) { r.state = SkillAssetState::externallyManaged; }},
      {"slash", [](SkillAssetRecord& r) { r.targetEntry = "a/b"; }},
      {"backslash", [](SkillAssetRecord& r) { r.targetEntry = "a\\b"; }},
      {"device name", [](SkillAssetRecord& r) { r.targetEntry = "NUL.md"; }},
      {"empty", [](SkillAssetRecord& r) { r.targetEntry.clear(); }},
      {"129 bytes", [](SkillAssetRecord& r) { r.targetEntry.assign(129, 'x'); }},
  };
  for (const Case& c : refused) {
    SCOPED_TRACE(c.name);
    SkillAssetRecord r = good;
    c.change(r);
    EXPECT_FALSE(checkNewSkillAssetRecord(r));
    // A new, empty store for each case, since InvalidAsset is also the answer of a full store and
    // here it has to come from the record check.
    SkillManagementStore store;
    EXPECT_THAT(insertSkillAssetRecord(store, r), ErrorIs(Error::InvalidAsset));
  }
  SkillAssetRecord external = good;
  external.state = SkillAssetState::externallyManaged;
  external.sourceKind = SkillSourceKind::external;
  external.reimportedAt = 10;
  EXPECT_TRUE(checkNewSkillAssetRecord(external));

  // A full store refuses; the same entry in another workspace is another target.
  SkillManagementStore store;
  // A small limit makes the store full after two inserts. The third record is refused at 2 and
  // accepted at 3 without any change to it, which proves that the count was the reason.
  store.maxAssets = 2;
  ASSERT_TRUE(insertSkillAssetRecord(store, good).has_value());
  SkillAssetRecord project = good;
  project.installId[3] = 2;
  project.isProject = true;
  project.workspaceId = 5;
  ASSERT_TRUE(insertSkillAssetRecord(store, project).has_value());
  SkillAssetRecord third = project;
  third.installId[3] = 3;
  third.workspaceId = 6;
  EXPECT_THAT(insertSkillAssetRecord(store, third), ErrorIs(Error::InvalidAsset));
  store.maxAssets = 3;
  EXPECT_TRUE(insertSkillAssetRecord(store, third).has_value());
  SkillAssetRecord sameTarget = third;
  // A new id and room for a fourth record rule out DuplicateInstallId and the full store, so what
  // remains is the entry name in workspace 6. "SKILL" then collides with "skill" just as an exact
  // match does.
  sameTarget.installId[3] = 4;
  store.maxAssets = 4;
  EXPECT_THAT(insertSkillAssetRecord(store, sameTarget), ErrorIs(Error::DuplicateTarget));
  sameTarget.targetEntry = "SKILL";
  EXPECT_THAT(insertSkillAssetRecord(store, sameTarget), ErrorIs(Error::DuplicateTarget));
}

TEST(SkillManagementDocument, TargetsThatDifferOnlyInCaseAreOneTarget) {
  const std::string projectScope = R"({"kind":"project","workspace_id":7})";
  // The last row guards against comparing only a common prefix: "pdf-tool" is the start of
  // "pdf-tools" and still a different target. The middle row shows that scope is compared along
  // with the name.
  const struct {
    const char* name;
    std::vector<std::string> assets;
    bool accepted;
  } cases[] = {
      {"two personal, case only", {asset(id(1), kPersonal, "pdf-tools", "ready"), asset(id(2), kPersonal, "PDF-Tools", "ready")}, false},
      {"personal and project", {asset(id(1), kPersonal, "pdf-tools", "ready"), asset(id(2), projectScope, "PDF-Tools", "ready")}, true},
      {"two personal, other names", {asset(id(1), kPersonal, "pdf-tools", "ready"), asset(id(2), kPersonal, "pdf-tool", "ready")}, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    SkillManagementStore store;
    const auto decoded = decodeSkillManagementDocument(store, document(c.assets));
    EXPECT_EQ(decoded.has_value(), c.accepted);
  }
}

TEST(SkillManagementStoreTest, RecoveryEditsAndTheirRefusals) {
  SkillManagementStore store;
  SkillAssetRecord r;
  r.installId[0] = 9;
  r.installedAt = 1;
  r.targetEntry = "t";
  ASSERT_TRUE(insertSkillAssetRecord(store, r).has_value());
  // The same record repeats both the id and the target, and the answer names the id, so the id
  // check comes before the target check. Callers that tell the two errors apart depend on that
  // order.
  EXPECT_THAT(insertSkillAssetRecord(store, r), ErrorIs(Error::DuplicateInstallId));
  // Builds a recovery for whatever operation is passed in, not just installs. candidateHash stays
  // unset, and the replace accepted below shows that a recovery may begin without one.
  const auto install = [](std::optional<std::string> c, std::optional<std::string> b, SkillOperationKind op,
                          SkillRecoveryPhase p, bool remove = false) {
    SkillAssetRecovery rec;
    rec.candidateEntry = std::move(c);
    rec.backupEntry = std::move(b);
    rec.operation = op;
    rec.phase = p;
    rec.removeAssetOnRollback = remove;
    return rec;
  };
  using Op = SkillOperationKind;
  using Ph = SkillRecoveryPhase;
  const SkillAssetRecovery refused[] = {
      install("nodot", std::nullopt, Op::install, Ph::prepared),
      install(".c", ".b", Op::install, Ph::prepared),
      install(".c", std::nullopt, Op::install, Ph::backupRenamed),
      install(std::nullopt, ".b", Op::uninstall, Ph::candidatePublished),
      install(".c", ".c", Op::replace, Ph::prepared),
      install(".c/x", ".b", Op::replace, Ph::prepared),
      // Names that differ only in case would be one folder where the file system folds case.
      install(".c", ".C", Op::replace, Ph::prepared),
      install(".Skill-x", ".sKILL-X", Op::replace, Ph::prepared),
  };
  for (const auto& rec : refused) {
    EXPECT_THAT(beginSkillAssetRecovery(store, r.installId, rec), ErrorIs(Error::InvalidTransaction));
  }
  // A refused begin must leave no recovery attached. If one stayed, the valid begin that follows
  // would get TransactionAlreadyActive.
  EXPECT_FALSE(store.assets[0].recovery.has_value());
  ASSERT_THAT(beginSkillAssetRecovery(store, r.installId, install(".c", ".d", Op::replace, Ph::prepared)), IsOk());
  // This recovery is well formed too, so the refusal can only come from the one already attached.
  // Overwriting it would lose the journal of a half-done operation.
  EXPECT_THAT(beginSkillAssetRecovery(store, r.installId, install(".c", ".b", Op::replace, Ph::prepared)),
              ErrorIs(Error::TransactionAlreadyActive));
  // Set by hand, because an insert refuses this state. Clearing then has to do two things at once,
  // drop the recovery and return the asset to ready, since a pending asset without a recovery
  // would not load again.
  store.assets[0].state = SkillAssetState::pendingVerification;
  ASSERT_THAT(clearSkillAssetRecovery(store, r.installId), IsOk());
  EXPECT_EQ(store.assets[0].state, SkillAssetState::ready);
  EXPECT_THAT(clearSkillAssetRecovery(store, r.installId), ErrorIs(Error::TransactionMissing));
  InstallId other{};
  other[1] = 1;
  EXPECT_THAT(clearSkillAssetRecovery(store, other), ErrorIs(Error::AssetNotFound));
  EXPECT_THAT(removeSkillAsset(store, other), ErrorIs(Error::AssetNotFound));
  EXPECT_THAT(removeSkillAsset(store, r.installId), IsOk());
  EXPECT_TRUE(store.dirty);
}

// One asset with every member filled is written with its members, and its recovery's, in the
// file's order.
TEST(SkillManagementDocument, AnAssetAndItsRecoveryAreWrittenInTheFilesMemberOrder) {
  SkillManagementStore store;
  SkillAssetRecord r;
  // Setting the first and last bytes fixes the order in which the id is written: "ab" opens the
  // text and "01" closes it.
  r.installId[0] = 0xab;
  r.installId[15] = 0x01;
  r.isProject = true;
  r.workspaceId = 42;
  r.targetEntry = "tool";
  r.installedAt = 7;
  r.reimportedAt = 9;
  r.sourceKind = SkillSourceKind::localDirectory;
  r.state = SkillAssetState::pendingVerification;
  r.contentHash.fill(0x0f);
  SkillAssetRecovery rec;
  rec.operation = SkillOperationKind::replace;
  rec.phase = SkillRecoveryPhase::reconciliationPending;
  rec.removeAssetOnRollback = true;
  // emplace makes the hash present before fill writes to it. 0xf0 here against 0x0f in the content
  // hash tells the two apart and also catches swapped digits or a dropped leading zero.
  rec.candidateHash.emplace().fill(0xf0);
  rec.candidateEntry = ".skill-candidate-x";
  rec.backupEntry = ".skill-backup-x";
  r.recovery = rec;
  store.assets.push_back(r);
  // Repeats one byte's two digits 32 times, giving the 64 digits of a hash.
  const auto pairs = [](std::string_view pair) {
    std::string h;
    for (int i = 0; i < 32; ++i) h += pair;
    return h;
  };
  EXPECT_EQ(encode(store),
            R"({"schema_version":1,"assets":[{"install_id":"ab000000000000000000000000000001",)"
            R"("source_kind":"local_directory","scope":{"kind":"project","workspace_id":42},"target_entry":"tool",)"
            R"("content_hash":")" + pairs("0f") +
                R"(","installed_at_unix_seconds":7,"reimported_at_unix_seconds":9,"state":"pending_verification",)"
                R"("recovery":{"operation":"replace","phase":"reconciliation_pending","remove_asset_on_rollback":true,)"
                R"("candidate_hash":")" + pairs("f0") +
                R"(","candidate_entry":".skill-candidate-x","backup_entry":".skill-backup-x"}}]})");
}

// The document may be 524,288 bytes long, and the file write takes that many; one byte more is
// refused by both.
TEST(SkillManagementStoreTest, TheLimitIsTheLastAcceptedSize) {
  SkillManagementStore store;
  SkillAssetRecord r;
  r.installId[0] = 1;
  r.installedAt = 1;
  store.assets.push_back(r);
  const std::size_t base = encode(store).size();
  // base is measured with an empty entry name, and an x needs no escape, so each one adds exactly
  // one byte: base + (524,288 - base) is the limit itself. Such a name is far over 128 bytes,
  // hence the direct push in place of an insert.
  store.assets[0].targetEntry.assign(kSkillStoreDocumentBytes - base, 'x');
  // The buffer is larger than the limit, so that the byte too many is stopped by the document size
  // and answered with StoreTooLarge. With a buffer of just the limit, lack of room could be the
  // cause as well.
  std::vector<char> big(kSkillStoreDocumentBytes + 64);
  auto exact = writeSkillManagementDocument(big.data(), big.size(), store.assets);
  ASSERT_TRUE(exact.has_value());
  EXPECT_EQ(exact->size(), kSkillStoreDocumentBytes);
  store.assets[0].targetEntry.push_back('x');
  EXPECT_THAT(writeSkillManagementDocument(big.data(), big.size(), store.assets), ErrorIs(Error::StoreTooLarge));

  SkillTree tree;
  ScopedFd dir(tree.open());
  // Not JSON at all: the file write looks at the length of its bytes and not at their meaning. The
  // second size check shows that the refused call left the earlier file in place.
  const std::string text(kSkillStoreDocumentBytes, 'x');
  ASSERT_THAT(writeSkillManagementFile(posixStoreIo(), dir.fd, text), IsOk());
  EXPECT_EQ(tree.read("skill-management.json").size(), kSkillStoreDocumentBytes);
  EXPECT_THAT(writeSkillManagementFile(posixStoreIo(), dir.fd, text + "x"), ErrorIs(Error::WriteFailed));
  EXPECT_EQ(tree.read("skill-management.json").size(), kSkillStoreDocumentBytes);
}

// A value outside its table is written as the table's last word; only the low bits count.
TEST(SkillManagementDocument, AValueOutsideItsTableTakesTheLastWord) {
  // The enums have a fixed underlying type, so a cast of 3, 6 or 7 is a valid value that merely
  // has no name. Three of the tables have three words, making 3 the first value past them; the
  // phases have six, so 6 and 7 lie outside.
  const struct {
    std::string_view word, expected;
  } cases[] = {
      {skillSourceKindWord(static_cast<SkillSourceKind>(1)), "local_directory"},
      {skillSourceKindWord(static_cast<SkillSourceKind>(3)), "external"},
      {skillAssetStateWord(static_cast<SkillAssetState>(1)), "pending_verification"},
      {skillAssetStateWord(static_cast<SkillAssetState>(3)), "externally_managed"},
      {skillOperationWord(static_cast<SkillOperationKind>(1)), "replace"},
      {skillOperationWord(static_cast<SkillOperationKind>(3)), "uninstall"},
      {skillRecoveryPhaseWord(static_cast<SkillRecoveryPhase>(4)), "reconciled"},
      {skillRecoveryPhaseWord(static_cast<SkillRecoveryPhase>(6)), "rollback_pending"},
      {skillRecoveryPhaseWord(static_cast<SkillRecoveryPhase>(7)), "rollback_pending"},
  };
  for (const auto& c : cases) EXPECT_EQ(c.word, c.expected);
}

// A store whose text would pass 524,288 bytes: the writer answers StoreTooLarge whatever its
// buffer, the persist PersistenceFailed, and the previous file stays with no temporary beside it.
TEST(SkillManagementStoreTest, AStoreTooLargeForTheFileIsNotWritten) {
  SkillTree tree;
  ScopedFd dir(tree.open());
  SkillManagementStore store;
  store.io = posixStoreIo();
  store.directory = dir.fd;
  // Puts a small file on disk first, so that there is something the failed persist could damage.
  ASSERT_THAT(persistSkillManagementStore(store), IsOk());
  // Each asset takes over 440 bytes, so 1,500 come to more than 660,000 and pass the limit, yet
  // fit the 2 MiB buffer. The id needs two bytes to stay unique: 1,499 is stored as 219 and 5.
  // Direct pushes get past maxAssets, which would stop at 256.
  for (int i = 0; i < 1'500; ++i) {
    SkillAssetRecord r;
    r.installId[0] = static_cast<std::uint8_t>(i);
    r.installId[1] = static_cast<std::uint8_t>(i >> 8);
    r.installedAt = 1;
    r.targetEntry = std::to_string(i) + std::string(120, 'x');
    store.assets.push_back(r);
  }
  std::vector<char> big(2 << 20);
  EXPECT_THAT(writeSkillManagementDocument(big.data(), big.size(), store.assets), ErrorIs(Error::StoreTooLarge));
  EXPECT_THAT(persistSkillManagementStore(store), ErrorIs(Error::PersistenceFailed));
  EXPECT_EQ(tree.read("skill-management.json"), R"({"schema_version":1,"assets":[]})");
  std::vector<std::string> names;
  for (const auto& e : std::filesystem::directory_iterator(tree.path())) names.push_back(e.path().filename());
  EXPECT_THAT(names, ::testing::ElementsAre("skill-management.json"));
  // An empty text is refused before the disk is touched.
  EXPECT_THAT(writeSkillManagementFile(store.io, dir.fd, ""), ErrorIs(Error::WriteFailed));
}

// Removing keeps the others' order and marks the store dirty; clearing a recovery keeps an
// externally managed state.
TEST(SkillManagementStoreTest, RemoveKeepsOrderAndClearKeepsAnExternalState) {
  SkillManagementStore store;
  for (int n : {1, 2, 3}) {
    SkillAssetRecord r;
    r.installId[0] = static_cast<std::uint8_t>(n);
    r.installedAt = 1;
    r.targetEntry = "t" + std::to_string(n);
    ASSERT_TRUE(insertSkillAssetRecord(store, r).has_value());
  }
  // The inserts have already set the flag. Lowering it here makes the next check speak for the
  // removal alone, and it is lowered again before the clear for the same reason.
  store.dirty = false;
  InstallId second{};
  second[0] = 2;
  ASSERT_THAT(removeSkillAsset(store, second), IsOk());
  EXPECT_TRUE(store.dirty);
  ASSERT_EQ(store.assets.size(), 2u);
  EXPECT_EQ(store.assets[0].targetEntry, "t1");
  EXPECT_EQ(store.assets[1].targetEntry, "t3");
  store.assets[1].state = SkillAssetState::externallyManaged;
  // beginSkillAssetRecovery refuses an externally managed record, so the recovery is assigned
  // directly. Clearing must turn only pending_verification into ready; doing it for every state
  // would make the application treat a foreign folder as its own.
  store.assets[1].recovery = SkillAssetRecovery{};
  store.dirty = false;
  ASSERT_THAT(clearSkillAssetRecovery(store, store.assets[1].installId), IsOk());
  EXPECT_EQ(store.assets[1].state, SkillAssetState::externallyManaged);
  EXPECT_FALSE(store.assets[1].recovery.has_value());
  EXPECT_TRUE(store.dirty);
}

TEST(SkillManagementStoreTest, PersistWritesAtomicallyAndReportsTheLastStep) {
  SkillTree tree;
  ScopedFd dir(tree.open());
  FaultingIo faulting(posixStoreIo());
  SkillManagementStore store;
  store.io = faulting.io();
  store.directory = dir.fd;
  ASSERT_THAT(persistSkillManagementStore(store), IsOk());
  EXPECT_EQ(tree.read("skill-management.json"), R"({"schema_version":1,"assets":[]})");
  SkillAssetRecord r;
  r.installId[0] = 1;
  r.installedAt = 1;
  r.targetEntry = "x";
  // Makes the new text differ from the one on disk. Otherwise a file that was replaced despite an
  // error would look the same as one left alone.
  ASSERT_TRUE(insertSkillAssetRecord(store, r).has_value());

  // A failed write, flush or rename leaves the old file and no temporary.
  for (IoOp op : {IoOp::pwrite, IoOp::fsync, IoOp::renameAt, IoOp::randomBytes}) {
    faulting.arm(op, 1);
    // These steps come before the new file is in place, so the caller may rely on the old content
    // still being there and try again later.
    EXPECT_THAT(persistSkillManagementStore(store), ErrorIs(Error::PersistenceFailed));
    EXPECT_EQ(tree.read("skill-management.json"), R"({"schema_version":1,"assets":[]})");
  }
  // The reopen after the rename: the new bytes are in place, durability unknown.
  faulting.arm(IoOp::openAt, 2);
  // A different error because the caller can no longer assume the old file: the new text is
  // already readable, but might not survive a power loss.
  EXPECT_THAT(persistSkillManagementStore(store), ErrorIs(Error::PersistenceOutcomeUnknown));
  EXPECT_NE(tree.read("skill-management.json").find("\"target_entry\":\"x\""), std::string::npos);
  std::vector<std::string> names;
  for (const auto& e : std::filesystem::directory_iterator(tree.path())) names.push_back(e.path().filename());
  // One listing at the end covers all the failed runs, as a temporary left by an earlier one would
  // still be here under its own random name.
  EXPECT_THAT(names, ::testing::ElementsAre("skill-management.json"));
}

// A process killed just before the rename leaves its temporary beside the file: named
// ".skill-management." + 16 lower-case hex digits + ".tmp", holding the whole new text, with
// the old file untouched.
TEST(SkillManagementStoreTest, TheTemporaryIsNamedByTheStemAndHoldsTheWholeText) {
  SkillTree tree;
  tree.write("skill-management.json", R"({"schema_version":1,"assets":[]})");
  SkillManagementStore store;
  SkillAssetRecord r;
  r.installId[0] = 1;
  r.installedAt = 1;
  r.targetEntry = "x";
  ASSERT_TRUE(insertSkillAssetRecord(store, r).has_value());
  // Encoded before the fork, so the parent knows which text the child was about to publish.
  const std::string text = encode(store);
  const pid_t pid = ::fork();
  // The child works on its own copy of the store, so the I/O and directory it sets do not reach
  // the parent. If the kill never comes, _exit ends it at once, without running the remaining
  // tests a second time, and the parent sees a normal exit and fails.
  if (pid == 0) {
    FaultingIo faulting(posixStoreIo());
    faulting.armKill(IoOp::renameAt, 1);
    store.io = faulting.io();
    store.directory = tree.open();
    (void)persistSkillManagementStore(store);
    ::_exit(0);
  }
  int status = 0;
  // The wait has to finish before the directory is listed, or the child might still be writing.
  // WTERMSIG has a meaning only after WIFSIGNALED is true, which the order of the next condition
  // respects.
  ASSERT_EQ(::waitpid(pid, &status, 0), pid);
  ASSERT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL);
  std::vector<std::string> temporaries;
  for (const auto& e : std::filesystem::directory_iterator(tree.path())) {
    if (e.path().filename() != "skill-management.json") temporaries.push_back(e.path().filename());
  }
  // ASSERT, because the lines below index the first element and an empty list must end the test
  // here.
  ASSERT_EQ(temporaries.size(), 1u);
  EXPECT_THAT(temporaries[0], ::testing::MatchesRegex("\\.skill-management\\.[0-9a-f]{16}\\.tmp"));
  // 18 characters of ".skill-management.", 16 digits and 4 of ".tmp" make 38.
  EXPECT_EQ(temporaries[0].size(), 38u);
  // A complete text at this point shows that all bytes are written before the rename, so the
  // rename can never publish a partial document.
  EXPECT_EQ(tree.read(temporaries[0]), text);
  EXPECT_EQ(tree.read("skill-management.json"), R"({"schema_version":1,"assets":[]})");
}

}  // namespace
}  // namespace app::skills
