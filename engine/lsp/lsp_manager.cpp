#include "engine/lsp/lsp_manager.h"

#include <new>
#include <utility>
#include <vector>

#include "engine/lsp/lsp_requests.h"
#include "engine/support/logger.h"

namespace engine::lsp {
namespace {

// The longest root URI a server is started for, its terminating NUL included.
constexpr std::size_t kRootUriBytes = 98318;

// Counts a start in progress for as long as it lives.
class PendingStart {
 public:
  PendingStart(std::mutex& mutex, std::uint64_t& pending) : mutex_(mutex), pending_(pending) {}
  ~PendingStart() {
    std::lock_guard lock(mutex_);
    --pending_;
  }
  PendingStart(const PendingStart&) = delete;
  PendingStart& operator=(const PendingStart&) = delete;

 private:
  std::mutex& mutex_;
  std::uint64_t& pending_;
};

// Starts and initialises one server; null on any failure (the started client is shut down).
std::unique_ptr<LspClient> startClient(const LanguageServerRow& row, std::string_view root,
                                       LspStopCheck stopCheck) {
  const auto program = findExecutableInPath(row.command, kLspMaxPathBytes);
  if (!program) return nullptr;
  std::vector<std::string> argv;
  argv.reserve(1 + row.arguments.size());
  argv.push_back(*program);
  for (const std::string_view a : row.arguments) argv.emplace_back(a);
  auto client = spawnLspClient(argv, row.firstPublishPartial, std::move(stopCheck));
  if (!client) return nullptr;
  const std::string rootUri = fileUriFromPath(root);
  if (rootUri.size() >= kRootUriBytes) return nullptr;  // the client is shut down as it goes
  if (!lspInitialize(**client, rootUri)) return nullptr;
  return std::move(*client);
}

}  // namespace

LspManager::LspManager(LspManagerOptions options)
    : workspaceDirectory_(std::move(options.workspaceDirectory)) {}

LspManager::~LspManager() {
  stopping_.store(true, std::memory_order_release);
  decltype(clients_) clients;
  {
    std::lock_guard lock(mutex_);
    clients.swap(clients_);
  }
  // With the stop check answering true, "shutdown" is written but not waited for, and each
  // reader ends at its next look at the check if the server's output stays open.
  for (auto& [key, client] : clients) shutdownLspClient(std::move(client));
}

void LspManager::setDiagnosticsWaitObserverForTesting(
    std::function<void(const DiagnosticsWaitEvent&)> observer) {
  std::lock_guard lock(mutex_);
  diagnosticsWaitObserver_ = std::move(observer);
}

std::size_t LspManager::clientCountForTesting() const {
  std::lock_guard lock(mutex_);
  return clients_.size();
}

bool LspManager::keyFailedForTesting(const LanguageServerRow& row, std::string_view root) const {
  const std::string key = lspClientKey(row, root);
  std::lock_guard lock(mutex_);
  return failedKeys_.contains(key);
}

std::string lspClientKey(const LanguageServerRow& row, std::string_view root) {
  std::string key;
  key.reserve(row.name.size() + 1 + root.size());
  key += row.name;
  key += '\0';
  key += root;
  return key;
}

void markLspKeyFailed(LspManager& manager, std::string_view key) {
  try {
    std::string copy(key);
    std::lock_guard lock(manager.mutex_);
    manager.failedKeys_.insert(std::move(copy));
  } catch (const std::bad_alloc&) {
  }
}

LspClient* acquireLspClient(LspManager& manager, const LanguageServerRow& row, std::string_view root) {
  std::string key;
  try {
    key = lspClientKey(row, root);
  } catch (const std::bad_alloc&) {
    return nullptr;
  }
  {
    std::lock_guard lock(manager.mutex_);
    if (manager.failedKeys_.contains(key)) return nullptr;
    if (const auto it = manager.clients_.find(key); it != manager.clients_.end()) {
      return it->second.get();
    }
    if (manager.clients_.size() + manager.pendingStarts_ >= kMaxLspClients) {
      support::logCallSite("lsp", support::LogLevel::Warn,
                           "client limit reached ({}), skipping spawn for {}", kMaxLspClients,
                           row.name);
      return nullptr;
    }
    ++manager.pendingStarts_;
  }
  PendingStart pending(manager.mutex_, manager.pendingStarts_);

  std::unique_ptr<LspClient> client;
  try {
    client = startClient(row, root, [&manager] { return manager.stopping(); });
  } catch (const std::bad_alloc&) {
    client.reset();
  }
  if (!client) {
    markLspKeyFailed(manager, key);
    return nullptr;
  }

  std::unique_ptr<LspClient> loser;
  LspClient* registered = nullptr;
  try {
    std::lock_guard lock(manager.mutex_);
    auto [it, inserted] = manager.clients_.try_emplace(key, nullptr);
    if (inserted) {
      it->second = std::move(client);
    } else {
      loser = std::move(client);  // another thread registered this key first
    }
    registered = it->second.get();
  } catch (const std::bad_alloc&) {
    loser = std::move(client);
    registered = nullptr;
  }
  // Shut down outside the manager's lock: it waits for the server.
  shutdownLspClient(std::move(loser));
  return registered;
}

}  // namespace engine::lsp
