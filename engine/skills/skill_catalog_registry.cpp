/*
 * Keeps the counts that decide when a Runtime is idle and when a catalog can be freed, and
 * measures the memory a catalog is charged for. A call enters through acquireRuntimeGuard and
 * leaves when its guard is released, moved over or destroyed. A catalog reference leaves through
 * dropCatalogReference, which settles count and charge together under the Runtime lock;
 * releaseSkillCatalogRef then frees the memory after that lock is let go. Refused calls come back
 * as errors, while a count that does not add up ends the process.
 */
#include "engine/skills/skill_catalog_registry.h"

#include <cstdlib>
#include <memory_resource>
#include <utility>

#include <fmt/format.h>

#include "engine/support/logger.h"
#include "platform/crypto/random.h"

namespace engine::skills {
namespace {

// A count that went wrong means some owner freed what another still uses; going on would hand
// out freed memory, so the process stops here.
[[noreturn]] void brokenInvariant(std::string_view what) noexcept {
  // Callers get here with the Runtime lock held, so the logging path must not take that lock.
  support::logCallSite("skill.catalog", support::LogLevel::Error, "broken invariant: {}", what);
  std::abort();
}

// The heap bytes of a text: none while it is held inside the string object itself.
std::uint64_t textBytes(const std::string& text) noexcept {
  // Characters lying within the string object's own address range are already covered by the
  // sizeof of whatever holds it. A 1000-character text lies outside and counts its capacity plus
  // one for the terminator, so at least 1001.
  const auto* object = reinterpret_cast<const char*>(&text);
  const bool inline_ = text.data() >= object && text.data() < object + sizeof(std::string);
  return inline_ ? 0 : text.capacity() + 1;
}

std::uint64_t definitionBytes(const SkillDefinition& d) noexcept {
  // The definition's own size is left out because it is part of the SkillEntry that
  // catalogByteSize counts. A new owning field must be added here or its heap bytes go uncharged.
  std::uint64_t n = textBytes(d.name) + textBytes(d.description) + textBytes(d.whenToUse) +
                    textBytes(d.argumentHint) + textBytes(d.body) + textBytes(d.agent) + textBytes(d.model) +
                    textBytes(d.shell);
  for (const auto* list : {&d.allowedTools, &d.disallowedTools, &d.argumentNames}) {
    // Capacity covers the string objects, spare slots included; the loop adds only what each
    // string holds on the heap.
    n += list->capacity() * sizeof(std::string);
    for (const std::string& s : *list) n += textBytes(s);
  }
  return n;
}

std::uint64_t entryBytes(const SkillEntry& e) noexcept {
  std::uint64_t n = textBytes(e.skillPolicyKey) + textBytes(e.providerId) + textBytes(e.sourceInstanceId) +
                    definitionBytes(e.definition) + textBytes(e.sourceRoot) + textBytes(e.skillPolicyKeyDigest) +
                    textBytes(e.contributionId) + textBytes(e.contentRevision) + textBytes(e.skillId);
  n += e.subdirectories.capacity() * sizeof(std::string);
  for (const std::string& s : e.subdirectories) n += textBytes(s);
  n += e.files.capacity() * sizeof(SkillFile);
  for (const SkillFile& f : e.files) n += textBytes(f.relativePath) + textBytes(f.content);
  return n;
}

std::uint64_t issueBytes(const SkillCatalogIssue& i) noexcept {
  return (i.skillPolicyKey ? textBytes(*i.skillPolicyKey) : 0) + textBytes(i.providerId) +
         textBytes(i.sourceInstanceId) + textBytes(i.subject);
}

}  // namespace

RuntimeGuard::~RuntimeGuard() { releaseRuntimeGuard(*this); }

RuntimeGuard::RuntimeGuard(RuntimeGuard&& other) noexcept : admission_(std::exchange(other.admission_, nullptr)) {}

RuntimeGuard& RuntimeGuard::operator=(RuntimeGuard&& other) noexcept {
  // Without this check a self-move would release the hold and then store the null it left behind.
  if (this != &other) {
    releaseRuntimeGuard(*this);
    admission_ = std::exchange(other.admission_, nullptr);
  }
  return *this;
}

std::expected<RuntimeGuard, Error> acquireRuntimeGuard(RuntimeAdmission& admission) noexcept {
  // Testing the state and raising the count under one lock leaves no gap in which the Runtime
  // could start closing unnoticed.
  std::lock_guard lock(admission.lock);
  if (admission.closingLocked()) return std::unexpected(Error::RuntimeUnavailable);
  // One more call would wrap the count to 0 and make a busy Runtime look idle.
  if (admission.activeCalls == std::numeric_limits<std::uint64_t>::max()) {
    return std::unexpected(Error::ResourceLimit);
  }
  ++admission.activeCalls;
  // The constructor only stores the pointer, so the count must be raised first; the guard's
  // release takes that one call back.
  return RuntimeGuard(admission);
}

void releaseRuntimeGuard(RuntimeGuard& guard) noexcept {
  // Clearing the pointer first is what makes a second release, or the destructor of a moved-from
  // guard, do nothing.
  RuntimeAdmission* admission = std::exchange(guard.admission_, nullptr);
  if (admission == nullptr) return;
  std::lock_guard lock(admission->lock);
  if (admission->activeCalls == 0) brokenInvariant("Runtime active-call count below zero");
  --admission->activeCalls;
}

std::expected<CatalogScopeKey, Error> drawCatalogScopeKey() noexcept {
  CatalogScopeKey key{};
  if (!platform::crypto::randomBytes(key)) return std::unexpected(Error::RandomUnavailable);
  return key;
}

std::string_view abiStatusText(std::uint32_t status) noexcept {
  switch (status) {
    case 1: return "invalid argument";
    case 2: return "out of memory";
    case 3: return "busy";
    case 4: return "stale run";
    case 5: return "abort too late";
    case 6: return "invalid state";
    case 8: return "callback failed";
    case 10: return "resource limit";
    case 11: return "Skill catalog invalid";
    case 12: return "stale Skill catalog";
    case 13: return "Skill not found";
    case 14: return "invalid Skill arguments";
    case 15: return "Skill policy violation";
    case 16: return "Skill unavailable";
    case 17: return "stale compact operation";
    case 18: return "checkpoint budget required";
    case 19: return "checkpoint corrupt";
    case 20: return "checkpoint unsupported";
    case 21: return "checkpoint incompatible";
    case 22: return "checkpoint I/O failed";
    case 23: return "logical Session conflict";
    case 24: return "MCP catalog not refreshed";
    case 25: return "invalid MCP selection";
    default: return "DuvadAvaz error";
  }
}

std::string SkillCallOutcome::errorText() const {
  // Order matters: status 0 gives an empty text whatever else is set, and a fixed text hides the
  // error. Status 3 with neither gives just "busy".
  if (status == 0) return {};
  if (!fixedText.empty()) return std::string(fixedText);
  if (!error) return std::string(abiStatusText(status));
  return fmt::format("{}: {}", abiStatusText(status), errorName(*error));
}

bool dropCatalogReference(SkillCatalogRegistry& registry, SkillCatalogHandle& handle) noexcept {
  std::lock_guard lock(registry.admission.lock);
  if (handle.owner != &registry) brokenInvariant("catalog reference dropped on another Runtime");
  if (handle.references == 0 || registry.referenceTotal == 0) brokenInvariant("catalog reference count below zero");
  --handle.references;
  --registry.referenceTotal;
  if (handle.references != 0) return false;
  // The subtraction is unsigned, so a charge larger than the total would wrap to a huge number.
  if (registry.chargedBytes < handle.chargedBytes) brokenInvariant("catalog charge above the charged bytes");
  registry.chargedBytes -= handle.chargedBytes;
  return true;
}

void releaseSkillCatalogRef(SkillCatalogRegistry& registry, SkillCatalogHandle* handle) noexcept {
  if (handle == nullptr) return;
  // Past this point no counted reference is left, so the frees need no lock.
  if (!dropCatalogReference(registry, *handle)) return;
  std::pmr::polymorphic_allocator<> memory(registry.catalogMemory);
  // The catalog goes first because its pointer is read from the handle. Both must have been
  // allocated from this registry's catalogMemory.
  memory.delete_object(const_cast<SkillCatalog*>(handle->catalog));
  memory.delete_object(handle);
}

std::uint64_t catalogByteSize(const SkillCatalog& catalog) noexcept {
  std::uint64_t n = sizeof(SkillCatalog) + textBytes(catalog.catalogScopeId) + textBytes(catalog.catalogRevision) +
                    textBytes(catalog.document);
  n += catalog.skills.capacity() * sizeof(SkillEntry);
  for (const SkillEntry& e : catalog.skills) n += entryBytes(e);
  n += catalog.issues.capacity() * sizeof(SkillCatalogIssue);
  for (const SkillCatalogIssue& i : catalog.issues) n += issueBytes(i);
  return n;
}

}  // namespace engine::skills
