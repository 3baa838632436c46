// Strict reading of a bridge method's payload: one JSON object within a size limit whose
// members are exactly the expected ones, each at most once, of the expected JSON type, nothing
// after the object. Any fault is InvalidBridgePayload, so the page learns only that its
// arguments were malformed; running out of memory while reading is OutOfMemory (a failed
// allocation of the document itself throws std::bad_alloc), which tells the caller to answer a
// shortage rather than a malformed request.
//
// A ParsedPayload owns the document its nodes and texts point into; keep it while they are read.
//
//   static constexpr MemberSpec kMembers[] = {{"taskId", MemberType::String}, ...};
//   auto payload = parseStrictObject(text, 4096);
//   auto members = readMembers(payload->root, kMembers);   // one Node (or none) per wanted member
#pragma once

#include <array>
#include <cstddef>
#include <expected>
#include <memory>
#include <optional>
#include <span>
#include <string_view>

#include "app/base/errors.h"
#include "platform/json/document.h"

namespace app::commands {

enum class MemberType : std::uint8_t {
  String, Object, Array, Number, Bool, StringOrNull, ArrayOrNull, ObjectOrNull, StringOrNumber
};

struct MemberSpec {
  std::string_view name;
  MemberType type = MemberType::String;
  bool required = true;
};

struct ParsedPayload {
  std::unique_ptr<platform::json::Document> document;
  platform::json::Node root;
};

// The payload as one JSON object of at most `limit` bytes (duplicate members and trailing text
// are refused by the reader): InvalidBridgePayload when it is not, OutOfMemory when the reader
// ran out of memory.
[[nodiscard]] std::expected<ParsedPayload, Error> parseStrictObject(std::string_view payload, std::size_t limit);

// The object's members by the wanted members, in their order (none for an absent optional member).
// An unknown member, a missing required one or one of another type: InvalidBridgePayload.
using MemberNodes = std::array<std::optional<platform::json::Node>, 16>;
[[nodiscard]] std::expected<MemberNodes, Error> readMembers(platform::json::Node object,
                                                           std::span<const MemberSpec> wanted) noexcept;

// A member known to be a string (readMembers checked it).
[[nodiscard]] inline std::string_view stringOf(const std::optional<platform::json::Node>& node) noexcept {
  return node && node->isString() ? *node->asString() : std::string_view();
}

}  // namespace app::commands
