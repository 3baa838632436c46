#include "app/shell/attachment_composition.h"

#include <cstring>
#include <new>

#include "app/attachments/attachment_methods.h"
#include "app/attachments/attachment_operations.h"
#include "app/base/app_log.h"
#include "app/base/wipe_text.h"
#include "app/commands/run_attachments.h"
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
  // The encoded image is zeroed and given back whether or not its copy gets a block; a refused
  // one goes on to the operation's own give-up.
  auto discard = [&] {
    std::memset(png->bytes, 0, png->length);
    allocator.free(png->bytes, png->length);
  };
  try {
    std::vector<std::uint8_t> out(png->bytes, png->bytes + png->length);
    discard();
    return out;
  } catch (const std::bad_alloc&) {
    discard();
    throw;
  }
}

bool onUiThread(const void* context) noexcept {
  return *static_cast<const std::thread::id*>(context) == std::this_thread::get_id();
}

void releaseConnectionAttachments(void* context) noexcept {
  attachments::releaseConnectionAttachmentSlots(*static_cast<attachments::AttachmentServices*>(context));
}

// The token's ready or claimed entry, when the token belongs to this connection and window.
attachments::StagedAttachmentEntry* entryOfToken(AttachmentComposition& a, std::string_view token,
                                                 std::uint64_t generation, std::uint64_t window) noexcept {
  const auto index = attachments::findStagedAttachmentByToken(a.services.tokens, token);
  if (!index) return nullptr;
  const attachments::AttachmentTokenRecord& record = a.services.tokens[*index];
  if (record.generation != generation || record.windowId != window) return nullptr;
  return attachments::findStagedEntryById(a.store.table, record.entryId);
}

bool tokensKnown(void* context, std::span<const std::string_view> tokens, std::uint64_t generation,
                 std::uint64_t window) noexcept {
  auto& a = *static_cast<AttachmentComposition*>(context);
  if (!a.composed || tokens.empty()) return false;
  for (const std::string_view token : tokens)
    if (entryOfToken(a, token, generation, window) == nullptr) return false;
  return true;
}

// Moves a claimed entry's file into the task's folder (task 0: back to the staging folder "0").
std::expected<void, Error> placeEntry(AttachmentComposition& a, attachments::StagedAttachmentEntry& e,
                                      std::uint64_t taskId) {
  if (e.path.directory == taskId) return {};
  attachments::StagedPathRecord to = e.path;
  to.directory = taskId;
  return attachments::moveStagedAttachmentFile(a.store.table.io, a.store.table.directory, e.path, to);
}

void finishRunClaim(void* context, bool consumed) noexcept {
  auto& a = *static_cast<AttachmentComposition*>(context);
  RunAttachmentClaim& claim = a.runClaim;
  if (!claim.active) return;
  for (const std::uint64_t id : claim.entryIds) {
    attachments::StagedAttachmentEntry* e = attachments::findStagedEntryById(a.store.table, id);
    if (e == nullptr) continue;
    if (consumed) {
      // The Run took it: the entry leaves the table, its file stays in the task's folder.
      (void)attachments::deleteStagedAttachmentFile(a.store.table, *e, true);
      *e = attachments::StagedAttachmentEntry{};
    } else {
      // A file that cannot go back keeps its place under the task; the entry stays usable.
      (void)placeEntry(a, *e, 0);
      e->state = attachments::EntryState::ready;
    }
  }
  if (consumed)
    for (const std::string_view token : claim.tokens)
      (void)attachments::revokeAttachmentToken(a.services.tokens, token, claim.generation, claim.window);
  for (std::string& text : claim.texts) wipeText(text);
  claim = RunAttachmentClaim{};
}

std::uint16_t claimAttachments(AttachmentComposition& a, std::span<const std::string_view> tokens,
                               std::uint64_t generation, std::uint64_t window, std::uint64_t taskId,
                               std::vector<commands::RunAttachmentItem>& items) {
  const auto number = [](Error e) { return errorNumber(e); };
  if (!a.composed || a.runClaim.active) return number(Error::AttachmentBusy);
  // A Run names 64 attachments at most, whatever the store's batch limit is configured to.
  constexpr std::size_t kMaxRunAttachments = 64;
  if (taskId == 0 || tokens.size() > kMaxRunAttachments || tokens.size() > a.store.table.maxFiles)
    return number(Error::TooManyFiles);
  // Every refusal before anything changes.
  std::vector<attachments::StagedAttachmentEntry*> entries;
  for (const std::string_view token : tokens) {
    attachments::StagedAttachmentEntry* e = entryOfToken(a, token, generation, window);
    if (e == nullptr) return number(Error::UnknownAttachment);
    for (const attachments::StagedAttachmentEntry* earlier : entries)
      if (earlier == e) return number(Error::DuplicateAttachment);
    if (e->state != attachments::EntryState::ready) return number(Error::AttachmentBusy);
    entries.push_back(e);
  }
  RunAttachmentClaim& claim = a.runClaim;
  claim.active = true;
  claim.generation = generation;
  claim.window = window;
  claim.tokens.assign(tokens.begin(), tokens.end());
  // Three texts a file at most (note, note with the capability text, content): the items point
  // into them, so they never move.
  claim.texts.reserve(entries.size() * 3);
  items.clear();
  const auto failed = [&](Error e) {
    finishRunClaim(&a, false);
    items.clear();
    return number(e);
  };
  for (attachments::StagedAttachmentEntry* e : entries) {
    // Listed before it is marked: a list that cannot grow leaves the entry as it was, and a
    // marked entry is always one that finishRunClaim gives back.
    claim.entryIds.push_back(e->entryId);
    e->state = attachments::EntryState::taken;
    if (auto placed = placeEntry(a, *e, taskId); !placed) return failed(placed.error());
    std::array<char, attachments::kStagedPathCapacity> buffer{};
    auto relative = attachments::formatStagedAttachmentPath(e->path, buffer);
    if (!relative) return failed(relative.error());
    // The quoted name is a copy of the user's text: wiped before it goes, and the note built in
    // one allocation so that no grown-out buffer of it goes back holding the name.
    auto quotedName = commands::quoteJsonText(e->displayName);
    struct Wiped {
      std::expected<std::string, Error>& text;
      ~Wiped() {
        if (text) wipeText(*text);
      }
    } wipedName{quotedName};
    auto quotedPath = commands::quoteJsonText(a.directoryPath + "/" + std::string(*relative));
    if (!quotedName || !quotedPath) return failed(Error::OutOfMemory);
    const std::string size = std::to_string(e->path.size);
    constexpr std::string_view kSize = ", size=", kPath = " bytes, file_path=";
    std::string note;
    note.reserve(commands::kAttachmentNotePrefix.size() + quotedName->size() + kSize.size() + size.size() +
                 kPath.size() + quotedPath->size() + commands::kAttachmentNoteTail.size());
    note.append(commands::kAttachmentNotePrefix).append(*quotedName).append(kSize).append(size);
    note.append(kPath).append(*quotedPath).append(commands::kAttachmentNoteTail);
    claim.texts.push_back(std::move(note));
    commands::RunAttachmentItem item;
    item.name = e->displayName;
    item.size = e->path.size;
    if (e->image != 0) {
      item.image = true;
      // The model gets the image operation's bytes, not the file's: their type is the one those
      // bytes carry (the PNG encoder's output whatever the file was). The page keeps being told
      // the file's own format.
      const auto prepared = attachments::recogniseImage(e->imageBytes);
      item.imageFormat = prepared ? static_cast<std::uint8_t>(*prepared) : e->imageFormat;
      item.primary = std::string_view(reinterpret_cast<const char*>(e->imageBytes.data()), e->imageBytes.size());
      item.note = claim.texts.back();
    } else {
      if (const std::string_view capability = a.store.archiveCapability.view(); !capability.empty()) {
        std::string part;
        part.reserve(claim.texts.back().size() + 2 + capability.size());
        part.append(claim.texts.back()).append("\n\n").append(capability);
        claim.texts.push_back(std::move(part));
      }
      item.primary = claim.texts.back();
      // A text file goes with its content; one that cannot be read now keeps its note alone (the
      // original stays in the task's folder for the model's tools).
      auto text = attachments::readInlineText(a.store.table, *e, attachments::kMaxInlineTextBytes);
      if (text && *text) {
        claim.texts.push_back(std::move(**text));
        item.content = claim.texts.back();
      }
    }
    items.push_back(item);
  }
  return 0;
}

// A claim that runs out of memory gives back what it had claimed and answers OutOfMemory.
std::uint16_t claimForRun(void* context, std::span<const std::string_view> tokens, std::uint64_t generation,
                          std::uint64_t window, std::uint64_t taskId,
                          std::vector<commands::RunAttachmentItem>& items) noexcept {
  auto& a = *static_cast<AttachmentComposition*>(context);
  try {
    return claimAttachments(a, tokens, generation, window, taskId, items);
  } catch (const std::bad_alloc&) {
    finishRunClaim(&a, false);
    items.clear();
    return errorNumber(Error::OutOfMemory);
  }
}

}  // namespace

commands::RunAttachmentSource runAttachmentSource(AttachmentComposition& a) noexcept {
  return {&a, &tokensKnown, &claimForRun, &finishRunClaim};
}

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
  // The store owns the archive capability text from here on.
  if (workbench != nullptr && workbench->stores != nullptr)
    a.store.archiveCapability = std::move(workbench->stores->archiveCapability);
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
  attachments::drainFilePreviewCompletions(a.previews);
  attachments::drainAttachmentOperations(a.services);
  if (a.workbench != nullptr) (void)drainFileChangeBlobJobs(*a.workbench);
}

void answerWaitingBridgeRequests(AttachmentComposition& a) {
  // Finished previews and diff reads go out as they are; the adds are answered before their
  // operations stop.
  attachments::drainFilePreviewCompletions(a.previews);
  if (a.workbench != nullptr) (void)drainFileChangeBlobJobs(*a.workbench);
  attachments::shutdownAttachmentServices(a.services);
  attachments::shutdownFilePreviews(a.previews);
  attachments::answerWaitingFilePreviews(a.previews);
  attachments::answerWaitingFileDiffs(a.diffs);
}

void stopAttachmentWorkers(void* composition) noexcept {
  auto& a = *static_cast<AttachmentComposition*>(composition);
  attachments::shutdownAttachmentOperations(a.store);
  attachments::shutdownFilePreviews(a.previews);
}

void releaseOpenReceive(void* composition) noexcept {
  auto& a = *static_cast<AttachmentComposition*>(composition);
  attachments::AttachmentServices& s = a.services;
  if (!s.add.active || s.add.addBatch || s.store == nullptr) return;
  attachments::StagingTable& table = s.store->table;
  if (table.reserved && table.reservedKey == s.add.batchKey) {
    table.reserved = false;
    table.reservedKey = 0;
  }
  if (auto released = attachments::releaseStagedBatch(table, s.add.batchKey); !released)
    s.store->shutdownCleanupIncomplete = true;
  s.add = attachments::AttachmentAddRecord{};
}

void shutdownAttachments(AttachmentComposition& a) {
  answerWaitingBridgeRequests(a);
  attachments::shutdownAttachmentStore(a.store);
}

}  // namespace app::shell
