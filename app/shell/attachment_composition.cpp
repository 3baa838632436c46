#include "app/shell/attachment_composition.h"

#include <cstring>

#include "app/attachments/attachment_methods.h"
#include "app/attachments/attachment_operations.h"
#include "app/shell/renderer_connection.h"
#include "app/stores/blob_writer.h"
#include "app/stores/compose.h"

namespace app::shell {

namespace {

std::expected<std::vector<std::uint8_t>, Error> encodePng(void* context, std::span<const std::uint8_t> bytes) {
  auto* a = static_cast<AttachmentComposition*>(context);
  const StateAllocator& allocator = systemStateAllocator();
  auto png = pngEncoder(&a->png, allocator, bytes.data(), bytes.size());
  if (!png) return std::unexpected(png.error());
  std::vector<std::uint8_t> out(png->bytes, png->bytes + png->length);
  std::memset(png->bytes, 0, png->length);
  allocator.free(png->bytes, png->length);
  return out;
}

bool onUiThread(const void* context) noexcept {
  return *static_cast<const std::thread::id*>(context) == std::this_thread::get_id();
}

void releaseConnectionAttachments(void* context) noexcept {
  attachments::releaseConnectionAttachmentSlots(*static_cast<attachments::AttachmentServices*>(context));
}

}  // namespace

std::expected<void, Error> composeAttachments(AttachmentComposition& a, RendererConnection& c, AppHostServices& host,
                                              Workbench* workbench, int attachmentsFolder, void* wakeContext,
                                              void (*wake)(void* context)) {
  a.uiThread = std::this_thread::get_id();
  attachments::AttachmentServices& s = a.services;
  attachments::AttachmentConnection& conn = s.connection;
  conn.running = &c.enabled;
  conn.inFlight = &c.inFlight;
  conn.open = &c.snapshot.connection.open;
  conn.generation = &c.snapshot.connection.generation;
  conn.window = &c.snapshot.connection.window;
  conn.eventWindow = &c.boundWindow;
  conn.inputMode = &c.attachmentInputMode;
  conn.onBridgeThread = onUiThread;
  conn.threadContext = &a.uiThread;
  s.platform = &host.platform;
  s.random = host.io;
  c.releaseAttachments = releaseConnectionAttachments;
  c.attachmentsContext = &s;
  a.workbench = workbench;
  a.diffs.connection = conn;
  a.diffs.workbench = workbench;
  a.diffs.store = &a.store;
  attachments::attachFileDiffReplies(a.diffs);
  a.previews.connection = conn;
  a.previews.workbench = workbench;
  a.previews.store = &a.store;
  // The file workers run on the stores' queues Q3 (previews) and Q4 (attachment operations).
  JobQueue* q3 = workbench != nullptr && workbench->stores != nullptr ? workbench->stores->queues[kQ3] : nullptr;
  JobQueue* q4 = workbench != nullptr && workbench->stores != nullptr ? workbench->stores->queues[kQ4] : nullptr;
  if (auto started = attachments::startFilePreviewWorker(a.previews, host.io, systemStateAllocator(), q3,
                                                          wakeContext, wake);
      !started)
    return started;
  if (attachmentsFolder < 0) return std::unexpected(Error::RuntimeUnavailable);
  a.store.table.io = host.io;
  a.store.table.directory = attachmentsFolder;
  a.png = PngEncoderContext{&host.platform, true, a.uiThread};
  a.store.image = {&a, encodePng};
  if (auto started = attachments::startAttachmentWorker(a.store, host.io, systemStateAllocator(), wakeContext, wake, q4);
      !started)
    return started;
  s.store = &a.store;
  a.composed = true;
  return {};
}

void pointAttachmentMethods(BridgeTable& table, AttachmentComposition& a) noexcept {
  for (const auto& e : attachments::attachmentBridgeEntries(a.services))
    for (auto& entry : table.sync)
      if (entry.name == e.name) entry = e;
  for (const auto& e : attachments::attachmentDeferredEntries(a.services))
    for (auto& entry : table.deferred)
      if (entry.name == e.name) entry = e;
  for (const auto& e : {attachments::filePreviewEntry(a.previews), attachments::fileDiffEntry(a.diffs)})
    for (auto& entry : table.deferred)
      if (entry.name == e.name) entry = e;
}

void drainAttachments(AttachmentComposition& a) {
  attachments::drainAttachmentOperations(a.services);
  attachments::drainFilePreviewCompletions(a.previews);
  if (a.workbench != nullptr) (void)drainFileChangeBlobJobs(*a.workbench);
}

void shutdownAttachments(AttachmentComposition& a) {
  attachments::shutdownAttachmentServices(a.services);
  attachments::shutdownFilePreviews(a.previews);
}

}  // namespace app::shell
