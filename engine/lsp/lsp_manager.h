// The language-server manager of one Session: the clients it started, by server and workspace
// root, and the keys whose server could not be found, started or initialised.
//
// - At most six clients exist or are starting at a time; a seventh key gets none (logged once
//   per refusal at warn, module "lsp") and is not remembered as failed.
// - A key whose start failed is never tried again while the manager lives.
// - The manager's lock is never held while a server starts, so different servers (and even one
//   key from two threads) may start at once; when two threads start the same key, the first to
//   finish is registered and handed to both, the other is shut down.
// - A registered client stays in the table when its server dies; requests to it then fail at
//   once, so a crashed server is not restarted either.
// - Destroying the manager makes its stop check answer true, shuts every client down and joins
//   every reader: no server process and no reader thread outlives it. No call may still be using
//   the manager then.
//
//   LspManager manager(LspManagerOptions{.workspaceDirectory = session.workingDirectory});
//   LspClient* client = acquireLspClient(manager, *row, workspace.root);   // null: none
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <unordered_map>
#include <unordered_set>

#include "engine/lsp/language_servers.h"
#include "engine/lsp/lsp_client.h"

namespace engine::lsp {

inline constexpr std::size_t kMaxLspClients = 6;

// How one wait of the edit diagnostics for a document ended (edit_diagnostics.h).
struct DiagnosticsWaitEvent {
  std::string absolutePath;
  // The version the wait was for, and whether the sync before it sent the text (false: the
  // server held that text already).
  std::uint64_t version = 0;
  bool sent = true;
  DiagnosticsWaitResult result;
};

struct LspManagerOptions {
  // The Session's working directory: relative paths are made absolute against it, and its git
  // repository is the workspace of files inside it. Empty: the process's current directory and
  // each file's own repository.
  std::string workspaceDirectory;
};

class LspManager {
 public:
  explicit LspManager(LspManagerOptions options = {});
  ~LspManager();
  LspManager(const LspManager&) = delete;
  LspManager& operator=(const LspManager&) = delete;

  [[nodiscard]] const std::string& workspaceDirectory() const noexcept { return workspaceDirectory_; }
  // True once the manager is being destroyed; every client's stop check asks this.
  [[nodiscard]] bool stopping() const noexcept { return stopping_.load(std::memory_order_acquire); }

  [[nodiscard]] std::size_t clientCountForTesting() const;
  // Called on the tool's thread after each wait for an edit's diagnostics. Set it before the
  // first edit.
  void setDiagnosticsWaitObserverForTesting(std::function<void(const DiagnosticsWaitEvent&)> observer);
  [[nodiscard]] bool keyFailedForTesting(const LanguageServerRow& row, std::string_view root) const;

 private:
  friend LspClient* acquireLspClient(LspManager& manager, const LanguageServerRow& row,
                                     std::string_view root);
  friend void markLspKeyFailed(LspManager& manager, std::string_view key);
  // Reads and replaces the diagnostics baselines of edit_diagnostics.h.
  friend struct DiagnosticsBaselineAccess;

  std::string workspaceDirectory_;
  std::atomic<bool> stopping_{false};
  mutable std::mutex mutex_;
  std::unordered_map<std::string, std::unique_ptr<LspClient>, LspKeyHash, std::equal_to<>> clients_;
  std::unordered_set<std::string, LspKeyHash, std::equal_to<>> failedKeys_;
  std::uint64_t pendingStarts_ = 0;
  // The fingerprints of each file's diagnostics at its last recording after an edit, by
  // absolute path; replaced, never removed.
  std::unordered_map<std::string, std::unordered_set<std::string, LspKeyHash, std::equal_to<>>,
                     LspKeyHash, std::equal_to<>>
      diagnosticsBaselines_;
  std::function<void(const DiagnosticsWaitEvent&)> diagnosticsWaitObserver_;
};

// The client key: the row's name, one NUL byte, the root.
[[nodiscard]] std::string lspClientKey(const LanguageServerRow& row, std::string_view root);

// The client for the row and root, started and initialised when there is none yet; null when
// the key failed before, the limit is reached, or the server cannot be found, started or
// initialised (the key then fails for good). May block for the whole start (up to 12 s of
// "initialize"). The client lives as long as the manager.
[[nodiscard]] LspClient* acquireLspClient(LspManager& manager, const LanguageServerRow& row,
                                          std::string_view root);

// Remembers the key as failed.
void markLspKeyFailed(LspManager& manager, std::string_view key);

}  // namespace engine::lsp
