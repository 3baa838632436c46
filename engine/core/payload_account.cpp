/*
 * Decides whether an exchange may start and how its bytes settle, with each decision made in one
 * hold of the account's mutex. A reservation moves its worst case into the in-flight sum; a commit
 * or release takes exactly that amount out again, and a durable commit then grows the base by what
 * was really produced. Sums are built in local copies with overflow checks, so a refusal changes
 * only the state and the recorded size, never the base.
 */
#include "engine/core/payload_account.h"

namespace engine::core {
namespace {

struct ClassLimits {
  std::uint64_t cap;
  std::uint64_t reserve;
};

// The default branch serves class 2 alone, because reservePayload turns away larger values before
// calling this.
ClassLimits limitsOf(const PayloadBudget& budget, std::uint8_t payloadClass) noexcept {
  switch (payloadClass) {
    case kPayloadModelExchange:
      return {budget.maxTurnBytes, budget.turnReserve};
    case kPayloadToolCall:
      return {budget.maxMessageBytes, budget.toolReserve};
    default:
      return {budget.maxMessageBytes, budget.engineToolReserve};
  }
}

// a + b, or nothing when the sum does not fit.
bool addTo(std::uint64_t& sum, std::uint64_t more) noexcept {
  // On overflow the wrapped result is still stored in sum, so a caller must drop the value once
  // this returns false.
  return !__builtin_add_overflow(sum, more, &sum);
}

}  // namespace

std::uint8_t PayloadAccount::state() const {
  std::lock_guard guard(lock_);
  return state_;
}

PayloadAccountView PayloadAccount::view() const {
  std::lock_guard guard(lock_);
  PayloadAccountView out;
  out.baseBytes = base_;
  out.inFlightBytes = inFlight_;
  out.requiredBytes = required_;
  for (int i = 0; i < 3; ++i) out.reservations[i] = reservations_[i];
  out.state = state_;
  return out;
}

// Takes no lock itself: the callers already hold lock_, and the mutex is not recursive.
void PayloadAccount::refuse(std::uint8_t state, std::uint64_t required) noexcept {
  if (state_ != kAccountWithinBudget) return;
  state_ = state;
  required_ = required;
}

std::expected<PayloadReservation, Error> reservePayload(PayloadAccount& account,
                                                        std::uint8_t payloadClass,
                                                        std::uint64_t bytes) {
  // This also keeps payloadClass a valid index into the three reservation counters.
  if (payloadClass > kPayloadEngineToolCall) return std::unexpected(Error::InvalidArgument);
  const PayloadBudget& budget = account.budget_;
  const ClassLimits limits = limitsOf(budget, payloadClass);
  std::lock_guard guard(account.lock_);
  if (account.state_ != kAccountWithinBudget) return std::unexpected(Error::BudgetExhausted);
  if (bytes > limits.cap) {
    account.refuse(kAccountBudgetExhausted, bytes);
    return std::unexpected(Error::BudgetExhausted);
  }
  std::uint64_t grant = bytes;
  std::uint64_t total = account.base_;
  // The grant must be complete before it joins the total, and && keeps that order. With base 672,
  // 200 bytes, allowance 30, overhead 5 and final reserve 93, the grant is 235 and the total
  // 1,000.
  const bool fits = addTo(grant, limits.reserve) && addTo(grant, budget.reservationOverhead) &&
                    addTo(total, account.inFlight_) && addTo(total, budget.finalReserve) &&
                    addTo(total, grant);
  if (!fits) {
    account.refuse(kAccountPayloadLimit, kPayloadSizeOverflow);
    return std::unexpected(Error::BudgetExhausted);
  }
  if (total > budget.budgetTotal) {
    account.refuse(kAccountBudgetExhausted, total);
    return std::unexpected(Error::BudgetExhausted);
  }
  account.inFlight_ += grant;
  // Counts reservations granted over the account's life; ending one does not lower it.
  account.reservations_[payloadClass] += 1;
  return PayloadReservation{
      .account = &account, .reservedBytes = grant, .classReserve = limits.reserve, .held = true};
}

std::expected<void, Error> commitPayload(PayloadReservation& reservation, std::uint8_t mode,
                                         std::uint64_t content, std::uint64_t durable) {
  if (!reservation.held || reservation.account == nullptr) return {};
  PayloadAccount& account = *reservation.account;
  const PayloadBudget& budget = account.budget_;
  std::lock_guard guard(account.lock_);
  // Given back before any check, so every refusal below has already ended the reservation, and the
  // total further down counts only the other exchanges in flight.
  account.inFlight_ -= reservation.reservedBytes;
  reservation.held = false;
  if (content > reservation.classReserve) {
    account.refuse(kAccountPayloadLimit, content);
    return std::unexpected(Error::ResourceLimit);
  }
  // A transient commit succeeds even when another exchange has already set the account's state.
  if (mode == kCommitTransient) return {};
  std::uint64_t next = account.base_;
  const bool nextFits = addTo(next, durable) && addTo(next, budget.reservationOverhead);
  std::uint64_t total = next;
  if (!nextFits || !addTo(total, account.inFlight_) || !addTo(total, budget.finalReserve)) {
    account.refuse(kAccountPayloadLimit, kPayloadSizeOverflow);
    return std::unexpected(Error::ResourceLimit);
  }
  if (total > budget.budgetTotal) {
    account.refuse(kAccountPayloadLimit, total);
    return std::unexpected(Error::ResourceLimit);
  }
  // Another exchange may have been refused while this one ran; its bytes then stay out of the base
  // even if they fit.
  if (account.state_ != kAccountWithinBudget) return std::unexpected(Error::ResourceLimit);
  account.base_ = next;
  return {};
}

void releasePayloadWithViolation(PayloadReservation& reservation, std::uint64_t size) {
  if (!reservation.held || reservation.account == nullptr) return;
  PayloadAccount& account = *reservation.account;
  std::lock_guard guard(account.lock_);
  account.inFlight_ -= reservation.reservedBytes;
  reservation.held = false;
  account.refuse(kAccountPayloadLimit, size);
}

// Leaves the state alone, so the freed bytes can be reserved again if the account is still within
// budget.
void releasePayload(PayloadReservation& reservation) {
  if (!reservation.held || reservation.account == nullptr) return;
  PayloadAccount& account = *reservation.account;
  std::lock_guard guard(account.lock_);
  account.inFlight_ -= reservation.reservedBytes;
  reservation.held = false;
}

}  // namespace engine::core
