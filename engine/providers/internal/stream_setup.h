// The steps every family's stream source shares between an open response and its parser:
// - ownedOmittedIds copies the body writer's omitted tool ids, which borrow from the request
//   messages, so that the stream keeps ids of its own after the messages are gone.
// - attachResponse points a parser state at an open response: its body reader, the abort flag
//   and the in-flight entry the response is still registered under.
// - responseContentType reads the content-type header of the open response for the stream's
//   readers.
// - setUpStreamReader is the parser's first step: put the body reader behind the in-flight
//   registry's activity reader when the request is registered, so reads stamp the transport
//   time and a server that sends nothing but keepalives is still cut by the monitor (the parser
//   stamps model output itself, through its OutputStamper); otherwise read the body directly.
#pragma once

#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "engine/providers/messages_body.h"
#include "engine/providers/transport.h"

namespace engine::providers::internal {

// Copies of the accounting's omitted tool ids, in order. Throws std::bad_alloc.
[[nodiscard]] inline std::vector<std::string> ownedOmittedIds(const ImageAccounting& accounting) {
  std::vector<std::string> ids;
  ids.reserve(accounting.omittedToolUseIds.size());
  for (std::string_view id : accounting.omittedToolUseIds) ids.emplace_back(id);
  return ids;
}

// Sets the state's inputs from the response, which the caller keeps and must outlive the state's
// reads: the reader only points at the response's request.
template <typename State>
void attachResponse(State& s, StreamingResponse& response, const AbortFlag* abortFlag) {
  platform::http::Request* request = response.request.get();
  s.body = [request](std::span<char> out) { return request->read(out); };
  s.abortFlag = abortFlag;
  s.registry = response.registry;
  s.request = request;
}

// The response's content-type header as sent; empty when it had none or is closed.
[[nodiscard]] inline std::string_view responseContentType(const StreamingResponse& response) noexcept {
  if (!response.isOpen() || response.head == nullptr) return {};
  return response.head->find("content-type").value_or(std::string_view{});
}

template <typename State>
void setUpStreamReader(State& s) {
  if (s.registry != nullptr && s.request != nullptr) {
    s.activity.emplace(*s.registry, s.request, true, std::move(s.body));
    s.reader.reset([a = &*s.activity](std::span<char> out) { return a->read(out); });
    // A parser that stamps model output on every line whether registered or not has no flag.
    if constexpr (requires { s.notesModelOutput; }) s.notesModelOutput = true;
  } else {
    s.reader.reset(std::move(s.body));
  }
  s.initialised = true;
}

}  // namespace engine::providers::internal
