// The state byte budget and the secret redaction of state text.
//
// Every text the application state keeps is charged to one budget (`WorkbenchLimits::
// budgetLimit`, 1,572,864 bytes; `Workbench::budgetUsed` is what is charged now), so the state
// never grows past a fixed size. Text entering the state is copied with each occurrence of a
// known secret replaced by at most three '*' (one '*' per byte for secrets of one or two
// bytes), and text leaving the state for disk is checked for any occurrence.
//
// The masking set, tried in this order: the primary secret (the first buffer of the known-secret
// record, when its length is not 0), then for every present task whose binding is pending or
// bound, the non-empty secret its binding carries. A task whose binding is none adds nothing.
//
// Charged blocks come from the Workbench's state allocator with byte alignment and are given
// back with freeBudgeted (or their size handed to adjustStateBudget); freeStateBytes frees
// blocks that were never charged. A request for 0 bytes allocates nothing and yields the
// sentinel pointer (non-null, length 0).
//
// Everything here runs on the UI thread: nothing locks.
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <string_view>

#include "app/base/errors.h"
#include "app/stores/workbench.h"

namespace app {

// A budgeted copy of a text.
struct BudgetedText {
  char* pointer = nullptr;  // the sentinel when length is 0
  std::uint64_t length = 0;
  std::uint8_t truncated = 0;  // the copy ended before the end of the input
  std::uint8_t redacted = 0;   // at least one secret was replaced
};

struct RedactedText {
  char* pointer = nullptr;
  std::uint64_t length = 0;
  std::uint8_t redacted = 0;
};

struct BudgetedBlock {
  char* pointer = nullptr;
  std::uint64_t length = 0;
};

// The non-null pointer of every zero-length block.
[[nodiscard]] char* budgetSentinel() noexcept;

// --- Accounting ---

// Charges n when it fits the remaining budget; ProjectionCapacity (nothing charged) otherwise.
[[nodiscard]] std::expected<void, Error> reserveBudget(Workbench& state, std::uint64_t n) noexcept;
// Unchecked: callers check first with reserveBudget or stateBudgetRemaining.
void chargeStateBudget(Workbench& state, std::uint64_t n) noexcept;
void refundStateBudget(Workbench& state, std::uint64_t n) noexcept;
void adjustStateBudget(Workbench& state, std::uint64_t oldSize, std::uint64_t newSize) noexcept;
// The size an item of `currentSize` may grow to: currentSize + limit - used.
[[nodiscard]] std::uint64_t stateBudgetRemaining(const Workbench& state, std::uint64_t currentSize) noexcept;

// What a new text may still take: the budget left less `reserve` (0 when less is left).
[[nodiscard]] std::uint64_t stateBudgetRoom(const Workbench& state, std::uint64_t reserve) noexcept;
// The task history is full: the budget left no longer holds an answer at the Run's text limit,
// so long answers are cut to what fits until tasks are deleted.
[[nodiscard]] bool taskHistoryFull(const Workbench& state) noexcept;

// --- Blocks ---

// n bytes, charged. ProjectionCapacity past the remaining budget, OutOfMemory when refused.
[[nodiscard]] std::expected<BudgetedBlock, Error> allocWithinStateBudget(Workbench& state, std::uint64_t n) noexcept;
// n bytes of the state's allocator, not charged (fixed records such as a task's Run and
// compaction tables, which are not texts); OutOfMemory when refused. Freed with freeStateBytes.
[[nodiscard]] std::expected<BudgetedBlock, Error> allocStateBytes(Workbench& state, std::uint64_t n) noexcept;
// Frees a block that was never charged; the budget is unchanged.
void freeStateBytes(Workbench& state, void* pointer, std::uint64_t n) noexcept;
// Gives n back to the budget and frees the block.
void freeBudgeted(Workbench& state, void* pointer, std::uint64_t n) noexcept;
// A charged copy; ProjectionCapacity when the text is longer than `limit` or the budget left.
[[nodiscard]] std::expected<BudgetedBlock, Error> dupeBudgetedString(Workbench& state, std::string_view text,
                                                                     std::uint64_t limit) noexcept;
// Appends `data`, growing the buffer by half its capacity (at least 1,024 bytes), never above
// `limit`; the growth is charged. ProjectionCapacity or OutOfMemory leave the buffer unchanged.
[[nodiscard]] std::expected<void, Error> growBufferWithinBudget(Workbench& state, StateBuffer& buffer,
                                                                std::string_view data, std::uint64_t limit) noexcept;

// --- Copying with redaction ---

// A charged copy of at most `limit` bytes, cut before the first character that does not fit,
// with each occurrence of `secret` masked. The output is allocated once, at its exact size.
// ProjectionCapacity when the output exceeds the remaining budget; OutOfMemory.
[[nodiscard]] std::expected<BudgetedText, Error> copyTextWithinBudget(Workbench& state, std::string_view text,
                                                                      std::uint64_t limit,
                                                                      std::string_view secret) noexcept;
// As copyTextWithinBudget for a text that replaces one of `replacedSize` bytes: that size is
// refunded first and charged back when the copy fails (OutOfMemory stays, every other failure
// is ProjectionCapacity). The caller frees the old text without refunding it again.
[[nodiscard]] std::expected<BudgetedText, Error> copyTextWithinBudgetRefunding(Workbench& state,
                                                                               std::string_view text,
                                                                               std::uint64_t limit,
                                                                               std::string_view secret,
                                                                               std::uint64_t replacedSize) noexcept;
[[nodiscard]] std::expected<RedactedText, Error> copyRedactedText(Workbench& state, std::string_view text,
                                                                  std::uint64_t limit,
                                                                  std::string_view secret) noexcept;

// The application's secret text (the installed execution configuration's credential) as the
// known-secret record holds it; empty when none is set.
[[nodiscard]] std::string_view primarySecret(const Workbench& state) noexcept;

// The one-secret match: when `secret` (not empty) occurs starting inside the character at
// `position`, the end of the furthest such occurrence, moved forward past continuation bytes
// to the next character boundary; nullopt otherwise. An occurrence that begins inside that span
// and runs past it moves the end to its own (none begins right at the end).
[[nodiscard]] std::optional<std::uint64_t> findUtf8Substring(std::string_view text, std::uint64_t position,
                                                             std::string_view secret) noexcept;
// The same over the masking set: at each byte of the character the primary secret, the
// longest matching task secret and the longest matching secret of the captured set
// (app/base/known_secrets.h) compete; the furthest end wins.
[[nodiscard]] std::optional<std::uint64_t> matchSecretAt(const Workbench& state, std::string_view text,
                                                         std::uint64_t position) noexcept;
// The first position in [from, to) (to clipped to the text) at which an occurrence of a text
// of the masking set, the captured secrets included, begins; the occurrence may run past `to`.
// `to` when none begins there. One walk of the set (and one hold of the captured set's lock)
// per call, so a long text is scanned a window at a time rather than asked at every byte.
[[nodiscard]] std::uint64_t firstSecretStart(const Workbench& state, std::string_view text, std::uint64_t from,
                                             std::uint64_t to) noexcept;
// True when any text of the masking set, the captured secrets included, occurs anywhere in
// `text` (plain byte search).
[[nodiscard]] bool containsKnownSecret(const Workbench& state, std::string_view text) noexcept;
// The same check over encoded history bytes.
[[nodiscard]] inline bool historyContainsSecret(const Workbench& state, std::string_view bytes) noexcept {
  return containsKnownSecret(state, bytes);
}

// Forwards to the Workbench's redactSecretEverywhere slot; an empty slot does nothing.
void redactSecretCallback(Workbench& state, std::string_view secret) noexcept;

// --- The callbacks other libraries receive ---

// The budget operations as function pointers with the state as their context, for the libraries
// that copy text into the state without seeing the Workbench (the projection of run events, each
// Run's limits, the task commands). The first seven are the byte-budget set in its fixed order.
struct StateBudgetCallbacks {
  void* state = nullptr;
  std::expected<BudgetedText, Error> (*copyTextWithinBudgetRefunding)(void* state, std::string_view text,
                                                                       std::uint64_t limit, std::string_view secret,
                                                                       std::uint64_t replacedSize) noexcept = nullptr;
  void (*freeBudgeted)(void* state, void* pointer, std::uint64_t n) noexcept = nullptr;
  void (*freeStateBytes)(void* state, void* pointer, std::uint64_t n) noexcept = nullptr;
  void (*chargeStateBudget)(void* state, std::uint64_t n) noexcept = nullptr;
  std::expected<BudgetedBlock, Error> (*allocWithinStateBudget)(void* state, std::uint64_t n) noexcept = nullptr;
  std::expected<void, Error> (*reserveBudget)(void* state, std::uint64_t n) noexcept = nullptr;
  void (*refundStateBudget)(void* state, std::uint64_t n) noexcept = nullptr;
  void (*redactSecret)(void* state, std::string_view secret) noexcept = nullptr;
  // The size-change pair.
  void (*adjustStateBudget)(void* state, std::uint64_t oldSize, std::uint64_t newSize) noexcept = nullptr;
  std::uint64_t (*stateBudgetRemaining)(void* state, std::uint64_t currentSize) noexcept = nullptr;
  bool (*containsKnownSecret)(void* state, std::string_view text) noexcept = nullptr;
  std::expected<void, Error> (*growBufferWithinBudget)(void* state, StateBuffer& buffer, std::string_view data,
                                                       std::uint64_t limit) noexcept = nullptr;
};

// The callbacks over `state`, which must outlive every use of them (UI thread only).
[[nodiscard]] StateBudgetCallbacks stateBudgetCallbacks(Workbench& state) noexcept;

// --- The known-secret record ---

// Allocates the three buffers (4,096, 256 and 2,048 bytes, zeroed); OutOfMemory frees what it took.
[[nodiscard]] std::expected<void, Error> createKnownSecretRecord(Workbench& state) noexcept;
// Overwrites the buffers with zeros and frees them.
void releaseKnownSecretRecord(Workbench& state) noexcept;

}  // namespace app
