/*
 * Hands out counted references on a Session's current policy snapshot and swaps that snapshot,
 * both under the Session's policy lock.
 */
#include "engine/core/session_policy.h"

#include <mutex>
#include <utility>

#include "engine/core/session.h"

namespace engine::core {
namespace {

void releaseOpaque(void* snapshot) noexcept { releasePolicySnapshot(static_cast<PolicySnapshot*>(snapshot)); }

}  // namespace

PolicySnapshot* exchangeSessionPolicy(::Session& session, PolicySnapshot* next) noexcept {
  std::lock_guard guard(session.policyLock);
  return std::exchange(session.policySnapshot, next);
}

std::expected<PolicySnapshot*, Error> acquireSessionPolicy(::Session& session) noexcept {
  std::lock_guard guard(session.policyLock);
  if (session.policySnapshot == nullptr) return std::unexpected(Error::InvalidSessionState);
  // The reference is counted before the guard lets go; otherwise a swap could release the snapshot
  // between reading the pointer and raising its count.
  return tryAcquirePolicySnapshot(*session.policySnapshot);
}

std::expected<tools::agents::PolicyReference, Error> SessionPolicyHolder::acquireCurrentPolicy() {
  auto snapshot = acquireSessionPolicy(session_);
  if (!snapshot) return std::unexpected(snapshot.error());
  // The mode is read through the reference just taken.
  return tools::agents::PolicyReference(*snapshot, &releaseOpaque, (*snapshot)->permissionMode);
}

}  // namespace engine::core
