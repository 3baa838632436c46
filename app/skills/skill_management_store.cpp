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

constexpr std::string_view kSourceKindWords[] = {"local_package", "local_directory", "external"};
constexpr std::string_view kStateWords[] = {"ready", "pending_verification", "externally_managed"};
constexpr std::string_view kOperationWords[] = {"install", "replace", "uninstall"};
constexpr std::string_view kPhaseWords[] = {"prepared",  "backup_renamed", "candidate_published", "reconciliation_pending",
                                            "reconciled", "rollback_pending"};

template <std::size_t N>
std::string_view wordOf(const std::string_view (&words)[N], unsigned value) noexcept {
  return words[value < N ? value : N - 1];
}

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

void writeRecovery(JsonBufferWriter& out, const SkillAssetRecovery& r) noexcept {
  out.raw("{\"operation\":\"");
  out.raw(skillOperationWord(r.operation));
  out.raw("\",\"phase\":\"");
  out.raw(skillRecoveryPhaseWord(r.phase));
  out.raw("\",\"remove_asset_on_rollback\":");
  out.raw(r.removeAssetOnRollback ? "true" : "false");
  out.raw(",\"candidate_hash\":");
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

bool equalIgnoringAsciiCase(std::string_view a, std::string_view b) noexcept {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    const auto fold = [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; };
    if (fold(a[i]) != fold(b[i])) return false;
  }
  return true;
}

bool isStagingName(const std::optional<std::string>& name) noexcept {
  return !name || (isValidSkillEntryName(*name) && name->front() == '.');
}

}  // namespace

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

std::expected<std::string_view, Error> writeSkillManagementDocument(
    char* buffer, std::size_t capacity, const std::vector<SkillAssetRecord>& records) noexcept {
  if (capacity == 0) return std::unexpected(Error::StoreEncodeFailed);
  JsonBufferWriter out(buffer, capacity);
  out.raw("{\"schema_version\":1,\"assets\":[");
  for (std::size_t i = 0; i < records.size() && !out.overflowed(); ++i) {
    if (i > 0) out.raw(",");
    writeAsset(out, records[i]);
  }
  out.raw("]}");
  if (out.overflowed()) return std::unexpected(Error::StoreEncodeFailed);
  if (out.text().size() > kSkillStoreDocumentBytes) return std::unexpected(Error::StoreTooLarge);
  return out.text();
}

std::expected<void, Error> writeSkillManagementFile(IoInterface io, int directory, std::string_view bytes) noexcept {
  return writeSkillStoreFile({io, directory, "skill-management", kSkillManagementFileName}, bytes,
                             kSkillStoreDocumentBytes);
}

std::expected<void, Error> persistSkillManagementStore(SkillManagementStore& store) noexcept {
  std::unique_ptr<char[]> buffer(new (std::nothrow) char[kSkillStoreDocumentBytes]);
  if (buffer == nullptr) return std::unexpected(Error::PersistenceFailed);
  auto text = writeSkillManagementDocument(buffer.get(), kSkillStoreDocumentBytes, store.assets);
  if (!text) return std::unexpected(Error::PersistenceFailed);
  if (store.directory < 0) return std::unexpected(Error::PersistenceFailed);
  auto written = writeSkillManagementFile(store.io, store.directory, *text);
  if (!written) {
    return std::unexpected(written.error() == Error::PersistenceOutcomeUnknown ? Error::PersistenceOutcomeUnknown
                                                                               : Error::PersistenceFailed);
  }
  return {};
}

SkillAssetRecord* findSkillAsset(SkillManagementStore& store, const InstallId& id) noexcept {
  for (SkillAssetRecord& a : store.assets) {
    if (a.installId == id) return &a;
  }
  return nullptr;
}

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
  if (a->state == SkillAssetState::pendingVerification) a->state = SkillAssetState::ready;
  store.dirty = true;
  return {};
}

bool checkNewSkillAssetRecord(const SkillAssetRecord& r) noexcept {
  if (r.installId == InstallId{}) return false;
  if (r.installedAt == 0) return false;
  if (r.reimportedAt && *r.reimportedAt < r.installedAt) return false;
  if (r.state == SkillAssetState::pendingVerification) return false;
  if (r.state == SkillAssetState::externallyManaged && r.sourceKind != SkillSourceKind::external) return false;
  return isValidSkillEntryName(r.targetEntry);
}

std::expected<SkillAssetRecord*, Error> insertSkillAssetRecord(SkillManagementStore& store,
                                                               const SkillAssetRecord& record) noexcept {
  if (store.assets.size() >= store.maxAssets || !checkNewSkillAssetRecord(record)) {
    return std::unexpected(Error::InvalidAsset);
  }
  for (const SkillAssetRecord& a : store.assets) {
    if (a.installId == record.installId) return std::unexpected(Error::DuplicateInstallId);
  }
  for (const SkillAssetRecord& a : store.assets) {
    // Names that differ only in letter case are one folder where the file system folds case.
    const bool sameScope = a.isProject == record.isProject && (!a.isProject || a.workspaceId == record.workspaceId);
    if (sameScope && equalIgnoringAsciiCase(a.targetEntry, record.targetEntry)) {
      return std::unexpected(Error::DuplicateTarget);
    }
  }
  try {
    SkillAssetRecord copy = record;
    copy.recovery.reset();
    store.assets.push_back(std::move(copy));
  } catch (const std::bad_alloc&) {
    return std::unexpected(Error::OutOfMemory);
  }
  store.dirty = true;
  return &store.assets.back();
}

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
  bool allowed = false;
  switch (recovery.operation) {
    case SkillOperationKind::uninstall:
      allowed = !hasCandidate && hasBackup && recovery.phase != SkillRecoveryPhase::candidatePublished &&
                !recovery.removeAssetOnRollback;
      break;
    case SkillOperationKind::install:
      allowed = hasCandidate && !hasBackup && recovery.phase != SkillRecoveryPhase::backupRenamed;
      break;
    case SkillOperationKind::replace: allowed = hasCandidate && hasBackup; break;
  }
  if (!allowed) return std::unexpected(Error::InvalidTransaction);
  try {
    a->recovery = recovery;
  } catch (const std::bad_alloc&) {
    return std::unexpected(Error::OutOfMemory);
  }
  store.dirty = true;
  return {};
}

void freeSkillAssetRecords(SkillManagementStore& store) noexcept {
  std::vector<SkillAssetRecord>().swap(store.assets);
}

namespace {

// The members of an object, each required exactly once (the parser refuses repeats).
bool hasExactly(const json::Value& v, std::initializer_list<std::string_view> keys) noexcept {
  const json::Value::Object* o = v.asObject();
  if (o == nullptr || o->size() != keys.size()) return false;
  for (std::string_view k : keys) {
    if (v.find(k) == nullptr) return false;
  }
  return true;
}

std::optional<std::string> optionalText(const json::Value& v, bool* ok) {
  if (v.isNull()) return std::nullopt;
  auto s = v.asString();
  if (!s) {
    *ok = false;
    return std::nullopt;
  }
  return std::string(*s);
}

std::optional<std::uint64_t> optionalU64(const json::Value& v, bool* ok) {
  if (v.isNull()) return std::nullopt;
  auto n = v.asUint64();
  if (!n) *ok = false;
  return n;
}

// One asset object into its record and, when present, its recovery; false on any grammar fault.
bool readAsset(const json::Value& v, SkillAssetRecord& rec, std::optional<SkillAssetRecovery>& recovery) {
  if (!hasExactly(v, {"install_id", "source_kind", "scope", "target_entry", "content_hash",
                      "installed_at_unix_seconds", "reimported_at_unix_seconds", "state", "recovery"})) {
    return false;
  }
  auto id = v.find("install_id")->asString();
  auto kind = v.find("source_kind")->asString();
  auto target = v.find("target_entry")->asString();
  auto hash = v.find("content_hash")->asString();
  auto installed = v.find("installed_at_unix_seconds")->asUint64();
  auto state = v.find("state")->asString();
  if (!id || !kind || !target || !hash || !installed || !state) return false;
  if (!readHex(*id, rec.installId.data(), rec.installId.size())) return false;
  if (!readHex(*hash, rec.contentHash.data(), rec.contentHash.size())) return false;
  if (!lookupWord(kSourceKindWords, *kind, &rec.sourceKind)) return false;
  if (!lookupWord(kStateWords, *state, &rec.state)) return false;
  bool ok = true;
  rec.reimportedAt = optionalU64(*v.find("reimported_at_unix_seconds"), &ok);
  if (!ok) return false;
  rec.installedAt = *installed;
  rec.targetEntry.assign(*target);

  const json::Value& scope = *v.find("scope");
  if (!hasExactly(scope, {"kind", "workspace_id"})) return false;
  auto scopeKind = scope.find("kind")->asString();
  if (!scopeKind) return false;
  auto workspace = optionalU64(*scope.find("workspace_id"), &ok);
  if (!ok) return false;
  if (*scopeKind == "personal") {
    if (workspace) return false;
    rec.isProject = false;
    rec.workspaceId = 0;
  } else if (*scopeKind == "project") {
    if (!workspace || *workspace == 0) return false;
    rec.isProject = true;
    rec.workspaceId = *workspace;
  } else {
    return false;
  }

  const json::Value& r = *v.find("recovery");
  if (r.isNull()) return true;
  if (!hasExactly(r, {"operation", "phase", "remove_asset_on_rollback", "candidate_hash", "candidate_entry",
                      "backup_entry"})) {
    return false;
  }
  SkillAssetRecovery out;
  auto operation = r.find("operation")->asString();
  auto phase = r.find("phase")->asString();
  auto remove = r.find("remove_asset_on_rollback")->asBool();
  if (!operation || !phase || !remove) return false;
  if (!lookupWord(kOperationWords, *operation, &out.operation)) return false;
  if (!lookupWord(kPhaseWords, *phase, &out.phase)) return false;
  out.removeAssetOnRollback = *remove;
  const json::Value& candidateHash = *r.find("candidate_hash");
  if (!candidateHash.isNull()) {
    auto text = candidateHash.asString();
    ContentHash h{};
    if (!text || !readHex(*text, h.data(), h.size())) return false;
    out.candidateHash = h;
  }
  out.candidateEntry = optionalText(*r.find("candidate_entry"), &ok);
  out.backupEntry = optionalText(*r.find("backup_entry"), &ok);
  if (!ok) return false;
  recovery = std::move(out);
  return true;
}

std::expected<void, Error> decodeInto(SkillManagementStore& store, std::string_view text) {
  auto parsed = json::parse(text, {kSkillStoreDocumentBytes, 8});
  if (!parsed) {
    if (parsed.error().code == json::ParseErrorCode::OutOfMemory) return std::unexpected(Error::OutOfMemory);
    return std::unexpected(Error::StoreCorrupt);
  }
  const json::Value& doc = *parsed;
  if (!hasExactly(doc, {"schema_version", "assets"})) return std::unexpected(Error::StoreCorrupt);
  auto schema = doc.find("schema_version")->asUint64();
  const json::Value::Array* assets = doc.find("assets")->asArray();
  if (!schema || *schema != 1 || assets == nullptr) return std::unexpected(Error::StoreCorrupt);
  if (assets->size() > store.maxAssets) return std::unexpected(Error::StoreCorrupt);
  for (const json::Value& item : *assets) {
    SkillAssetRecord rec;
    std::optional<SkillAssetRecovery> recovery;
    if (!readAsset(item, rec, recovery)) return std::unexpected(Error::StoreCorrupt);
    // A stored pending_verification joins as ready and is restored once its recovery is on.
    const bool pending = rec.state == SkillAssetState::pendingVerification;
    if (pending) rec.state = SkillAssetState::ready;
    auto inserted = insertSkillAssetRecord(store, rec);
    if (!inserted) {
      return std::unexpected(inserted.error() == Error::OutOfMemory ? Error::OutOfMemory : Error::StoreCorrupt);
    }
    if (recovery) {
      auto attached = beginSkillAssetRecovery(store, rec.installId, *recovery);
      if (!attached) {
        return std::unexpected(attached.error() == Error::OutOfMemory ? Error::OutOfMemory : Error::StoreCorrupt);
      }
    }
    if (pending) {
      // Only an operation waiting for its catalog check may be pending.
      if (!recovery || (recovery->phase != SkillRecoveryPhase::reconciliationPending &&
                        recovery->phase != SkillRecoveryPhase::reconciled)) {
        return std::unexpected(Error::StoreCorrupt);
      }
      store.assets.back().state = SkillAssetState::pendingVerification;
    }
  }
  return {};
}

}  // namespace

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
