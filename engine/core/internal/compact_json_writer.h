// The facade's compact JSON writer: members in the order the caller writes them, a comma before
// every value but the first of its object or array, appended to one growable text. Run events and
// the Session description are written with it.
#pragma once

#include <charconv>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "engine/support/json_escape.h"
#include "engine/support/text.h"

namespace engine::core::internal {

// How a text value is escaped: the standard writer, or the one with the short \b and \f escapes
// that run events use.
enum class JsonTextEscapes : std::uint8_t { Standard, Short };

class CompactJsonWriter {
 public:
  explicit CompactJsonWriter(std::string& out, JsonTextEscapes escapes = JsonTextEscapes::Standard)
      : out_(out), escapes_(escapes) {}

  // Bytes appended as they are, with no comma: a prepared piece of the document.
  void raw(std::string_view bytes) { out_.append(bytes); }
  // A member name; names are the engine's own and need no escaping.
  void key(std::string_view name) {
    separate();
    out_.push_back('"');
    out_.append(name);
    out_.append("\":");
    first_ = true;  // the value follows without a comma
  }
  void beginObject() {
    separate();
    out_.push_back('{');
    first_ = true;
  }
  void endObject() {
    out_.push_back('}');
    first_ = false;
  }
  void beginArray() {
    separate();
    out_.push_back('[');
    first_ = true;
  }
  void endArray() {
    out_.push_back(']');
    first_ = false;
  }
  // A text as a JSON string, or as the array of its byte values when it is not valid UTF-8.
  void text(std::string_view value) {
    separate();
    if (!support::isValidUtf8(value)) {
      out_.push_back('[');
      for (std::size_t i = 0; i < value.size(); ++i) {
        if (i != 0) out_.push_back(',');
        appendNumber(static_cast<unsigned char>(value[i]));
      }
      out_.push_back(']');
    } else if (escapes_ == JsonTextEscapes::Short) {
      support::writeJsonStringShortEscapes(out_, value);
    } else {
      support::writeJsonString(out_, value);
    }
    first_ = false;
  }
  void optionalText(const std::optional<std::string_view>& value) {
    if (value) {
      text(*value);
    } else {
      null();
    }
  }
  void number(std::uint64_t value) {
    separate();
    appendNumber(value);
    first_ = false;
  }
  void signedNumber(std::int64_t value) {
    separate();
    appendNumber(value);
    first_ = false;
  }
  void boolean(bool value) {
    separate();
    out_.append(value ? "true" : "false");
    first_ = false;
  }
  void null() {
    separate();
    out_.append("null");
    first_ = false;
  }

  // Shorthands for a member with its value.
  void textMember(std::string_view name, std::string_view value) {
    key(name);
    text(value);
  }
  void numberMember(std::string_view name, std::uint64_t value) {
    key(name);
    number(value);
  }
  void boolMember(std::string_view name, bool value) {
    key(name);
    boolean(value);
  }

 private:
  void separate() {
    if (!first_) out_.push_back(',');
  }
  template <typename T>
  void appendNumber(T value) {
    char buffer[24];
    auto [end, ec] = std::to_chars(buffer, buffer + sizeof buffer, value);
    (void)ec;
    out_.append(buffer, end);
  }

  std::string& out_;
  JsonTextEscapes escapes_;
  bool first_ = true;
};

}  // namespace engine::core::internal
