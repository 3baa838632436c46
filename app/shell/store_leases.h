// The store leases: each durable store under the state root is guarded by a lock file whose
// exclusive flock the primary holds for the whole run, so a second process of the same state
// root can never open a store the first one writes. Taking them never ends the start: a store
// that cannot be locked keeps its failure word and reports itself unavailable later.
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include "app/base/errors.h"
#include "app/shell/app_folders.h"
#include "app/stores/history_file_store.h"

namespace app::shell {

inline constexpr std::size_t kSkillFileMaxBytes = 524'288;

struct StoreLease {
  int folder = -1;
  int lockFile = -1;
  bool acquired = false;
  Error failure = Error::DirectoryUnavailable;  // when not acquired: WriterAlreadyActive or DirectoryUnavailable
};

// Opens (creating when missing, 0600) the lock file in the folder and takes its exclusive lock
// without waiting. WouldBlock: another process holds it.
std::expected<int, Error> acquireLockFile(int folder, std::string_view name);

// A start-up file read whole: bytes when present, nothing when absent, unavailable otherwise.
struct StartupFile {
  std::string bytes;
  bool present = false;
  bool unavailable = false;
};

struct StoreStartup {
  int workbenchFolder = -1;
  StoreLease mcp, history, checkpoints, attachments, fileChanges;
  std::string attachmentsPath;
  HistoryBytes historyBytes;
  bool historyUnavailable = false;
  StartupFile scheduledTasks, skillManagement, skillEnablement;
  bool skillSettingsUnavailable = true;  // the skill roots are registered by the skill library
};

// Creates the store folders, takes the leases and pre-reads the start-up files, in order.
void takeStoreLeases(const StoreFolders& folders, StoreStartup& out);
// Closes every lock file and folder handle (the locks end with them); safe to call again.
void releaseStoreLocks(StoreStartup& startup) noexcept;

// Reads name in the folder whole when it holds 1 to maxBytes bytes; a file that cannot be read,
// or whose bytes find no memory, is marked unavailable (a missing one is neither).
StartupFile readStartupFile(int folder, std::string_view name, std::size_t maxBytes) noexcept;

}  // namespace app::shell
