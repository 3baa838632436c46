/*
 * Admits, matches and stores the permission grants of a session. A new rule is checked for a
 * well-formed name and a binding that fits its target kind, then added under the set's lock if the
 * caller's generation is still current. Selection checks later compare a stored grant's binding
 * with the tools now on offer, so a tool that changed behind the same name no longer matches.
 * Clearing, restoring and swapping replace the whole list, while a generation change also empties
 * it.
 */
#include "engine/core/grants.h"

#include <cstdlib>
#include <new>
#include <utility>

#include "engine/core/policy_records.h"
#include "engine/support/logger.h"
#include "engine/support/text.h"

namespace engine::core {
namespace {

// A tool name as grants carry it: 1..512 bytes of UTF-8 without control bytes (below 0x20, or
// 0x7F), so a name can never carry a line break into a log line or a prompt.
bool isGrantToolName(std::string_view name) noexcept {
  if (name.empty() || name.size() > kGrantToolNameMaxBytes) return false;
  // The unsigned type matters: where plain char is signed, the UTF-8 lead byte 0xC3 would read as
  // -61, fall below 0x20 and be refused.
  for (unsigned char c : name) {
    if (c < 0x20 || c == 0x7F) return false;
  }
  return support::isValidUtf8(name);
}

[[noreturn]] void brokenInvariant(std::string_view what) noexcept {
  support::logCallSite("core.grants", support::LogLevel::Error, "broken invariant: {}", what);
  std::abort();
}

}  // namespace

bool isZeroDigest(const Digest32& digest) noexcept {
  for (std::uint8_t b : digest) {
    if (b != 0) return false;
  }
  return true;
}

// A bound tool that happens to be called "Write" or "Edit" does not count, since the name alone
// does not make it the builtin.
bool ruleTargetsFileEdit(std::string_view toolName, bool hasBinding) noexcept {
  return !hasBinding && (toolName == "Write" || toolName == "Edit");
}

std::expected<void, Error> validateBindingIdentityRecord(std::string_view name, std::uint8_t bindingNamespace,
                                                         const Digest32& bindingDigest) noexcept {
  if (!isGrantToolName(name)) return std::unexpected(Error::InvalidIdentity);
  const bool zero = isZeroDigest(bindingDigest);
  // Builtin and zero digest must go together: a builtin with a nonzero digest fails, and so does
  // any other namespace with a zero one.
  if ((bindingNamespace == kTargetBuiltin) != zero) return std::unexpected(Error::InvalidIdentity);
  return {};
}

// A grant of any kind but host or MCP gets false here.
bool ruleBindingStillSelected(const GrantSelectionContext& context, const GrantView& grant) {
  if (grant.targetKind == kTargetHost) {
    bool named = false;
    for (std::string_view name : context.sessionToolNames) named = named || name == grant.toolName;
    if (!named || !context.hostToolFingerprint) return false;
    // The name being in the session is not enough; the fingerprint must exist and equal the one
    // stored in the grant.
    const std::optional<Digest32> recorded = context.hostToolFingerprint(grant.toolName);
    return recorded && *recorded == grant.targetBindingId;
  }
  if (grant.targetKind == kTargetMcp) {
    for (const mcp::McpSelectionItem& tool : context.selectedMcpTools) {
      // A differing binding does not end the search, because a later item may carry the same name.
      if (tool.toolName != grant.toolName) continue;
      const Digest32 binding = deriveMcpToolBindingId(McpToolBindingKey{
          .toolName = tool.toolName,
          .serverBindingId = tool.serverBindingId,
          .schemaFingerprint = tool.schemaFingerprint,
      });
      if (binding == grant.targetBindingId) return true;
    }
  }
  return false;
}

std::vector<SessionGrant> SessionGrantSet::snapshot() const {
  std::lock_guard guard(lock_);
  return grants_;
}

std::size_t SessionGrantSet::size() const {
  std::lock_guard guard(lock_);
  return grants_.size();
}

void SessionGrantSet::replaceForRestore(std::vector<SessionGrant> grants) {
  std::lock_guard guard(lock_);
  grants_ = std::move(grants);
}

std::expected<AddedGrant, Error> addPermissionRule(SessionGrantSet& set, std::uint8_t decisionKind,
                                                   const GrantView& view,
                                                   std::uint64_t expectedGeneration) noexcept {
  std::uint8_t effect = 0;
  if (decisionKind == kDecisionDenySession) {
    effect = kEffectDeny;
  } else if (decisionKind == kDecisionAllowSession) {
    effect = kEffectAllow;
  } else {
    return std::unexpected(Error::InvalidIdentity);  // a once answer never becomes a grant
  }
  if (!isGrantToolName(view.toolName)) return std::unexpected(Error::InvalidIdentity);
  const bool zeroBinding = isZeroDigest(view.targetBindingId);
  if (view.fileTarget > 1) return std::unexpected(Error::InvalidIdentity);
  if (view.targetKind == kTargetHost || view.targetKind == kTargetMcp) {
    if (zeroBinding || view.fileTarget == 1) return std::unexpected(Error::InvalidIdentity);
  } else if (view.targetKind == kTargetBuiltin) {
    if (!zeroBinding) return std::unexpected(Error::InvalidIdentity);
    // Passing false is right here, as the zero binding was established just above.
    if (view.fileTarget == 1 && !ruleTargetsFileEdit(view.toolName, false)) {
      return std::unexpected(Error::InvalidIdentity);
    }
  } else {
    // A namespace outside the three cannot be written to a checkpoint nor matched to a tool.
    return std::unexpected(Error::InvalidIdentity);
  }

  std::lock_guard guard(set.lock_);
  // Compared under the lock, so an answer given for generation 4 cannot land in a set that has
  // moved on to 5.
  if (set.generation_ != expectedGeneration) return std::unexpected(Error::InvalidIdentity);
  for (const SessionGrant& g : set.grants_) {
    // Looked up before the size limit, so repeating a known rule succeeds even in a full set. The
    // same ruleId with the opposite effect is a separate grant.
    if (g.effect == effect && g.ruleId == view.ruleId) return AddedGrant{.alreadyPresent = true};
  }
  if (set.grants_.size() >= kMaxSessionGrants) return std::unexpected(Error::ResourceLimit);
  // Copying the name and growing the list can both throw, and an exception leaving this noexcept
  // function would terminate the process.
  try {
    SessionGrant grant{
        .toolName = std::string(view.toolName),
        .generation = set.generation_,
        .ruleId = view.ruleId,
        .effect = effect,
        .targetKind = view.targetKind,
        .targetBindingId = view.targetBindingId,
        .fileTarget = view.fileTarget,
        .targetDigest = view.targetDigest,
    };
    set.grants_.push_back(std::move(grant));  // strong guarantee: a failed growth leaves the set
  } catch (const std::bad_alloc&) {
    return std::unexpected(Error::OutOfMemory);
  }
  return AddedGrant{.alreadyPresent = false};
}

void clearLockedRecordList(SessionGrantSet& set) noexcept {
  // Declared outside the locked scope so the old records are destroyed after the lock is released.
  // The generation stays as it was.
  std::vector<SessionGrant> gone;
  {
    std::lock_guard guard(set.lock_);
    gone.swap(set.grants_);
  }
}

void startGrantGeneration(SessionGrantSet& set, std::uint64_t generation) noexcept {
  std::vector<SessionGrant> gone;
  {
    std::lock_guard guard(set.lock_);
    // Generations must strictly rise: from 5, another 5 aborts and 6 is accepted.
    if (generation <= set.generation_) brokenInvariant("a new grant generation is not above the old one");
    gone.swap(set.grants_);
    set.generation_ = generation;
  }
}

void swapRuleLists(SessionGrantSet& target, SessionGrantSet& source) noexcept {
  std::lock_guard guard(target.lock_);
  // Each added grant records its set's generation, so lists may only trade places between sets of
  // equal generation.
  if (target.generation_ != source.generation_) brokenInvariant("grant sets of different generations swapped");
  target.grants_.swap(source.grants_);
}

}  // namespace engine::core
