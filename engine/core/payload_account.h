// The checkpoint payload account of one Run or one compaction: the bytes already committed to
// the Session's transcript and the bytes reserved by exchanges still in flight, so that what
// the operation adds still fits the Session's checkpoint budget when it ends.
//
// Every model exchange and tool call reserves before it starts (reservePayload) and, when it
// ends, either commits what it really produced (commitPayload) or gives its reservation back
// (releasePayload, or releasePayloadWithViolation when it grew past its allowance). The first
// refusal moves the account to state 2 (budget exhausted) or 3 (payload limit) for good and
// records the size it asked for; every later reservation is refused.
//
// Reservation classes: 0 model exchange (cap max_turn_bytes, allowance turn_reserve), 1 built-in
// or host tool call (cap max_message_bytes, allowance tool_reserve), 2 engine tool call (cap
// max_message_bytes, allowance engine_tool_reserve).
//
// Threads: every field is read and written under the account's lock; tool calls on worker
// threads and the model exchange on the Run's thread reserve against the same account. A
// reservation is used by one thread at a time and must not outlive its account.
//
//   PayloadAccount account(budget, projectedImageBytes);
//   auto held = reservePayload(account, kPayloadModelExchange, requestBytes);
//   if (!held) return std::unexpected(held.error());          // BudgetExhausted
//   ... the exchange ...
//   auto done = commitPayload(*held, kCommitDurable, contentBytes, durableBytes);
#pragma once

#include <cstdint>
#include <expected>
#include <mutex>

#include "engine/support/errors.h"

namespace engine::core {

// The nine checkpoint budget values of a Session, in their stored order, as the account copies
// them. The defaults are the Session's defaults.
struct PayloadBudget {
  std::uint64_t budgetTotal = 0x4000000;
  std::uint64_t budgetThreshold = 0x3000000;
  std::uint64_t maxMessageBytes = 0x800000;
  std::uint64_t maxTurnBytes = 0x1000000;
  std::uint64_t turnReserve = 0x400000;
  std::uint64_t toolReserve = 0x200000;
  std::uint64_t engineToolReserve = 0x200000;
  std::uint64_t reservationOverhead = 4096;
  std::uint64_t finalReserve = 1024;
};

inline constexpr std::uint8_t kPayloadModelExchange = 0;
inline constexpr std::uint8_t kPayloadToolCall = 1;
inline constexpr std::uint8_t kPayloadEngineToolCall = 2;

inline constexpr std::uint8_t kAccountWithinBudget = 0;
inline constexpr std::uint8_t kAccountBudgetExhausted = 2;
inline constexpr std::uint8_t kAccountPayloadLimit = 3;

// Commit modes: durable adds the committed bytes to the base; transient only checks the
// allowance.
inline constexpr std::uint8_t kCommitDurable = 0;
inline constexpr std::uint8_t kCommitTransient = 1;

// What a refusal records when the size it would have asked for overflowed.
inline constexpr std::uint64_t kPayloadSizeOverflow = UINT64_MAX;

class PayloadAccount;

// One held reservation: what it added to the in-flight bytes and the most its exchange may
// produce. A value owned by the exchange; ended exactly once by a commit or a release.
struct PayloadReservation {
  PayloadAccount* account = nullptr;
  std::uint64_t reservedBytes = 0;
  std::uint64_t classReserve = 0;
  bool held = false;
};

// A consistent reading of the account's fields, taken under its lock.
struct PayloadAccountView {
  std::uint64_t baseBytes = 0;
  std::uint64_t inFlightBytes = 0;
  std::uint64_t requiredBytes = 0;
  std::uint64_t reservations[3] = {0, 0, 0};
  std::uint8_t state = kAccountWithinBudget;
};

class PayloadAccount {
 public:
  // baseBytes: what is already committed (a Run starts at the Session's projected image size
  // with its first message, a compaction at 0).
  PayloadAccount(const PayloadBudget& budget, std::uint64_t baseBytes) noexcept
      : budget_(budget), base_(baseBytes) {}
  PayloadAccount(const PayloadAccount&) = delete;
  PayloadAccount& operator=(const PayloadAccount&) = delete;

  [[nodiscard]] const PayloadBudget& budget() const noexcept { return budget_; }
  [[nodiscard]] std::uint8_t state() const;
  [[nodiscard]] PayloadAccountView view() const;

 private:
  friend std::expected<PayloadReservation, Error> reservePayload(PayloadAccount&, std::uint8_t,
                                                                 std::uint64_t);
  friend std::expected<void, Error> commitPayload(PayloadReservation&, std::uint8_t,
                                                  std::uint64_t, std::uint64_t);
  friend void releasePayloadWithViolation(PayloadReservation&, std::uint64_t);
  friend void releasePayload(PayloadReservation&);

  // Sets the state and the required size unless a state is already set.
  void refuse(std::uint8_t state, std::uint64_t required) noexcept;

  const PayloadBudget budget_;
  mutable std::mutex lock_;
  std::uint64_t base_;
  std::uint64_t inFlight_ = 0;
  std::uint64_t required_ = 0;
  std::uint64_t reservations_[3] = {0, 0, 0};
  std::uint8_t state_ = kAccountWithinBudget;
};

// Reserves room for one exchange of class `payloadClass` (0 to 2) asking for `bytes`: adds bytes
// + the class allowance + reservation_overhead to the in-flight bytes. BudgetExhausted when the
// account already has a state, when bytes is above the class cap (state 2, required bytes),
// when the sum overflows (state 3, required all bits set) or when base + in-flight +
// final_reserve + the reservation would pass budget_total (state 2, required that total).
// InvalidArgument for an unknown class.
[[nodiscard]] std::expected<PayloadReservation, Error> reservePayload(PayloadAccount& account,
                                                                      std::uint8_t payloadClass,
                                                                      std::uint64_t bytes);

// Ends a held reservation with what its exchange produced: `content` bytes against the
// allowance and, in durable mode, `durable` bytes + reservation_overhead added to the base.
// ResourceLimit (state 3 unless one is set) when content passes the allowance or the new base
// would not fit budget_total with the in-flight bytes and final_reserve; then nothing is added.
// A reservation that is not held is left alone (ok).
[[nodiscard]] std::expected<void, Error> commitPayload(PayloadReservation& reservation,
                                                       std::uint8_t mode, std::uint64_t content,
                                                       std::uint64_t durable);

// End a held reservation without committing; the first also records a payload-limit violation
// of `size` (state 3) when the account has no state yet.
void releasePayloadWithViolation(PayloadReservation& reservation, std::uint64_t size);
void releasePayload(PayloadReservation& reservation);

}  // namespace engine::core
