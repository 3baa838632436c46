#include "app/commands/run_attachments.h"

#include <cstring>

#include "app/tasks/json/json_writers.h"

namespace app::commands {
namespace {

constexpr std::size_t kMaxClaimIds = 64;

std::uint16_t leaveInPlace(void*, StagedAttachmentRow&, std::uint64_t) noexcept { return 0; }

void wipe(std::string& text) noexcept {
  if (!text.empty()) std::memset(text.data(), 0, text.size());
  text.clear();
}

bool growSink(void* context, OutputSink& sink, std::size_t needed) {
  auto& buffer = *static_cast<std::string*>(context);
  buffer.resize(std::max(buffer.size() * 2, sink.length + needed + 64));
  sink.data = buffer.data();
  sink.capacity = buffer.size();
  return true;
}

}  // namespace

AttachmentStager defaultAttachmentStager() noexcept { return {nullptr, &leaveInPlace}; }

std::expected<std::string, Error> formatStagedAttachmentPath(const StagedAttachmentRow& row) {
  const std::string_view stem(row.stagedStem, std::strlen(row.stagedStem));
  const std::string_view extension(row.stagedExtension, std::strlen(row.stagedExtension));
  if (stem.size() != 32 || extension.empty()) return std::unexpected(Error::InvalidPath);
  return std::to_string(row.stagedFolder) + "/" + std::string(stem) + "." + std::string(extension);
}

std::expected<std::string, Error> quoteJsonText(std::string_view text) {
  std::string buffer(text.size() + 16, '\0');
  OutputSink sink{buffer.data(), buffer.size(), 0, &buffer, &growSink};
  JsonWriter writer{sink, {}};
  if (auto written = writeJsonStringValue(writer, text); !written) return std::unexpected(Error::OutOfMemory);
  buffer.resize(sink.length);
  return buffer;
}

std::expected<ClaimedParts, Error> claimRunAttachments(AttachmentStore& store, std::span<const std::uint64_t> ids,
                                                       std::uint64_t taskId, std::string_view stagingDirectory,
                                                       const AttachmentStager& stager) {
  if (taskId == 0 || ids.size() > kMaxClaimIds || ids.size() > store.valueA) {
    return std::unexpected(Error::TooManyFiles);
  }
  ClaimedParts parts;
  parts.store = &store;
  parts.stager = stager.stage != nullptr ? stager : defaultAttachmentStager();
  for (std::size_t i = 0; i < ids.size(); ++i) {
    for (std::size_t j = 0; j < i; ++j)
      if (ids[j] == ids[i]) return std::unexpected(Error::DuplicateAttachment);
    std::size_t index = kStagedAttachmentRows;
    if (ids[i] != 0)
      for (std::size_t r = 0; r < kStagedAttachmentRows; ++r)
        if (store.staged[r].present != 0 && store.staged[r].id == ids[i]) index = r;
    if (index == kStagedAttachmentRows) return std::unexpected(Error::UnknownAttachment);
    if (store.staged[index].state != 1) return std::unexpected(Error::AttachmentBusy);
    parts.indexes.push_back(index);
  }
  const std::vector<std::size_t> order = std::move(parts.indexes);
  parts.indexes.clear();
  parts.active = true;
  parts.partTexts.reserve(order.size());
  auto failed = [&](Error e) {
    releaseRunAttachments(parts);
    return std::unexpected(e);
  };
  for (const std::size_t index : order) {
    StagedAttachmentRow& row = store.staged[index];
    row.state = 2;
    parts.indexes.push_back(index);
    if (const std::uint16_t e = parts.stager.stage(parts.stager.context, row, taskId); e != 0) {
      return failed(static_cast<Error>(e));
    }
    auto relative = formatStagedAttachmentPath(row);
    if (!relative) return failed(relative.error());
    const std::string fullPath = std::string(stagingDirectory) + "/" + *relative;
    auto quotedName = quoteJsonText(row.name);
    auto quotedPath = quoteJsonText(fullPath);
    if (!quotedName || !quotedPath) return failed(Error::OutOfMemory);
    row.note = std::string(kAttachmentNotePrefix) + *quotedName + ", size=" + std::to_string(row.size) +
               " bytes, file_path=" + *quotedPath + std::string(kAttachmentNoteTail);
    ClaimedAttachment claimed;
    claimed.id = row.id;
    claimed.name = row.name;
    claimed.size = row.size;
    if (row.isImage != 0) {
      claimed.kind = 0;
      claimed.imageFormat = row.imageFormat;
      claimed.primary = row.imageBytes;
      claimed.note = row.note;
    } else {
      claimed.kind = 1;
      if (!store.archiveCapability.view().empty()) {
        parts.partTexts.push_back(row.note + "\n\n" + std::string(store.archiveCapability.view()));
        claimed.primary = parts.partTexts.back();
      } else {
        claimed.primary = row.note;
      }
    }
    parts.attachments.push_back(claimed);
  }
  return parts;
}

void releaseRunAttachments(ClaimedParts& parts) noexcept {
  if (!parts.active) return;
  for (const std::size_t index : parts.indexes) {
    StagedAttachmentRow& row = parts.store->staged[index];
    (void)parts.stager.stage(parts.stager.context, row, 0);
    wipe(row.note);
    row.state = 1;
  }
  for (std::string& text : parts.partTexts) wipe(text);
  parts.attachments.clear();
  parts.active = false;
}

void consumeRunAttachments(ClaimedParts& parts) noexcept {
  if (!parts.active) return;
  for (const std::size_t index : parts.indexes) {
    StagedAttachmentRow& row = parts.store->staged[index];
    parts.store->stagedBytes -= std::min(parts.store->stagedBytes, row.size);
    wipe(row.name);
    wipe(row.imageBytes);
    wipe(row.note);
    row = StagedAttachmentRow{};
  }
  for (std::string& text : parts.partTexts) wipe(text);
  parts.attachments.clear();
  parts.active = false;
}

}  // namespace app::commands
