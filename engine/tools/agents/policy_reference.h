// A child run's hold on the policy in force when it was launched: a counted reference on the
// Session's current policy snapshot, taken through the holder the Session installs
// (SubagentServices::policyHolder), and the permission mode that snapshot records.
//
// A background job takes its reference at launch and keeps it until its thread ends, so a
// settings change that swaps in a new snapshot meanwhile never changes the rules under the
// running job: it keeps the mode it was launched with, and the old snapshot lives until its last
// holder lets go. The snapshot type itself belongs to the facade above this library; the
// reference carries it as an opaque pointer with the function that releases it.
#pragma once

#include <cstdint>
#include <expected>
#include <utility>

#include "engine/support/errors.h"

namespace engine::tools::agents {

class PolicyReference {
 public:
  using ReleaseFunction = void (*)(void* snapshot) noexcept;

  PolicyReference() noexcept = default;
  PolicyReference(void* snapshot, ReleaseFunction release, std::uint8_t permissionMode) noexcept
      : snapshot_(snapshot), release_(release), permissionMode_(permissionMode) {}
  ~PolicyReference() { reset(); }
  PolicyReference(PolicyReference&& other) noexcept
      : snapshot_(std::exchange(other.snapshot_, nullptr)),
        release_(std::exchange(other.release_, nullptr)),
        permissionMode_(other.permissionMode_) {}
  PolicyReference& operator=(PolicyReference&& other) noexcept {
    if (this != &other) {
      reset();
      snapshot_ = std::exchange(other.snapshot_, nullptr);
      release_ = std::exchange(other.release_, nullptr);
      permissionMode_ = other.permissionMode_;
    }
    return *this;
  }
  PolicyReference(const PolicyReference&) = delete;
  PolicyReference& operator=(const PolicyReference&) = delete;

  [[nodiscard]] bool held() const noexcept { return snapshot_ != nullptr; }
  // The snapshot's permission mode (the engine's mode numbering); meaningful while held.
  [[nodiscard]] std::uint8_t permissionMode() const noexcept { return permissionMode_; }
  [[nodiscard]] const void* snapshot() const noexcept { return snapshot_; }

  // Drops the reference now; nothing when none is held.
  void reset() noexcept {
    if (snapshot_ != nullptr && release_ != nullptr) release_(snapshot_);
    snapshot_ = nullptr;
    release_ = nullptr;
  }

 private:
  void* snapshot_ = nullptr;
  ReleaseFunction release_ = nullptr;
  std::uint8_t permissionMode_ = 0;
};

// The Session's side: hands out references on its current snapshot. Safe to call from any
// thread, also while a settings call swaps the snapshot.
class PolicySnapshotHolder {
 public:
  virtual ~PolicySnapshotHolder() = default;
  // A reference on the current snapshot; ResourceLimit when its reference count is saturated,
  // InvalidSessionState when the Session holds none.
  [[nodiscard]] virtual std::expected<PolicyReference, Error> acquireCurrentPolicy() = 0;
};

}  // namespace engine::tools::agents
