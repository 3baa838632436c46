/*
 * Turns a JSON value tree into text in one recursive pass that only appends to the caller's
 * string. The writer holds that string by reference and takes the nesting depth as an argument, so
 * nothing has to be undone when a level ends. Arrays and objects call back into write for their
 * children, and every line break goes through breakLine, so compact output is the same walk with
 * the breaks left out.
 */
#include "engine/support/json_indented.h"

#include <cstddef>

#include "engine/support/json_escape.h"

namespace engine::support {
namespace {

namespace json = platform::json;

class IndentedWriter {
 public:
  IndentedWriter(std::string& out, unsigned indent) : out_(out), indent_(indent) {}

  // depth is the level of the line the value begins on. Its first character directly follows what
  // the caller wrote, so no indent is added here.
  void write(const json::Value& value, std::size_t depth) {
    switch (value.kind()) {
      case json::Kind::Null:
        out_ += "null";
        return;
      case json::Kind::Bool:
        out_ += *value.asBool() ? "true" : "false";
        return;
      case json::Kind::Number: {
        std::string_view text = value.asNumber()->text();
        out_ += text.empty() ? std::string_view("null") : text;
        return;
      }
      case json::Kind::String:
        appendJsonString(out_, *value.asString());
        return;
      case json::Kind::Array:
        writeArray(*value.asArray(), depth);
        return;
      case json::Kind::Object:
        writeObject(*value.asObject(), depth);
        return;
    }
  }

 private:
  void writeArray(const json::Value::Array& elements, std::size_t depth) {
    if (elements.empty()) {
      out_ += "[]";
      return;
    }
    out_ += '[';
    for (std::size_t i = 0; i < elements.size(); ++i) {
      if (i > 0) out_ += ',';
      breakLine(depth + 1);
      write(elements[i], depth + 1);
    }
    // The closing bracket lines up with the line that opened the array: at depth 1 with indent 2,
    // elements get 4 spaces and this bracket gets 2.
    breakLine(depth);
    out_ += ']';
  }

  void writeObject(const json::Value::Object& members, std::size_t depth) {
    if (members.empty()) {
      out_ += "{}";
      return;
    }
    out_ += '{';
    for (std::size_t i = 0; i < members.size(); ++i) {
      if (i > 0) out_ += ',';
      breakLine(depth + 1);
      appendJsonString(out_, members[i].key);
      out_ += indent_ == 0 ? ":" : ": ";
      write(members[i].value, depth + 1);
    }
    breakLine(depth);
    out_ += '}';
  }

  void breakLine(std::size_t depth) {
    // Skips the line feed as well as the blanks, so [1,2] stays on one line.
    if (indent_ == 0) return;
    out_ += '\n';
    out_.append(depth * indent_, ' ');
  }

  std::string& out_;
  unsigned indent_;
};

}  // namespace

void jsonWriteValue(std::string& out, const platform::json::Value& value,
                    const JsonWriteOptions& options) {
  IndentedWriter(out, options.indent).write(value, 0);
}

std::string jsonWriteValue(const platform::json::Value& value, const JsonWriteOptions& options) {
  std::string out;
  jsonWriteValue(out, value, options);
  return out;
}

}  // namespace engine::support
