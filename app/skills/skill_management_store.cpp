/*
 * Keeps the list of skill asset records and turns it into a strict JSON document and back. Changes
 * go through small functions that check the request, edit store.assets and set store.dirty;
 * persistSkillManagementStore then encodes the list and hands the bytes to the store file writer.
 * Loading runs in two passes: the parsed document is first read into Raw structs that check only
 * members and types, then addRawAsset converts the values and adds them through the same insert
 * and recovery functions that callers use. A document that fails at either pass leaves the store
 * with no records.
 */
#include "app/skills/skill_management_store.h"

#include <algorithm>
#include <initializer_list>
#include <memory>
#include <new>

#include "app/base/json_buffer_writer.h"
#include "app/skills/skill_store_file.h"
#include "platform/json/parse.h"

namespace app::skills {
namespace {

namespace json = platform::json;

// In these four tables a word's position is the numeric value of its enum member: writing indexes
// by the value and reading casts the index back. Reordering a table or its enum alone would change
// the meaning of stored documents.
constexpr std::string_view kSourceKindWords[] = {"local_package", "local_directory", "external"};
constexpr std::string_view kStateWords[] = {"ready", "pending_verification", "externally_managed"};
constexpr std::string_view kOperationWords[] = {"install", "replace", "uninstall"};
constexpr std::string_view kPhaseWords[] = {"prepared",  "backup_renamed", "candidate_published", "reconciliation_pending",
                                            "reconciled", "rollback_pending"};

// A value past the end yields the last word, so the index stays inside the table. For example, 3
// against the three state words gives "externally_managed".
template <std::size_t N>
std::string_view wordOf(const std::string_view (&words)[N], unsigned value) noexcept {
  return words[value < N ? value : N - 1];
}

// The match is exact, including letter case. On failure *out keeps its earlier value, so callers
// must look at the result before using it.
template <typename E, std::size_t N>
bool lookupWord(const std::string_view (&words)[N], std::string_view word, E* out) noexcept {
  for (std::size_t i = 0; i < N; ++i) {
    if (words[i] == word) {
      *out = static_cast<E>(i);
      return true;
    }
  }
  return false;
}

void writeHexString(JsonBufferWriter& out, const std::uint8_t* bytes, std::size_t count) noexcept {
  // Two digits per byte, so count may be at most 32.
  char hex[64];
  writeLowerHex(bytes, count, hex);
  out.raw("\"");
  out.raw(std::string_view(hex, 2 * count));
  out.raw("\"");
}

void writeOptionalText(JsonBufferWriter& out, const std::optional<std::string>& text) noexcept {
  if (text) out.string(*text);
  else out.raw("null");
}

// Operation and phase go out raw between literal quotes because they come from the fixed tables;
// the entry names are data and go through string(). readAssetRecovery demands exactly these six
// members, so both sides must change together.
void writeRecovery(JsonBufferWriter& out, const SkillAssetRecovery& r) noexcept {
  out.raw("{\"operation\":\"");
  out.raw(skillOperationWord(r.operation));
  out.raw("\",\"phase\":\"");
  out.raw(skillRecoveryPhaseWord(r.phase));
  out.raw("\",\"remove_asset_on_rollback\":");
  out.raw(r.removeAssetOnRollback ? "true" : "false");
  out.raw(",\"candidate_hash\":");
  // An absent value is written as null and not left out, since the reader refuses an object with a
  // missing member.
  if (r.candidateHash) writeHexString(out, r.candidateHash->data(), r.candidateHash->size());
  else out.raw("null");
  out.raw(",\"candidate_entry\":");
  writeOptionalText(out, r.candidateEntry);
  out.raw(",\"backup_entry\":");
  writeOptionalText(out, r.backupEntry);
  out.raw("}");
}

void writeAsset(JsonBufferWriter& out, const SkillAssetRecord& a) noexcept {
  out.raw("{\"install_id\":");
  writeHexString(out, a.installId.data(), a.installId.size());
  out.raw(",\"source_kind\":\"");
  out.raw(skillSourceKindWord(a.sourceKind));
  // Both branches begin with the quote that closes the source_kind word and end just before the
  // value of target_entry. A personal asset gets a null workspace_id whatever a.workspaceId holds,
  // which is what addRawAsset requires of that scope.
  if (a.isProject) {
    out.raw("\",\"scope\":{\"kind\":\"project\",\"workspace_id\":");
    out.number(a.workspaceId);
    out.raw("},\"target_entry\":");
  } else {
    out.raw("\",\"scope\":{\"kind\":\"personal\",\"workspace_id\":null},\"target_entry\":");
  }
  out.string(a.targetEntry);
  out.raw(",\"content_hash\":");
  writeHexString(out, a.contentHash.data(), a.contentHash.size());
  out.raw(",\"installed_at_unix_seconds\":");
  out.number(a.installedAt);
  out.raw(",\"reimported_at_unix_seconds\":");
  if (a.reimportedAt) out.number(*a.reimportedAt);
  else out.raw("null");
  out.raw(",\"state\":\"");
  out.raw(skillAssetStateWord(a.state));
  out.raw("\",\"recovery\":");
  if (a.recovery) writeRecovery(out, *a.recovery);
  else out.raw("null");
  out.raw("}");
}

// Folds only A to Z, so "Notes" equals "nOTES", while bytes outside ASCII must match exactly.
bool equalIgnoringAsciiCase(std::string_view a, std::string_view b) noexcept {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    const auto fold = [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; };
    if (fold(a[i]) != fold(b[i])) return false;
  }
  return true;
}

// An absent name passes here; whether the operation needs that name is decided separately in
// beginSkillAssetRecovery. A present name must be a valid entry name that starts with a dot.
bool isStagingName(const std::optional<std::string>& name) noexcept {
  return !name || (isValidSkillEntryName(*name) && name->front() == '.');
}

}  // namespace

// The mask brings the value into 0 to 3 and wordOf maps the spare 3 to the last word. The phase
// version keeps three bits, so 6 and 7 both give "rollback_pending".
std::string_view skillSourceKindWord(SkillSourceKind v) noexcept {
  return wordOf(kSourceKindWords, static_cast<unsigned>(v) & 3u);
}
std::string_view skillAssetStateWord(SkillAssetState v) noexcept {
  return wordOf(kStateWords, static_cast<unsigned>(v) & 3u);
}
std::string_view skillOperationWord(SkillOperationKind v) noexcept {
  return wordOf(kOperationWords, static_cast<unsigned>(v) & 3u);
}
std::string_view skillRecoveryPhaseWord(SkillRecoveryPhase v) noexcept {
  return wordOf(kPhaseWords, static_cast<unsigned>(v) & 7u);
}

// The returned view points into the caller's buffer and is good only while that buffer lives
// unchanged. An empty list encodes as {"schema_version":1,"assets":[]}.
std::expected<std::string_view, Error> writeSkillManagementDocument(
    char* buffer, std::size_t capacity, const std::vector<SkillAssetRecord>& records) noexcept {
  if (capacity == 0) return std::unexpected(Error::StoreEncodeFailed);
  JsonBufferWriter out(buffer, capacity);
  out.raw("{\"schema_version\":1,\"assets\":[");
  // Once the buffer is full, further records cannot help, so the loop ends early and the check
  // below reports the failure.
  for (std::size_t i = 0; i < records.size() && !out.overflowed(); ++i) {
    if (i > 0) out.raw(",");
    writeAsset(out, records[i]);
  }
  out.raw("]}");
  if (out.overflowed()) return std::unexpected(Error::StoreEncodeFailed);
  // Matters only to callers whose buffer is larger than the document limit;
  // persistSkillManagementStore passes exactly the limit, so a document that is too long shows up
  // there as an overflow.
  if (out.text().size() > kSkillStoreDocumentBytes) return std::unexpected(Error::StoreTooLarge);
  return out.text();
}

std::expected<void, Error> writeSkillManagementFile(IoInterface io, int directory, std::string_view bytes) noexcept {
  return writeSkillStoreFile({io, directory, "skill-management", kSkillManagementFileName}, bytes,
                             kSkillStoreDocumentBytes);
}

// Reads the store without changing it: dirty keeps its value on success as well as on failure, so
// resetting it is left to the caller.
std::expected<void, Error> persistSkillManagementStore(SkillManagementStore& store) noexcept {
  // The nothrow form gives null on exhaustion, which becomes an error result; an exception leaving
  // this noexcept function would end the process.
  std::unique_ptr<char[]> buffer(new (std::nothrow) char[kSkillStoreDocumentBytes]);
  if (buffer == nullptr) return std::unexpected(Error::PersistenceFailed);
  auto text = writeSkillManagementDocument(buffer.get(), kSkillStoreDocumentBytes, store.assets);
  if (!text) return std::unexpected(Error::PersistenceFailed);
  if (store.directory < 0) return std::unexpected(Error::PersistenceFailed);
  auto written = writeSkillManagementFile(store.io, store.directory, *text);
  if (!written) {
    // The unknown outcome is passed on by itself because the caller then cannot assume that either
    // the old or the new document is on disk. Other write errors are folded into
    // PersistenceFailed.
    return std::unexpected(written.error() == Error::PersistenceOutcomeUnknown ? Error::PersistenceOutcomeUnknown
                                                                               : Error::PersistenceFailed);
  }
  return {};
}

// The pointer refers to an element of store.assets, so an insert, a removal or freeing the list
// can invalidate it. Null means no record has this id.
SkillAssetRecord* findSkillAsset(SkillManagementStore& store, const InstallId& id) noexcept {
  for (SkillAssetRecord& a : store.assets) {
    if (a.installId == id) return &a;
  }
  return nullptr;
}

// Removes the record whether or not it has a recovery attached. Later records move down one place,
// so pointers and indexes to them no longer fit.
std::expected<void, Error> removeSkillAsset(SkillManagementStore& store, const InstallId& id) noexcept {
  auto it = std::find_if(store.assets.begin(), store.assets.end(),
                         [&](const SkillAssetRecord& a) { return a.installId == id; });
  if (it == store.assets.end()) return std::unexpected(Error::AssetNotFound);
  store.assets.erase(it);
  store.dirty = true;
  return {};
}

std::expected<void, Error> clearSkillAssetRecovery(SkillManagementStore& store, const InstallId& id) noexcept {
  SkillAssetRecord* a = findSkillAsset(store, id);
  if (a == nullptr) return std::unexpected(Error::AssetNotFound);
  if (!a->recovery) return std::unexpected(Error::TransactionMissing);
  a->recovery.reset();
  // A pending record is accepted by addRawAsset only together with a recovery. Leaving the state
  // as it was would therefore produce a document that cannot be loaded again. Other states stay
  // unchanged.
  if (a->state == SkillAssetState::pendingVerification) a->state = SkillAssetState::ready;
  store.dirty = true;
  return {};
}

// Looks at the record alone; clashes with other records are found by insertSkillAssetRecord.
bool checkNewSkillAssetRecord(const SkillAssetRecord& r) noexcept {
  if (r.installId == InstallId{}) return false;
  if (r.installedAt == 0) return false;
  // Equal times pass: installed at 100 and reimported at 100 is accepted, reimported at 99 is not.
  if (r.reimportedAt && *r.reimportedAt < r.installedAt) return false;
  // Pending needs a recovery, and a new record is always inserted without one.
  if (r.state == SkillAssetState::pendingVerification) return false;
  // The rule runs one way: an externally managed asset must have the external source kind, but an
  // external asset may also be ready.
  if (r.state == SkillAssetState::externallyManaged && r.sourceKind != SkillSourceKind::external) return false;
  return isValidSkillEntryName(r.targetEntry);
}

// On success returns a pointer into store.assets that holds until the list next changes. Because
// push_back may reallocate, pointers obtained before the call must be looked up again.
std::expected<SkillAssetRecord*, Error> insertSkillAssetRecord(SkillManagementStore& store,
                                                               const SkillAssetRecord& record) noexcept {
  if (store.assets.size() >= store.maxAssets || !checkNewSkillAssetRecord(record)) {
    return std::unexpected(Error::InvalidAsset);
  }
  // Ids are compared across the whole list before targets, so a record that clashes on both counts
  // is reported as DuplicateInstallId, even if the target clash sits earlier in the list.
  for (const SkillAssetRecord& a : store.assets) {
    if (a.installId == record.installId) return std::unexpected(Error::DuplicateInstallId);
  }
  for (const SkillAssetRecord& a : store.assets) {
    // Names that differ only in letter case are one folder where the file system folds case.
    const bool sameScope = a.isProject == record.isProject && (!a.isProject || a.workspaceId == record.workspaceId);
    // With "Notes" in workspace 7, "notes" is refused in workspace 7 but accepted in workspace 8
    // or as a personal asset.
    if (sameScope && equalIgnoringAsciiCase(a.targetEntry, record.targetEntry)) {
      return std::unexpected(Error::DuplicateTarget);
    }
  }
  try {
    SkillAssetRecord copy = record;
    // A recovery can be attached only through beginSkillAssetRecovery, where its shape is checked,
    // so one carried in by the caller is dropped.
    copy.recovery.reset();
    store.assets.push_back(std::move(copy));
  } catch (const std::bad_alloc&) {
    return std::unexpected(Error::OutOfMemory);
  }
  // Set only after push_back has succeeded; a refused or failed insert leaves both the list and
  // the flag as they were.
  store.dirty = true;
  return &store.assets.back();
}

// Attaches a recovery to a record that has none, and leaves the record's state alone. The previous
// one must first go through clearSkillAssetRecovery, so an unfinished operation is not
// overwritten.
std::expected<void, Error> beginSkillAssetRecovery(SkillManagementStore& store, const InstallId& id,
                                                   const SkillAssetRecovery& recovery) noexcept {
  SkillAssetRecord* a = findSkillAsset(store, id);
  if (a == nullptr) return std::unexpected(Error::AssetNotFound);
  if (a->recovery) return std::unexpected(Error::TransactionAlreadyActive);
  if (a->state == SkillAssetState::externallyManaged) return std::unexpected(Error::InvalidTransaction);
  if (!isStagingName(recovery.candidateEntry) || !isStagingName(recovery.backupEntry)) {
    return std::unexpected(Error::InvalidTransaction);
  }
  // The two staging folders must stay apart on a file system that folds case too.
  if (recovery.candidateEntry && recovery.backupEntry &&
      equalIgnoringAsciiCase(*recovery.candidateEntry, *recovery.backupEntry)) {
    return std::unexpected(Error::InvalidTransaction);
  }
  const bool hasCandidate = recovery.candidateEntry.has_value();
  const bool hasBackup = recovery.backupEntry.has_value();
  // Starts as refused, so an operation value outside the three cases below is turned away as well.
  bool allowed = false;
  switch (recovery.operation) {
    case SkillOperationKind::uninstall:
      // An uninstall has nothing to publish: it takes a backup and no candidate, cannot be in the
      // candidatePublished phase and may not ask for the asset to be removed on rollback.
      allowed = !hasCandidate && hasBackup && recovery.phase != SkillRecoveryPhase::candidatePublished &&
                !recovery.removeAssetOnRollback;
      break;
    case SkillOperationKind::install:
      // An install has no earlier folder to set aside, so it takes a candidate and no backup, and
      // the backupRenamed phase cannot occur.
      allowed = hasCandidate && !hasBackup && recovery.phase != SkillRecoveryPhase::backupRenamed;
      break;
    // A replace uses both folders and may be in any phase.
    case SkillOperationKind::replace: allowed = hasCandidate && hasBackup; break;
  }
  if (!allowed) return std::unexpected(Error::InvalidTransaction);
  try {
    // Copying the names may allocate. The optional is empty at this point and stays empty if the
    // copy throws, so the record is unchanged on OutOfMemory.
    a->recovery = recovery;
  } catch (const std::bad_alloc&) {
    return std::unexpected(Error::OutOfMemory);
  }
  store.dirty = true;
  return {};
}

void freeSkillAssetRecords(SkillManagementStore& store) noexcept {
  // Swapping with an empty temporary also gives back the vector's memory, which clear() would
  // keep. The dirty flag is not touched.
  std::vector<SkillAssetRecord>().swap(store.assets);
}

namespace {

// The members of an object, each required exactly once (the parser refuses repeats).
bool hasExactly(const json::Value& v, std::initializer_list<std::string_view> keys) noexcept {
  const json::Value::Object* o = v.asObject();
  // Equal counts plus every key found leaves no room for an unknown member: "kind", "workspace_id"
  // and one extra make 3 against 2. After a true result, callers dereference find() for these keys
  // without a null test.
  if (o == nullptr || o->size() != keys.size()) return false;
  for (std::string_view k : keys) {
    if (v.find(k) == nullptr) return false;
  }
  return true;
}

// A string or null; false for any other type.
bool optionalText(const json::Value& v, std::optional<std::string_view>* out) noexcept {
  // Null leaves *out as it was, so callers pass an optional that is still empty.
  if (v.isNull()) return true;
  const auto s = v.asString();
  if (!s) return false;
  *out = *s;
  return true;
}

// An integer that fits u64, or null; false for anything else.
bool optionalU64(const json::Value& v, std::optional<std::uint64_t>* out) noexcept {
  if (v.isNull()) return true;
  *out = v.asUint64();
  return out->has_value();
}

// What the document says of one asset, its texts still in the parser's memory.
struct RawScope {
  std::string_view kind;
  std::optional<std::uint64_t> workspaceId;
};
// The words and the hash are still unchecked text here; addRawAsset translates them. The views
// need the parsed document to stay alive.
struct RawRecovery {
  std::string_view operation;
  std::string_view phase;
  bool removeAssetOnRollback = false;
  std::optional<std::string_view> candidateHash;
  std::optional<std::string_view> candidateEntry;
  std::optional<std::string_view> backupEntry;
};
struct RawAsset {
  std::string_view installId;
  std::string_view sourceKind;
  RawScope scope;
  std::string_view targetEntry;
  std::string_view contentHash;
  std::uint64_t installedAt = 0;
  std::optional<std::uint64_t> reimportedAt;
  std::string_view state;
  std::optional<RawRecovery> recovery;
};

// Checks shape only. Whether kind is a known word and fits the workspace_id is settled in
// addRawAsset.
std::optional<RawScope> readAssetScope(const json::Value& v) noexcept {
  if (!hasExactly(v, {"kind", "workspace_id"})) return std::nullopt;
  RawScope out;
  const auto kind = v.find("kind")->asString();
  if (!kind || !optionalU64(*v.find("workspace_id"), &out.workspaceId)) return std::nullopt;
  out.kind = *kind;
  return out;
}

std::optional<RawRecovery> readAssetRecovery(const json::Value& v) noexcept {
  if (!hasExactly(v, {"operation", "phase", "remove_asset_on_rollback", "candidate_hash", "candidate_entry",
                      "backup_entry"})) {
    return std::nullopt;
  }
  RawRecovery out;
  const auto operation = v.find("operation")->asString();
  const auto phase = v.find("phase")->asString();
  const auto remove = v.find("remove_asset_on_rollback")->asBool();
  if (!operation || !phase || !remove) return std::nullopt;
  out.operation = *operation;
  out.phase = *phase;
  out.removeAssetOnRollback = *remove;
  if (!optionalText(*v.find("candidate_hash"), &out.candidateHash) ||
      !optionalText(*v.find("candidate_entry"), &out.candidateEntry) ||
      !optionalText(*v.find("backup_entry"), &out.backupEntry)) {
    return std::nullopt;
  }
  return out;
}

std::optional<RawAsset> readRawAsset(const json::Value& v) noexcept {
  if (!hasExactly(v, {"install_id", "source_kind", "scope", "target_entry", "content_hash",
                      "installed_at_unix_seconds", "reimported_at_unix_seconds", "state", "recovery"})) {
    return std::nullopt;
  }
  RawAsset out;
  const auto id = v.find("install_id")->asString();
  const auto kind = v.find("source_kind")->asString();
  const auto target = v.find("target_entry")->asString();
  const auto hash = v.find("content_hash")->asString();
  const auto installed = v.find("installed_at_unix_seconds")->asUint64();
  const auto state = v.find("state")->asString();
  if (!id || !kind || !target || !hash || !installed || !state) return std::nullopt;
  if (!optionalU64(*v.find("reimported_at_unix_seconds"), &out.reimportedAt)) return std::nullopt;
  auto scope = readAssetScope(*v.find("scope"));
  if (!scope) return std::nullopt;
  const json::Value& recovery = *v.find("recovery");
  // Null means no operation is under way and leaves out.recovery empty. Anything else must be a
  // complete recovery object, or the asset is refused.
  if (!recovery.isNull()) {
    out.recovery = readAssetRecovery(recovery);
    if (!out.recovery) return std::nullopt;
  }
  out.installId = *id;
  out.sourceKind = *kind;
  out.scope = *scope;
  out.targetEntry = *target;
  out.contentHash = *hash;
  out.installedAt = *installed;
  out.state = *state;
  return out;
}

// The whole "assets" array against the grammar, before any value is checked; StoreCorrupt on
// the first fault. Throws bad_alloc.
std::expected<std::vector<RawAsset>, Error> readManagementAssets(const json::Value::Array& assets) {
  std::vector<RawAsset> out;
  out.reserve(assets.size());
  for (const json::Value& item : assets) {
    auto raw = readRawAsset(item);
    if (!raw) return std::unexpected(Error::StoreCorrupt);
    out.push_back(*raw);
  }
  return out;
}

// The checks of one raw asset, then its insert and its recovery; StoreCorrupt or OutOfMemory.
std::expected<void, Error> addRawAsset(SkillManagementStore& store, const RawAsset& raw) {
  // Filled with converted values before the store is touched, so a bad word, hash or scope adds no
  // record.
  SkillAssetRecord rec;
  if (!readHex(raw.installId, rec.installId.data(), rec.installId.size()) ||
      !readHex(raw.contentHash, rec.contentHash.data(), rec.contentHash.size()) ||
      !lookupWord(kSourceKindWords, raw.sourceKind, &rec.sourceKind) ||
      !lookupWord(kStateWords, raw.state, &rec.state)) {
    return std::unexpected(Error::StoreCorrupt);
  }
  if (raw.scope.kind == "personal") {
    if (raw.scope.workspaceId) return std::unexpected(Error::StoreCorrupt);
  } else if (raw.scope.kind == "project") {
    // A project needs a nonzero workspace id. insertSkillAssetRecord does not check this, so it
    // has to happen here.
    if (!raw.scope.workspaceId || *raw.scope.workspaceId == 0) return std::unexpected(Error::StoreCorrupt);
    rec.isProject = true;
    rec.workspaceId = *raw.scope.workspaceId;
  } else {
    return std::unexpected(Error::StoreCorrupt);
  }
  rec.targetEntry.assign(raw.targetEntry);
  rec.installedAt = raw.installedAt;
  rec.reimportedAt = raw.reimportedAt;
  // A stored pending_verification joins as ready and is restored once its recovery is on.
  const bool pending = rec.state == SkillAssetState::pendingVerification;
  // Needed because checkNewSkillAssetRecord refuses a pending record.
  if (pending) rec.state = SkillAssetState::ready;
  auto inserted = insertSkillAssetRecord(store, rec);
  if (!inserted) {
    // Duplicate ids, clashing targets and invalid records are ordinary refusals for a caller, but
    // inside a stored document they mean that the document itself is bad.
    return std::unexpected(inserted.error() == Error::OutOfMemory ? Error::OutOfMemory : Error::StoreCorrupt);
  }
  // Stays empty when the asset has no recovery. An empty optional differs from every phase, so the
  // test below then refuses a pending asset without a recovery.
  std::optional<SkillRecoveryPhase> phase;
  if (raw.recovery) {
    SkillAssetRecovery recovery;
    if (!lookupWord(kOperationWords, raw.recovery->operation, &recovery.operation) ||
        !lookupWord(kPhaseWords, raw.recovery->phase, &recovery.phase)) {
      return std::unexpected(Error::StoreCorrupt);
    }
    recovery.removeAssetOnRollback = raw.recovery->removeAssetOnRollback;
    if (raw.recovery->candidateHash) {
      ContentHash h{};
      if (!readHex(*raw.recovery->candidateHash, h.data(), h.size())) return std::unexpected(Error::StoreCorrupt);
      recovery.candidateHash = h;
    }
    if (raw.recovery->candidateEntry) recovery.candidateEntry.emplace(*raw.recovery->candidateEntry);
    if (raw.recovery->backupEntry) recovery.backupEntry.emplace(*raw.recovery->backupEntry);
    // Applies the same rules as for a new operation, so a stored recovery on an externally managed
    // asset, or one with the wrong set of folders, makes the document corrupt.
    auto attached = beginSkillAssetRecovery(store, rec.installId, recovery);
    if (!attached) {
      return std::unexpected(attached.error() == Error::OutOfMemory ? Error::OutOfMemory : Error::StoreCorrupt);
    }
    phase = recovery.phase;
  }
  if (pending) {
    // Only an operation waiting for its catalog check may be pending.
    if (phase != SkillRecoveryPhase::reconciliationPending && phase != SkillRecoveryPhase::reconciled) {
      return std::unexpected(Error::StoreCorrupt);
    }
    // back() is still the record inserted above, as attaching a recovery does not add or move
    // records. The state is set directly because insertion does not accept it.
    store.assets.back().state = SkillAssetState::pendingVerification;
  }
  return {};
}

// Appends to store.assets, so the store should be empty on entry: records already there count
// towards maxAssets and the duplicate checks. Inserting sets dirty, so a document with at least
// one asset leaves the flag set.
std::expected<void, Error> decodeInto(SkillManagementStore& store, std::string_view text) {
  auto parsed = json::parse(text, {kSkillStoreDocumentBytes, 8});
  if (!parsed) {
    if (parsed.error().code == json::ParseErrorCode::OutOfMemory) return std::unexpected(Error::OutOfMemory);
    return std::unexpected(Error::StoreCorrupt);
  }
  // The raw assets hold views into this parsed document, so it must outlive the loop that adds
  // them.
  const json::Value& doc = *parsed;
  if (!hasExactly(doc, {"schema_version", "assets"})) return std::unexpected(Error::StoreCorrupt);
  const json::Value& schema = *doc.find("schema_version");
  const json::Value::Array* assets = doc.find("assets")->asArray();
  if (!schema.isNumber() || assets == nullptr) return std::unexpected(Error::StoreCorrupt);
  auto raws = readManagementAssets(*assets);
  if (!raws) return std::unexpected(raws.error());
  // A version that does not read as an unsigned integer gives an empty optional, which is unequal
  // to 1 and refused. Checking the count here rejects an oversized list before the first insert.
  if (schema.asUint64() != std::optional<std::uint64_t>(1) || raws->size() > store.maxAssets) {
    return std::unexpected(Error::StoreCorrupt);
  }
  for (const RawAsset& raw : *raws) {
    auto added = addRawAsset(store, raw);
    // Records added before the failing one are still in the store at this point;
    // decodeSkillManagementDocument clears them.
    if (!added) return added;
  }
  return {};
}

}  // namespace

// Stops allocation failures here, since the helpers above may throw bad_alloc and this function is
// noexcept. Both failure paths empty the whole list, including any records present before the
// call, so a half-loaded list is never left behind.
std::expected<void, Error> decodeSkillManagementDocument(SkillManagementStore& store, std::string_view text) noexcept {
  try {
    auto decoded = decodeInto(store, text);
    if (!decoded) freeSkillAssetRecords(store);
    return decoded;
  } catch (const std::bad_alloc&) {
    freeSkillAssetRecords(store);
    return std::unexpected(Error::OutOfMemory);
  }
}

}  // namespace app::skills
