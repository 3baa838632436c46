/*
 * Loads, reports and saves the state kept in the skill store files: the management document, the
 * enablement document and the source settings. At start, readSkillStartupFiles opens the store
 * folder and gathers the contents, and composeSkillStores turns them into state.stores. Later
 * changes go through applySourceSettings and saveSkillEnablement, which write the file first and
 * adopt the new value only after the write succeeded. Each of the three has a health value, and
 * many file problems show up there instead of failing the call.
 */
#include "app/skills/skill_state.h"

#include <cstring>
#include <memory>
#include <new>

#include "app/base/app_log.h"
#include "app/base/json_buffer_writer.h"
#include "app/base/store_aside.h"
#include "app/skills/skill_store_file.h"
#include "platform/json/utf8.h"

namespace app::skills {

using platform::json::isValidUtf8;

namespace {

// Building the line allocates; when that fails the warning is dropped, so logging cannot break a
// load.
void warn(std::string_view what, std::string_view file, Error error) noexcept {
  try {
    std::string line(what);
    line.append(" Skill store file=").append(file).append(" error=").append(errorName(error));
    appLog(LogLevel::Warning, line);
  } catch (const std::bad_alloc&) {
  }
}

// The bytes of a file given up go aside ("." + stem + ".recovery." + 16 hex digits + ".bak")
// before the fresh document replaces it, so what a hand edit or another version of the program
// left there is not lost; without that copy the file is not replaced. An empty file has nothing
// to keep.
bool keepAbandonedBytes(IoInterface io, int directory, std::string_view stem, std::string_view file,
                        std::string_view bytes) noexcept {
  if (bytes.empty()) return true;
  auto kept = keepStoreFileAside(io, directory, stem, bytes);
  if (!kept) warn("failed to replace abandoned", file, kept.error());
  return kept.has_value();
}

// An embedded NUL is refused because a C string path would end there and name something else.
bool isAbsoluteUtf8(std::string_view path) noexcept {
  return !path.empty() && path.front() == '/' && path.find('\0') == std::string_view::npos && isValidUtf8(path);
}

// The real path of the store folder, or nullopt when it cannot be resolved.
std::optional<std::string> resolveStoreDirectory(IoInterface io, const std::string& path) {
  if (!isAbsoluteUtf8(path)) return std::nullopt;
  // The buffer before the folder: a refused block then leaves no descriptor open.
  std::unique_ptr<char[]> buffer(new char[kSkillPathCapacity]);
  int fd = -1;
  if (ui::failed(io.operations->openDirectoryAt(io.context, kIoCurrentDirectory, Text(path), &fd))) return std::nullopt;
  std::size_t length = 0;
  const PlatformError e = io.operations->realPath(io.context, fd, buffer.get(), kSkillPathCapacity, &length);
  (void)io.operations->close(io.context, fd);
  // Looked at only after the close, so a failed lookup leaves no descriptor open either.
  if (ui::failed(e)) return std::nullopt;
  return std::string(buffer.get(), length);
}

// Fills the management part of the stores. Running out of memory or failing to encode the
// replacement document is returned as an error; an undecodable file, a failed replacement or a
// folder that cannot be resolved is told through managementHealth, and the load goes on.
std::expected<void, Error> loadManagement(SkillStores& out, const SkillStoreLoadInput& in, IoInterface io,
                                          const SkillStoreLimits& limits) {
  if (in.managementDirectory >= 0) sweepSkillStoreTemporaries(io, in.managementDirectory);
  // Both documents may share one folder, as readSkillStartupFiles arranges it; the comparison
  // keeps it from being swept twice.
  if (in.enablementDirectory >= 0 && in.enablementDirectory != in.managementDirectory) {
    sweepSkillStoreTemporaries(io, in.enablementDirectory);
  }
  out.management.maxAssets = static_cast<std::size_t>(limits.maxAssets);
  // A failed read wins over everything else. The health is then not ready, so the block below
  // neither decodes nor replaces a file whose contents are unknown.
  if (in.managementReadFailed) {
    out.managementHealth = SkillStoreHealth::readFailed;
  } else if (in.managementDirectory >= 0 && in.storeDirectoryPath) {
    out.managementHealth = SkillStoreHealth::ready;
  }
  if (out.managementHealth == SkillStoreHealth::ready && in.managementBytes) {
    const std::string& bytes = *in.managementBytes;
    std::optional<Error> abandon;  // why the file is given up, if it is
    // The size is judged before decoding, so an oversized file is never parsed. The reason chosen
    // here only goes into the warning: all three lead to the same replacement.
    if (bytes.empty()) {
      abandon = Error::StoreEmpty;
    } else if (bytes.size() > kSkillStoreDocumentBytes) {
      abandon = Error::StoreTooLarge;
    } else if (auto decoded = decodeSkillManagementDocument(out.management, bytes); !decoded) {
      // Lack of memory says nothing about the file, so it must not count as corruption and get the
      // file replaced.
      if (decoded.error() == Error::OutOfMemory) return std::unexpected(Error::OutOfMemory);
      abandon = Error::StoreCorrupt;
    }
    if (abandon) {
      warn("abandoning undecodable", kSkillManagementFileName, *abandon);
      // Drops records that a failed decode may have left behind, before the assets are encoded as
      // the replacement.
      freeSkillAssetRecords(out.management);
      std::unique_ptr<char[]> buffer(new (std::nothrow) char[kSkillStoreDocumentBytes]);
      if (buffer == nullptr) return std::unexpected(Error::OutOfMemory);
      // Encoded before the old bytes are set aside, so an encoding error returns with the file
      // still untouched.
      auto text = writeSkillManagementDocument(buffer.get(), kSkillStoreDocumentBytes, out.management.assets);
      if (!text) return std::unexpected(text.error());
      // When both the copy and the write succeed the health stays ready; if either fails it
      // becomes corrupt, and the call still succeeds.
      if (!keepAbandonedBytes(io, in.managementDirectory, "skill-management", kSkillManagementFileName, bytes)) {
        out.managementHealth = SkillStoreHealth::corrupt;
      } else if (auto written = writeSkillManagementFile(io, in.managementDirectory, *text); !written) {
        out.managementHealth = SkillStoreHealth::corrupt;
        warn("failed to replace abandoned", kSkillManagementFileName, written.error());
      }
    }
  }
  // Tells only that a folder was given; it can be true while the health is not ready.
  out.managementBound = in.managementDirectory >= 0;
  out.management.io = io;
  out.management.directory = in.managementDirectory;
  out.management.dirty = false;
  out.management.loaded = true;
  // Ready was given above only together with a path, which is why the optional is dereferenced
  // without a check. A folder that no longer resolves takes the health back to readFailed, even if
  // the document itself decoded.
  if (out.managementHealth == SkillStoreHealth::ready) {
    auto real = resolveStoreDirectory(io, *in.storeDirectoryPath);
    if (real) out.storeDirectoryRealPath = std::move(*real);
    else out.managementHealth = SkillStoreHealth::readFailed;
  }
  return {};
}

// Fills the enablement part. Unlike the management part it needs only the folder's descriptor to
// become ready, not its path.
std::expected<void, Error> loadEnablement(SkillStores& out, const SkillStoreLoadInput& in, IoInterface io,
                                          const SkillStoreLimits& limits) {
  if (in.enablementReadFailed) out.enablementHealth = SkillStoreHealth::readFailed;
  else if (in.enablementDirectory >= 0) out.enablementHealth = SkillStoreHealth::ready;
  const SkillEnablementLimits docLimits{limits.maxWorkspaces, limits.maxKeysPerList, limits.maxKeyBytes};
  // Checked even when there is no file to read, since the default document is built from the same
  // limits.
  if (docLimits.maxWorkspaces == 0 || docLimits.maxKeysPerList == 0 || docLimits.maxKeyBytes == 0) {
    return std::unexpected(Error::InvalidLimits);
  }
  // The default goes in before anything is read, so a store that is not ready, a missing file and
  // an abandoned one all end with a usable document. It is also the text that replaces an
  // abandoned file.
  out.enablement = defaultSkillEnablementDocument(docLimits);
  out.enablementDirectory = in.enablementDirectory;
  if (out.enablementHealth != SkillStoreHealth::ready || !in.enablementBytes) return {};
  auto read = readSkillEnablementDocument(*in.enablementBytes, docLimits);
  if (read) {
    out.enablement = std::move(*read);
    return {};
  }
  // As with the management document, running out of memory must not get a good file replaced.
  if (read.error() == Error::OutOfMemory) return std::unexpected(Error::OutOfMemory);
  warn("abandoning undecodable", kSkillEnablementFileName, read.error());
  std::unique_ptr<char[]> buffer(new (std::nothrow) char[kSkillStoreDocumentBytes]);
  if (buffer == nullptr) return std::unexpected(Error::OutOfMemory);
  auto text = writeSkillEnablementDocument(buffer.get(), kSkillStoreDocumentBytes, out.enablement);
  if (!text) return std::unexpected(text.error());
  if (!keepAbandonedBytes(io, in.enablementDirectory, "skill-enablement", kSkillEnablementFileName,
                          *in.enablementBytes)) {
    out.enablementHealth = SkillStoreHealth::corrupt;
  } else if (auto written = writeSkillEnablementFile(io, in.enablementDirectory, *text); !written) {
    out.enablementHealth = SkillStoreHealth::corrupt;
    warn("failed to replace abandoned", kSkillEnablementFileName, written.error());
  }
  return {};
}

void emptyForSourceChange(SkillManagementState& s, bool userScopeChanged) noexcept {
  if (s.catalog.emptyForSourceChange != nullptr) s.catalog.emptyForSourceChange(s.catalog.context, userScopeChanged);
}

// Compares the flags as maskCompatSourceFlags leaves them when given false, so a difference that
// it masks out does not count as a change of the user scope.
bool sameUserScope(const CompatSourceFlags& a, const CompatSourceFlags& b) noexcept {
  return maskCompatSourceFlags(a, false) == maskCompatSourceFlags(b, false);
}

}  // namespace

std::string_view skillStoreHealthWord(SkillStoreHealth h) noexcept {
  switch (h) {
    case SkillStoreHealth::unavailable: return "unavailable";
    case SkillStoreHealth::ready: return "ready";
    case SkillStoreHealth::readFailed: return "read_failed";
    case SkillStoreHealth::corrupt: return "corrupt";
    case SkillStoreHealth::writeFailed: return "write_failed";
    case SkillStoreHealth::outcomeUnknown: return "outcome_unknown";
  }
  // Reached only by a value outside the enumerators handled above.
  return "unavailable";
}

std::string_view sourceSettingsHealthWord(SourceSettingsHealth h) noexcept {
  // Indexed by the enum's numeric value, so the words must stay in the order of the enumerators; a
  // new one needs its word at the same place. A value past the end reads as "unavailable".
  static constexpr std::string_view kWords[] = {"unavailable", "ready", "read_failed", "corrupt", "missing",
                                                "unsupported_schema", "too_large", "write_failed",
                                                "outcome_unknown"};
  const auto i = static_cast<std::size_t>(h);
  return i < std::size(kWords) ? kWords[i] : "unavailable";
}

std::string_view sourceSettingsReasonWord(SourceSettingsReason r) noexcept {
  static constexpr std::string_view kWords[] = {"stale_revision", "busy", "source_settings_unavailable",
                                                "write_failed", "persistence_outcome_unknown",
                                                "stale_recovery_token", "recovery_not_allowed", "read_failed",
                                                "revision_exhausted", "shutting_down"};
  // Only the low four bits pick the word. The table holds ten, so 10 to 15 fall back to "busy".
  // The order must match the enumerators here too.
  const auto i = static_cast<std::size_t>(r) & 0xf;
  return i < std::size(kWords) ? kWords[i] : "busy";
}

// Has three outcomes that the loaders treat differently: bytes, neither bytes nor readFailed when
// the file does not exist, and readFailed for everything else. A missing file leaves a store ready
// with its starting contents, while a failed read keeps it from becoming ready.
SkillStoreBytes readSkillStoreBytes(IoInterface io, int directory, std::string_view name) noexcept {
  SkillStoreBytes out;
  if (directory < 0) {
    out.readFailed = true;
    return out;
  }
  int fd = -1;
  const PlatformError opened = io.operations->openAt(io.context, directory, Text(name), ui::kIoRead | kIoNoFollow, &fd);
  if (opened == PlatformError::FileNotFound) return out;
  if (ui::failed(opened)) {
    out.readFailed = true;
    return out;
  }
  // The try ends before the close, so a failed allocation still gives the descriptor back.
  try {
    EntryMetadata meta;
    // An empty file counts as a failed read here, not as a missing one. The upper bound is checked
    // before the string is allocated, so the file's size cannot demand more than
    // kSkillStoreDocumentBytes.
    if (ui::failed(io.operations->statHandle(io.context, fd, &meta)) || meta.kind != EntryKind::file ||
        meta.size == 0 || meta.size > kSkillStoreDocumentBytes) {
      out.readFailed = true;
    } else {
      std::string bytes(static_cast<std::size_t>(meta.size), '\0');
      if (!ui::failed(readAllAt(io, fd, bytes.data(), bytes.size(), 0))) out.bytes = std::move(bytes);
      else out.readFailed = true;
    }
  } catch (const std::bad_alloc&) {
    out.readFailed = true;
  }
  (void)io.operations->close(io.context, fd);
  return out;
}

SkillStartupFiles readSkillStartupFiles(IoInterface io, std::optional<std::string_view> storeDirectoryPath) noexcept {
  SkillStartupFiles out;
  // Set in advance so that each early return below reports both documents as unreadable; the real
  // outcomes replace them once the folder is open and the files were tried.
  out.load.managementReadFailed = true;
  out.load.enablementReadFailed = true;
  if (!storeDirectoryPath || !isAbsoluteUtf8(*storeDirectoryPath)) return out;
  try {
    out.load.storeDirectoryPath = std::string(*storeDirectoryPath);
  } catch (const std::bad_alloc&) {
    return out;
  }
  int fd = -1;
  if (ui::failed(io.operations->openDirectoryAt(io.context, kIoCurrentDirectory, Text(*storeDirectoryPath), &fd))) {
    return out;
  }
  out.storeDirectory = fd;
  out.sources = loadSkillSourcesFile(io, fd);
  // Absent together with an error is a failed attempt, not proof that there is no file. The result
  // is rebuilt with ReadFailed as its error, and composeSkillStores does not write a fresh file
  // while an error is set.
  if (out.sources.outcome == SkillSourcesReadOutcome::absent && out.sources.error) {
    out.sources = SkillSourcesReadResult{};
    out.sources.error = Error::ReadFailed;
  }
  SkillStoreBytes management = readSkillStoreBytes(io, fd, kSkillManagementFileName);
  SkillStoreBytes enablement = readSkillStoreBytes(io, fd, kSkillEnablementFileName);
  // One descriptor serves all three stores. It is not closed here, because the stores keep it for
  // their later writes; it has to stay open as long as they are in use, and be closed once, not
  // once per field.
  out.load.managementDirectory = fd;
  out.load.managementBytes = std::move(management.bytes);
  out.load.managementReadFailed = management.readFailed;
  out.load.enablementDirectory = fd;
  out.load.enablementBytes = std::move(enablement.bytes);
  out.load.enablementReadFailed = enablement.readFailed;
  out.load.sourcesDirectory = fd;
  return out;
}

// The helpers let bad_alloc escape from their strings and buffers; it is caught here because
// leaving a noexcept function would end the program. An error from the enablement part does not
// undo a replacement the management part has already written.
std::expected<SkillStores, Error> loadSkillStores(const SkillStoreLoadInput& input, IoInterface io,
                                                  const SkillStoreLimits& limits) noexcept {
  try {
    SkillStores out;
    auto management = loadManagement(out, input, io, limits);
    if (!management) return std::unexpected(management.error());
    auto enablement = loadEnablement(out, input, io, limits);
    if (!enablement) return std::unexpected(enablement.error());
    out.sourcesDirectory = input.sourcesDirectory;
    return out;
  } catch (const std::bad_alloc&) {
    return std::unexpected(Error::OutOfMemory);
  }
}

// A load error returns before the state is touched. After that the call succeeds, and trouble with
// the source settings is visible only in sourceSettingsHealth.
std::expected<void, Error> composeSkillStores(SkillManagementState& state, const SkillSourcesReadResult& sources,
                                              const SkillStoreLoadInput& input, IoInterface io) noexcept {
  auto loaded = loadSkillStores(input, io, SkillStoreLimits{256, 16, 128, 262'144});
  if (!loaded) return std::unexpected(loaded.error());
  state.io = io;
  state.stores = std::move(*loaded);
  SkillStores& s = state.stores;
  // Without a folder the outcome of the read is not considered and no file is written.
  if (s.sourcesDirectory < 0) {
    s.sourceSettingsHealth = SourceSettingsHealth::unavailable;
    return {};
  }
  switch (sources.outcome) {
    case SkillSourcesReadOutcome::loaded:
      s.sourceSettings = sources.settings;
      s.sourceSettingsLoaded = true;
      s.sourceRevisionFloor = sources.settings.revision;
      s.sourceSettingsHealth = SourceSettingsHealth::ready;
      break;
    // For this and the next two outcomes no settings are adopted and the file is left as it is;
    // only the health tells them apart.
    case SkillSourcesReadOutcome::malformed: s.sourceSettingsHealth = SourceSettingsHealth::corrupt; break;
    case SkillSourcesReadOutcome::unsupportedSchema:
      s.sourceSettingsHealth = SourceSettingsHealth::unsupportedSchema;
      break;
    case SkillSourcesReadOutcome::tooLarge: s.sourceSettingsHealth = SourceSettingsHealth::tooLarge; break;
    case SkillSourcesReadOutcome::absent: {
      // With an error the file may well exist, so writing a fresh one could overwrite settings
      // that were merely unreadable this time.
      if (sources.error) {
        s.sourceSettingsHealth = SourceSettingsHealth::readFailed;
        break;
      }
      const SkillSourceSettings fresh{1, {0, 0, 0, 0}};
      // Raised before the write, because revision 1 may be on disk even when the outcome of the
      // write is unknown.
      s.sourceRevisionFloor = 1;
      auto written = writeSkillSourcesFile(io, s.sourcesDirectory, fresh.revision, fresh.sources);
      if (written) {
        s.sourceSettings = fresh;
        s.sourceSettingsLoaded = true;
        s.sourceSettingsHealth = SourceSettingsHealth::ready;
      } else if (written.error() == Error::PersistenceOutcomeUnknown) {
        // The settings are not adopted here, since it is not known what the file now says.
        s.sourceSettingsHealth = SourceSettingsHealth::outcomeUnknown;
      } else {
        // Nothing is on disk, but every source off is what the file would have said: the
        // settings are in force and the next change writes the file.
        s.sourceSettings = fresh;
        s.sourceSettingsLoaded = true;
        s.sourceSettingsHealth = SourceSettingsHealth::writeFailed;
      }
      break;
    }
  }
  return {};
}

// Writes the settings and then has three ends: an unknown outcome withdraws the settings in
// memory, a definite failure keeps the old ones in force, and a success adopts the new ones and
// empties the catalogs.
SourceSettingsOutcome applySourceSettings(SkillManagementState& state, const SkillSourceSettings& next) noexcept {
  SkillStores& s = state.stores;
  // Remembered now because the success path overwrites both before it decides whether the user
  // scope changed.
  const bool wasLoaded = s.sourceSettingsLoaded;
  const CompatSourceFlags before = s.sourceSettings.sources;
  SourceSettingsOutcome out;
  auto written = writeSkillSourcesFile(state.io, s.sourcesDirectory, next.revision, next.sources);
  if (!written && written.error() == Error::PersistenceOutcomeUnknown) {
    // The file may already hold this revision, so the floor must not stay below it although the
    // settings are not adopted. The comparison keeps the floor from ever moving down.
    if (s.sourceRevisionFloor < next.revision) s.sourceRevisionFloor = next.revision;
    markSourceSettingsUnavailable(state, SourceSettingsHealth::outcomeUnknown);
    out.reason = SourceSettingsReason::persistenceOutcomeUnknown;
    out.changed = true;
    return out;
  }
  if (!written) {
    // Only the first of several failed writes in a row reports a change: once the health is
    // writeFailed, another failure alters nothing.
    out.changed = s.sourceSettingsHealth != SourceSettingsHealth::writeFailed;
    s.sourceSettingsHealth = SourceSettingsHealth::writeFailed;
    out.reason = SourceSettingsReason::writeFailed;
    return out;
  }
  s.sourceSettings = next;
  s.sourceSettingsLoaded = true;
  s.sourceSettingsHealth = SourceSettingsHealth::ready;
  if (s.sourceRevisionFloor < next.revision) s.sourceRevisionFloor = next.revision;
  // Stops at the maximum instead of wrapping to 0, so an old token value cannot come round again.
  if (s.sourceRecoveryToken != UINT64_MAX) ++s.sourceRecoveryToken;
  // With no settings loaded before there is nothing to compare with, so the user scope counts as
  // changed whatever the new flags are.
  emptyForSourceChange(state, !(wasLoaded && sameUserScope(before, next.sources)));
  out.applied = true;
  out.revision = next.revision;
  out.changed = true;
  return out;
}

// Forgets the settings in memory without touching the file. The stores are brought up to date
// before the hook runs, so a catalog that looks at them finds the settings already gone. The
// revision floor is left alone and survives the withdrawal.
void markSourceSettingsUnavailable(SkillManagementState& state, SourceSettingsHealth health) noexcept {
  SkillStores& s = state.stores;
  s.sourceSettingsHealth = health;
  s.sourceSettings = {};
  s.sourceSettingsLoaded = false;
  if (s.sourceRecoveryToken != UINT64_MAX) ++s.sourceRecoveryToken;
  if (state.catalog.withdrawCatalogs != nullptr) state.catalog.withdrawCatalogs(state.catalog.context);
}

// Only asks and changes nothing. A token at its maximum could not be advanced by a change, so the
// answer is no before the catalog is asked; without a hook there is no objection.
bool canAdvanceSkillCatalogRevisions(const SkillManagementState& state, bool userScopeChanged) noexcept {
  if (state.stores.sourceRecoveryToken == UINT64_MAX) return false;
  if (state.catalog.canAdvanceRevisions == nullptr) return true;
  return state.catalog.canAdvanceRevisions(state.catalog.context, userScopeChanged);
}

// The revision is written as a JSON string, which keeps large values exact for readers that parse
// numbers as doubles. Revision 5 gives {"applied":true,"revision":"5","reason":null}.
std::expected<std::string_view, Error> writeSourceSettingsReply(char* buffer, std::size_t capacity,
                                                                const SourceSettingsOutcome& o) noexcept {
  JsonBufferWriter out(buffer, capacity);
  if (o.applied) {
    out.raw("{\"applied\":true,\"revision\":\"");
    out.number(o.revision);
    out.raw("\",\"reason\":null}");
  } else {
    out.raw("{\"applied\":false,\"revision\":null,\"reason\":\"");
    // An outcome that was not applied and carries no reason is reported as "busy".
    out.raw(sourceSettingsReasonWord(o.reason.value_or(SourceSettingsReason::busy)));
    out.raw("\"}");
  }
  // Asked once after all the parts, so a reply that did not fit is turned into an error and not
  // returned cut short.
  if (out.overflowed()) return std::unexpected(Error::NoSpaceLeft);
  return out.text();
}

// On an error the document and the health in the state stay as they were, and next has not been
// moved from. applySkillEnablementSaveFailure is what turns such an error into a health value.
std::expected<void, Error> saveSkillEnablement(SkillManagementState& state, SkillEnablementDocument&& next) noexcept {
  SkillStores& s = state.stores;
  // Without a folder the error is the same as for a failed write, so it maps to the same health.
  if (s.enablementDirectory < 0) return std::unexpected(Error::WriteFailed);
  // The text buffer is the state's memory like the catalogs it marks: taken from, and given back
  // to, the state's allocator on every path.
  const StateAllocator& allocator = state.catalogs.allocator;
  struct Buffer {
    const StateAllocator& allocator;
    char* bytes;
    // Runs on every return, also with a null pointer after a failed allocation, which free
    // therefore has to accept. The size must be the one that was allocated.
    ~Buffer() { allocator.free(bytes, kSkillStoreDocumentBytes); }
  } buffer{allocator, static_cast<char*>(allocator.allocate(kSkillStoreDocumentBytes))};
  if (buffer.bytes == nullptr) return std::unexpected(Error::OutOfMemory);
  auto text = writeSkillEnablementDocument(buffer.bytes, kSkillStoreDocumentBytes, next);
  if (!text) return std::unexpected(text.error());
  auto written = writeSkillEnablementFile(state.io, s.enablementDirectory, *text);
  if (!written) return std::unexpected(written.error());
  s.enablement = std::move(next);
  s.enablementHealth = SkillStoreHealth::ready;
  return {};
}

// Other errors, such as OutOfMemory for the text buffer, leave the health unchanged.
void applySkillEnablementSaveFailure(SkillManagementState& state, Error error) noexcept {
  if (error == Error::WriteFailed) {
    state.stores.enablementHealth = SkillStoreHealth::writeFailed;
  } else if (error == Error::PersistenceOutcomeUnknown) {
    state.stores.enablementHealth = SkillStoreHealth::outcomeUnknown;
    // The file may now hold either the old or the new document, so catalogs built on the one in
    // memory are not kept. After a plain write failure they stay.
    if (state.catalog.unloadCatalogs != nullptr) state.catalog.unloadCatalogs(state.catalog.context);
  }
}

}  // namespace app::skills
