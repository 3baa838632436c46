/*
 * Serves the page's requests to choose, install and reimport a skill, turning JSON payloads into
 * file transactions and JSON replies. Choosing runs a dialog, reads the source and leaves one
 * preview in the shared state; install and reimport consume that preview and check the source
 * against it again. Both then pump pending work, pass the coordinator checks, and copy the source
 * to a candidate folder that is renamed into place, saving the management store between the steps.
 * Success leaves a pending verification behind, which holds off the next operation. Helpers in
 * commands_internal carry the checks, replies and source handling.
 */
#include "app/skills/skill_commands.h"

#include <algorithm>
#include <array>
#include <cstring>
#include <memory>
#include <new>
#include <string>

#include "app/base/json_buffer_writer.h"
#include "app/skills/skill_archive.h"
#include "app/skills/skill_commands_internal.h"
#include "app/skills/skill_transactions.h"
#include "ui/runtime/platform_error.h"
#include "ui/runtime/open_dialog_paths.h"

namespace app::skills {

namespace commands_internal {

namespace json = platform::json;

// Accepts an object with exactly the given keys. Equal size plus a successful lookup of every key
// leaves no room for an extra one: {"installId":"a","x":1} has size 2 against one expected key and
// is refused. Callers can therefore dereference find() for these names without a null check, but
// must still check the value types.
std::expected<json::Value, Error> readPayload(std::string_view payload, std::initializer_list<std::string_view> keys) {
  if (payload.size() > kMaxPayloadBytes) return std::unexpected(Error::InvalidBridgePayload);
  auto parsed = json::parse(payload, {kMaxPayloadBytes, 4});
  // A reader that ran out of memory says nothing about the request.
  if (platform::json::ranOutOfMemory(parsed)) return std::unexpected(Error::OutOfMemory);
  if (!parsed || !parsed->isObject() || parsed->size() != keys.size()) {
    return std::unexpected(Error::InvalidBridgePayload);
  }
  for (std::string_view k : keys)
    if (parsed->find(k) == nullptr) return std::unexpected(Error::InvalidBridgePayload);
  return std::move(*parsed);
}

// The hooks in state.commands may be unset. Here that simply means there is nothing to run,
// whereas resolveTarget below treats an unset hook as a refusal.
void runPump(SkillManagementState& state) {
  if (state.commands.runPump != nullptr) state.commands.runPump(state.commands.context);
}
void scheduleWake(SkillManagementState& state) {
  if (state.commands.scheduleWake != nullptr) state.commands.scheduleWake(state.commands.context);
}
// With no hook set the answer is false, so an unset hook does not block work.
bool shuttingDown(const SkillManagementState& state) {
  return state.commands.shuttingDown != nullptr && state.commands.shuttingDown(state.commands.context);
}
// An empty result means no clock. Install refuses to write a record in that case, because
// installedAt must hold a real, nonzero time.
std::optional<std::uint64_t> wallClock(const SkillManagementState& state) {
  if (state.commands.wallClock == nullptr) return std::nullopt;
  return state.commands.wallClock(state.commands.context);
}
// The hook's result is cast straight to Error, so it has to return values of that enum, with kOk
// meaning the operation may go on.
Error resolveTarget(SkillManagementState& state, const SkillScopeKey& scope) {
  if (state.commands.resolveTarget == nullptr) return Error::RuntimeUnavailable;
  return static_cast<Error>(state.commands.resolveTarget(state.commands.context, scope));
}

// Has three outcomes: a path, an empty optional when the user chose nothing, or an error name. The
// error is a name and not an Error value because platform errors and the module's own errors share
// this one road back to the page.
std::expected<std::optional<std::string>, std::string_view> showDialog(SkillManagementState* state,
                                                                       const DialogRequest& r) {
  if (state == nullptr || state->commands.showOpenDialog == nullptr) {
    return std::unexpected(errorName(Error::RuntimeUnavailable));
  }
  const ui::Text patterns[] = {ui::Text("skill"), ui::Text("zip")};
  const ui::DialogFilter filter{ui::Text("Skill packages"), patterns, 2};
  ui::OpenDialogOptions options{};
  options.title = ui::Text(r.title);
  options.defaultPath = ui::Text("");
  // The options point at the local filter, which points at the local patterns, so all three must
  // stay alive until showOpenDialog returns.
  options.filters = r.packageFilter ? &filter : nullptr;
  options.filterCount = r.packageFilter ? 1 : 0;
  options.allowDirectories = r.folders;
  options.allowMultiple = false;
  std::unique_ptr<char[]> area(new (std::nothrow) char[kSkillDialogBytes]);
  if (!area) return std::unexpected(errorName(Error::OutOfMemory));
  std::size_t count = 0;
  std::size_t bytes = 0;
  const ui::PlatformError e =
      state->commands.showOpenDialog(state->commands.dialogContext, &options, area.get(), kSkillDialogBytes, &count, &bytes);
  // The platform's error is the call's answer: the page is told what the dialog said.
  if (ui::failed(e)) return std::unexpected(ui::platformErrorName(e));
  if (count == 0) return std::optional<std::string>{};
  // The byte count is checked before the span is built from it. A count above the buffer size
  // would let the reader run past the allocation.
  if (count > 1 || bytes > kSkillDialogBytes) return std::unexpected(errorName(Error::InvalidBridgePayload));
  ui::OpenDialogPathReader reader{std::span<char>(area.get(), bytes)};
  const std::optional<std::string_view> chosen = reader.next();
  if (!chosen || chosen->empty() || chosen->size() > kSkillChosenPathLimit)
    return std::unexpected(errorName(Error::InvalidBridgePayload));
  // The chosen view points into the dialog buffer, which is freed on return, so the path is copied
  // into a string of its own.
  return std::optional<std::string>(std::string(*chosen));
}

// Requires a leading slash, no NUL byte and strict UTF-8. A NUL would cut the path short in any
// C-string call. The bytes are decoded by hand: C3 A9 gives n = 2, starts with cp = 3, and ends as
// (3 << 6) | 0x29 = 0xE9, which is accepted.
bool isAbsoluteUtf8Path(std::string_view path) noexcept {
  if (path.empty() || path.front() != '/' || path.find('\0') != std::string_view::npos) return false;
  std::size_t i = 0;
  while (i < path.size()) {
    const auto c = static_cast<unsigned char>(path[i]);
    // The lead byte's high bits give the sequence length. A stray continuation byte (0x80 to 0xBF)
    // or a byte from 0xF8 up matches no case and gets 0, which the next line refuses.
    std::size_t n = c < 0x80 ? 1 : (c >> 5) == 6 ? 2 : (c >> 4) == 14 ? 3 : (c >> 3) == 30 ? 4 : 0;
    // Checking i + n here keeps the continuation loop from reading past the end when the text
    // stops in the middle of a character.
    if (n == 0 || i + n > path.size()) return false;
    std::uint32_t cp = n == 1 ? c : n == 2 ? (c & 0x1F) : n == 3 ? (c & 0x0F) : (c & 0x07);
    for (std::size_t k = 1; k < n; ++k) {
      const auto d = static_cast<unsigned char>(path[i + k]);
      if ((d >> 6) != 2) return false;
      cp = (cp << 6) | (d & 0x3F);
    }
    // Refuses values written in more bytes than they need, values above 0x10FFFF and the surrogate
    // range. For example C0 AF decodes to 0x2F, a slash, but 0x2F is below 0x80 and so fails the
    // two-byte case.
    if ((n == 2 && cp < 0x80) || (n == 3 && cp < 0x800) || (n == 4 && (cp < 0x10000 || cp > 0x10FFFF)) ||
        (cp >= 0xD800 && cp <= 0xDFFF)) {
      return false;
    }
    i += n;
  }
  return true;
}

// Gives each number one accepted spelling: "0" and "42" pass, while "", "042", "+42" and " 42" do
// not. The limit of 20 characters is the length of the largest 64-bit value, 18446744073709551615.
std::optional<std::uint64_t> canonicalDecimal(std::string_view text) noexcept {
  if (text.empty() || text.size() > 20 || (text.size() > 1 && text[0] == '0')) return std::nullopt;
  std::uint64_t v = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return std::nullopt;
    const std::uint64_t d = static_cast<std::uint64_t>(c - '0');
    // Tests for overflow before multiplying. With v = 1844674407370955161, a last digit of 5 gives
    // a limit equal to v and passes, while 6 lowers the limit to 1844674407370955160 and is
    // refused.
    if (v > (UINT64_MAX - d) / 10) return std::nullopt;
    v = v * 10 + d;
  }
  return v;
}

// The length test comes first, so readHex is handed text of exactly 32 characters and nothing
// shorter or longer.
std::optional<InstallId> parseInstallIdText(std::string_view text) noexcept {
  InstallId id{};
  if (text.size() != 32 || !readHex(text, id.data(), id.size())) return std::nullopt;
  return id;
}

// Returns the id as text without checking its form. A caller that needs an InstallId still has to
// run parseInstallIdText, and can then choose its own answer to a malformed id.
std::expected<std::string, Error> parseInstallIdArgument(std::string_view payload) {
  auto p = readPayload(payload, {"installId"});
  if (!p) return std::unexpected(p.error());
  auto text = p->find("installId")->asString();
  if (!text) return std::unexpected(Error::InvalidBridgePayload);
  return std::string(*text);
}

// A refusal with a reason word is a successful call whose reply says the operation was not
// accepted. The call itself fails only when the reply cannot be written, for instance into the
// given buffer.
SkillHandlerResult operationReplyWord(char* buffer, std::size_t capacity, std::string_view word) {
  auto r = writeSkillOperationReply(buffer, capacity, false, std::nullopt, false, word);
  if (!r) return fail(r.error());
  return *r;
}

// Splits errors in two: those with a reason word become a refusal inside the reply, the rest fail
// the call. Giving an error a word in skillReasonWord therefore changes the shape of the answer
// the page receives.
SkillHandlerResult refuseOperation(char* buffer, std::size_t capacity, Error error) {
  const auto word = skillReasonWord(error);
  if (!word) return fail(error);
  return operationReplyWord(buffer, capacity, *word);
}

// The pending flag tells the page that the operation was accepted but its outcome is still to be
// confirmed; finishMutation passes true.
SkillHandlerResult acceptOperation(char* buffer, std::size_t capacity, const InstallId& id, bool pending) {
  auto r = writeSkillOperationReply(buffer, capacity, true, id, pending, std::nullopt);
  if (!r) return fail(r.error());
  return *r;
}

// Returns the base folder that holds the scope's skills folder, as a copy, so later changes to the
// workspace entry do not affect it. The epoch is compared before the root is used, since a
// workspace with the same id but another epoch is not the one the caller named.
std::expected<std::string, Error> scopeRootPath(SkillManagementState& state, const SkillScopeKey& scope) {
  if (scope.isWorkspace) {
    const SkillCatalogWorkspace* w = findSkillCatalogWorkspace(state, scope.workspaceId);
    if (w == nullptr) return std::unexpected(Error::UnknownWorkspace);
    if (w->epoch != scope.workspaceEpoch) return std::unexpected(Error::WorkspaceEpochMismatch);
    if (w->root.empty()) return std::unexpected(Error::CatalogUnavailable);
    return w->root;
  }
  if (!state.catalogs.home) return std::unexpected(Error::CatalogUnavailable);
  return *state.catalogs.home;
}

// The gate that install and reimport pass before touching files. The first failing check decides
// the answer, so shutdown and an unusable store are reported ahead of anything about the catalog.
Error coordinatorChecks(SkillManagementState& state, const SkillScopeKey& scope) {
  SkillCatalogCoordinator& c = state.catalogs;
  if (c.closing || state.skillStateClosing) return Error::ExecutorShuttingDown;
  if (state.stores.managementHealth != SkillStoreHealth::ready || !state.stores.management.loaded) {
    return Error::PersistenceFailed;
  }
  // One operation at a time: a finished install or reimport leaves a pending verification, and
  // until it is cleared the next one gets TaskBusy.
  if (c.pendingVerification.present) return Error::TaskBusy;
  if (scope.isWorkspace) {
    const SkillCatalogWorkspace* w = findSkillCatalogWorkspace(state, scope.workspaceId);
    if (w == nullptr) return Error::UnknownWorkspace;
    if (w->epoch != scope.workspaceEpoch) return Error::WorkspaceEpochMismatch;
    if (w->catalogReady != 1) return Error::CatalogUnavailable;
    // A refresh that is due but not yet started counts as loading too, because the catalog's
    // present contents are already known to be out of date.
    if (skillCatalogJobRunning(w->scope) || w->scope.refreshDue) return Error::CatalogLoading;
  } else if (skillCatalogJobRunning(c.personal) || c.personal.refreshDue) {
    return Error::CatalogLoading;
  }
  if (!c.catalogAvailable) return Error::CatalogUnavailable;
  return kOk;
}

namespace {

void closeFd(IoInterface io, int fd) {
  // A negative descriptor stands for "not open", so error paths can call this without tracking
  // whether the open succeeded.
  if (fd >= 0) (void)io.operations->close(io.context, fd);
}

// "<prefix>" and 32 lower-case hex characters of 16 random bytes.
std::optional<std::string> randomStagingName(IoInterface io, std::string_view prefix) {
  std::array<std::uint8_t, 16> bytes{};
  if (ui::failed(io.operations->randomBytes(io.context, bytes.data(), bytes.size()))) return std::nullopt;
  std::string name(prefix);
  char hex[32];
  writeLowerHex(bytes.data(), bytes.size(), hex);
  name.append(hex, sizeof hex);
  return name;
}

}  // namespace

// Opens the previewed source as a folder and lends its descriptor to the body. A local directory
// is opened in place; a package is unpacked into a new staging folder that is deleted afterwards.
// The body must not close the descriptor or keep it, and must finish its copying before it
// returns. The folder may have changed since the preview, so the body has to compare contents
// itself.
std::expected<void, Error> withSkillSource(SkillManagementState& state, const SkillImportPreview& preview,
                                           std::string_view stagingPrefix, bool packageErrorsAsInvalid,
                                           const std::function<std::expected<void, Error>(int folder)>& body,
                                           bool namePackageRule) {
  const IoInterface io = state.io;
  // A block the body is refused ends it as OutOfMemory here, so the folders opened for it below
  // are closed and the staged copy deleted on that road too.
  auto run = [&](int folder) -> std::expected<void, Error> {
    try {
      return body(folder);
    } catch (const std::bad_alloc&) {
      return std::unexpected(Error::OutOfMemory);
    }
  };
  if (preview.sourceKind == SkillSourceKind::localDirectory) {
    int folder = -1;
    if (ui::failed(io.operations->openDirectoryAt(io.context, kIoCurrentDirectory, Text(preview.path), &folder))) {
      return std::unexpected(Error::InvalidAsset);
    }
    auto r = run(folder);
    closeFd(io, folder);
    return r;
  }
  if (!isSkillPackageFileName(preview.path)) return std::unexpected(Error::InvalidAsset);
  int file = -1;
  // Opening a FIFO for reading can wait for a writer, so the open is non-blocking. The stat that
  // follows then refuses whatever is not a regular file.
  if (ui::failed(io.operations->openAt(io.context, kIoCurrentDirectory, Text(preview.path), ui::kIoRead | kIoNonBlock,
                                       &file))) {
    return std::unexpected(Error::InvalidAsset);
  }
  EntryMetadata meta;
  if (ui::failed(io.operations->statHandle(io.context, file, &meta)) || meta.kind != EntryKind::file) {
    closeFd(io, file);
    return std::unexpected(Error::InvalidAsset);
  }
  // The package is inspected before the staging folder is made, so a broken one is refused without
  // writing anything to disk.
  auto inspection = inspectSkillPackage(io, file);
  if (!inspection) {
    closeFd(io, file);
    // A preview says which rule of a package the file broke (no SKILL.md, a path that leaves its
    // folder, too large, ...); an install reads any of them as a package changed since its preview.
    return std::unexpected(namePackageRule ? inspection.error() : Error::InvalidAsset);
  }
  int staging = -1;
  std::optional<std::string> name;
  if (!state.stagingRoot ||
      ui::failed(io.operations->openDirectoryAt(io.context, kIoCurrentDirectory, Text(*state.stagingRoot), &staging))) {
    closeFd(io, file);
    return std::unexpected(Error::PersistenceFailed);
  }
  // The staging name is the one block taken while the package and the staging folder are open
  // and nothing is unpacked yet: a refusal closes both.
  try {
    name = randomStagingName(io, stagingPrefix);
  } catch (const std::bad_alloc&) {
    closeFd(io, staging);
    closeFd(io, file);
    return std::unexpected(Error::OutOfMemory);
  }
  int folder = -1;
  // Remembers whether this call made the folder, so the failure path deletes only its own. A
  // failed random name leaves created false and ends in the same PersistenceFailed.
  bool created = false;
  if (name) created = !ui::failed(io.operations->createDirectoryAt(io.context, staging, Text(*name)));
  if (!created || ui::failed(io.operations->openDirectoryNoFollowAt(io.context, staging, Text(*name), &folder))) {
    if (created) (void)io.operations->deleteTreeAt(io.context, staging, Text(*name));
    closeFd(io, staging);
    closeFd(io, file);
    return std::unexpected(Error::PersistenceFailed);
  }
  std::expected<void, Error> result;
  if (!extractSkillPackage(io, file, folder)) {
    result = std::unexpected(Error::InvalidAsset);
  } else if (inspection->hasRootFolder) {
    // When the package wraps its files in one root folder, the body is given that inner folder.
    // Packages with and without the wrapper then look the same to it, and SKILL.md is found at the
    // same level.
    int skill = -1;
    if (ui::failed(io.operations->openDirectoryNoFollowAt(io.context, folder, Text(inspection->rootFolder), &skill))) {
      result = std::unexpected(Error::InvalidAsset);
    } else {
      result = run(skill);
      closeFd(io, skill);
    }
  } else {
    result = run(folder);
  }
  // Folds the body's errors into InvalidAsset on request. Storage and memory failures keep their
  // own names because they say nothing about the package.
  if (!result && packageErrorsAsInvalid && result.error() != Error::PersistenceFailed &&
      result.error() != Error::OutOfMemory) {
    result = std::unexpected(Error::InvalidAsset);
  }
  // The order matters: the unpacked folder is closed before its tree is deleted, and the staging
  // root stays open until then because the delete goes by name relative to it.
  closeFd(io, folder);
  (void)io.operations->deleteTreeAt(io.context, staging, Text(*name));
  closeFd(io, staging);
  closeFd(io, file);
  return result;
}

// The common end of install and reimport: settles the store's change flag, advances the workbench
// revision and writes the reply. The caller must pass the health read after its pump, or a health
// change made by the pump would be counted as this operation's.
SkillHandlerResult finishMutation(SkillManagementState& state, char* buffer, std::size_t capacity,
                                  const std::expected<InstallId, Error>& result, const SkillScopeKey& scope,
                                  SkillStoreHealth healthBefore) {
  SkillManagementStore& store = state.stores.management;
  if (result) {
    // The pending verification waits on a catalog refresh. If none can be requested it is dropped,
    // since while it is present coordinatorChecks answers TaskBusy to further operations.
    if (requestSkillCatalogRefresh(state, scope) != kOk) state.catalogs.pendingVerification = PendingSkillVerification{};
    store.dirty = false;
    advanceWorkbenchRevision(state);
    scheduleWake(state);
    return acceptOperation(buffer, capacity, *result, true);
  }
  const Error e = result.error();
  // A failed operation can still have changed the store or its health. The revision then moves as
  // on success, and this happens before the early return below so that no error skips it.
  if (store.dirty || state.stores.managementHealth != healthBefore) {
    store.dirty = false;
    advanceWorkbenchRevision(state);
  }
  const auto word = skillReasonWord(e);
  if (!word) return fail(e);
  // These failures come from the target folder or from saving the store, so a wake is scheduled.
  // Plain refusals such as TargetAlreadyExists schedule none.
  if (e == Error::TargetUnavailable || e == Error::CandidateUnavailable || e == Error::FileTransactionFailed ||
      e == Error::PersistenceFailed || e == Error::PersistenceOutcomeUnknown) {
    scheduleWake(state);
  }
  return operationReplyWord(buffer, capacity, *word);
}

}  // namespace commands_internal

using namespace commands_internal;

// --- The preview ---

void writeSkillPreviewCounts(JsonBufferWriter& out, std::uint64_t fileCount, std::uint64_t totalBytes) noexcept {
  // Writes the tail of the preview object: the leading comma needs a member before it, and the
  // closing brace means nothing may be written after it.
  out.raw(R"(,"fileCount":)");
  out.number(fileCount);
  out.raw(R"(,"totalBytes":)");
  out.number(totalBytes);
  out.raw("}");
}

// Hands out the stored preview at most once. The id, window and connection must all match those it
// was made for.
std::optional<SkillImportPreview> takeSkillImportPreview(SkillManagementState& state, std::uint64_t id,
                                                         std::uint64_t window, std::uint64_t connection,
                                                         std::uint64_t now) noexcept {
  if (!state.preview.present) return std::nullopt;
  // The stored preview is cleared before the checks, so a wrong id or an expired preview uses it
  // up as well and the user has to choose again.
  SkillImportPreview copy = std::move(state.preview);
  state.preview = SkillImportPreview{};
  // The expiry is inclusive: with expiresAt = 100, a take at 100 succeeds and one at 101 fails.
  if (copy.id != id || copy.window != window || copy.connection != connection || now > copy.expiresAt) {
    return std::nullopt;
  }
  return copy;
}

namespace {

std::uint64_t monotonicNow(const SkillManagementState& state) {
  // Without a clock hook the time is 0 both when a preview is made and when it is taken, so it
  // does not expire.
  return state.commands.monotonicNanos != nullptr ? state.commands.monotonicNanos(state.commands.context) : 0;
}

// False means there is no connection to name. Install and reimport refuse on that, while
// chooseImport goes on with identity 0.
bool connectionIdentity(const SkillManagementState& state, std::uint64_t* identity) {
  return state.commands.connection != nullptr && state.commands.connection(state.commands.context, identity);
}

// Asks for a source, reads it fully, checks it against the catalog's limits, and stores a preview
// that also records the content hash. Install later compares the source with that hash, so the
// page approves specific contents and not just a path.
SkillHandlerResult chooseImport(SkillManagementState* state, const ui::bridge::BridgeCall& call, char* buffer,
                                std::size_t capacity) {
  auto payload = readPayload(call.payload, {"kind"});
  if (!payload) return fail(payload.error());
  auto kind = payload->find("kind")->asString();
  if (!kind || (*kind != "package" && *kind != "directory")) return fail(Error::InvalidBridgePayload);
  const bool package = *kind == "package";
  // The old preview is dropped before the dialog opens, so cancelling leaves no earlier choice
  // that could still be installed.
  if (state != nullptr) state->preview = SkillImportPreview{};
  auto chosen = showDialog(state, {package ? "Choose a Skill package" : "Choose a Skill folder", !package, package});
  if (!chosen) return std::unexpected(chosen.error());
  // A cancelled dialog is a normal answer. The literal has static storage, so this reply does not
  // use the caller's buffer.
  if (!*chosen) return std::string_view(R"({"selected":false})");
  if (state == nullptr) return fail(Error::RuntimeUnavailable);
  if (state->stores.managementHealth != SkillStoreHealth::ready || state->catalogs.closing) {
    return fail(Error::PersistenceFailed);
  }
  const std::string& path = **chosen;
  if (!isAbsoluteUtf8Path(path)) return fail(Error::InvalidAsset);
  SkillImportPreview preview;
  preview.path = path;
  preview.sourceKind = package ? SkillSourceKind::localPackage : SkillSourceKind::localDirectory;
  std::optional<SkillFrontMatter> front;
  // The body fills front just before it returns success, so once read has been checked the uses of
  // front below always find a value.
  auto read = withSkillSource(*state, preview, ".skill-preview-", false, [&](int folder) -> std::expected<void, Error> {
    auto f = readSkillFrontMatter(state->io, folder);
    if (!f) return std::unexpected(f.error());
    front = std::move(*f);
    return {};
  }, /*namePackageRule=*/true);
  if (!read) return fail(read.error());
  // A skill the catalog cannot read whole is refused here, in its own words, rather than taken
  // and then silently undone when its install is verified.
  if (front->totalBytes > kMaxCatalogSkillBytes) return fail(Error::TotalSizeExceeded);
  // So is one nested deeper, or holding more files and folders together, than the catalog walks.
  if (front->folderDepth > kMaxCatalogSkillDepth) return fail(Error::InvalidPath);
  if (front->fileCount + front->folderCount > kMaxCatalogSkillEntries) return fail(Error::FileLimitExceeded);
  const std::uint64_t now = monotonicNow(*state);
  // The last test keeps now + kSkillPreviewLifetimeNs from wrapping round to a small number, which
  // would make the new preview look expired at once.
  if (front->invocationName.empty() || front->invocationName.size() > kMaxSkillEntryBytes ||
      front->description.size() > 4096 || front->fileCount == 0 || front->totalBytes == 0 ||
      now > UINT64_MAX - kSkillPreviewLifetimeNs) {
    return fail(Error::InvalidPreview);
  }
  std::uint64_t connection = 0;
  (void)connectionIdentity(*state, &connection);
  const std::uint64_t id = state->nextPreviewId;
  // The counter goes from UINT64_MAX to 1 and skips 0: after id 7 comes 8, and after the largest
  // value comes 1.
  state->nextPreviewId = id == 0 || id == UINT64_MAX ? 1 : id + 1;
  preview.id = id;
  preview.connection = connection;
  preview.window = call.windowId;
  preview.expiresAt = now + kSkillPreviewLifetimeNs;
  preview.name = front->invocationName;
  preview.description = front->description;
  preview.fileCount = front->fileCount;
  preview.totalBytes = front->totalBytes;
  preview.contentHash = front->contentHash;
  preview.present = true;
  state->preview = preview;
  JsonBufferWriter out(buffer, capacity);
  // The id is sent as a decimal string, the form canonicalDecimal reads back in install and
  // reimport. As a JSON number, a value above 2^53 could lose digits in a reader that uses
  // doubles.
  out.raw(R"({"selected":true,"previewId":")");
  out.number(id);
  out.raw(R"(","sourceKind":)");
  out.string(package ? "local_package" : "local_directory");
  out.raw(R"(,"invocationName":)");
  out.string(preview.name);
  out.raw(R"(,"displayName":)");
  out.string(preview.name);
  out.raw(R"(,"description":)");
  out.string(preview.description);
  writeSkillPreviewCounts(out, preview.fileCount, preview.totalBytes);
  // Overflow is tested once, after the last write, and a reply that did not fit becomes an error
  // instead of truncated JSON.
  if (out.overflowed()) return fail(Error::NoSpaceLeft);
  return out.text();
}

}  // namespace

SkillHandlerResult handleChooseSkillImport(void* context, const ui::bridge::BridgeCall& call, char* buffer,
                                           std::size_t capacity) {
  auto* state = static_cast<SkillManagementState*>(context);
  // The busy scope is declared outside the try, so it still holds while a failed allocation is
  // being turned into an answer.
  BusyScope busy(state);
  try {
    return chooseImport(state, call, buffer, capacity);
  } catch (const std::bad_alloc&) {
    return fail(Error::OutOfMemory);
  }
}

// --- The install transaction ---

std::expected<void, Error> writeStagedSkillFiles(IoInterface io, int destination, int source,
                                                 const std::vector<SkillFileEntry>& files) noexcept {
  // The copy works from stack buffers because the function is noexcept: an exception leaving it
  // would end the process.
  std::array<unsigned char, 1024> buffer{};
  for (const SkillFileEntry& f : files) {
    const std::string_view path(f.path);
    // Splits the relative path into folders and a leaf. For "docs/img/a.png" the last slash is at
    // 8, the loop visits "docs" (0 to 4) and "img" (5 to 8), and the leaf is "a.png".
    const std::size_t slash = path.rfind('/');
    const std::string_view leaf = slash == std::string_view::npos ? path : path.substr(slash + 1);
    // The parent folders, each made and opened without following a link.
    int parent = destination;
    if (slash != std::string_view::npos) {
      std::size_t at = 0;
      while (at < slash) {
        const std::size_t next = std::min(path.find('/', at), slash);
        const std::string_view component = path.substr(at, next - at);
        at = next + 1;
        const PlatformError made = io.operations->createDirectoryAt(io.context, parent, Text(component));
        int opened = -1;
        // AlreadyExists is expected from the second file of a folder on. Opening without following
        // links then refuses an existing entry that is a link or not a folder.
        const bool ok = (!ui::failed(made) || made == PlatformError::AlreadyExists) &&
                        !ui::failed(io.operations->openDirectoryNoFollowAt(io.context, parent, Text(component), &opened));
        // Each intermediate folder is closed once its child is open. The destination belongs to
        // the caller and is left alone, here and in finish.
        if (parent != destination) closeFd(io, parent);
        if (!ok) return std::unexpected(Error::DestinationUnavailable);
        parent = opened;
      }
    }
    auto finish = [&](std::expected<void, Error> r) {
      if (parent != destination) closeFd(io, parent);
      return r;
    };
    int in = -1;
    if (ui::failed(io.operations->openAt(io.context, source, Text(f.path), ui::kIoRead | kIoNoFollow | kIoNonBlock,
                                         &in))) {
      return finish(std::unexpected(Error::WriteFailed));
    }
    // Contents go to a random 16-character name first and take the real name by a rename once
    // complete, so a file under its final name is never half written. The exclusive create refuses
    // a name already in use.
    std::array<std::uint8_t, 8> random{};
    char hex[16];
    if (ui::failed(io.operations->randomBytes(io.context, random.data(), random.size()))) {
      closeFd(io, in);
      return finish(std::unexpected(Error::WriteFailed));
    }
    writeLowerHex(random.data(), random.size(), hex);
    const std::string_view temporary(hex, sizeof hex);  // on the stack: the copy allocates nothing of its own
    int out = -1;
    if (ui::failed(io.operations->openAt(io.context, parent, Text(temporary),
                                         ui::kIoWrite | ui::kIoCreate | ui::kIoExclusive | kIoNoFollow, &out))) {
      closeFd(io, in);
      return finish(std::unexpected(Error::WriteFailed));
    }
    bool ok = true;
    std::uint64_t offset = 0;
    // Copies at explicit offsets until a read returns nothing. With full reads, a file of 2500
    // bytes takes 1024, 1024 and 452, then a read of 0 ends the loop.
    for (;;) {
      std::size_t got = 0;
      if (ui::failed(io.operations->pread(io.context, in, buffer.data(), buffer.size(), offset, &got))) {
        ok = false;
        break;
      }
      if (got == 0) break;
      if (ui::failed(writeAllAt(io, out, Text(reinterpret_cast<const char*>(buffer.data()), got), offset))) {
        ok = false;
        break;
      }
      offset += got;
    }
    closeFd(io, in);
    // The close stands first in the expression so that it runs even after a failed copy. Its
    // result counts because a file system may report a write error only at close; the rename below
    // is then skipped.
    ok = !ui::failed(io.operations->close(io.context, out)) && ok;
    ok = ok && !ui::failed(io.operations->renameAt(io.context, parent, Text(temporary), Text(leaf)));
    if (!ok) {
      (void)io.operations->deleteAt(io.context, parent, Text(temporary));
      return finish(std::unexpected(Error::WriteFailed));
    }
    (void)finish({});
  }
  return {};
}

// Writes a new record and publishes the files in steps that can be resumed. Until the first save
// of the store, a failure removes the record and the candidate. After it, failures leave the
// record, its phase and the folders as they are, so that recovery can tell from the phase how far
// the work got. The source and the root remain the caller's to close.
std::expected<SkillInstallOutcome, Error> commitSkillInstall(SkillManagementState& state, const SkillRoot& root,
                                                            int source, const SkillDirectoryScan& scan,
                                                            const SkillAssetRecord& record, bool allowReplace) noexcept {
  SkillManagementStore& store = state.stores.management;
  const IoInterface io = root.io;
  // The record and the opened root must name the same scope, or the record would describe files in
  // a different folder. Workspace ids are compared only for project records, as personal ones have
  // none.
  if (record.isProject != root.scope.isWorkspace || (record.isProject && record.workspaceId != root.scope.workspaceId)) {
    return std::unexpected(Error::RootUnavailable);
  }
  auto target = probeSkillTargetEntry(root, record.targetEntry);
  if (!target) return std::unexpected(Error::TargetUnavailable);
  if (target->exists && !allowReplace) return std::unexpected(Error::TargetAlreadyExists);
  if (!checkNewSkillAssetRecord(record)) return std::unexpected(Error::InvalidAsset);
  // Undoing the insert puts this value back instead of false, so a change made before this call
  // and not yet reported is not lost.
  const bool dirtyAtEntry = store.dirty;
  auto inserted = insertSkillAssetRecord(store, record);
  if (!inserted) return std::unexpected(inserted.error());
  const InstallId id = record.installId;
  auto removeRecord = [&] {
    (void)removeSkillAsset(store, id);
    store.dirty = dirtyAtEntry;
  };
  StagingEntryNames names;
  try {
    names = stagingEntryName(id);
  } catch (const std::bad_alloc&) {
    removeRecord();
    return std::unexpected(Error::OutOfMemory);
  }
  SkillAssetRecovery recovery;
  recovery.operation = target->exists ? SkillOperationKind::replace : SkillOperationKind::install;
  recovery.phase = SkillRecoveryPhase::prepared;
  // The record is new, so a rollback should take it away again. Reimport sets this to false
  // because its record existed before the operation.
  recovery.removeAssetOnRollback = true;
  recovery.candidateHash = record.contentHash;
  // Copying the names can allocate, and this function is noexcept, so a refused allocation has to
  // be caught here and the record taken out again.
  try {
    recovery.candidateEntry = names.candidate;
    if (target->exists) recovery.backupEntry = names.backup;
  } catch (const std::bad_alloc&) {
    removeRecord();
    return std::unexpected(Error::OutOfMemory);
  }
  if (auto begun = beginSkillAssetRecovery(store, id, recovery); !begun) {
    removeRecord();
    return std::unexpected(begun.error());
  }
  auto candidateProbe = probeSkillTargetEntry(root, names.candidate);
  auto backupProbe = probeSkillTargetEntry(root, names.backup);
  // Both working names must be free before anything is created. An entry already there would be
  // mixed into the new copy or stand in the way of the backup.
  if (!candidateProbe || candidateProbe->exists || !backupProbe || backupProbe->exists) {
    removeRecord();
    return std::unexpected(Error::FileTransactionFailed);
  }
  if (ui::failed(io.operations->createDirectoryAt(io.context, root.directory, Text(names.candidate)))) {
    removeRecord();
    return std::unexpected(Error::CandidateUnavailable);
  }
  int candidate = -1;
  auto dropCandidate = [&](Error e) {
    closeFd(io, candidate);
    (void)io.operations->deleteTreeAt(io.context, root.directory, Text(names.candidate));
    removeRecord();
    return std::unexpected(e);
  };
  if (ui::failed(io.operations->openDirectoryNoFollowAt(io.context, root.directory, Text(names.candidate), &candidate))) {
    // After a failed open the descriptor is set back to -1, so dropCandidate has nothing to close
    // and goes on to delete the folder.
    candidate = -1;
    return dropCandidate(Error::CandidateUnavailable);
  }
  if (!writeStagedSkillFiles(io, candidate, source, scan.files)) return dropCandidate(Error::CandidateUnavailable);
  // Scans the copy itself and compares hashes. A source that changed between the scan and the
  // copy, or a copy that came out different, is caught before anything is published.
  auto copied = scanSkillDirectory(io, candidate);
  if (!copied || copied->contentHash != scan.contentHash) return dropCandidate(Error::CandidateUnavailable);
  // This save has to come before the first rename: it puts the prepared phase and the working
  // names on disk while the old entry is still in place. From here on the error returns no longer
  // remove the record.
  if (auto persisted = persistSkillManagementStore(store); !persisted) return dropCandidate(persisted.error());
  if (target->exists) {
    if (ui::failed(io.operations->renameAt(io.context, root.directory, Text(record.targetEntry), Text(names.backup)))) {
      closeFd(io, candidate);
      return std::unexpected(Error::FileTransactionFailed);
    }
    // The phase is advanced after the rename and then saved. If the process stops in between, the
    // saved phase is one step behind the files, and recovery has to allow for that.
    if (auto a = advanceSkillAssetPhase(store, id, SkillRecoveryPhase::backupRenamed); !a) {
      closeFd(io, candidate);
      return std::unexpected(a.error());
    }
    if (!persistSkillManagementStore(store)) {
      closeFd(io, candidate);
      // The rename has already happened, so the failed save is reported as an unknown outcome and
      // not as a plain write failure.
      return std::unexpected(Error::PersistenceOutcomeUnknown);
    }
  }
  // Refuses to overwrite, so an entry that appeared under the target name after the probe, or
  // after the backup rename, is kept and the install fails.
  if (ui::failed(io.operations->renameNoReplaceAt(io.context, root.directory, Text(names.candidate),
                                                  Text(record.targetEntry)))) {
    closeFd(io, candidate);
    return std::unexpected(Error::FileTransactionFailed);
  }
  if (auto a = advanceSkillAssetPhase(store, id, SkillRecoveryPhase::candidatePublished); !a) {
    closeFd(io, candidate);
    return std::unexpected(a.error());
  }
  if (!persistSkillManagementStore(store)) {
    closeFd(io, candidate);
    return std::unexpected(Error::PersistenceOutcomeUnknown);
  }
  closeFd(io, candidate);
  // The backup folder, if there is one, is still on disk at this point; no step here deletes it.
  return SkillInstallOutcome{id, target->exists};
}

// --- Install ---

namespace {

struct InstallArguments {
  std::uint64_t previewId = 0;
  SkillScopeKey scope;
  bool allowReplace = false;
};

// The skills folder below base, made when it is missing (a first install into a fresh home or
// workspace), then opened as the scope's root.
std::expected<SkillRoot, Error> openOrMakeSkillsDirectory(IoInterface io, const std::string& base,
                                                          const SkillScopeKey& scope) {
  // The usual case is a plain open. On failure the folders are made below and the open is tried
  // once more.
  auto root = openSkillsDirectory(io, base, scope);
  if (root) return root;
  int fd = -1;
  // The base folder itself is never created. If it cannot be opened, the error from the first
  // attempt is returned.
  if (ui::failed(io.operations->openDirectoryAt(io.context, kIoCurrentDirectory, Text(base), &fd))) return root;
  int agents = -1;
  const PlatformError made = io.operations->createDirectoryAt(io.context, fd, Text(".agents"));
  if ((!ui::failed(made) || made == PlatformError::AlreadyExists) &&
      !ui::failed(io.operations->openDirectoryNoFollowAt(io.context, fd, Text(".agents"), &agents))) {
    (void)io.operations->createDirectoryAt(io.context, agents, Text("skills"));
    closeFd(io, agents);
  }
  closeFd(io, fd);
  // The results of the creates are not reported one by one; this second open decides whether the
  // folder is usable.
  return openSkillsDirectory(io, base, scope);
}

// Checks that the source is still what the preview showed, builds the record and commits it. A
// nonempty clock value is needed, and the source folder stays open in the caller throughout.
std::expected<InstallId, Error> installSkillFromSource(SkillManagementState& state, const std::string& base,
                                                       const SkillScopeKey& scope, int source,
                                                       const SkillImportPreview& preview, bool allowReplace,
                                                       std::optional<std::uint64_t> now) {
  auto front = readSkillFrontMatter(state.io, source);
  if (!front) return std::unexpected(front.error());
  if (front->invocationName != preview.name) return std::unexpected(Error::InvalidAsset);
  auto scan = scanSkillDirectory(state.io, source);
  if (!scan) return std::unexpected(scan.error());
  // The hash covers contents that changed while the name stayed the same. The scan is also the
  // file list that the commit copies from, so list and hash describe the same state.
  if (scan->contentHash != preview.contentHash) return std::unexpected(Error::InvalidAsset);
  auto root = openOrMakeSkillsDirectory(state.io, base, scope);
  if (!root) return std::unexpected(root.error());
  // Used once the commit has begun: the error is noted against the store's health before the root
  // is closed. The refuse path below leaves the health alone.
  auto stop = [&](Error e) -> std::expected<InstallId, Error> {
    noteSkillStoreWriteError(state, e);
    closeSkillRoot(*root);
    return std::unexpected(e);
  };
  // No clock, no random bytes or no loaded store: nothing was written, so the store's health
  // stays as it is (only a failed or uncertain write below marks it).
  auto refuse = [&]() -> std::expected<InstallId, Error> {
    closeSkillRoot(*root);
    return std::unexpected(Error::PersistenceFailed);
  };
  if (!now || *now == 0) return refuse();
  SkillAssetRecord record;
  if (ui::failed(state.io.operations->randomBytes(state.io.context, record.installId.data(), record.installId.size()))) {
    return refuse();
  }
  if (!state.stores.management.loaded) return refuse();
  record.isProject = scope.isWorkspace;
  record.workspaceId = scope.isWorkspace ? scope.workspaceId : 0;
  record.targetEntry = front->invocationName;
  record.installedAt = *now;
  record.sourceKind = preview.sourceKind;
  record.contentHash = scan->contentHash;
  record.state = SkillAssetState::ready;
  auto outcome = commitSkillInstall(state, *root, source, *scan, record, allowReplace);
  if (!outcome) {
    // The call needs the open root, so it has to run before stop closes it.
    if (outcome.error() == Error::FileTransactionFailed) {
      (void)commitSkillAssetChange(state, *root, record.installId, now);
    }
    return stop(outcome.error());
  }
  if (auto marked = markSkillReconciliationPending(state.stores.management, outcome->installId); !marked) {
    return stop(marked.error());
  }
  closeSkillRoot(*root);
  // Set only after the files are published and the record is marked. It names the operation to be
  // checked once the catalog has refreshed, and blocks further operations meanwhile.
  state.catalogs.pendingVerification =
      makePendingSkillVerification(scope, front->invocationName, outcome->installId,
                                   outcome->replaced ? SkillOperationKind::replace : SkillOperationKind::install);
  return outcome->installId;
}

// Separates three cases: null gives a successful empty value, a string that is no canonical
// decimal gives InvalidAsset, and another type gives InvalidBridgePayload.
std::expected<std::optional<std::uint64_t>, Error> readNullableDecimal(const platform::json::Value& v) {
  if (v.isNull()) return std::optional<std::uint64_t>{};
  auto text = v.asString();
  if (!text) return std::unexpected(Error::InvalidBridgePayload);
  auto n = canonicalDecimal(*text);
  if (!n) return std::unexpected(Error::InvalidAsset);  // not a payload fault: an invalid scope
  return std::optional<std::uint64_t>(*n);
}

// The checks run from the payload to the shared state. A request refused for its form, its scope
// or a lack of connection leaves the preview in place; from the take onwards the preview is gone,
// whatever the install's result.
SkillHandlerResult install(SkillManagementState* state, const ui::bridge::BridgeCall& call, char* buffer,
                           std::size_t capacity) {
  auto payload = readPayload(call.payload, {"previewId", "scope", "workspaceId", "expectedWorkspaceEpoch", "allowReplace"});
  if (!payload) return fail(payload.error());
  auto previewText = payload->find("previewId")->asString();
  auto scopeText = payload->find("scope")->asString();
  auto allow = payload->find("allowReplace")->asBool();
  const platform::json::Value& idNode = *payload->find("workspaceId");
  const platform::json::Value& epochNode = *payload->find("expectedWorkspaceEpoch");
  // A wrong type is a fault of the call, while a wrong value is an answer. A workspaceId of 5 as a
  // number fails here; the string "05" passes and ends as invalid_scope below.
  if (!previewText || !scopeText || !allow || (!idNode.isNull() && !idNode.isString()) ||
      (!epochNode.isNull() && !epochNode.isString())) {
    return fail(Error::InvalidBridgePayload);
  }
  auto previewId = canonicalDecimal(*previewText);
  if (!previewId) return fail(Error::InvalidBridgeId);
  auto workspaceId = readNullableDecimal(idNode);
  auto epoch = readNullableDecimal(epochNode);
  SkillScopeKey scope;
  bool scopeOk = workspaceId.has_value() && epoch.has_value();
  if (scopeOk && *scopeText == "project") {
    // A project needs both the id and the epoch, and a personal scope needs both to be null. A
    // personal request with workspaceId "3" is refused instead of having the id ignored.
    scopeOk = workspaceId->has_value() && epoch->has_value();
    if (scopeOk) scope = SkillScopeKey{**workspaceId, **epoch, true};
  } else if (scopeOk && *scopeText == "personal") {
    scopeOk = !workspaceId->has_value() && !epoch->has_value();
  } else {
    scopeOk = false;
  }
  if (!scopeOk) return operationReplyWord(buffer, capacity, "invalid_scope");
  std::uint64_t connection = 0;
  if (state == nullptr || !connectionIdentity(*state, &connection)) {
    if (state == nullptr) return fail(Error::RuntimeUnavailable);
    return fail(Error::NoConnection);
  }
  auto preview = takeSkillImportPreview(*state, *previewId, call.windowId, connection, monotonicNow(*state));
  if (!preview) return operationReplyWord(buffer, capacity, "invalid_preview");
  // The store's change flag is left to the pump (which reports a change made before this call)
  // and then to the finish; the health compared at the finish is the one after the pump.
  SkillStoreHealth before = state->stores.managementHealth;
  auto body = [&]() -> std::expected<InstallId, Error> {
    // The pump runs before the checks because it may finish work that would otherwise make them
    // fail, and may change the store they look at.
    runPump(*state);
    before = state->stores.managementHealth;
    if (Error e = resolveTarget(*state, scope); e != kOk) return std::unexpected(e);
    const std::optional<std::uint64_t> now = wallClock(*state);
    if (Error e = coordinatorChecks(*state, scope); e != kOk) return std::unexpected(e);
    auto base = scopeRootPath(*state, scope);
    // Narrows the errors the page can see to two. An epoch mismatch has already been reported
    // under its own name by coordinatorChecks.
    if (!base) return std::unexpected(base.error() == Error::UnknownWorkspace ? Error::UnknownWorkspace
                                                                              : Error::CatalogUnavailable);
    if (!isAbsoluteUtf8Path(preview->path)) return std::unexpected(Error::InvalidAsset);
    std::optional<InstallId> installed;
    auto r = withSkillSource(*state, *preview, ".skill-import-", false, [&](int folder) -> std::expected<void, Error> {
      auto id = installSkillFromSource(*state, *base, scope, folder, *preview, allow.value(), now);
      if (!id) return std::unexpected(id.error());
      // Set just before the body returns success, so the dereference after the check of r always
      // has a value.
      installed = *id;
      return {};
    });
    if (!r) return std::unexpected(r.error());
    return *installed;
  };
  const auto result = body();  // before the finish reads `before`, which the body sets
  return finishMutation(*state, buffer, capacity, result, scope, before);
}

}  // namespace

SkillHandlerResult handleInstallSkill(void* context, const ui::bridge::BridgeCall& call, char* buffer,
                                      std::size_t capacity) {
  auto* state = static_cast<SkillManagementState*>(context);
  BusyScope busy(state);
  try {
    return install(state, call, buffer, capacity);
  } catch (const std::bad_alloc&) {
    return fail(Error::OutOfMemory);
  }
}

// --- Reimport ---

namespace {

// Replaces the files of an installed skill and keeps its record and id. It follows the same order
// as commitSkillInstall: candidate, save, old entry to backup, candidate to target, with a save
// after each rename.
std::expected<InstallId, Error> reimportSkillFromSource(SkillManagementState& state, const std::string& base,
                                                        const SkillScopeKey& scope, int source, const InstallId& id,
                                                        const SkillImportPreview& preview) {
  SkillManagementStore& store = state.stores.management;
  const IoInterface io = state.io;
  const SkillAssetRecord* found = findSkillAsset(store, id);
  if (found == nullptr) return std::unexpected(Error::AssetNotFound);
  // Copied out of the record, because the name is needed to the end while the store is changed in
  // between. For the same reason the record is looked up again further down.
  const std::string target = found->targetEntry;
  auto front = readSkillFrontMatter(io, source);
  if (!front) return std::unexpected(front.error());
  // The source must carry the name of the installed entry as well as that of the preview. A skill
  // installed as "notes" cannot be replaced by one that calls itself "journal", as that would need
  // another target folder.
  if (front->invocationName != preview.name || front->invocationName != target) {
    return std::unexpected(Error::InvalidAsset);
  }
  auto scan = scanSkillDirectory(io, source);
  if (!scan) return std::unexpected(scan.error());
  if (scan->contentHash != preview.contentHash) return std::unexpected(Error::InvalidAsset);
  auto root = openSkillsDirectory(io, base, scope);
  if (!root) return std::unexpected(root.error());
  int candidate = -1;
  // What is still open when a refused block ends the reimport by its throw is closed on the way
  // out; every other road closes it in finish.
  struct OpenFolders {
    IoInterface io;
    SkillRoot& root;
    int& candidate;
    // Runs on every exit after the root is opened. After finish the candidate is -1 and is
    // skipped, but closeSkillRoot gets the same root a second time and has to accept that.
    ~OpenFolders() {
      closeFd(io, candidate);
      closeSkillRoot(root);
    }
  } leftovers{io, *root, candidate};
  auto finish = [&](std::expected<InstallId, Error> r) {
    closeFd(io, candidate);
    candidate = -1;
    if (!r) noteSkillStoreWriteError(state, r.error());
    closeSkillRoot(*root);
    return r;
  };
  const SkillAssetRecord* a = findSkillAsset(store, id);
  if (a == nullptr || !store.loaded) return finish(std::unexpected(Error::AssetNotFound));
  // A record that still carries a recovery belongs to a transaction that has not ended; starting
  // another would overwrite the notes needed to complete it.
  if (a->state != SkillAssetState::ready || a->recovery || a->isProject != scope.isWorkspace ||
      (a->isProject && a->workspaceId != scope.workspaceId)) {
    return finish(std::unexpected(Error::InvalidAsset));
  }
  auto probe = probeSkillTargetEntry(*root, target);
  // The opposite of a fresh install: there must be an existing entry to replace.
  if (!probe || !probe->exists) return finish(std::unexpected(Error::TargetUnavailable));
  const StagingEntryNames names = stagingEntryName(id);
  auto c = probeSkillTargetEntry(*root, names.candidate);
  auto b = probeSkillTargetEntry(*root, names.backup);
  // The working names derive from the install id, so an earlier attempt on the same skill could
  // have left one of them. The new attempt gives up instead of building on it.
  if (!c || c->exists || !b || b->exists) {
    (void)commitSkillAssetChange(state, *root, id, std::nullopt);
    return finish(std::unexpected(Error::FileTransactionFailed));
  }
  SkillAssetRecovery recovery;
  recovery.operation = SkillOperationKind::replace;
  recovery.phase = SkillRecoveryPhase::prepared;
  // A rollback here has to bring back the old files and keep the record, which was there before
  // the reimport.
  recovery.removeAssetOnRollback = false;
  recovery.candidateHash = scan->contentHash;
  recovery.candidateEntry = names.candidate;
  recovery.backupEntry = names.backup;
  if (auto begun = beginSkillAssetRecovery(store, id, recovery); !begun) return finish(std::unexpected(begun.error()));
  auto dropCandidate = [&]() {
    // Closes the folder before deleting its tree and resets the descriptor, so that finish does
    // not close the same number again.
    closeFd(io, candidate);
    candidate = -1;
    (void)io.operations->deleteTreeAt(io.context, root->directory, Text(names.candidate));
  };
  if (ui::failed(io.operations->createDirectoryAt(io.context, root->directory, Text(names.candidate)))) {
    return finish(std::unexpected(Error::CandidateUnavailable));
  }
  if (ui::failed(io.operations->openDirectoryNoFollowAt(io.context, root->directory, Text(names.candidate), &candidate))) {
    candidate = -1;
    dropCandidate();
    return finish(std::unexpected(Error::CandidateUnavailable));
  }
  if (!writeStagedSkillFiles(io, candidate, source, scan->files)) {
    dropCandidate();
    return finish(std::unexpected(Error::CandidateUnavailable));
  }
  auto copied = scanSkillDirectory(io, candidate);
  if (!copied || copied->contentHash != scan->contentHash) {
    dropCandidate();
    return finish(std::unexpected(Error::CandidateUnavailable));
  }
  // As in the install, the prepared phase must be on disk before the first rename; up to here the
  // installed files have not been touched and the candidate can simply be dropped.
  if (auto persisted = persistSkillManagementStore(store); !persisted) {
    dropCandidate();
    return finish(std::unexpected(persisted.error()));
  }
  // Performs one rename, moves the phase to match and saves it. A failed rename closes the
  // candidate before commitSkillAssetChange works on the folder; a failed save comes after the
  // rename has taken effect, hence the unknown outcome.
  auto renameStep = [&](const std::string& from, const std::string& to,
                        SkillRecoveryPhase phase) -> std::expected<void, Error> {
    if (ui::failed(io.operations->renameNoReplaceAt(io.context, root->directory, Text(from), Text(to)))) {
      closeFd(io, candidate);
      candidate = -1;
      (void)commitSkillAssetChange(state, *root, id, wallClock(state));
      return std::unexpected(Error::FileTransactionFailed);
    }
    if (auto adv = advanceSkillAssetPhase(store, id, phase); !adv) return adv;
    if (!persistSkillManagementStore(store)) return std::unexpected(Error::PersistenceOutcomeUnknown);
    return {};
  };
  // The old entry must move away first. The second rename does not overwrite, so it would fail
  // while the target name was still taken.
  if (auto r = renameStep(target, names.backup, SkillRecoveryPhase::backupRenamed); !r) {
    return finish(std::unexpected(r.error()));
  }
  if (auto r = renameStep(names.candidate, target, SkillRecoveryPhase::candidatePublished); !r) {
    return finish(std::unexpected(r.error()));
  }
  closeFd(io, candidate);
  candidate = -1;
  if (auto marked = markSkillReconciliationPending(store, id); !marked) return finish(std::unexpected(marked.error()));
  state.catalogs.pendingVerification = makePendingSkillVerification(scope, target, id, SkillOperationKind::replace);
  return finish(id);
}

SkillHandlerResult reimport(SkillManagementState* state, const ui::bridge::BridgeCall& call, char* buffer,
                            std::size_t capacity) {
  auto payload = readPayload(call.payload, {"installId", "previewId"});
  if (!payload) return fail(payload.error());
  auto idText = payload->find("installId")->asString();
  auto previewText = payload->find("previewId")->asString();
  if (!idText || !previewText) return fail(Error::InvalidBridgePayload);
  auto id = parseInstallIdText(*idText);
  // A malformed install id is answered with a reason word in the reply, while a malformed preview
  // id below fails the call.
  if (!id) return operationReplyWord(buffer, capacity, "asset_unavailable");
  auto previewId = canonicalDecimal(*previewText);
  if (!previewId) return fail(Error::InvalidBridgeId);
  std::uint64_t connection = 0;
  if (state == nullptr) return fail(Error::RuntimeUnavailable);
  if (!connectionIdentity(*state, &connection)) return fail(Error::NoConnection);
  auto preview = takeSkillImportPreview(*state, *previewId, call.windowId, connection, monotonicNow(*state));
  if (!preview) return operationReplyWord(buffer, capacity, "invalid_preview");
  // This pointer is used only up to the pump. The pump may change the store, so
  // reimportSkillFromSource finds the record again by its id.
  const SkillAssetRecord* asset = findSkillAsset(state->stores.management, *id);
  if (asset == nullptr || !state->stores.management.loaded) return refuseOperation(buffer, capacity, Error::AssetNotFound);
  SkillScopeKey scope;
  if (asset->isProject) {
    const SkillCatalogWorkspace* w = findSkillCatalogWorkspace(*state, asset->workspaceId);
    if (w == nullptr) return refuseOperation(buffer, capacity, Error::UnknownWorkspace);
    // The page sends no epoch here, so the current one is taken. If the pump changes the
    // workspace, coordinatorChecks sees the difference and refuses.
    scope = SkillScopeKey{w->id, w->epoch, true};
  }
  SkillStoreHealth before = state->stores.managementHealth;  // as in install
  auto body = [&]() -> std::expected<InstallId, Error> {
    runPump(*state);
    before = state->stores.managementHealth;
    if (Error e = resolveTarget(*state, scope); e != kOk) return std::unexpected(e);
    if (Error e = coordinatorChecks(*state, scope); e != kOk) return std::unexpected(e);
    auto base = scopeRootPath(*state, scope);
    if (!base) return std::unexpected(base.error() == Error::UnknownWorkspace ? Error::UnknownWorkspace
                                                                              : Error::CatalogUnavailable);
    if (!isAbsoluteUtf8Path(preview->path)) return std::unexpected(Error::InvalidAsset);
    std::optional<InstallId> done;
    auto r = withSkillSource(*state, *preview, ".skill-reimport-", false, [&](int folder) -> std::expected<void, Error> {
      auto out = reimportSkillFromSource(*state, *base, scope, folder, *id, *preview);
      if (!out) return std::unexpected(out.error());
      // As in install, set just before success, so the value is there whenever r holds no error.
      done = *out;
      return {};
    });
    if (!r) return std::unexpected(r.error());
    return *done;
  };
  const auto result = body();  // before the finish reads `before`, which the body sets
  return finishMutation(*state, buffer, capacity, result, scope, before);
}

}  // namespace

SkillHandlerResult handleReimportSkill(void* context, const ui::bridge::BridgeCall& call, char* buffer,
                                       std::size_t capacity) {
  auto* state = static_cast<SkillManagementState*>(context);
  // Covers the whole reimport including the catch, as in the other two handlers.
  BusyScope busy(state);
  try {
    return reimport(state, call, buffer, capacity);
  } catch (const std::bad_alloc&) {
    return fail(Error::OutOfMemory);
  }
}

}  // namespace app::skills
