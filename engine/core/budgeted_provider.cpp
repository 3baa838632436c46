/*
 * Wraps a model provider so that a request reserves payload budget before it is sent and settles
 * that reservation from what comes back. record() hands out a provider table whose client word is
 * the adapter, and the slot functions turn it back with of() and mostly forward to the wrapped
 * client. Both streaming slots go through openBudgeted, which sizes the request with
 * estimateRequestBytes and returns a BudgetedStream that meters events as they pass.
 * sendMessageSlot measures the complete reply instead. A reservation ends in a commit, a plain
 * release or a release with a violation, and must not be settled twice.
 */
#include "engine/core/budgeted_provider.h"

#include <memory>
#include <new>
#include <string>
#include <utility>
#include <variant>
#include <vector>

#include "engine/context/estimate_render.h"
#include "engine/providers/dialect.h"
#include "engine/providers/image_result.h"
#include "engine/providers/messages_body.h"

namespace engine::core {
namespace {

using providers::ModelStream;
using providers::ModelStreamResult;
using providers::ProviderClient;
using providers::RequestKind;
using providers::RequestMessage;
using providers::StreamEvent;
using providers::StreamEventResult;

// Returns false on overflow, but the builtin has by then stored the wrapped value: adding 1 to
// UINT64_MAX leaves sum at 0. After a false result the sum must not be used.
bool addTo(std::uint64_t& sum, std::uint64_t more) noexcept {
  return !__builtin_add_overflow(sum, more, &sum);
}

// Pins an overflowing sum at UINT64_MAX, so that an enormous request can't wrap round to a small
// estimate.
std::uint64_t saturatingAdd(std::uint64_t a, std::uint64_t b) noexcept {
  std::uint64_t sum = a;
  return addTo(sum, b) ? sum : UINT64_MAX;
}

// The provider refused the request for its context window: the host has to compact.
Error mapProviderError(Error error) noexcept {
  return error == Error::ContextWindowExceeded ? Error::DuvadAvazContextLimitRequiresExplicitCompact
                                               : error;
}

// The stream a budgeted request hands out: the wrapped stream, metered against its reservation.
class BudgetedStream final : public providers::ModelStreamSource {
 public:
  // Takes over the duty to settle the reservation: once the stream exists, openBudgeted no longer
  // releases it.
  BudgetedStream(ModelStream wrapped, PayloadReservation reservation, std::uint8_t mode) noexcept
      : wrapped_(std::move(wrapped)), reservation_(reservation), mode_(mode) {}

  ~BudgetedStream() override {
    wrapped_.close();
    // A stream that reached its end, failed or broke the budget has already settled its
    // reservation, and a second release would give back budget it no longer holds.
    if (!closed_) {
      closed_ = true;
      releasePayload(reservation_);  // closed before its end: nothing is committed
    }
  }

  StreamEventResult nextEvent() override {
    // An empty optional inside a successful result means the end of the stream, so reading on
    // after the end is harmless and reports the end again.
    if (closed_) return std::nullopt;
    // The account can leave its budget between two events. The stream then ends without an error
    // and without reading further, and the reservation is given back uncommitted.
    if (reservation_.account->state() != kAccountWithinBudget) {
      closed_ = true;
      releasePayload(reservation_);
      return std::nullopt;
    }
    StreamEventResult next = wrapped_.nextEvent();
    if (!next) {
      closed_ = true;
      releasePayload(reservation_);
      return std::unexpected(mapProviderError(next.error()));
    }
    // The result has two layers: the test above caught an error, and this one catches a normal
    // end, the only point where the metered totals are committed.
    if (!*next) {
      closed_ = true;
      // A refused commit has set the account's state; the Run's end reports it.
      (void)commitPayload(reservation_, mode_, content_, durable_);
      return std::nullopt;
    }
    // The sums are tried on copies, because addTo spoils its target on overflow and the members
    // must count only events that were handed out.
    std::uint64_t content = content_;
    std::uint64_t durable = durable_;
    const std::optional<ReplyPayload> sizes = measureStreamEvent(**next);
    const bool fits = sizes && addTo(content, sizes->content) && addTo(durable, sizes->durable);
    // Only content is held against the allowance, and reaching it exactly is allowed. With a
    // classReserve of 100 and 90 bytes used, a 10-byte text passes and an 11-byte one is refused.
    // The violation then reports the attempted total, 101, or kPayloadSizeOverflow when the sum
    // could not be formed.
    if (fits && content <= reservation_.classReserve) {
      content_ = content;
      durable_ = durable;
      return next;
    }
    // The event would take the reply past its allowance: it never reaches the caller.
    releasePayloadWithViolation(reservation_, fits ? content : kPayloadSizeOverflow);
    closed_ = true;
    return std::nullopt;
  }

  // The wrapped stream is closed only in the destructor, so these forwards still answer from it
  // after the budget has ended this one. A stop reason read then is the wrapped stream's and says
  // nothing about the budget.
  std::span<const std::string> omittedImageToolIds() const noexcept override {
    return wrapped_.omittedImageToolIds();
  }
  providers::ModelStopReason stopReason() const noexcept override { return wrapped_.stopReason(); }
  // A stream this wrapper ends for the budget is not cut: only the wrapped stream's own end is.
  bool cutShort() const noexcept override { return wrapped_.cutShort(); }
  std::string_view localRequestId() const noexcept override { return wrapped_.localRequestId(); }
  std::string_view serverRequestId() const noexcept override { return wrapped_.serverRequestId(); }
  std::uint16_t httpStatus() const noexcept override { return wrapped_.httpStatus(); }
  std::uint32_t retryAttempt() const noexcept override { return wrapped_.retryAttempt(); }
  std::string_view contentType() const noexcept override { return wrapped_.contentType(); }
  providers::ContextWindowDetails contextWindowDetails() const noexcept override {
    return wrapped_.contextWindowDetails();
  }

 private:
  ModelStream wrapped_;
  PayloadReservation reservation_;
  // Bytes of the events delivered so far. durable_ below also includes the framing the transcript
  // adds, and is used only for the commit.
  std::uint64_t content_ = 0;
  std::uint64_t durable_ = 0;
  std::uint8_t mode_;
  // Says that the reservation is settled and no more events will come, not that wrapped_ has been
  // closed.
  bool closed_ = false;
};

// The request messages of a stream request: the caller's built list, or views of the
// transcript's messages.
const std::vector<RequestMessage>& requestMessagesOf(const providers::StreamRequestArgs& args,
                                                     std::vector<RequestMessage>& storage) {
  // The returned reference points either at the caller's list or at storage, so storage has to
  // outlive every use of the result.
  if (args.requestMessages != nullptr) return *args.requestMessages;
  storage.reserve(args.messages.size());
  for (const providers::TranscriptMessage& m : args.messages) {
    RequestMessage out;
    out.role = m.assistant ? 1 : 0;
    out.blocks.reserve(m.blocks.size());
    for (const providers::ContentBlock& b : m.blocks) out.blocks.push_back(providers::requestBlockOf(b));
    storage.push_back(std::move(out));
  }
  return storage;
}

// The order matters: the budget is reserved before the wrapped provider is called, so a request
// that does not fit is never sent.
ModelStreamResult openBudgeted(ProviderClient* word0, const providers::StreamRequestArgs& args,
                               bool sendMessageStream) {
  BudgetedProvider& adapter = BudgetedProvider::of(word0);
  const providers::ProviderRecord& wrapped = adapter.wrapped();
  auto open = sendMessageStream ? wrapped.sendMessageStream : wrapped.streamRequest;
  // Checked before anything is reserved, so this exit has nothing to give back.
  if (open == nullptr) return std::unexpected(Error::InvalidState);
  std::expected<PayloadReservation, Error> reservation;
  try {
    std::vector<RequestMessage> storage;
    const std::vector<RequestMessage>& messages = requestMessagesOf(args, storage);
    // An empty tool list or model override becomes "not given". For the model this makes the
    // estimate ask the wrapped client for its current name and its general limits instead of those
    // of a named model.
    BudgetedRequestView view{.messages = messages,
                             .system = args.system,
                             .tools = args.tools.empty() ? std::nullopt
                                                         : std::optional(args.tools),
                             .model = args.modelOverride.empty()
                                          ? std::nullopt
                                          : std::optional(args.modelOverride)};
    reservation = estimateRequestBytes(adapter, view);
  } catch (const std::bad_alloc&) {
    return std::unexpected(Error::OutOfMemory);
  }
  if (!reservation) return std::unexpected(reservation.error());
  // The wrapped client gets the caller's original arguments; the messages and the view built above
  // serve only the measurement and are gone by now.
  ModelStreamResult opened = open(wrapped.client, args);
  if (!opened) {
    releasePayload(*reservation);
    return std::unexpected(mapProviderError(opened.error()));
  }
  auto* source = new (std::nothrow) BudgetedStream(std::move(*opened), *reservation, adapter.mode());
  // When the allocation fails the constructor never runs, so opened still owns the stream. It has
  // to be closed here and the reservation released, since no BudgetedStream exists to do either.
  if (source == nullptr) {
    opened->close();
    releasePayload(*reservation);
    return std::unexpected(Error::OutOfMemory);
  }
  return ModelStream(std::unique_ptr<providers::ModelStreamSource>(source));
}

ModelStreamResult streamRequestSlot(ProviderClient* word0, const providers::StreamRequestArgs& args) {
  return openBudgeted(word0, args, false);
}

ModelStreamResult sendMessageStreamSlot(ProviderClient* word0,
                                        const providers::StreamRequestArgs& args) {
  return openBudgeted(word0, args, true);
}

// The reply arrives whole, so it is measured once and handed out only after its commit succeeded.
// Every failure before the reservation returns without a release, and a failed send releases it.
std::expected<providers::MessagesReply, Error> sendMessageSlot(
    ProviderClient* word0, const providers::SendMessageArgs& args) {
  BudgetedProvider& adapter = BudgetedProvider::of(word0);
  const providers::ProviderRecord& wrapped = adapter.wrapped();
  if (wrapped.sendMessage == nullptr) return std::unexpected(Error::InvalidState);
  std::expected<PayloadReservation, Error> reservation;
  try {
    std::vector<RequestMessage> storage;
    // Carries nothing but the messages, so that this call can share requestMessagesOf with the
    // streaming path.
    providers::StreamRequestArgs asStream;
    asStream.messages = args.messages;
    BudgetedRequestView view{.messages = requestMessagesOf(asStream, storage),
                             .system = args.system,
                             .tools = args.tools,
                             .model = args.model};
    reservation = estimateRequestBytes(adapter, view);
  } catch (const std::bad_alloc&) {
    return std::unexpected(Error::OutOfMemory);
  }
  if (!reservation) return std::unexpected(reservation.error());
  std::expected<providers::MessagesReply, Error> reply = wrapped.sendMessage(wrapped.client, args);
  if (!reply) {
    releasePayload(*reservation);
    return std::unexpected(mapProviderError(reply.error()));
  }
  // The reply's text, then every tool call's three texts (48 bytes of framing each in the
  // transcript, 14 for the text).
  std::uint64_t content = reply->content.size();
  // For example, a 10-byte text and one call with a 4-byte id, 5-byte name and 20-byte input give
  // content 10 + 29 = 39 and durable 10 + 14 + 29 + 48 = 101. The 14 is added even when the text
  // is empty.
  std::uint64_t durable = content;
  bool fits = addTo(durable, 14);
  for (const providers::ReplyToolCall& call : reply->toolCalls) {
    std::uint64_t texts = call.id.size();
    // Once one addition overflows, fits stays false and the remaining sums are skipped; the
    // half-built totals are then not used.
    fits = fits && addTo(texts, call.name.size()) && addTo(texts, call.input.size()) &&
           addTo(content, texts) && addTo(durable, texts) && addTo(durable, 48);
  }
  if (!fits) {
    releasePayloadWithViolation(*reservation, kPayloadSizeOverflow);
    return std::unexpected(Error::CheckpointPayloadTooLarge);
  }
  // A refused commit withholds a reply that the provider has already produced, so the caller sees
  // only the error.
  if (!commitPayload(*reservation, adapter.mode(), content, durable)) {
    return std::unexpected(Error::CheckpointPayloadTooLarge);
  }
  return reply;
}

// Forwards without a null check, as do the other forwarding slots below: record() installs each of
// them only when the wrapped record has that function.
std::string_view modelNameSlot(ProviderClient* word0) {
  const providers::ProviderRecord& w = BudgetedProvider::of(word0).wrapped();
  return w.modelName(w.client);
}

void cancelRequestsSlot(ProviderClient* word0, const void* ownerTag) {
  const providers::ProviderRecord& w = BudgetedProvider::of(word0).wrapped();
  w.cancelRequests(w.client, ownerTag);
}

std::uint32_t maxOutputTokensSlot(ProviderClient* word0) {
  const providers::ProviderRecord& w = BudgetedProvider::of(word0).wrapped();
  return w.maxOutputTokens(w.client);
}

// Answers with a fixed window whatever the wrapped client would report.
std::uint32_t contextWindowSlot(ProviderClient*) { return kBudgetedContextWindow; }

providers::ReasoningEffortSetting getReasoningEffortSlot(ProviderClient* word0) {
  const providers::ProviderRecord& w = BudgetedProvider::of(word0).wrapped();
  return w.getReasoningEffort(w.client);
}

// Returns default options without asking the wrapped client, so any sampling settings it has are
// not visible through this record.
providers::SamplingOptions getSamplingOptionsSlot(ProviderClient*) { return {}; }

bool supportsCapabilitySlot(ProviderClient* word0, providers::Capability capability) {
  const providers::ProviderRecord& w = BudgetedProvider::of(word0).wrapped();
  return w.supportsCapability(w.client, capability);
}

const providers::ProviderFailure* lastFailureSlot(ProviderClient* word0) {
  const providers::ProviderRecord& w = BudgetedProvider::of(word0).wrapped();
  return w.lastFailure(w.client);
}

}  // namespace

// The record only borrows the adapter through a raw pointer, so the adapter must stay alive and at
// the same address for as long as the record is used.
providers::ProviderRecord BudgetedProvider::record() noexcept {
  providers::ProviderRecord r;
  // The record's word 0 carries the adapter; of() turns it back.
  r.client = reinterpret_cast<ProviderClient*>(this);
  // A function the wrapped record lacks is left unset here, so callers can still test for it. The
  // three request slots are always installed and report InvalidState when called without a
  // counterpart.
  if (wrapped_.modelName != nullptr) r.modelName = modelNameSlot;
  r.streamRequest = streamRequestSlot;
  r.sendMessageStream = sendMessageStreamSlot;
  r.sendMessage = sendMessageSlot;
  if (wrapped_.cancelRequests != nullptr) r.cancelRequests = cancelRequestsSlot;
  if (wrapped_.maxOutputTokens != nullptr) r.maxOutputTokens = maxOutputTokensSlot;
  r.contextWindow = contextWindowSlot;
  if (wrapped_.getReasoningEffort != nullptr) r.getReasoningEffort = getReasoningEffortSlot;
  r.getSamplingOptions = getSamplingOptionsSlot;
  if (wrapped_.supportsCapability != nullptr) r.supportsCapability = supportsCapabilitySlot;
  // The words of a failed request come from the wrapped client.
  if (wrapped_.lastFailure != nullptr) r.lastFailure = lastFailureSlot;
  return r;
}

// The cast is unchecked, so word0 must be the client word of a record made by record().
BudgetedProvider& BudgetedProvider::of(ProviderClient* word0) noexcept {
  return *reinterpret_cast<BudgetedProvider*>(word0);
}

// Gives an event's size as it counts towards the reply and as it is kept in the transcript, or
// nothing if a sum overflows. A text of 5 bytes measures 5 and 19. Event types not named below
// measure 0 for both.
std::optional<ReplyPayload> measureStreamEvent(const StreamEvent& event) noexcept {
  std::uint64_t content = 0;
  std::uint64_t durable = 0;
  bool fits = true;
  std::visit(
      [&](const auto& p) {
        using T = std::decay_t<decltype(p)>;
        if constexpr (std::is_same_v<T, providers::TextPiece> ||
                      std::is_same_v<T, providers::ThinkingPiece>) {
          content = p.text.size();
          durable = content;
          fits = addTo(durable, 14);
        } else if constexpr (std::is_same_v<T, providers::ToolUseStart>) {
          content = p.id.size();
          fits = addTo(content, p.name.size()) && addTo(content, p.input.size());
          // The id counts twice in the durable size. With a 4-byte id, 5-byte name and 20-byte
          // input, content is 29 and durable is 29 + 4 + 48 = 81.
          durable = content;
          fits = fits && addTo(durable, p.id.size()) && addTo(durable, 48);
        } else if constexpr (std::is_same_v<T, providers::WebSearchResult>) {
          content = p.progress.size();
          fits = addTo(content, p.content.size());
          // Only the progress text counts as durable; the result's content weighs on the reply's
          // allowance alone. The query in the next branch likewise adds nothing durable.
          durable = p.progress.size();
          fits = fits && addTo(durable, 14);
        } else if constexpr (std::is_same_v<T, providers::WebSearchQuery>) {
          content = p.query.size();
        } else if constexpr (std::is_same_v<T, providers::ReasoningItem>) {
          content = p.item.size();
          durable = content;
          fits = addTo(durable, 32);
        }
      },
      event.payload);
  if (!fits) return std::nullopt;
  return ReplyPayload{.content = content, .durable = durable};
}

// Writes the request body in full to learn its size, adds an allowance for tool results and
// reserves the total. The body is then discarded, as the wrapped client writes its own.
std::expected<PayloadReservation, Error> estimateRequestBytes(BudgetedProvider& adapter,
                                                               const BudgetedRequestView& request) {
  const providers::ProviderRecord& w = adapter.wrapped();
  std::uint64_t total = 0;
  try {
    const std::string model(request.model ? *request.model
                                          : (w.modelName != nullptr ? w.modelName(w.client)
                                                                    : std::string_view()));
    // For a named model the per-model limit is preferred, then the client's general one, then 0.
    // The image capability below falls back the same way and ends at false.
    const std::uint32_t maxTokens =
        request.model && w.maxOutputTokensFor != nullptr ? w.maxOutputTokensFor(w.client, model)
        : w.maxOutputTokens != nullptr                   ? w.maxOutputTokens(w.client)
                                                         : 0;
    bool images = false;
    if (request.model && w.supportsCapabilityFor != nullptr) {
      images = w.supportsCapabilityFor(w.client, providers::kCapabilityImageInput, model);
    } else if (w.supportsCapability != nullptr) {
      images = w.supportsCapability(w.client, providers::kCapabilityImageInput);
    }
    // Declared outside the branch because body.messages may become a view into it, and that view
    // must stay valid until the body has been written.
    context::PlaceholderResult placeholders;
    if (!images) {
      auto rendered = context::renderImagePlaceholders(request.messages);
      if (!rendered) return std::unexpected(rendered.error());
      placeholders = std::move(*rendered);
    }
    providers::MessagesRequest body;
    body.model = model;
    // If the rendering owns no messages of its own, or was skipped because images are accepted,
    // the request's messages are used unchanged.
    body.messages = placeholders.owned ? std::span<const RequestMessage>(placeholders.messages)
                                       : request.messages;
    body.system = request.system;
    body.tools = request.tools;
    body.maxTokens = maxTokens;
    if (w.getReasoningEffort != nullptr) body.reasoningEffort = w.getReasoningEffort(w.client);
    // The estimate writes images as the client would: where the client takes them (a model the
    // host says takes images included), as image blocks.
    const providers::DialectTable table = providers::selectDialect(providers::WireFamily::Messages, model);
    const providers::MessagesDialect dialect{
        images ? providers::withImageInput(table, providers::WireFamily::Messages, true) : table, {}};
    providers::ImageAccounting accounting;
    std::expected<std::string, Error> text = providers::writeMessagesBody(body, dialect, accounting);
    if (!text) return std::unexpected(text.error());
    total = text->size();
    // Walks the original messages, not the placeholder ones, so a tool result counts at its full
    // size even where its image was replaced. A 10-byte id with 200 bytes of content adds 10 + 200
    // + 64 = 274, and 474 if it is a recognised image that the model accepts.
    for (const RequestMessage& m : request.messages) {
      for (const providers::RequestBlock& b : m.blocks) {
        if (b.kind != RequestKind::ToolResult) continue;
        total = saturatingAdd(total, saturatingAdd(b.toolUseId().size(), b.content().size()));
        total = saturatingAdd(total, 64);
        if (images && providers::recogniseImageResult(b.content())) {
          total = saturatingAdd(total, b.content().size());
        }
      }
    }
  } catch (const std::bad_alloc&) {
    return std::unexpected(Error::OutOfMemory);
  }
  // Reserving is the last step, so none of the failures above leaves budget held.
  std::expected<PayloadReservation, Error> held =
      reservePayload(adapter.account(), kPayloadModelExchange, total);
  // Whatever reason the account gives for refusing, the caller sees this one error.
  if (!held) return std::unexpected(Error::CheckpointBudgetExhausted);
  return held;
}

}  // namespace engine::core
