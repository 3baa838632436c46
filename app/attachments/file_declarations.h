// The "files" member of a receive request: the files the page is about to send, each an object
// of exactly the string members "name" and "sizeBytes". The texts are kept as sent; the
// admission checks the names and reads the sizes.
#pragma once

#include <cstdint>
#include <expected>
#include <memory_resource>
#include <string_view>
#include <vector>

#include "app/base/errors.h"
#include "platform/json/document.h"

namespace app::attachments {

// One announced file: slices of the request's document, valid while the document is.
struct FileDeclaration {
  std::string_view name;
  std::string_view sizeText;
};

// What the reader does with a member an element gives twice, and with one it does not know.
enum class RepeatedMember : std::uint8_t { refuse, keepFirst, keepLast };
struct FileListOptions {
  RepeatedMember repeated = RepeatedMember::refuse;
  bool skipUnknown = false;
};

// Reads the "files" value into one declaration per element, in array order, the list taken
// from `memory`: UnexpectedToken for a value that is not an array or an element that is not an
// object (or a member that is not a string), MissingField for an element without "name" or
// "sizeBytes", DuplicateField for a member given twice unless the options keep the first or the
// last, UnknownField for another member unless the options skip it, OutOfMemory when `memory`
// refuses the list. A document parsed with its own refusal of repeated keys never shows one.
[[nodiscard]] std::expected<std::pmr::vector<FileDeclaration>, Error> parseReceiveFileList(
    platform::json::Node files, std::pmr::memory_resource* memory, FileListOptions options) noexcept;

}  // namespace app::attachments
