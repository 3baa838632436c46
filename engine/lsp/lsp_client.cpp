#include "engine/lsp/lsp_client.h"

#include <fcntl.h>
#include <poll.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <chrono>
#include <limits>
#include <new>
#include <stdexcept>

#include <fmt/format.h>

#include "engine/lsp/lsp_framing.h"
#include "engine/lsp/lsp_requests.h"
#include "engine/support/captured_child.h"
#include "engine/support/clock.h"
#include "engine/tools/capture/pipe_write.h"
#include "platform/json/document.h"
#include "platform/thread/thread_name.h"

namespace engine::lsp {
namespace {

namespace json = platform::json;

// Servers run with the engine's environment less its credentials, as shell children and
// hooks do.
constexpr std::string_view kHiddenCredentialVariable = "QUARNIKS_KG_API_KEY";
constexpr std::size_t kReaderStackBytes = std::size_t{16} << 20;
constexpr int kKillWaitMs = 2000;
constexpr int kExitGraceMs = 500;
// How long each of the two farewell messages may take to write.
constexpr std::int64_t kShutdownWriteMs = 500;

// Waits up to timeoutMs for the process to end (its pidfd turns readable).
void waitForExit(const support::ChildProcess& process, int timeoutMs) noexcept {
  if (process.pidfd() < 0) return;
  const std::int64_t deadline = support::tickMillis() + timeoutMs;
  for (;;) {
    const std::int64_t left = deadline - support::tickMillis();
    if (left <= 0) return;
    pollfd p{process.pidfd(), POLLIN, 0};
    const int r = ::poll(&p, 1, static_cast<int>(left));
    if (r < 0 && errno == EINTR) continue;
    return;
  }
}

// A non-negative integer that fits 32 bits; 0 for everything else.
std::uint32_t position(const json::Node& object, std::string_view key) {
  const std::optional<json::Node> v = object.find(key);
  if (!v) return 0;
  const auto n = v->asUint64();
  if (!n || *n > std::numeric_limits<std::uint32_t>::max()) return 0;
  return static_cast<std::uint32_t>(*n);
}

std::string stringMember(const json::Node& object, std::string_view key) {
  const std::optional<json::Node> v = object.find(key);
  if (!v) return {};
  const auto s = v->asString();
  return s ? std::string(*s) : std::string();
}

std::uint8_t severityOf(const json::Node& element) {
  const std::optional<json::Node> v = element.find("severity");
  if (!v) return 1;
  const auto n = v->asInt64();
  if (!n) {
    // Integers beyond 64 bits are still integers above 4.
    return v->asUint64() ? 4 : 1;
  }
  if (*n >= 1 && *n <= 4) return static_cast<std::uint8_t>(*n);
  return 4;
}

// The diagnostics list of a publication; elements without a usable range are skipped.
std::vector<LspDiagnostic> diagnosticsOf(const json::Node& params) {
  std::vector<LspDiagnostic> list;
  const std::optional<json::Node> array = params.find("diagnostics");
  if (!array || !array->isArray()) return list;
  for (const json::Node element : array->elements()) {
    if (!element.isObject()) continue;
    const std::optional<json::Node> range = element.find("range");
    if (!range || !range->isObject()) continue;
    const std::optional<json::Node> start = range->find("start");
    if (!start || !start->isObject()) continue;
    std::optional<json::Node> end = range->find("end");
    if (!end) end = start;
    if (!end->isObject()) continue;
    LspDiagnostic d;
    d.startLine = position(*start, "line");
    d.startCharacter = position(*start, "character");
    d.endLine = position(*end, "line");
    d.endCharacter = position(*end, "character");
    d.severity = severityOf(element);
    d.message = stringMember(element, "message");
    d.code = stringMember(element, "code");
    d.source = stringMember(element, "source");
    list.push_back(std::move(d));
  }
  return list;
}

// The id of a message as a decimal text, when it is an integer.
std::optional<std::string> usableId(const std::optional<json::Node>& id) {
  if (!id) return std::nullopt;
  if (const auto n = id->asInt64()) return fmt::format("{}", *n);
  if (const auto n = id->asUint64()) return fmt::format("{}", *n);
  return std::nullopt;
}

}  // namespace

// ---------------------------------------------------------------------------------------------
// Starting

std::expected<LspServerProcess, Error> spawnLspServerProcess(std::span<const std::string> argv) {
  try {
    auto command = support::buildCommandLine(argv);
    if (!command) return std::unexpected(command.error());
    const support::ChildEnvironment env =
        support::ChildEnvironment::inheritedWithout({kHiddenCredentialVariable});
    LspServerProcess server;
    std::expected<support::ChildProcess, support::SpawnFailure> child =
        std::unexpected(support::SpawnFailure{});
    {
      // The pipes are made and the child's ends closed under the spawn lock, so a child that
      // another thread starts meanwhile never holds a server's pipe end.
      std::lock_guard lock(support::engineSpawnLock());
      int in[2];
      int out[2];
      if (::pipe2(in, O_CLOEXEC) != 0) return std::unexpected(Error::PipeFailed);
      support::UniqueFd inRead(in[0]);
      server.input.reset(in[1]);
      if (::pipe2(out, O_CLOEXEC) != 0) return std::unexpected(Error::PipeFailed);
      server.output.reset(out[0]);
      support::UniqueFd outWrite(out[1]);
      // Standard error is not listed, so it is /dev/null: nobody would read it, and a server
      // blocked on a full error pipe would stop answering.
      const std::array<int, 2> stdio{inRead.get(), outWrite.get()};
      child = support::createProcessInheriting(*command, {}, stdio, env.pointers());
    }
    if (!child) return std::unexpected(support::classifySpawnFailure(child.error()));
    server.process = std::move(*child);
    return server;
  } catch (const std::bad_alloc&) {
    return std::unexpected(Error::OutOfMemory);
  }
}

std::expected<std::unique_ptr<LspClient>, Error> spawnLspClient(std::span<const std::string> argv,
                                                                bool firstPublishPartial,
                                                                LspStopCheck stopCheck) {
  std::unique_ptr<LspClient> client;
  try {
    client.reset(new LspClient());
  } catch (const std::bad_alloc&) {
    return std::unexpected(Error::OutOfMemory);
  }
  auto server = spawnLspServerProcess(argv);
  if (!server) return std::unexpected(Error::SpawnFailed);
  client->pid_ = server->process.pid();
  client->process_ = std::move(server->process);
  // Only the engine's end: the server's read end is a file description of its own.
  const int flags = ::fcntl(server->input.get(), F_GETFL);
  if (flags < 0 || ::fcntl(server->input.get(), F_SETFL, flags | O_NONBLOCK) != 0) {
    client->shutDown_ = true;  // the server is killed and reaped as the client goes
    return std::unexpected(Error::SpawnFailed);
  }
  client->input_ = std::move(server->input);
  client->output_ = std::move(server->output);
  client->stopCheck_ = std::move(stopCheck);
  client->firstPublishPartial_ = firstPublishPartial;

  // A thread of our own size: the reader parses nested server messages.
  pthread_attr_t attr;
  if (::pthread_attr_init(&attr) != 0) return std::unexpected(Error::OutOfMemory);
  const bool sized = ::pthread_attr_setstacksize(&attr, kReaderStackBytes) == 0;
  const bool started =
      sized && ::pthread_create(&client->reader_, &attr, &LspClient::readerEntry, client.get()) == 0;
  if (started) platform::nameThread(client->reader_, "dvz-lsp-read");
  ::pthread_attr_destroy(&attr);
  if (!started) {
    // The server is killed and reaped as the client goes; there is no reader to join.
    client->shutDown_ = true;
    return std::unexpected(Error::Unexpected);
  }
  client->readerStarted_ = true;
  return client;
}

// ---------------------------------------------------------------------------------------------
// Writing

std::expected<void, Error> LspClient::writeMessage(std::string_view body,
                                                   std::optional<std::int64_t> deadlineMs) {
  std::string header;
  try {
    header = formatLspHeader(body.size());
  } catch (const std::bad_alloc&) {
    return std::unexpected(Error::OutOfMemory);
  }
  std::unique_lock lock(writeMutex_, std::defer_lock);
  if (!deadlineMs) {
    lock.lock();
  } else if (!lock.try_lock_for(std::chrono::milliseconds(
                 std::max<std::int64_t>(*deadlineMs - support::tickMillis(), 0)))) {
    return std::unexpected(Error::Timeout);
  }
  if (!input_.valid()) return std::unexpected(Error::WriteFailed);
  for (std::string_view part : {std::string_view(header), body}) {
    while (!part.empty()) {
      auto wrote = tools::writePipeWithDeadline(input_.get(), part, deadlineMs);
      if (!wrote) return std::unexpected(wrote.error() == Error::Timeout ? Error::Timeout : Error::WriteFailed);
      part.remove_prefix(*wrote);
    }
  }
  return {};
}

std::expected<void, Error> writeLspMessage(LspClient& client, std::string_view body) {
  return client.writeMessage(body, std::nullopt);
}

// ---------------------------------------------------------------------------------------------
// The reader thread

void* LspClient::readerEntry(void* self) noexcept {
  static_cast<LspClient*>(self)->runReader();
  return nullptr;
}

bool LspClient::stopRequested() const { return stopCheck_ && stopCheck_(); }

void LspClient::runReader() noexcept {
  LspFrameReader reader(output_.get(), stopCheck_);
  // Bodies (a response can be megabytes) are read in place; the buffers serve every message.
  json::Document document;
  while (auto body = reader.next()) {
    try {
      handleMessage(document, *body);
    } catch (const std::bad_alloc&) {
      // A message that cannot be handled is dropped; the stream itself is still sound.
    } catch (const std::length_error&) {
    }
  }
  {
    std::lock_guard lock(mutex_);
    running_ = false;
  }
  cv_.notify_all();
}

void LspClient::handleMessage(json::Document& document, std::string_view body) {
  auto parsed = document.parse(body);
  if (!parsed || !parsed->isObject()) return;
  const json::Node message = *parsed;
  const std::optional<json::Node> id = message.find("id");
  const std::optional<json::Node> method = message.find("method");
  const bool hasId = id && !id->isNull();

  if (method && method->isString()) {
    if (hasId) {
      // The engine offers no server-side features: every request of the server is refused, so
      // a server waiting for an answer (configuration, registration, progress) goes on.
      if (const auto text = usableId(id)) {
        std::string answer;
        answer.reserve(83);
        answer += R"({"jsonrpc":"2.0","id":)";
        answer += *text;
        answer += R"(,"error":{"code":-32601,"message":"method not found"}})";
        (void)writeMessage(answer, std::nullopt);
      }
      return;
    }
    const std::optional<json::Node> params = message.find("params");
    if (*method->asString() == "textDocument/publishDiagnostics" && params) {
      storePublication(*params);
    }
    return;
  }

  const std::optional<json::Node> error = message.find("error");
  const bool isResponse = message.find("result").has_value() || (error && !error->isNull());
  if (!hasId || !isResponse) return;
  const auto key = id->asUint64();
  if (!key) return;
  {
    std::lock_guard lock(mutex_);
    const auto it = pending_.find(*key);
    if (it == pending_.end()) return;  // nobody waits for it (any more)
    try {
      it->second->body.emplace(body);
    } catch (const std::bad_alloc&) {
      it->second->body.reset();
    }
    it->second->done = true;
  }
  cv_.notify_all();
}

void LspClient::storePublication(const json::Node& params) {
  if (!params.isObject()) return;
  const std::optional<json::Node> uri = params.find("uri");
  if (!uri || !uri->isString()) return;
  std::string key = pathFromFileUri(*uri->asString());
  const std::optional<json::Node> version = params.find("version");
  StoredDiagnostics stored;
  stored.version = version && version->asInt64() ? *version->asInt64() : -1;
  stored.diagnostics = diagnosticsOf(params);

  bool counted = true;
  {
    std::lock_guard lock(mutex_);
    try {
      diagnostics_.insert_or_assign(key, std::move(stored));
    } catch (const std::bad_alloc&) {
      // Not stored, but still counted below: a waiter must not miss that the server spoke.
    }
    if (firstPublishPartial_ && !firstPublicationsSeen_.contains(key)) {
      try {
        firstPublicationsSeen_.insert(std::move(key));
        counted = false;
      } catch (const std::bad_alloc&) {
      }
    }
    if (counted) {
      ++generation_;
      if (const auto it = diagnostics_.find(key); it != diagnostics_.end()) {
        it->second.generation = generation_;
      }
    }
  }
  if (counted) cv_.notify_all();
}

// ---------------------------------------------------------------------------------------------
// Reading the client

bool LspClient::running() const {
  std::lock_guard lock(mutex_);
  return running_;
}

std::uint64_t LspClient::diagnosticsGeneration() const {
  std::lock_guard lock(mutex_);
  return generation_;
}

std::optional<StoredDiagnostics> LspClient::storedDiagnostics(std::string_view path) const {
  std::lock_guard lock(mutex_);
  const auto it = diagnostics_.find(path);
  if (it == diagnostics_.end()) return std::nullopt;
  return it->second;
}

std::uint64_t LspClient::waitForDiagnosticsAfter(std::uint64_t after, std::int64_t timeoutMs) {
  const std::int64_t deadline = support::tickMillis() + (timeoutMs > 0 ? timeoutMs : 0);
  std::unique_lock lock(mutex_);
  while (generation_ <= after && running_ && !stopRequested()) {
    const std::int64_t left = deadline - support::tickMillis();
    if (left <= 0) break;
    cv_.wait_for(lock, std::chrono::milliseconds(std::min<std::int64_t>(left, kLspWaitSliceMs)));
  }
  return generation_;
}

DiagnosticsWaitResult LspClient::waitForDocumentDiagnostics(std::string_view absolutePath,
                                                            const LspSyncMark& mark,
                                                            std::int64_t timeoutMs) {
  const std::int64_t deadline = support::tickMillis() + (timeoutMs > 0 ? timeoutMs : 0);
  const auto awaited = [&]() -> std::optional<std::int64_t> {
    const auto it = diagnostics_.find(absolutePath);
    if (it == diagnostics_.end() || it->second.generation == 0) return std::nullopt;
    const StoredDiagnostics& stored = it->second;
    if (stored.version >= 0) {
      if (static_cast<std::uint64_t>(stored.version) >= mark.version) return stored.version;
      return std::nullopt;
    }
    if (stored.generation > mark.generation) return stored.version;
    return std::nullopt;
  };
  std::unique_lock lock(mutex_);
  for (;;) {
    if (const auto version = awaited()) {
      return {.end = DiagnosticsWaitEnd::Published, .publishedVersion = *version};
    }
    if (!running_) return {.end = DiagnosticsWaitEnd::ServerGone};
    if (stopRequested()) return {.end = DiagnosticsWaitEnd::Stopped};
    const std::int64_t left = deadline - support::tickMillis();
    if (left <= 0) return {.end = DiagnosticsWaitEnd::Deadline};
    cv_.wait_for(lock, std::chrono::milliseconds(std::min<std::int64_t>(left, kLspWaitSliceMs)));
  }
}

// ---------------------------------------------------------------------------------------------
// Ending

void LspClient::shutdown() noexcept {
  if (shutDown_) return;
  shutDown_ = true;
  try {
    // The writes have deadlines: a server that stopped reading its input must not hold up the
    // end of its client.
    (void)request("shutdown", std::nullopt, kLspShutdownTimeoutMs, support::tickMillis() + kShutdownWriteMs);
    (void)notify("exit", std::nullopt, support::tickMillis() + kShutdownWriteMs);
  } catch (...) {
    // Best effort: the server is killed below whatever it answered.
  }
  // The input is closed under the write lock, so that no write (an answer of the reader) still
  // uses the descriptor when its number goes back to the system. A writer stuck on the full pipe
  // of a server that reads nothing keeps the lock until the server is gone.
  if (!writeMutex_.try_lock_for(std::chrono::milliseconds(kShutdownWriteMs))) {
    process_.killGroup();
    writeMutex_.lock();
  }
  input_.reset();
  writeMutex_.unlock();
  // A server that heeds "exit" (or the end of its input) ends by itself and leaves its caches
  // in order; whatever is left of its group after a short grace is killed.
  waitForExit(process_, kExitGraceMs);
  process_.killGroup();
  waitForExit(process_, kKillWaitMs);
  (void)process_.wait();
  // The killed group closed the server's output, so the reader's read ends.
  if (readerStarted_) {
    (void)::pthread_join(reader_, nullptr);
    readerStarted_ = false;
  }
  output_.reset();
}

LspClient::~LspClient() {
  shutdown();
  // A client whose reader never started still owns its process: ChildProcess ends it.
}

void shutdownLspClient(std::unique_ptr<LspClient> client) noexcept { client.reset(); }

}  // namespace engine::lsp
