// A validating walk of a JSON text that builds no values: the quick answer to "is this one
// complete JSON document", for the streamed tool inputs whose completeness is only checked.
//
// The walk says Valid only for texts the strict parser (json::parse with its default limits)
// accepts: RFC 8259 grammar, well-formed UTF-8, no duplicate key in an object, at most 256
// levels of nesting. Whatever it cannot settle cheaply it leaves to the parser (NotSure):
// every fault, keys with escapes (their duplicates need decoding), numbers whose magnitude
// could approach the limits of a double, texts past the parser's size limit.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string_view>

namespace engine::providers::internal {

enum class JsonCheck : std::uint8_t { Valid, NotSure };

[[nodiscard]] JsonCheck checkJsonDocument(std::string_view text);

}  // namespace engine::providers::internal
