/*
 * Checks a payload in two steps, so that a handler meets only members it named, with the types it
 * asked for. parseStrictObject turns the text into a document and its root object; readMembers
 * goes through that object and files each member in the slot of its wanted entry.
 */
#include "app/commands/strict_payload.h"

namespace app::commands {
namespace {

bool typeMatches(const platform::json::Node& node, MemberType type) noexcept {
  switch (type) {
    case MemberType::String: return node.isString();
    case MemberType::Object: return node.isObject();
    case MemberType::Array: return node.isArray();
    case MemberType::Number: return node.isNumber();
    case MemberType::Bool: return node.isBool();
    case MemberType::StringOrNull: return node.isString() || node.isNull();
    case MemberType::ArrayOrNull: return node.isArray() || node.isNull();
    case MemberType::ObjectOrNull: return node.isObject() || node.isNull();
    case MemberType::StringOrNumber: return node.isString() || node.isNumber();
  }
  // Reached only by a value that is none of the enumerators.
  return false;
}

}  // namespace

std::expected<ParsedPayload, Error> parseStrictObject(std::string_view payload, std::size_t limit) {
  // Comes first, so an oversized payload costs neither an allocation nor a parse.
  if (payload.size() > limit) return std::unexpected(Error::InvalidBridgePayload);
  auto document = std::make_unique<platform::json::Document>();
  auto root = document->parse(payload);
  // A reader that ran out of room says nothing about the request: the caller answers a shortage.
  if (platform::json::ranOutOfMemory(root)) {
    return std::unexpected(Error::OutOfMemory);
  }
  if (!root || !root->isObject()) return std::unexpected(Error::InvalidBridgePayload);
  const platform::json::Node node = *root;
  // Moving the pointer leaves the document at its address on the heap, so the node still points to
  // the right place.
  return ParsedPayload{std::move(document), node};
}

std::expected<MemberNodes, Error> readMembers(platform::json::Node object, std::span<const MemberSpec> wanted) noexcept {
  MemberNodes out{};
  // The result has 16 slots; a longer wanted list would be written past its end.
  if (!object.isObject() || wanted.size() > out.size()) return std::unexpected(Error::InvalidBridgePayload);
  for (const platform::json::NodeMember member : object.members()) {
    bool known = false;
    for (std::size_t i = 0; i < wanted.size(); ++i) {
      if (wanted[i].name != member.key) continue;
      // The reader refuses duplicate names; a second match here would be a second wanted member.
      if (out[i] || !typeMatches(member.value, wanted[i].type)) return std::unexpected(Error::InvalidBridgePayload);
      out[i] = member.value;
      known = true;
      break;
    }
    if (!known) return std::unexpected(Error::InvalidBridgePayload);
  }
  // Wanting two required members from {"taskId":"1"} leaves slot 1 empty and fails here, while an
  // empty optional slot is handed back as it is.
  for (std::size_t i = 0; i < wanted.size(); ++i)
    if (wanted[i].required && !out[i]) return std::unexpected(Error::InvalidBridgePayload);
  return out;
}

}  // namespace app::commands
