/*
 * Turns the JSON object describing a run's input into a RequestedRunInput. The "kind" string picks
 * one of three shapes, each with its own member table, and the output is filled only once the
 * checks for that shape have passed. The first failure ends parsing with an error, so callers
 * never see a half-filled result.
 */
#include "app/commands/run_input_reader.h"

#include "app/commands/strict_payload.h"
#include "app/tasks/runtime/task_bridge_methods.h"

namespace app::commands {
namespace {

// Accepts lowercase hex digits only, so "A" to "F" fail even when the length is right.
bool isToken(std::string_view token) noexcept {
  if (token.size() != kAttachmentTokenLength) return false;
  for (const char c : token)
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
  return true;
}

// Both bounds are inclusive. The result holds views that own no characters, so the storage behind
// them must outlive it.
std::expected<std::vector<std::string_view>, Error> readStrings(platform::json::Node array, std::size_t min,
                                                                std::size_t max) {
  // Checked before reserve, so an oversized array is refused without allocating for it.
  if (array.size() < min || array.size() > max) return std::unexpected(Error::InvalidBridgePayload);
  std::vector<std::string_view> out;
  out.reserve(array.size());
  for (const platform::json::Node element : array.elements()) {
    if (!element.isString()) return std::unexpected(Error::InvalidBridgePayload);
    out.push_back(*element.asString());
  }
  return out;
}

}  // namespace

std::expected<RequestedRunInput, Error> parseRunInputObject(platform::json::Node input) {
  if (!input.isObject()) return std::unexpected(Error::InvalidBridgePayload);
  // Read ahead of readMembers because its value decides which member table applies.
  const std::optional<platform::json::Node> kindNode = input.find("kind");
  if (!kindNode || !kindNode->isString()) return std::unexpected(Error::InvalidBridgePayload);
  const std::string_view kind = *kindNode->asString();
  RequestedRunInput out;
  if (kind == "text") {
    // Results are fetched by position in this table, so [1] is "text"; reordering entries means
    // changing the indexes below.
    static constexpr MemberSpec kMembers[] = {{"kind"}, {"text"}};
    auto m = readMembers(input, kMembers);
    if (!m) return std::unexpected(m.error());
    out.kind = 0;
    out.text = stringOf((*m)[1]);
    return out;
  }
  if (kind == "skill") {
    static constexpr MemberSpec kMembers[] = {{"kind"},
                                              {"skillId"},
                                              {"catalogRevision"},
                                              {"selectionRevision"},
                                              {"argumentValues", MemberType::Array}};
    auto m = readMembers(input, kMembers);
    if (!m) return std::unexpected(m.error());
    // Only selectionRevision is parsed as a decimal id; catalogRevision is passed on as text.
    auto revision = parseCanonicalDecimalId(stringOf((*m)[3]));
    if (!revision) return std::unexpected(revision.error());
    // A minimum of 0 lets a skill run with an empty argument array.
    auto values = readStrings(*(*m)[4], 0, kMaxSkillArgumentValues);
    if (!values) return std::unexpected(values.error());
    out.kind = 1;
    out.text = stringOf((*m)[1]);
    out.catalogRevision = stringOf((*m)[2]);
    out.selectionRevision = *revision;
    out.argumentValues = std::move(*values);
    return out;
  }
  if (kind == "multimodal") {
    static constexpr MemberSpec kMembers[] = {{"kind"}, {"text"}, {"attachmentTokens", MemberType::Array}};
    auto m = readMembers(input, kMembers);
    if (!m) return std::unexpected(m.error());
    // Unlike skill arguments, at least one token is required.
    auto tokens = readStrings(*(*m)[2], 1, kMaxAttachmentTokens);
    if (!tokens) return std::unexpected(tokens.error());
    // One malformed token rejects the whole input.
    for (const std::string_view token : *tokens)
      if (!isToken(token)) return std::unexpected(Error::InvalidBridgePayload);
    out.kind = 2;
    out.text = stringOf((*m)[1]);
    out.attachmentTokens = std::move(*tokens);
    return out;
  }
  // Matching is exact, so "Text" ends up here too.
  return std::unexpected(Error::InvalidBridgePayload);
}

}  // namespace app::commands
