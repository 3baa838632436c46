// One running language server: its process and pipes, the reader thread that takes its
// messages apart, the requests waiting for answers, the diagnostics it published and the
// documents opened on it.
//
// Process: standard input and output are pipes made close-on-exec under the engine spawn lock,
// standard error is /dev/null, the server runs in a process group of its own with the engine's
// environment less QUARNIKS_KG_API_KEY, in the engine's current directory.
//
// Reader thread (16 MiB stack, one per client): answers every request of the server with
// "method not found", hands responses to the waiting request of their id, stores
// "textDocument/publishDiagnostics" by file path (the URI decoded), and ignores the rest. It
// ends when the server closes its output, breaks the framing or the stop check answers true;
// the client is then dead (running() false): waiting requests wake and later ones fail at once.
//
// Threads: any number of tool threads may send on one client at once. Messages are written
// whole under a write lock of their own; the client's lock (never held while writing) guards the
// request table, the diagnostics, the open documents and the running flag, and its condition
// variable wakes every waiter on each filled response, counted publication and the reader's end.
//
// Ending: destroying a client (shutdownLspClient) asks the server to shut down, tells it to
// exit, closes its input, gives it 500 ms to end by itself, kills its group, reaps it and joins
// the reader; no process or thread of the client outlives it.
#pragma once

#include <pthread.h>
#include <sys/types.h>

#include <condition_variable>
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "engine/support/errors.h"
#include "engine/support/file_io.h"
#include "engine/support/spawn.h"
#include "platform/json/document.h"

namespace engine::lsp {

// One diagnostic as the server sent it (positions zero-based).
struct LspDiagnostic {
  std::string message;
  std::string code;    // empty when absent or not a string
  std::string source;  // empty when absent or not a string
  std::uint32_t startLine = 0;
  std::uint32_t startCharacter = 0;
  std::uint32_t endLine = 0;
  std::uint32_t endCharacter = 0;
  std::uint8_t severity = 1;  // 1 error, 2 warning, 3 information, 4 hint

  friend bool operator==(const LspDiagnostic&, const LspDiagnostic&) = default;
};

// The latest diagnostics of one file: each publication replaces the list, also by an empty one.
struct StoredDiagnostics {
  std::vector<LspDiagnostic> diagnostics;
  std::int64_t version = -1;  // the publication's "version"; -1 when it had none
  // The diagnostics generation this publication brought the client to; 0 for a first
  // publication that was not counted (a server whose first publication is partial).
  std::uint64_t generation = 0;
};

// What a document sync left the server with, for the wait for its diagnostics.
struct LspSyncMark {
  // The client's diagnostics generation just before the text was sent.
  std::uint64_t generation = 0;
  // The document version the server holds the text as.
  std::uint64_t version = 0;
  // False when the server held exactly this text already: nothing was sent, and `generation`
  // is the mark of the sync that sent it.
  bool sent = true;
};

// Why a wait for a document's diagnostics ended.
enum class DiagnosticsWaitEnd : std::uint8_t {
  // The server published for the document at the awaited version or a later one (a server
  // that publishes without versions: for the document after the sync).
  Published = 0,
  Deadline = 1,
  ServerGone = 2,  // the reader ended
  Stopped = 3,     // the stop check answered true
};

struct DiagnosticsWaitResult {
  DiagnosticsWaitEnd end = DiagnosticsWaitEnd::Deadline;
  // The version of the publication that ended the wait; -1 for one without a version or when
  // none did.
  std::int64_t publishedVersion = -1;
};

// Asked by the reader and by waiting requests; true makes them give up.
using LspStopCheck = std::function<bool()>;

// Byte-exact keys looked up by string_view.
struct LspKeyHash {
  using is_transparent = void;
  std::size_t operator()(std::string_view s) const noexcept { return std::hash<std::string_view>{}(s); }
};

class LspClient {
 public:
  LspClient(const LspClient&) = delete;
  LspClient& operator=(const LspClient&) = delete;
  ~LspClient();  // the steps of shutdownLspClient

  [[nodiscard]] pid_t pid() const noexcept { return pid_; }
  // False once the reader thread has ended.
  [[nodiscard]] bool running() const;
  // The number of counted diagnostics publications so far.
  [[nodiscard]] std::uint64_t diagnosticsGeneration() const;
  // The stored diagnostics of a file path, or none when the server published none for it.
  [[nodiscard]] std::optional<StoredDiagnostics> storedDiagnostics(std::string_view path) const;
  // Waits, in slices of 150 ms and at most timeoutMs in all, until the generation passes
  // `after`, the reader ends or the stop check answers true; returns the generation then.
  [[nodiscard]] std::uint64_t waitForDiagnosticsAfter(std::uint64_t after, std::int64_t timeoutMs);
  // Waits, at most timeoutMs, until the server has published for the document at the version
  // of the sync or later (a publication without a version: one counted after the sync), the
  // reader ends or the stop check answers true (asked every 150 ms). Publications for other
  // files, and older versions of this one, do not end it. Returns at once when the awaited
  // publication is already stored.
  [[nodiscard]] DiagnosticsWaitResult waitForDocumentDiagnostics(std::string_view absolutePath,
                                                                 const LspSyncMark& mark,
                                                                 std::int64_t timeoutMs);

 private:
  friend std::expected<std::unique_ptr<LspClient>, Error> spawnLspClient(
      std::span<const std::string> argv, bool firstPublishPartial, LspStopCheck stopCheck);
  friend std::expected<void, Error> writeLspMessage(LspClient& client, std::string_view body);
  friend std::expected<std::string, Error> sendLspRequest(LspClient& client, std::string_view method,
                                                          std::optional<std::string_view> params,
                                                          std::int64_t timeoutMs);
  friend std::expected<void, Error> sendLspNotification(LspClient& client, std::string_view method,
                                                        std::optional<std::string_view> params);
  friend std::expected<LspSyncMark, Error> syncLspDocument(LspClient& client,
                                                           std::string_view absolutePath,
                                                           std::string_view text);

  // A document opened on the server: the version it holds, the SHA-256 of that text and the
  // diagnostics generation just before the text was sent.
  struct OpenDocument {
    std::uint64_t version = 0;
    std::string textDigest;
    std::uint64_t syncGeneration = 0;
  };

  // Where a waiting request's response lands; lives on the requester's stack.
  struct ResponseSlot {
    std::optional<std::string> body;
    bool done = false;
  };

  LspClient() = default;
  // One framed message. A deadline (support::tickMillis) bounds the wait for the write lock and
  // for room in the pipe (Timeout); without one both wait as long as it takes.
  [[nodiscard]] std::expected<void, Error> writeMessage(std::string_view body,
                                                        std::optional<std::int64_t> deadlineMs);
  [[nodiscard]] std::expected<std::string, Error> request(std::string_view method,
                                                          std::optional<std::string_view> params,
                                                          std::int64_t timeoutMs,
                                                          std::optional<std::int64_t> writeDeadlineMs);
  [[nodiscard]] std::expected<void, Error> notify(std::string_view method,
                                                  std::optional<std::string_view> params,
                                                  std::optional<std::int64_t> writeDeadlineMs);
  static void* readerEntry(void* self) noexcept;
  void runReader() noexcept;
  void handleMessage(platform::json::Document& document, std::string_view body);
  void storePublication(const platform::json::Node& params);
  [[nodiscard]] bool stopRequested() const;
  void shutdown() noexcept;

  // Process and pipes. input_ (non-blocking, so that a write can have a deadline) is guarded by
  // writeMutex_; output_ belongs to the reader.
  support::ChildProcess process_;
  pid_t pid_ = -1;
  support::UniqueFd input_;
  support::UniqueFd output_;
  LspStopCheck stopCheck_;
  pthread_t reader_{};
  bool readerStarted_ = false;
  bool shutDown_ = false;
  bool firstPublishPartial_ = false;

  std::timed_mutex writeMutex_;
  // One document sync at a time, so a server sees a document's versions in order.
  std::mutex syncMutex_;

  mutable std::mutex mutex_;
  std::condition_variable cv_;
  std::unordered_map<std::uint64_t, ResponseSlot*> pending_;
  std::uint64_t nextRequestId_ = 1;
  std::unordered_map<std::string, StoredDiagnostics, LspKeyHash, std::equal_to<>> diagnostics_;
  std::unordered_map<std::string, OpenDocument, LspKeyHash, std::equal_to<>> openDocuments_;
  std::unordered_set<std::string, LspKeyHash, std::equal_to<>> firstPublicationsSeen_;
  std::uint64_t generation_ = 0;
  bool running_ = true;
};

// The server's end of the pipes, as the engine keeps them.
struct LspServerProcess {
  support::ChildProcess process;
  support::UniqueFd input;   // the server's standard input, written by the engine
  support::UniqueFd output;  // the server's standard output, read by the engine
};

// Starts argv (the program's path first). PipeFailed, ChildChdirFailed, ChildExecFailed,
// SpawnFailed, OutOfMemory.
[[nodiscard]] std::expected<LspServerProcess, Error> spawnLspServerProcess(
    std::span<const std::string> argv);

// A started client: the server running, its reader thread running, not yet initialised.
// SpawnFailed (any failure of the start), Unexpected (no reader thread; the server is killed),
// OutOfMemory.
[[nodiscard]] std::expected<std::unique_ptr<LspClient>, Error> spawnLspClient(
    std::span<const std::string> argv, bool firstPublishPartial, LspStopCheck stopCheck);

// Writes one framed message (header, then body) under the client's write lock. WriteFailed when
// a write fails (EPIPE once the server is gone) or the input is closed.
[[nodiscard]] std::expected<void, Error> writeLspMessage(LspClient& client, std::string_view body);

// Ends the server and frees the client: "shutdown" (2000 ms), "exit", input closed, up to 500 ms
// for the server to end by itself, the group killed and reaped (waiting up to 2000 ms), the
// reader joined.
void shutdownLspClient(std::unique_ptr<LspClient> client) noexcept;

}  // namespace engine::lsp
