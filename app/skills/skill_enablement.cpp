/*
 * Decides whether a skill is enabled in a scope, from a user-wide list of disabled keys and
 * per-workspace overrides, and converts those choices to and from JSON store text. A change is
 * made on a copy from editSkillEnablement, which one of the apply functions edits in place before
 * the result is encoded and written. Key lists stay sorted and free of duplicates, because lookups
 * are binary searches. Edits draw their new revisions from one counter, lastRevision, and must
 * name the policy revision they were based on.
 */
#include "app/skills/skill_enablement.h"

#include <algorithm>
#include <initializer_list>
#include <new>

#include "app/base/json_buffer_writer.h"
#include "app/skills/skill_management_store.h"
#include "app/skills/skill_store_file.h"
#include "platform/json/utf8.h"
#include "platform/json/parse.h"

namespace app::skills {

using platform::json::isValidUtf8;
namespace {

namespace json = platform::json;

// Inserts at the lower bound, so the list stays sorted, and ignores a key already present. The
// allocation may throw, so callers that are noexcept wrap it in a try.
void insertSorted(std::vector<std::string>& list, std::string_view key) {
  auto at = std::lower_bound(list.begin(), list.end(), key, std::less<>());
  if (at != list.end() && *at == key) return;
  list.insert(at, std::string(key));
}

// An absent key is no error, which lets the override edit call this on both lists without asking
// which one holds the key.
void eraseKey(std::vector<std::string>& list, std::string_view key) {
  if (auto at = findPolicyKeyIndex(list, key)) list.erase(list.begin() + static_cast<std::ptrdiff_t>(*at));
}

// The same rule the reader applies, so an accepted key can be read back later. The limit counts
// bytes, not characters.
bool validKey(const SkillEnablementDocument& d, std::string_view key) noexcept {
  return !key.empty() && key.size() <= d.limits.maxKeyBytes && isValidUtf8(key);
}

// A linear search, since workspaces are kept in the order they were added. The pointer goes stale
// once the list grows.
const WorkspaceSkillOverrides* findWorkspace(const std::vector<WorkspaceSkillOverrides>& list,
                                             std::uint64_t id) noexcept {
  for (const auto& w : list) {
    if (w.workspaceId == id) return &w;
  }
  return nullptr;
}

void writeKeys(JsonBufferWriter& out, const std::vector<std::string>& keys) noexcept {
  out.raw("[");
  for (std::size_t i = 0; i < keys.size(); ++i) {
    if (i > 0) out.raw(",");
    out.string(keys[i]);
  }
  out.raw("]");
}

// With the count equal and each distinct name found, there is no room for an unknown member.
// Callers then dereference find() without a null check, so this must run first.
bool hasExactly(const json::Value& v, std::initializer_list<std::string_view> keys) noexcept {
  if (!v.isObject() || v.size() != keys.size()) return false;
  for (std::string_view k : keys) {
    if (v.find(k) == nullptr) return false;
  }
  return true;
}

// Keys of one array into a sorted list: strings of 1 to maxKeyBytes bytes of UTF-8 (the parser
// has checked the encoding), none twice.
bool buildPolicyKeyList(const json::Value& array, const SkillEnablementLimits& limits,
                        std::vector<std::string>& out) {
  const json::Value::Array* items = array.asArray();
  // The count is checked before reserve, so an oversized array cannot ask for a large allocation.
  if (items == nullptr || items->size() > limits.maxKeysPerList) return false;
  out.reserve(items->size());
  for (const json::Value& item : *items) {
    auto key = item.asString();
    if (!key || key->empty() || key->size() > limits.maxKeyBytes) return false;
    out.emplace_back(*key);
  }
  // The stored order does not matter, but duplicates do: ["b","a","b"] sorts to a, b, b, and the
  // equal neighbours make the list fail.
  std::sort(out.begin(), out.end());
  return std::adjacent_find(out.begin(), out.end()) == out.end();
}

// Accepts 1 up to last. With last at 7, both 0 and 8 are refused, since no entry can be newer than
// the counter.
std::optional<std::uint64_t> revisionIn(const json::Value& v, std::uint64_t last) noexcept {
  auto n = v.asUint64();
  if (!n || *n == 0 || *n > last) return std::nullopt;
  return n;
}

std::expected<SkillEnablementDocument, Error> readDocument(std::string_view text,
                                                           const SkillEnablementLimits& limits) {
  if (text.empty()) return std::unexpected(Error::StoreEmpty);
  if (text.size() > kSkillStoreDocumentBytes) return std::unexpected(Error::StoreTooLarge);
  auto parsed = json::parse(text, {kSkillStoreDocumentBytes, 8});
  if (!parsed) {
    // Running out of memory says nothing about the text, so it is not reported as corruption.
    if (parsed.error().code == json::ParseErrorCode::OutOfMemory) return std::unexpected(Error::OutOfMemory);
    return std::unexpected(Error::StoreCorrupt);
  }
  const json::Value& doc = *parsed;
  if (!hasExactly(doc, {"schema", "last_revision", "user", "workspaces"})) return std::unexpected(Error::StoreCorrupt);
  auto schema = doc.find("schema")->asUint64();
  auto last = doc.find("last_revision")->asUint64();
  const json::Value& user = *doc.find("user");
  const json::Value::Array* workspaces = doc.find("workspaces")->asArray();
  // The null test on workspaces also guards the size() call further down.
  if (!schema || *schema != 1 || !last || *last == 0 || workspaces == nullptr) {
    return std::unexpected(Error::StoreCorrupt);
  }
  if (!hasExactly(user, {"policy_revision", "disabled_skill_policy_keys"})) return std::unexpected(Error::StoreCorrupt);
  auto userRevision = revisionIn(*user.find("policy_revision"), *last);
  if (!userRevision || workspaces->size() > limits.maxWorkspaces) return std::unexpected(Error::StoreCorrupt);
  SkillEnablementDocument out;
  // Limits come from the caller, not the text, and travel with the document so that later edits
  // obey the same ones.
  out.limits = limits;
  out.lastRevision = *last;
  out.userPolicyRevision = *userRevision;
  if (!buildPolicyKeyList(*user.find("disabled_skill_policy_keys"), limits, out.userDisabledKeys)) {
    return std::unexpected(Error::StoreCorrupt);
  }
  for (const json::Value& w : *workspaces) {
    if (!hasExactly(w, {"workspace_id", "policy_revision", "enabled_override_skill_policy_keys",
                        "disabled_override_skill_policy_keys"})) {
      return std::unexpected(Error::StoreCorrupt);
    }
    auto id = w.find("workspace_id")->asUint64();
    auto revision = revisionIn(*w.find("policy_revision"), *last);
    // Lookups stop at the first match, so a second entry with the same id would be silently
    // ignored; it is refused instead.
    if (!id || *id == 0 || !revision || findWorkspace(out.workspaces, *id) != nullptr) {
      return std::unexpected(Error::StoreCorrupt);
    }
    WorkspaceSkillOverrides entry;
    entry.workspaceId = *id;
    entry.policyRevision = *revision;
    if (!buildPolicyKeyList(*w.find("enabled_override_skill_policy_keys"), limits, entry.enabledKeys) ||
        !buildPolicyKeyList(*w.find("disabled_override_skill_policy_keys"), limits, entry.disabledKeys)) {
      return std::unexpected(Error::StoreCorrupt);
    }
    // A key in both lists would have no clear meaning, as the lookup tries the enabled list first.
    for (const std::string& key : entry.enabledKeys) {
      if (containsPolicyKey(key, entry.disabledKeys)) return std::unexpected(Error::StoreCorrupt);
    }
    out.workspaces.push_back(std::move(entry));
  }
  return out;
}

}  // namespace

SkillEnablementDocument defaultSkillEnablementDocument(const SkillEnablementLimits& limits) {
  SkillEnablementDocument d;
  d.limits = limits;
  return d;
}

// Both lists are sorted by std::string's order, which compares bytes as unsigned char, so a
// binary search finds exactly the bytes asked for.
bool containsPolicyKey(std::string_view key, const std::vector<std::string>& list) noexcept {
  return findPolicyKeyIndex(list, key).has_value();
}

std::optional<std::size_t> findPolicyKeyIndex(const std::vector<std::string>& list, std::string_view key) noexcept {
  // lower_bound may land on a greater key: asking {"a","c"} for "b" stops at "c", so equality is
  // tested before the index is returned. The list must be sorted.
  auto at = std::lower_bound(list.begin(), list.end(), key, std::less<>());
  if (at == list.end() || std::string_view(*at) != key) return std::nullopt;
  return static_cast<std::size_t>(at - list.begin());
}

// An unknown workspace and a key in neither list give the same answer, none, which sends the
// caller on to the user's list.
std::int32_t lookupWorkspaceSkillOverride(const std::vector<WorkspaceSkillOverrides>& workspaces,
                                          std::uint64_t workspaceId, std::string_view key) noexcept {
  const WorkspaceSkillOverrides* w = findWorkspace(workspaces, workspaceId);
  if (w == nullptr) return kWorkspaceOverrideNone;
  if (containsPolicyKey(key, w->enabledKeys)) return kWorkspaceOverrideEnabled;
  if (containsPolicyKey(key, w->disabledKeys)) return kWorkspaceOverrideDisabled;
  return kWorkspaceOverrideNone;
}

// A workspace override wins over the user's list in either direction. A key the user disabled but
// workspace 5 enables is on in workspace 5 and off in a workspace without an override.
bool isSkillEnabledForScope(const SkillEnablementDocument& document, const SkillScopeKey& scope,
                            std::string_view policyKey) noexcept {
  if (scope.isWorkspace) {
    const std::int32_t own = lookupWorkspaceSkillOverride(document.workspaces, scope.workspaceId, policyKey);
    if (own != kWorkspaceOverrideNone) return own == kWorkspaceOverrideEnabled;
  }
  return !containsPolicyKey(policyKey, document.userDisabledKeys);
}

bool isSkillEnabled(const SkillEnablementDocument& enablement, const SkillScopeKey& key,
                    std::string_view policyKey) noexcept {
  return isSkillEnabledForScope(enablement, key, policyKey);
}

// A workspace without an entry answers with the user's revision, so that is the value its first
// override edit must expect.
std::uint64_t skillPolicyRevision(const SkillEnablementDocument& document, std::uint64_t workspaceId,
                                  bool isProject) noexcept {
  if (isProject) {
    if (const WorkspaceSkillOverrides* w = findWorkspace(document.workspaces, workspaceId)) return w->policyRevision;
  }
  return document.userPolicyRevision;
}

// Hands out a copy, so a failed edit can be dropped without touching the original. A zero limit is
// refused.
std::expected<SkillEnablementDocument, Error> editSkillEnablement(const SkillEnablementDocument& document) noexcept {
  const SkillEnablementLimits& l = document.limits;
  if (l.maxWorkspaces == 0 || l.maxKeysPerList == 0 || l.maxKeyBytes == 0) return std::unexpected(Error::InvalidLimits);
  try {
    return document;
  } catch (const std::bad_alloc&) {
    return std::unexpected(Error::OutOfMemory);
  }
}

std::expected<std::uint64_t, Error> applyUserSkillEnablement(SkillEnablementDocument& d,
                                                             const UserSkillEnablementEdit& edit) noexcept {
  if (!validKey(d, edit.key)) return std::unexpected(Error::InvalidPolicyKey);
  // An edit based on an older view is turned away here instead of overwriting a newer choice.
  if (edit.expectedPolicyRevision != d.userPolicyRevision) return std::unexpected(Error::RevisionMismatch);
  const bool disabled = containsPolicyKey(edit.key, d.userDisabledKeys);
  // The key is already in the wanted state, so the current revision is returned and nothing is
  // counted up.
  if (disabled == !edit.enabled) return d.userPolicyRevision;
  // Tested before the list changes, because the increment would wrap to 0, a revision the reader
  // refuses.
  if (d.lastRevision == UINT64_MAX) return std::unexpected(Error::RevisionExhausted);
  try {
    if (!edit.enabled) {
      if (d.userDisabledKeys.size() >= d.limits.maxKeysPerList) return std::unexpected(Error::SkillCapacity);
      insertSorted(d.userDisabledKeys, edit.key);
    } else {
      eraseKey(d.userDisabledKeys, edit.key);
    }
  } catch (const std::bad_alloc&) {
    return std::unexpected(Error::OutOfMemory);
  }
  d.lastRevision += 1;
  d.userPolicyRevision = d.lastRevision;
  // A user-wide change shows through in workspaces without their own override, so their revisions
  // move too. With the user at 4, one workspace at 6 and the counter at 6, all become 7, and a
  // workspace edit still expecting 6 gets RevisionMismatch.
  for (auto& w : d.workspaces) w.policyRevision = d.lastRevision;
  return d.lastRevision;
}

std::expected<std::uint64_t, Error> applyWorkspaceSkillOverride(SkillEnablementDocument& d,
                                                                const WorkspaceSkillOverrideEdit& edit) noexcept {
  if (edit.workspaceId == 0 || edit.workspaceEpoch == 0) return std::unexpected(Error::InvalidWorkspace);
  if (!validKey(d, edit.key)) return std::unexpected(Error::InvalidPolicyKey);
  if (edit.expectedPolicyRevision != skillPolicyRevision(d, edit.workspaceId, true)) {
    return std::unexpected(Error::RevisionMismatch);
  }
  if (lookupWorkspaceSkillOverride(d.workspaces, edit.workspaceId, edit.key) == workspaceOverrideAnswer(edit.value)) {
    return edit.expectedPolicyRevision;
  }
  if (d.lastRevision == UINT64_MAX) return std::unexpected(Error::RevisionExhausted);
  try {
    auto it = std::find_if(d.workspaces.begin(), d.workspaces.end(),
                           [&](const WorkspaceSkillOverrides& w) { return w.workspaceId == edit.workspaceId; });
    if (it == d.workspaces.end()) {
      if (d.workspaces.size() >= d.limits.maxWorkspaces) return std::unexpected(Error::WorkspaceCapacity);
      WorkspaceSkillOverrides entry;
      entry.workspaceId = edit.workspaceId;
      // An empty entry at the user's revision answers just like a missing one, so a memory failure
      // further down leaves the visible state unchanged.
      entry.policyRevision = d.userPolicyRevision;
      d.workspaces.push_back(std::move(entry));
      // push_back may have moved the storage, so the iterator is taken again.
      it = d.workspaces.end() - 1;
    }
    if (edit.value != SkillOverride::inherit) {
      std::vector<std::string>& target = edit.value == SkillOverride::enabled ? it->enabledKeys : it->disabledKeys;
      // The target list cannot hold the key yet, or the call would have returned above, so one
      // place is needed. Testing before the erasures keeps the key in its old list when the edit
      // is refused.
      if (target.size() >= d.limits.maxKeysPerList) return std::unexpected(Error::SkillCapacity);
      eraseKey(it->enabledKeys, edit.key);
      eraseKey(it->disabledKeys, edit.key);
      insertSorted(target, edit.key);
    } else {
      // Inheriting means being in neither list. The entry itself stays, even when empty, and goes
      // on counting towards maxWorkspaces.
      eraseKey(it->enabledKeys, edit.key);
      eraseKey(it->disabledKeys, edit.key);
    }
    d.lastRevision += 1;
    // Just this workspace moves. With the counter and the user both at 7, the workspace becomes 8
    // and a user edit still expects 7; that edit would then produce 9.
    it->policyRevision = d.lastRevision;
    return d.lastRevision;
  } catch (const std::bad_alloc&) {
    return std::unexpected(Error::OutOfMemory);
  }
}

std::expected<std::string_view, Error> writeSkillEnablementDocument(char* buffer, std::size_t capacity,
                                                                    const SkillEnablementDocument& d) noexcept {
  if (capacity == 0) return std::unexpected(Error::StoreEncodeFailed);
  JsonBufferWriter out(buffer, capacity);
  out.raw("{\"schema\":1,\"last_revision\":");
  out.number(d.lastRevision);
  out.raw(",\"user\":{\"policy_revision\":");
  out.number(d.userPolicyRevision);
  out.raw(",\"disabled_skill_policy_keys\":");
  writeKeys(out, d.userDisabledKeys);
  out.raw("},\"workspaces\":[");
  for (std::size_t i = 0; i < d.workspaces.size(); ++i) {
    const WorkspaceSkillOverrides& w = d.workspaces[i];
    if (i > 0) out.raw(",");
    out.raw("{\"workspace_id\":");
    out.number(w.workspaceId);
    out.raw(",\"policy_revision\":");
    out.number(w.policyRevision);
    out.raw(",\"enabled_override_skill_policy_keys\":");
    writeKeys(out, w.enabledKeys);
    out.raw(",\"disabled_override_skill_policy_keys\":");
    writeKeys(out, w.disabledKeys);
    out.raw("}");
  }
  out.raw("]}");
  // The writes above are not checked one by one; overflow is tested once here, before the text is
  // used.
  if (out.overflowed()) return std::unexpected(Error::StoreEncodeFailed);
  // The reader has the same ceiling, so a larger document could be saved but not loaded again.
  if (out.text().size() > kSkillStoreDocumentBytes) return std::unexpected(Error::StoreTooLarge);
  return out.text();
}

std::expected<void, Error> writeSkillEnablementFile(IoInterface io, int directory, std::string_view text) noexcept {
  return writeSkillStoreFile({io, directory, "skill-enablement", kSkillEnablementFileName}, text,
                             kSkillStoreDocumentBytes);
}

std::expected<SkillEnablementDocument, Error> readSkillEnablementDocument(std::string_view text,
                                                                          const SkillEnablementLimits& limits) noexcept {
  // The function is noexcept, so a bad_alloc escaping from readDocument would end the program.
  try {
    return readDocument(text, limits);
  } catch (const std::bad_alloc&) {
    return std::unexpected(Error::OutOfMemory);
  }
}

}  // namespace app::skills
