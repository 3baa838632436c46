// The reply the benchmarks that run a model turn against the loopback provider share: one
// messages-API stream of a single text block that ends the turn.
//
// Header-only: the function is inline.
#pragma once

#include <string>
#include <string_view>

namespace bench_support {

// The event stream of one reply whose only content is `text` (placed as given, so a caller passes
// text that needs no JSON escaping), ending with "end_turn".
inline std::string messagesTextReply(std::string_view text) {
  std::string events =
      "event: message_start\ndata: {\"type\":\"message_start\",\"message\":{\"id\":\"msg_01\",\"type\":"
      "\"message\",\"role\":\"assistant\",\"content\":[],\"model\":\"zoziri-sonnet-4-5\",\"usage\":"
      "{\"input_tokens\":1,\"output_tokens\":0}}}\n\n"
      "event: content_block_start\ndata: {\"type\":\"content_block_start\",\"index\":0,"
      "\"content_block\":{\"type\":\"text\",\"text\":\"\"}}\n\n"
      "event: content_block_delta\ndata: {\"type\":\"content_block_delta\",\"index\":0,\"delta\":"
      "{\"type\":\"text_delta\",\"text\":\"";
  events += text;
  events +=
      "\"}}\n\n"
      "event: content_block_stop\ndata: {\"type\":\"content_block_stop\",\"index\":0}\n\n"
      "event: message_delta\ndata: {\"type\":\"message_delta\",\"delta\":{\"stop_reason\":\"end_turn\"},"
      "\"usage\":{\"output_tokens\":1}}\n\n"
      "event: message_stop\ndata: {\"type\":\"message_stop\"}\n\n";
  return events;
}

}  // namespace bench_support
