#include "engine/core/admission.h"

#include <cstdlib>
#include <string.h>  // explicit_bzero
#include <utility>

#include "engine/support/logger.h"

namespace engine::core {
namespace {

// A count or state that went wrong means some caller gave back what it never took; going on
// would let a Runtime or Session be freed under a running entry, so the process stops here.
[[noreturn]] void brokenInvariant(std::string_view what) noexcept {
  support::logCallSite("core.admission", support::LogLevel::Error, "broken invariant: {}", what);
  std::abort();
}

AbiOutcome refusal(const EntryAdmission& rule, AbiStatus status, Error error, std::string_view fixedText) noexcept {
  if (rule.family == RefusalFamily::FixedText) return {status, error, fixedText};
  return {status, error, {}};
}

AbiOutcome poisonedRefusal(const EntryAdmission& rule) noexcept {
  return refusal(rule, 6, Error::InvalidSessionState, kPoisonedSessionText);
}

// Gives the gate value back: the call state must still be the entry's own.
void endSessionCall(SessionAdmission& session, SessionCallState gate) noexcept {
  std::lock_guard lock(session.lock);
  if (session.callState != static_cast<std::uint8_t>(gate)) brokenInvariant("Session call state changed under its call");
  session.callState = static_cast<std::uint8_t>(SessionCallState::Idle);
}

}  // namespace

std::expected<RuntimeHold, Error> acquireRuntimeHold(RuntimeAdmission& admission) noexcept {
  return skills::acquireRuntimeGuard(admission);
}

void releaseRuntimeHold(RuntimeHold& hold) noexcept { skills::releaseRuntimeGuard(hold); }

std::expected<void, Error> beginRuntimeClose(skills::SkillCatalogRegistry& registry) noexcept {
  std::lock_guard lock(registry.admission.lock);
  if (registry.admission.stateBits != 0) return std::unexpected(Error::RuntimeUnavailable);
  if (registry.admission.activeCalls != 0 || registry.referenceTotal != 0) {
    return std::unexpected(Error::RuntimeBusy);
  }
  registry.admission.stateBits = 1;
  return {};
}

void abandonRuntimeClose(skills::SkillCatalogRegistry& registry) noexcept {
  std::lock_guard lock(registry.admission.lock);
  if (registry.admission.stateBits != 1) brokenInvariant("reopening a Runtime that is not closing");
  registry.admission.stateBits = 0;
}

void finishRuntimeClose(skills::SkillCatalogRegistry& registry) noexcept {
  std::lock_guard lock(registry.admission.lock);
  if (registry.admission.stateBits != 1) brokenInvariant("closing a Runtime that is not closing");
  if (registry.admission.activeCalls != 0 || registry.referenceTotal != 0 || registry.chargedBytes != 0) {
    brokenInvariant("closing a Runtime that is still held");
  }
  registry.admission.stateBits = 2;
  explicit_bzero(registry.scopeKey.data(), registry.scopeKey.size());
}

void markSessionPoisoned(SessionAdmission& session) noexcept {
  session.poisoned.store(1, std::memory_order_release);
}

bool sessionPoisoned(const SessionAdmission& session) noexcept {
  return (session.poisoned.load(std::memory_order_acquire) & 1) != 0;
}

AdmittedCall::AdmittedCall(SessionAdmission* session, SessionCallState gate, RuntimeHold hold) noexcept
    : hold_(std::move(hold)), session_(session), gate_(gate) {}

AdmittedCall::AdmittedCall(AdmittedCall&& other) noexcept
    : hold_(std::move(other.hold_)),
      session_(std::exchange(other.session_, nullptr)),
      gate_(std::exchange(other.gate_, SessionCallState::Idle)) {}

AdmittedCall& AdmittedCall::operator=(AdmittedCall&& other) noexcept {
  if (this != &other) {
    end();
    hold_ = std::move(other.hold_);
    session_ = std::exchange(other.session_, nullptr);
    gate_ = std::exchange(other.gate_, SessionCallState::Idle);
  }
  return *this;
}

AdmittedCall::~AdmittedCall() { end(); }

void AdmittedCall::end() noexcept {
  SessionAdmission* session = std::exchange(session_, nullptr);
  if (session != nullptr && gate_ != SessionCallState::Idle) endSessionCall(*session, gate_);
  gate_ = SessionCallState::Idle;
  releaseRuntimeHold(hold_);
}

std::expected<AdmittedCall, AbiOutcome> admitSessionCall(SessionAdmission* session, RuntimeAdmission* owner,
                                                         const EntryAdmission& rule) noexcept {
  if (session == nullptr) return std::unexpected(AbiOutcome{1, std::nullopt, kSessionRequiredText});
  if (rule.poisoned == PoisonedCheck::BeforeOwner && sessionPoisoned(*session)) {
    return std::unexpected(poisonedRefusal(rule));
  }

  RuntimeHold hold;
  if (rule.holdsRuntime) {
    if (owner == nullptr) {
      return std::unexpected(refusal(rule, 6, Error::InvalidSessionState, kNoOwningRuntimeText));
    }
    auto held = acquireRuntimeHold(*owner);
    if (!held) {
      // Hold refusals are status messages in both families.
      const AbiStatus status = held.error() == Error::RuntimeUnavailable ? 6 : 10;
      return std::unexpected(AbiOutcome{status, held.error(), {}});
    }
    hold = std::move(*held);
  }

  if (rule.poisoned == PoisonedCheck::BeforeGate && sessionPoisoned(*session)) {
    return std::unexpected(poisonedRefusal(rule));  // the hold is given back on return
  }

  if (rule.gate != SessionCallState::Idle) {
    std::lock_guard lock(session->lock);
    if (session->callState != static_cast<std::uint8_t>(SessionCallState::Idle)) {
      return std::unexpected(refusal(rule, 3, Error::SessionBusy, kActiveFacadeCallText));
    }
    session->callState = static_cast<std::uint8_t>(rule.gate);
  }
  AdmittedCall call(session, rule.gate, std::move(hold));

  if (rule.poisoned == PoisonedCheck::AfterGate && sessionPoisoned(*session)) {
    call.end();  // the call state goes back to idle first, then the hold
    return std::unexpected(poisonedRefusal(rule));
  }
  return call;
}

void endFacadeCall(SessionAdmission& session) noexcept { endSessionCall(session, SessionCallState::SettingsCall); }

}  // namespace engine::core
