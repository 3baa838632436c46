// A tool call's input, decoded once: the JSON text the model sent and its one strict decode
// (platform::json: duplicate keys, bad escapes, invalid UTF-8 and trailing bytes refused).
//
// The permission decision and the tool read the same ToolInput: the turn loop decodes a call
// once and hands that value to decidePermission and to executeTool, and the executor hands it
// to the handler through the call's ToolContext (ToolContext::toolInput). So a member that a
// lenient scan would miss or misread ({"command" : "..."}, a repeated key) is either read alike
// by both or refused by both.
//
// The text is borrowed: it must outlive the ToolInput. The decode runs on the first read of a
// member, at most once, so a call whose tool and rules never read a member never pays for it.
// Reads may come from several threads; once decoded, the value does not change.
//
//   ToolInput input(R"({"command" : "ls"})");
//   auto command = input.stringMember("command");   // "ls"
#pragma once

#include <cstdint>
#include <expected>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "engine/support/errors.h"
#include "platform/json/parse.h"
#include "platform/json/value.h"

namespace engine::tools {

class ToolInput {
 public:
  explicit ToolInput(std::string_view text) noexcept : text_(text) {}
  ToolInput(const ToolInput&) = delete;
  ToolInput& operator=(const ToolInput&) = delete;

  // The JSON text as the model sent it.
  [[nodiscard]] std::string_view text() const noexcept { return text_; }

  // The decoded top-level object; null when the text does not decode or is not an object.
  [[nodiscard]] const platform::json::Value* object() const;

  // Why the text is not a readable object: InvalidEscape, InvalidUtf8, OutOfMemory, or
  // InvalidJson for every other fault of the text (a repeated key among them) and for a value
  // that is not an object. None when it is one.
  [[nodiscard]] std::optional<Error> fault() const;

  // The string member `key` of the top-level object, decoded: none when the object has no such
  // member; the fault() of an unreadable input; InvalidFieldType when the member is not a string.
  // The view lives as long as this ToolInput.
  [[nodiscard]] std::expected<std::optional<std::string_view>, Error> stringMember(
      std::string_view key) const;

 private:
  void decode() const;

  std::string_view text_;
  mutable std::once_flag decoded_;
  mutable std::optional<platform::json::Value> value_;
  mutable std::optional<Error> fault_;
};

// A ToolInput over a text of its own, for a call whose text moves (a queued call in a growing
// list) while the one decode of it must stay put: hold it through a pointer, so the decode the
// permission decision read is the one the tool reads.
//
//   auto decoded = std::make_shared<const OwnedToolInput>(input);
//   decidePermission(permissions, name, decoded->input());
//   executeTool(context, name, decoded->input(), callId, requestId);
class OwnedToolInput {
 public:
  explicit OwnedToolInput(std::string text) : text_(std::move(text)), input_(text_) {}
  OwnedToolInput(const OwnedToolInput&) = delete;
  OwnedToolInput& operator=(const OwnedToolInput&) = delete;

  [[nodiscard]] const ToolInput& input() const noexcept { return input_; }

 private:
  std::string text_;
  ToolInput input_;
};

// How many inputs were decoded in this process so far (each ToolInput at most once).
[[nodiscard]] std::uint64_t toolInputDecodesForTesting() noexcept;

}  // namespace engine::tools
