// The budgeted provider adapter: a ProviderRecord that wraps a Session's real provider so that
// every model exchange of a facade Run or a compaction stays within the operation's checkpoint
// payload account (payload_account.h).
//
// Before each request the adapter estimates its size (the messages-API body the request would
// send, plus 64 bytes and both texts per tool result, plus the image texts when the model takes
// images) and reserves it as a model exchange; a refused reservation fails the call with
// CheckpointBudgetExhausted before anything is sent. A streamed reply is metered event by
// event: an event that would take the reply past its allowance is dropped and the stream ends
// (state 3); the stream commits its content and durable totals only when the wrapped stream
// reports its end, so a stream closed early commits nothing. A whole reply is measured and
// committed at once; one that does not fit fails with CheckpointPayloadTooLarge. The
// provider's context-window refusal (ContextWindowExceeded) becomes
// DuvadAvazContextLimitRequiresExplicitCompact: the host must compact explicitly.
//
// contextWindow answers 4,294,967,295 whatever the model, so the turn loop never compacts on
// its own; getSamplingOptions answers an all-zero record; modelName, cancelRequests,
// maxOutputTokens, getReasoningEffort and supportsCapability pass through; every other slot is
// empty.
//
// Word 0 of the adapter's record is the adapter itself, carried in the record's client word;
// only the adapter's own operations read it back. The adapter must outlive its record and
// every stream opened through it; the account and the wrapped provider must outlive the
// adapter. Threads: as the wrapped provider's.
//
//   PayloadAccount account(budget, projectedImageBytes);
//   BudgetedProvider budgeted(account, session.providerRecord(), kCommitDurable);
//   providers::ProviderRecord record = budgeted.record();
//   ... runTurnLoop(transcript, record, ...) ...
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <string_view>

#include "engine/core/payload_account.h"
#include "engine/providers/provider_client.h"
#include "engine/providers/request_view.h"
#include "engine/providers/tool_schema.h"
#include "engine/support/errors.h"

namespace engine::core {

inline constexpr std::uint32_t kBudgetedContextWindow = UINT32_MAX;

// What estimateRequestBytes measures: the request's messages, system text, tools and model.
struct BudgetedRequestView {
  std::span<const providers::RequestMessage> messages;
  std::optional<std::string_view> system;
  std::optional<std::span<const providers::ToolDefinition>> tools;
  // Absent: the wrapped provider's model.
  std::optional<std::string_view> model;
};

class BudgetedProvider {
 public:
  // mode: kCommitDurable (committed bytes join the base) or kCommitTransient.
  BudgetedProvider(PayloadAccount& account, const providers::ProviderRecord& wrapped,
                   std::uint8_t mode) noexcept
      : account_(&account), wrapped_(wrapped), mode_(mode) {}
  BudgetedProvider(const BudgetedProvider&) = delete;
  BudgetedProvider& operator=(const BudgetedProvider&) = delete;

  // The adapter's record; its word 0 refers to this adapter.
  [[nodiscard]] providers::ProviderRecord record() noexcept;

  [[nodiscard]] PayloadAccount& account() const noexcept { return *account_; }
  [[nodiscard]] const providers::ProviderRecord& wrapped() const noexcept { return wrapped_; }
  [[nodiscard]] std::uint8_t mode() const noexcept { return mode_; }

  // The adapter behind a record made by record().
  [[nodiscard]] static BudgetedProvider& of(providers::ProviderClient* word0) noexcept;

 private:
  PayloadAccount* account_;
  providers::ProviderRecord wrapped_;
  std::uint8_t mode_;
};

// Renders and measures the request and reserves its size as a model exchange. The held
// reservation, CheckpointBudgetExhausted when the account refuses it, or the body writer's
// error (OutOfMemory, ImageInputUnsupported).
[[nodiscard]] std::expected<PayloadReservation, Error> estimateRequestBytes(
    BudgetedProvider& adapter, const BudgetedRequestView& request);

// The reply's measured sizes: content (text and tool call texts) and durable (as the
// transcript stores them). Nothing when a sum overflows.
struct ReplyPayload {
  std::uint64_t content = 0;
  std::uint64_t durable = 0;
};
[[nodiscard]] std::optional<ReplyPayload> measureStreamEvent(
    const providers::StreamEvent& event) noexcept;

}  // namespace engine::core
