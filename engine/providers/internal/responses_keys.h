// The one walk of a Responses stream payload: its event type and the keys its events read,
// found together, so that no lookup searches the payload again.
#pragma once

#include <array>
#include <cstddef>
#include <optional>
#include <string_view>

#include "engine/providers/internal/key_scan.h"

namespace engine::providers::internal {

// What one walk of a Responses payload finds: the event type (responsesEventType's answer)
// and the first position of each key the events read at the top of the payload.
struct ResponsesKeys {
  std::optional<std::string_view> type;
  KeyHits<5> hits;
};

// The last letters of the keys pick them in the walk below: delta, output_index, arguments,
// reason, message (and type).
inline constexpr std::array<std::string_view, 5> kResponsesKeys = {
    "delta", "output_index", "arguments", "reason", "message"};
enum ResponsesKey : std::size_t { kDelta, kOutputIndex, kArguments, kReason, kMessage };

// The keys an event of this type reads from the top of its payload, as a mask of ResponsesKey
// bits.
[[nodiscard]] inline unsigned responsesKeysOfType(std::string_view type) noexcept {
  constexpr auto bit = [](ResponsesKey k) { return 1u << k; };
  if (type == "response.output_text.delta") return bit(kDelta);
  if (type == "response.output_item.added") return bit(kOutputIndex);
  if (type == "response.function_call_arguments.delta") return bit(kDelta) | bit(kOutputIndex);
  if (type == "response.function_call_arguments.done") return bit(kArguments) | bit(kOutputIndex);
  if (type == "response.incomplete") return bit(kReason);
  if (type == "response.failed" || type == "error") return bit(kMessage);
  return 0;
}

// Every `"type":` is met in order, as responsesEventType's own search meets them, so the first
// one whose value qualifies is the same. The walk ends once the type is known and the keys its
// events read are found; the positions of the other keys are then left unknown.
[[nodiscard]] inline ResponsesKeys scanResponsesPayload(std::string_view payload) {
  ResponsesKeys keys;
  keys.hits.at.fill(kKeyNotFound);
  unsigned found = 0;
  unsigned needed = 0;
  const auto hit = [&](std::size_t p, ResponsesKey k) {
    if ((found & (1u << k)) != 0 || !keyEndsAt(payload, p, kResponsesKeys[k])) return;
    keys.hits.at[k] = p - kResponsesKeys[k].size() - 1;
    found |= 1u << k;
  };
  forEachKeyQuote(payload, [&](std::size_t p) {
    if (payload[p + 1] != ':' || p == 0) return true;
    // A key ends in the byte before its closing quote, so that byte picks the keys to compare.
    switch (payload[p - 1]) {
      case 'e':
        if (!keys.type && keyEndsAt(payload, p, "type")) {
          const auto value = keyStringAt(payload, p - 5, "type");
          if (value && (value->starts_with("response.") || *value == "error")) {
            keys.type = value;
            needed = responsesKeysOfType(*value);
          }
        }
        hit(p, kMessage);
        break;
      case 'a': hit(p, kDelta); break;
      case 'x': hit(p, kOutputIndex); break;
      case 's': hit(p, kArguments); break;
      case 'n': hit(p, kReason); break;
      default: break;
    }
    return !keys.type || (found & needed) != needed;
  });
  return keys;
}

}  // namespace engine::providers::internal
