/*
 * Opens streaming model requests and wraps the open response in a handle that yields parsed
 * events. Both entry points set the thread's display query, turn the caller's arguments into
 * attempt inputs and call the connect code, which calls back openMessagesStream once a response is
 * open. The resulting MessagesStream owns the response and the parser state together, and each
 * nextEvent call resumes parsing from that state.
 */
#include "engine/providers/messages_request.h"

#include <memory>
#include <new>
#include <optional>
#include <utility>

#include "engine/providers/connect_retry.h"
#include "engine/providers/internal/stream_setup.h"

namespace engine::providers {

namespace {

// The display query of the request being opened on this thread. The connect loop calls the
// stream constructor synchronously on the caller's thread, and its constructor signature has
// no room for the query, so the query rides along here for the duration of the open.
thread_local std::string_view tOpeningDisplayQuery;

// Sets the thread's display query and puts the earlier one back on exit, so nested opens work and
// no view is left behind after an error. It holds only a view, so the query's bytes must outlive
// the scope.
class DisplayQueryScope {
 public:
  explicit DisplayQueryScope(std::string_view query) noexcept
      : previous_(std::exchange(tOpeningDisplayQuery, query)) {}
  ~DisplayQueryScope() { tOpeningDisplayQuery = previous_; }
  DisplayQueryScope(const DisplayQueryScope&) = delete;
  DisplayQueryScope& operator=(const DisplayQueryScope&) = delete;

 private:
  std::string_view previous_;
};

// Empty system text, tools and model are left unset instead of being passed on as empty values.
StreamAttemptInputs attemptInputs(const StreamRequestArgs& args) {
  StreamAttemptInputs in;
  in.messages = args.messages;
  in.requestMessages = args.requestMessages;
  if (!args.system.empty()) in.system = args.system;
  if (!args.tools.empty()) in.tools = args.tools;
  in.abortFlag = args.abortFlag;
  if (!args.modelOverride.empty()) in.model = args.modelOverride;
  in.toolChoice = args.toolChoice;
  in.makeStream = &openMessagesStream;
  return in;
}

}  // namespace

MessagesStream::MessagesStream(StreamingResponse response,
                               std::vector<std::string> omittedImageToolIds,
                               const AbortFlag* abortFlag, std::string displayQuery)
    : response_(std::move(response)), omittedImageToolIds_(std::move(omittedImageToolIds)) {
  // Attached to the member, not to the parameter, which has been moved from by now.
  internal::attachResponse(state_, response_, abortFlag);
  state_.localRequestId = response_.localRequestId;
  state_.displayQuery = std::move(displayQuery);
}

MessagesStream::~MessagesStream() {
  // The entry goes before the request, so no cancel callback can reach a freed request.
  response_.close();
}

StreamEventResult MessagesStream::nextEvent() { return parseMessagesStream(state_); }

std::span<const std::string> MessagesStream::omittedImageToolIds() const noexcept {
  // The span points into this object and must not be used after the stream is destroyed.
  return omittedImageToolIds_;
}
ModelStopReason MessagesStream::stopReason() const noexcept { return state_.stopReason; }
std::string_view MessagesStream::localRequestId() const noexcept {
  return response_.localRequestId;
}
std::string_view MessagesStream::serverRequestId() const noexcept {
  return response_.serverRequestId;
}
std::uint16_t MessagesStream::httpStatus() const noexcept { return response_.status; }
std::uint32_t MessagesStream::retryAttempt() const noexcept { return response_.retryAttempt; }
std::string_view MessagesStream::contentType() const noexcept {
  return internal::responseContentType(response_);
}
bool MessagesStream::cutShort() const noexcept { return state_.cutShort; }
ContextWindowDetails MessagesStream::contextWindowDetails() const noexcept {
  return state_.contextWindowDetails;
}

ModelStreamResult openMessagesStream(ProviderClient&, StreamingResponse response,
                                     const ImageAccounting& accounting,
                                     const AbortFlag* abortFlag) {
  try {
    // Copied before the response is given away, so a failed allocation here leaves it whole for
    // the catch block.
    std::vector<std::string> ids = internal::ownedOmittedIds(accounting);
    return ModelStream(std::make_unique<MessagesStream>(
        std::move(response), std::move(ids), abortFlag, std::string(tOpeningDisplayQuery)));
  } catch (const std::bad_alloc&) {
    // std::move above only binds a reference, and make_unique allocates before the constructor
    // takes the response. If that allocation fails, the response is therefore still here to be
    // closed.
    response.close();
    return std::unexpected(Error::OutOfMemory);
  }
}

ModelStreamResult sendMessageStream(ProviderClient* client, const StreamRequestArgs& args) {
  // Must stay alive across the whole retry loop, since the stream is constructed inside it.
  const DisplayQueryScope query(args.displayQuery);
  return connectWithRetry(*client, attemptInputs(args), args.maxAttempts, args.baseDelayMs,
                          args.retryObserver);
}

ModelStreamResult streamRequest(ProviderClient* client, const StreamRequestArgs& args) {
  const DisplayQueryScope query(args.displayQuery);
  return messagesStreamAttempt(*client, attemptInputs(args), nullptr);
}

}  // namespace engine::providers
