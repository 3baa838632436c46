/*
 * Checks plugin ids byte by byte and builds instance ids, namespace tokens and qualified tool
 * names from them. The builders do not validate the id they are given, so validatePluginId has to
 * come first. They catch bad_alloc and return it as an error.
 */
#include "engine/skills/plugins/plugin_id.h"

#include <new>

#include <fmt/format.h>

namespace engine::skills::plugins {
namespace {

constexpr bool isLowerAlnum(char c) noexcept { return (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9'); }

constexpr bool isAsciiLetter(char c) noexcept { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }

constexpr bool isLocalNameByte(char c) noexcept {
  return isAsciiLetter(c) || (c >= '0' && c <= '9') || c == '_' || c == '-';
}

bool validLocalName(std::string_view name) noexcept {
  if (name.empty() || name.size() > kMaxLocalToolNameBytes || !isAsciiLetter(name[0])) return false;
  for (char c : name) {
    if (!isLocalNameByte(c)) return false;
  }
  return true;
}

std::string escape(std::string_view id) {
  std::string out;
  // Reserves for the worst case, where each byte becomes two, so the appends below never
  // reallocate.
  out.reserve(id.size() * 2);
  for (char c : id) {
    if (c == '-') {
      out += "_h";
    } else if (c == '.') {
      out += "_d";
    } else {
      out += c;
    }
  }
  return out;
}

}  // namespace

std::expected<std::string_view, Error> validatePluginId(std::string_view text) noexcept {
  const auto invalid = std::unexpected(Error::InvalidPluginId);
  if (text.size() < kMinPluginIdBytes || text.size() > kMaxPluginIdBytes) return invalid;
  std::size_t labelStart = 0;
  // Runs one step past the last byte so that the end of the text closes the last label just as a
  // dot does. The size test must stay first in the condition below, or text[i] would be read out
  // of range.
  for (std::size_t i = 0; i <= text.size(); ++i) {
    if (i == text.size() || text[i] == '.') {
      // A label is non-empty and begins and ends with a letter or digit.
      if (i == labelStart || !isLowerAlnum(text[labelStart]) || !isLowerAlnum(text[i - 1])) return invalid;
      // The next label starts after the dot. In "a..b" it is 2 when the second dot is reached at
      // 2, so the label is empty and the id is refused.
      labelStart = i + 1;
    } else if (!isLowerAlnum(text[i]) && text[i] != '-') {
      return invalid;
    }
  }
  return text;
}

std::expected<std::string, Error> formatPluginInstanceId(std::string_view id, const PluginVersion& version) {
  try {
    return fmt::format("{}@{}.{}.{}", id, version.major, version.minor, version.patch);
  } catch (const std::bad_alloc&) {
    return std::unexpected(Error::OutOfMemory);
  }
}

std::expected<std::string, Error> escapePluginNamespace(std::string_view id) {
  try {
    return escape(id);
  } catch (const std::bad_alloc&) {
    return std::unexpected(Error::OutOfMemory);
  }
}

std::expected<std::string, Error> qualifyPluginToolName(std::string_view id, std::string_view localName) {
  // Tested before the total length, so a malformed local name gives InvalidLocalName however long
  // the id is.
  if (!validLocalName(localName)) return std::unexpected(Error::InvalidLocalName);
  try {
    std::string name = escape(id);
    // Measures the escaped token, not the id: "acme.tools" is 10 bytes but counts as 11, and with
    // "__" and "lint" the name has 17.
    if (name.size() + 2 + localName.size() > kMaxQualifiedToolNameBytes) {
      return std::unexpected(Error::ToolNameTooLong);
    }
    name += "__";
    name += localName;
    return name;
  } catch (const std::bad_alloc&) {
    return std::unexpected(Error::OutOfMemory);
  }
}

}  // namespace engine::skills::plugins
