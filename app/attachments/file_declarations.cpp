/*
 * Turns the JSON array of announced files into a list of name and size texts, stopping at the
 * first fault. Each element's members are sorted into two slots, checked for presence once the
 * element ends, then appended as views that copy no text, so the document must outlive the list.
 */
#include "app/attachments/file_declarations.h"

#include <new>

namespace app::attachments {

std::expected<std::pmr::vector<FileDeclaration>, Error> parseReceiveFileList(platform::json::Node files,
                                                                             std::pmr::memory_resource* memory,
                                                                             FileListOptions options) noexcept {
  if (!files.isArray()) return std::unexpected(Error::UnexpectedToken);
  // The function is noexcept, so a bad_alloc from `memory` that left this block would end the
  // program.
  try {
    std::pmr::vector<FileDeclaration> out(memory);
    out.reserve(files.size());
    for (const platform::json::Node item : files.elements()) {
      if (!item.isObject()) return std::unexpected(Error::UnexpectedToken);
      std::optional<std::string_view> texts[2];
      for (const platform::json::NodeMember member : item.members()) {
        const int index = member.key == "name" ? 0 : member.key == "sizeBytes" ? 1 : -1;
        if (index < 0) {
          if (!options.skipUnknown) return std::unexpected(Error::UnknownField);
          continue;
        }
        // The string check comes before the repeat rule, so a second "name":2 is UnexpectedToken
        // even under keepFirst.
        const auto text = member.value.asString();
        if (!text) return std::unexpected(Error::UnexpectedToken);
        auto& slot = texts[index];
        if (slot) {
          if (options.repeated == RepeatedMember::refuse) return std::unexpected(Error::DuplicateField);
          if (options.repeated == RepeatedMember::keepFirst) continue;
        }
        slot = *text;
      }
      if (!texts[0] || !texts[1]) return std::unexpected(Error::MissingField);
      out.push_back({*texts[0], *texts[1]});
    }
    return out;
  } catch (const std::bad_alloc&) {
    return std::unexpected(Error::OutOfMemory);
  }
}

}  // namespace app::attachments
