// The automatic workspace root at start-up: the path rules of the roots composition is given,
// "automatic-workspace-root.store" (loaded, or written as the default on a first start), the
// probe that opens the root folder and holds it, and the local archive capability text.
//
// The store file is one minified JSON object:
//   {"schema_version":1,"mode":"system_default","custom_root":null}
// with "mode" "custom" and the chosen folder as "custom_root" otherwise. A replace goes through
// ".automatic-workspace-root.<16 hex>.tmp" (created exclusively, flushed, renamed over the file,
// flushed under its final name with its folder). A journaled write of the workspace methods
// leaves ".automatic-workspace-root.recovery.<16 hex>.pending" or ".bak" when it is cut; while
// one is present the start-up load reads nothing and reports "read_failed".
//
// Linux: a path is absolute when it begins with "/". The probe opens the folder (the system
// default is created with its parents first) and reads the descriptor's final path from the
// kernel; a custom root must equal that form byte for byte, as names are case-sensitive here.
// Everything runs on the UI thread during composition.
#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <optional>
#include <string_view>

#include "app/base/errors.h"
#include "app/base/io.h"
#include "app/base/state_allocator.h"
#include "app/stores/history_file_store.h"
#include "app/stores/workbench.h"

namespace app {

inline constexpr std::string_view kAutomaticRootStoreFileName = "automatic-workspace-root.store";
inline constexpr std::size_t kAutomaticRootFileLimit = 589'966;
inline constexpr std::size_t kRootPathLimit = 98'285;
inline constexpr std::size_t kRealPathCapacity = 98'302;
inline constexpr std::size_t kArchiveToolPathLimit = 4'096;

enum class AutomaticRootMode : std::uint8_t { systemDefault = 0, custom = 1 };

// Health codes of the automatic root.
enum AutomaticRootHealth : std::uint8_t {
  kRootReady = 0,
  kRootPathUnavailable = 1,
  kRootPersistenceUnavailable = 2,
  kRootReadFailed = 3,
  kRootCorrupt = 4,
  kRootWriteFailed = 5,
  kRootOutcomeUnknown = 6,
};

// An owned, NUL-terminated text (size excludes the NUL); free with freeOwnedPath.
struct OwnedPath {
  char* data = nullptr;
  std::size_t size = 0;
  [[nodiscard]] std::string_view view() const noexcept { return {data, data == nullptr ? 0 : size}; }
};
[[nodiscard]] std::expected<OwnedPath, Error> copyOwnedPath(const StateAllocator& allocator, std::string_view text) noexcept;
void freeOwnedPath(const StateAllocator& allocator, OwnedPath& path) noexcept;

// The root folder in use: its open descriptor and final path.
struct HeldAutomaticRoot {
  int fd = -1;
  OwnedPath path;
};

struct AutomaticWorkspaceRootRecord {
  AutomaticRootMode mode = AutomaticRootMode::systemDefault;
  OwnedPath customRoot;  // mode custom only
};

struct AutomaticRootState {
  IoInterface io;
  const StateAllocator* allocator = &systemStateAllocator();
  HeldAutomaticRoot held;
  std::uint8_t hasHeld = 0;
  AutomaticWorkspaceRootRecord record;
  std::uint8_t recordPresent = 0;
  // 1 once the store directory was read at start-up, whatever it held; 0 without one.
  std::uint64_t generation = 0;
  std::uint8_t health = kRootPersistenceUnavailable;
  std::uint8_t recoveryNeeded = 0;
  OwnedPath systemDefaultRoot;
  int storeDirectory = -1;  // the "workbench" folder, not owned
};

// Leading "/": the Linux form of an absolute path.
[[nodiscard]] bool isAbsolutePath(std::string_view path) noexcept;

// 1 to 98,285 bytes, absolute, UTF-8, no NUL; StoreCorrupt otherwise.
[[nodiscard]] std::expected<void, Error> checkAutomaticRootPath(std::string_view path) noexcept;
// The checked path copied; StoreCorrupt or OutOfMemory.
[[nodiscard]] std::expected<OwnedPath, Error> ownAutomaticRootPath(const StateAllocator& allocator,
                                                                   std::string_view path) noexcept;

// ".automatic-workspace-root.recovery." + 16 hex digits of either case + the suffix.
[[nodiscard]] bool matchAutomaticRootRecoveryName(std::string_view name, std::string_view suffix) noexcept;

// Opens the folder (create: the whole path made first) and reads its final path.
// InvalidAutomaticRoot (empty, relative or not UTF-8, asked or found), RootUnavailable,
// OutOfMemory. Every failure after the open closes the folder.
[[nodiscard]] std::expected<HeldAutomaticRoot, Error> probeAutomaticWorkspaceRoot(IoInterface io,
                                                                                  const StateAllocator& allocator,
                                                                                  std::string_view path,
                                                                                  bool create) noexcept;
// Closes the held folder and frees its path; nothing when none is held.
void releaseHeldAutomaticRoot(AutomaticRootState& state) noexcept;

// The store file's text: StoreEncodeFailed for a custom mode without a valid root or a
// system_default mode with one, StoreTooLarge past 589,966 bytes, OutOfMemory.
[[nodiscard]] std::expected<HistoryBytes, Error> encodeAutomaticWorkspaceRootRecord(
    const AutomaticWorkspaceRootRecord& record, const StateAllocator& allocator) noexcept;
// The plain replace: WriteFailed (nothing changed), PersistenceOutcomeUnknown (renamed, not flushed).
[[nodiscard]] std::expected<void, Error> writeAutomaticWorkspaceRootStore(IoInterface io, int directory,
                                                                          std::string_view bytes) noexcept;

// The journaled replace, used once the store on disk may be in an unknown state. It first clears
// what earlier journaled writes left: each recovery ".bak" is renamed to the ".quarantine" of the
// same digits (the old content is never deleted), then recovery ".tmp" and ".pending" files are
// deleted. Then, under one new id: the new bytes as recovery ".tmp" and an empty ".pending"
// marker, both flushed; the store file renamed to ".bak"; the ".tmp" renamed to the store file;
// the ".bak" renamed to ".quarantine" and the marker deleted. ReadFailed when the folder cannot be
// listed; WriteFailed when nothing changed (or the old file was put back); otherwise
// PersistenceOutcomeUnknown.
[[nodiscard]] std::expected<void, Error> writeAutomaticWorkspaceRootJournaled(IoInterface io, int directory,
                                                                              std::string_view bytes) noexcept;

// The start-up checks of the two optional roots composition is given: InvalidWorkspace.
// The local skill root must also equal its real path (the folder must exist).
[[nodiscard]] std::expected<void, Error> checkLocalSkillRoot(IoInterface io, std::string_view path) noexcept;
[[nodiscard]] std::expected<void, Error> checkSystemDefaultRoot(std::string_view path) noexcept;

// What the automatic root is loaded from.
struct AutomaticRootInputs {
  int stateDirectory = -1;                        // the "workbench" folder, or -1
  std::optional<std::string_view> systemDefault;  // already checked
  // A root opened by whoever starts the application; used only without a state directory.
  const HeldAutomaticRoot* preset = nullptr;
};

// Fills a fresh state (health and record as the store file and the probe give them). Errors end
// start-up: OutOfMemory, and for a preset InvalidWorkspace (given beside a state directory or a
// system default) or StoreCorrupt. On error the state holds nothing.
[[nodiscard]] std::expected<void, Error> loadAutomaticWorkspaceRoot(AutomaticRootState& state, IoInterface io,
                                                                    const StateAllocator& allocator,
                                                                    const AutomaticRootInputs& inputs) noexcept;
// Frees everything the state owns (the held folder, the record's root, the default's copy).
void releaseAutomaticRootState(AutomaticRootState& state) noexcept;

// Optional, 1 to 4,096 bytes, absolute, UTF-8, no NUL: InvalidArchiveTool.
[[nodiscard]] std::expected<void, Error> checkArchiveToolPath(std::string_view path) noexcept;
// The capability text runs are given when the local archive is enabled (paths already
// checked); JSON null stands for a path not given. OutOfMemory.
[[nodiscard]] std::expected<HistoryBytes, Error> buildLocalArchiveCapability(
    const StateAllocator& allocator, std::optional<std::string_view> pythonPath,
    std::optional<std::string_view> helperPath) noexcept;

}  // namespace app
