// Tests only: the server-sent-event body of one messages-API reply (text blocks, then tool calls
// with their input JSON), for tests that script the fake provider by hand.
#pragma once

#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace testing_support {

// A JSON string literal of the text: quote, backslash and line feed escaped.
inline std::string jsonQuotedText(std::string_view text) {
  std::string out = "\"";
  for (const char c : text) {
    if (c == '"' || c == '\\') out += '\\';
    if (c == '\n') {
      out += "\\n";
      continue;
    }
    out += c;
  }
  return out + "\"";
}

// Text blocks first, then one tool_use block per (name, input JSON); the stop reason is
// tool_use when there are tools, else end_turn.
inline std::string messagesReply(const std::vector<std::string>& texts,
                                 const std::vector<std::pair<std::string, std::string>>& tools = {}) {
  std::string sse =
      "event: message_start\ndata: {\"type\":\"message_start\",\"message\":{\"id\":\"msg_01\",\"type\":\"message\","
      "\"role\":\"assistant\",\"content\":[],\"model\":\"zoziri-sonnet-4-5\",\"stop_reason\":null,"
      "\"stop_sequence\":null,\"usage\":{\"input_tokens\":12,\"cache_creation_input_tokens\":0,"
      "\"cache_read_input_tokens\":0,\"output_tokens\":0}}}\n\n";
  int index = 0;
  for (const std::string& t : texts) {
    const std::string i = std::to_string(index++);
    sse += "event: content_block_start\ndata: {\"type\":\"content_block_start\",\"index\":" + i +
           ",\"content_block\":{\"type\":\"text\",\"text\":\"\"}}\n\n";
    sse += "event: content_block_delta\ndata: {\"type\":\"content_block_delta\",\"index\":" + i +
           ",\"delta\":{\"type\":\"text_delta\",\"text\":" + jsonQuotedText(t) + "}}\n\n";
    sse += "event: content_block_stop\ndata: {\"type\":\"content_block_stop\",\"index\":" + i + "}\n\n";
  }
  int call = 0;
  for (const auto& [name, input] : tools) {
    const std::string i = std::to_string(index++);
    sse += "event: content_block_start\ndata: {\"type\":\"content_block_start\",\"index\":" + i +
           ",\"content_block\":{\"type\":\"tool_use\",\"id\":\"toolu_0" + std::to_string(++call) + name +
           "\",\"name\":\"" + name + "\",\"input\":{}}}\n\n";
    sse += "event: content_block_delta\ndata: {\"type\":\"content_block_delta\",\"index\":" + i +
           ",\"delta\":{\"type\":\"input_json_delta\",\"partial_json\":" + jsonQuotedText(input) + "}}\n\n";
    sse += "event: content_block_stop\ndata: {\"type\":\"content_block_stop\",\"index\":" + i + "}\n\n";
  }
  sse += std::string("event: message_delta\ndata: {\"type\":\"message_delta\",\"delta\":{\"stop_reason\":\"") +
         (tools.empty() ? "end_turn" : "tool_use") +
         "\",\"stop_sequence\":null},\"usage\":{\"output_tokens\":5}}\n\n"
         "event: message_stop\ndata: {\"type\":\"message_stop\"}\n\n";
  return sse;
}

}  // namespace testing_support
