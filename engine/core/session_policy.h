// The Session's current policy snapshot as holders reach it from other threads: a Run takes its
// reference when it starts, a background job when it is launched (possibly from a teammate's
// thread while the Session is idle), and a settings call swaps in a new snapshot. All three go
// through the Session's policy lock, so a holder never takes a reference on a snapshot that a
// swap is releasing. The reference itself is counted in the snapshot (policy_snapshot.h).
#pragma once

#include <expected>

#include "engine/core/policy_snapshot.h"
#include "engine/support/errors.h"
#include "engine/tools/agents/policy_reference.h"

struct Session;

namespace engine::core {

// Installs `next` (may be null) as the Session's snapshot under its policy lock and returns the
// one it held; the caller releases that reference.
[[nodiscard]] PolicySnapshot* exchangeSessionPolicy(::Session& session, PolicySnapshot* next) noexcept;

// A counted reference on the Session's current snapshot: InvalidSessionState when it holds none,
// ResourceLimit when the count is saturated.
[[nodiscard]] std::expected<PolicySnapshot*, Error> acquireSessionPolicy(::Session& session) noexcept;

// What the Session's agent tools reach: references for background jobs, carrying the snapshot's
// permission mode.
class SessionPolicyHolder final : public tools::agents::PolicySnapshotHolder {
 public:
  explicit SessionPolicyHolder(::Session& session) noexcept : session_(session) {}
  [[nodiscard]] std::expected<tools::agents::PolicyReference, Error> acquireCurrentPolicy() override;

 private:
  ::Session& session_;
};

// Holds one reference for a scope and drops it on every way out.
class HeldPolicySnapshot {
 public:
  HeldPolicySnapshot() noexcept = default;
  explicit HeldPolicySnapshot(PolicySnapshot* snapshot) noexcept : snapshot_(snapshot) {}
  ~HeldPolicySnapshot() { releasePolicySnapshot(snapshot_); }
  HeldPolicySnapshot(const HeldPolicySnapshot&) = delete;
  HeldPolicySnapshot& operator=(const HeldPolicySnapshot&) = delete;
  [[nodiscard]] PolicySnapshot* get() const noexcept { return snapshot_; }

 private:
  PolicySnapshot* snapshot_ = nullptr;
};

}  // namespace engine::core
