#include "app/mcp/mcp_stdio_transport.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/stat.h>
#include <sys/uio.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <charconv>
#include <cstring>
#include <memory>
#include <memory_resource>
#include <mutex>
#include <new>
#include <optional>
#include <string>
#include <string_view>

#include "app/mcp/wiped_room.h"
#include "platform/json/document.h"
#include "platform/process/spawn.h"
#include "platform/thread/record_thread.h"
#include "platform/thread/thread_name.h"

namespace app::mcp {
namespace {

constexpr std::size_t kReadBuffer = 4096;
constexpr std::int64_t kCancelPollNs = 5'000'000;

// Why an exchange failed, before it becomes a transport code.
enum class Failure : std::uint8_t { deadline, pipe, cancelled, internal, lineRule, ended, tooLong };

McpTransportCode codeOf(Failure failure) noexcept {
  switch (failure) {
    case Failure::deadline:
      return McpTransportCode::timedOut;
    case Failure::pipe:
      return McpTransportCode::processUnavailable;
    case Failure::cancelled:
      return McpTransportCode::cancelled;
    case Failure::internal:
    case Failure::lineRule:
    case Failure::ended:
    case Failure::tooLong:
      break;
  }
  return McpTransportCode::unusable;
}

std::int64_t monotonicNs() noexcept {
  timespec now{};
  ::clock_gettime(CLOCK_MONOTONIC, &now);
  return static_cast<std::int64_t>(now.tv_sec) * 1'000'000'000 + now.tv_nsec;
}

void closeFd(int& fd) noexcept {
  if (fd >= 0) ::close(fd);
  fd = -1;
}

// A block of the context's allocator, with the 4096-byte read buffer in it.
struct StdioProcess {
  platform::process::ChildProcess child;
  int input = -1;   // our end of the child's standard input (non-blocking)
  int output = -1;  // our end of the child's standard output (non-blocking)
  // The thread that reads the child's standard error, started over this record (so that its start
  // takes no block of its own) with the pipe's end and the note it writes to.
  platform::RecordThread drain;  // joinable while it runs and is to be joined
  int errorOutput = -1;
  std::shared_ptr<McpServerFailureNote> note;
  std::atomic<bool> stopped{false};
  std::atomic<bool> drained{false};  // the standard error pipe ended
  std::array<char, kReadBuffer> buffer{};
  std::size_t begin = 0;
  std::size_t end = 0;

  // Kills the child's group once, whoever asks first.
  void kill() noexcept {
    if (!stopped.exchange(true)) child.killGroup();
  }
};

// A block of the context's allocator.
struct StdioConnection {
  McpStdioContext* context = nullptr;
  StateRecord<StdioProcess> process;
  std::mutex lock;
  bool closed = false;
};

void giveSlotBack(McpStdioContext& context) noexcept {
  std::uint64_t live = context.liveConnections.load();
  do {
    if (live == 0) mcpFatal("MCP stdio connection reference underflow");
  } while (!context.liveConnections.compare_exchange_weak(live, live - 1));
}

// Gives the record's block back to the context's allocator once the child is gone.
void stopProcess(StateRecord<StdioProcess> process) noexcept {
  if (!process) return;
  process->kill();
  process->drain.join();
  closeFd(process->input);
  closeFd(process->output);
  wipeBytes(process->buffer.data(), process->buffer.size());
  process->child = platform::process::ChildProcess();  // reaps
}

// Standard error, read until the pipe ends; its last bytes are kept in the note.
void* drainStandardError(void* record) noexcept {
  StdioProcess* const process = static_cast<StdioProcess*>(record);
  const int fd = process->errorOutput;
  const std::shared_ptr<McpServerFailureNote>& note = process->note;
  std::array<char, kReadBuffer> piece{};
  for (;;) {
    const ssize_t got = ::read(fd, piece.data(), piece.size());
    if (got < 0 && errno == EINTR) continue;
    if (got <= 0) break;
    if (note) {
      std::lock_guard guard(note->lock);
      appendMcpErrorTail(note->errorTail, std::string_view(piece.data(), static_cast<std::size_t>(got)));
    }
    wipeBytes(piece.data(), static_cast<std::size_t>(got));
  }
  wipeBytes(piece.data(), piece.size());
  ::close(fd);
  process->drained.store(true);
  return nullptr;
}

// Writes why the exchange failed into the context's note. For an output that ended or a pipe
// that broke, it waits (a little) for the child to end and for its last error output, so the
// status and the tail are the child's last words.
void noteFailure(McpStdioContext& context, StdioProcess& process, Failure failure, std::uint32_t timeoutMs) noexcept {
  if (!context.note || failure == Failure::cancelled || failure == Failure::internal) return;
  McpFailureReport report;
  switch (failure) {
    case Failure::deadline:
      report.reason = McpFailureReason::timedOut;
      report.timeoutMs = timeoutMs;
      break;
    case Failure::tooLong:
      report.reason = McpFailureReason::lineTooLong;
      break;
    case Failure::ended:
    case Failure::pipe: {
      report.reason = McpFailureReason::outputClosed;
      const int pidfd = process.child.pidfd();
      if (pidfd >= 0 && !process.stopped.load()) {
        pollfd p{pidfd, POLLIN, 0};
        int ready = -1;
        do {
          ready = ::poll(&p, 1, 2000);
        } while (ready < 0 && errno == EINTR);
        // Read without reaping: the child stays a zombie, so its group can still be killed
        // and the close reaps it as before.
        siginfo_t info{};
        if (ready == 1 && ::waitid(P_PID, static_cast<id_t>(process.child.pid()), &info, WEXITED | WNOWAIT | WNOHANG) == 0 &&
            info.si_pid == process.child.pid()) {
          report.reason = McpFailureReason::exited;
          report.exitStatus = info.si_code == CLD_EXITED ? info.si_status : 128 + info.si_status;
        }
      }
      for (int i = 0; i < 200 && !process.drained.load(); ++i) ::usleep(5000);
      break;
    }
    default:
      return;
  }
  std::lock_guard guard(context.note->lock);
  report.errorTail.clear();
  context.note->last = std::move(report);
}

// The program exec runs: the command itself when it holds a "/", else its first executable hit
// along the child's PATH, each candidate written in one text of the context's memory taken for
// the longest; empty when there is none (the start then fails as an exec would). std::bad_alloc
// when that memory refuses the text.
std::pmr::string resolveProgram(McpStdioContext& context) {
  const std::string_view command = context.argv.front();
  std::pmr::string candidate(&context.memory);
  if (command.find('/') != std::string::npos) {
    candidate.assign(command);
    return candidate;
  }
  std::string_view path;
  for (const McpStdioVariable& variable : context.environment) {
    if (variable.name == "PATH") path = variable.value.view();
  }
  std::size_t longest = 0;
  for (std::string_view rest = path;;) {
    const std::size_t colon = rest.find(':');
    longest = std::max(longest, rest.substr(0, colon).size());
    if (colon == std::string_view::npos) break;
    rest.remove_prefix(colon + 1);
  }
  candidate.reserve(longest + 1 + command.size());
  while (true) {
    const std::size_t colon = path.find(':');
    const std::string_view dir = path.substr(0, colon);
    candidate.clear();
    if (!dir.empty()) candidate.append(dir).push_back('/');
    candidate.append(command);
    struct stat st {};
    if (::stat(candidate.c_str(), &st) == 0 && S_ISREG(st.st_mode) && ::access(candidate.c_str(), X_OK) == 0) {
      return candidate;
    }
    if (colon == std::string_view::npos) break;
    path.remove_prefix(colon + 1);
  }
  candidate.clear();
  return candidate;
}

// The exchange's clock: an absolute deadline, and the cancellation check at most every 5 ms.
class Exchange {
 public:
  Exchange(std::uint32_t timeoutMs, const McpCancelCheck* cancel) noexcept
      : deadline_(monotonicNs() + static_cast<std::int64_t>(timeoutMs) * 1'000'000), cancel_(cancel) {}

  // Waits until fd is ready for events or the next check is due; a failure when the deadline
  // passed or cancellation was asked for, first come first decided.
  std::expected<bool, Failure> wait(int fd, short events) noexcept {
    const std::int64_t now = monotonicNs();
    if (now >= deadline_) return std::unexpected(Failure::deadline);
    if (cancel_ != nullptr && cancel_->signalled()) return std::unexpected(Failure::cancelled);
    std::int64_t slice = deadline_ - now;
    if (cancel_ != nullptr && cancel_->check != nullptr && slice > kCancelPollNs) slice = kCancelPollNs;
    pollfd entry{fd, events, 0};
    const int timeoutMs = static_cast<int>((slice + 999'999) / 1'000'000);
    const int ready = ::poll(&entry, 1, timeoutMs);
    if (ready < 0) {
      if (errno == EINTR) return false;
      return std::unexpected(Failure::internal);
    }
    return ready > 0;
  }

  // The deadline and the cancellation, asked without waiting: a server that keeps its output full
  // never lets wait() run, and must still be stopped by them.
  [[nodiscard]] std::expected<void, Failure> due() const noexcept {
    if (monotonicNs() >= deadline_) return std::unexpected(Failure::deadline);
    if (cancel_ != nullptr && cancel_->signalled()) return std::unexpected(Failure::cancelled);
    return {};
  }

 private:
  std::int64_t deadline_;
  const McpCancelCheck* cancel_;
};

// Writes message and a line feed, whole.
std::expected<void, Failure> writeLine(StdioProcess& process, Exchange& exchange, std::string_view message) noexcept {
  std::size_t sent = 0;
  const std::size_t total = message.size() + 1;
  static const char lineFeed = '\n';
  while (sent < total) {
    iovec parts[2];
    int count = 0;
    if (sent < message.size()) {
      parts[count++] = {const_cast<char*>(message.data() + sent), message.size() - sent};
      parts[count++] = {const_cast<char*>(&lineFeed), 1};
    } else {
      parts[count++] = {const_cast<char*>(&lineFeed), 1};
    }
    const ssize_t wrote = ::writev(process.input, parts, count);
    if (wrote > 0) {
      sent += static_cast<std::size_t>(wrote);
      continue;
    }
    if (wrote < 0 && errno == EINTR) continue;
    if (wrote < 0 && errno != EAGAIN) return std::unexpected(Failure::pipe);
    auto ready = exchange.wait(process.input, POLLOUT);
    if (!ready) return std::unexpected(ready.error());
  }
  return {};
}

// Reads up to the next line feed into line (without it); the bytes after it stay buffered. The
// line's room is the line limit: a line that does not fit in it is too long.
std::expected<void, Failure> readLine(StdioProcess& process, Exchange& exchange, McpWipedRoom& line) noexcept {
  line.clear();
  for (;;) {
    if (process.begin < process.end) {
      const char* start = process.buffer.data() + process.begin;
      const std::size_t available = process.end - process.begin;
      const void* hit = std::memchr(start, '\n', available);
      const std::size_t take = hit != nullptr ? static_cast<std::size_t>(static_cast<const char*>(hit) - start) : available;
      if (!line.append(std::string_view(start, take))) return std::unexpected(Failure::tooLong);
      wipeBytes(const_cast<char*>(start), take);
      process.begin += take;
      if (hit != nullptr) {
        ++process.begin;
        return {};
      }
    }
    process.begin = process.end = 0;
    if (auto due = exchange.due(); !due) return std::unexpected(due.error());
    const ssize_t got = ::read(process.output, process.buffer.data(), process.buffer.size());
    if (got > 0) {
      process.end = static_cast<std::size_t>(got);
      continue;
    }
    if (got == 0) return std::unexpected(Failure::ended);  // the output ended before a line feed
    if (errno == EINTR) continue;
    if (errno != EAGAIN) return std::unexpected(Failure::pipe);
    auto ready = exchange.wait(process.output, POLLIN);
    if (!ready) return std::unexpected(ready.error());
  }
}

// The longest reply below: its head with the widest id, and the longest of the tails.
constexpr std::size_t kServerReplyBytes = 160;

// The reply to a request of the server, written into room; its length, or nothing when it gets
// none. The engine reads only the answer to its own request from this connection, so the
// transport serves the server's requests as the engine's own MCP client does: "ping" gets an
// empty result; "elicitation/create" is declined (nobody is asked through a connector), or
// refused for a mode other than "form"; any other method is "not supported". A request whose id
// is not a non-negative integer gets no reply.
std::optional<std::size_t> serverRequestReply(std::string_view method, const platform::json::Node& id,
                                              const std::optional<platform::json::Node>& params,
                                              std::array<char, kServerReplyBytes>& room) noexcept {
  const std::optional<std::int64_t> number = id.isNumber() ? id.asInt64() : std::nullopt;
  if (!number || *number < 0) return std::nullopt;
  std::string_view tail = R"(,"error":{"code":-32601,"message":"not supported"}})";
  if (method == "ping") {
    tail = R"(,"result":{}})";
  } else if (method == "elicitation/create") {
    const std::optional<platform::json::Node> mode =
        params && params->isObject() ? params->find("mode") : std::optional<platform::json::Node>();
    tail = mode && mode->isString() && *mode->asString() != "form"
               ? R"(,"error":{"code":-32602,"message":"elicitation mode not supported"}})"
               : R"(,"result":{"action":"decline"}})";
  }
  constexpr std::string_view kHead = R"({"jsonrpc":"2.0","id":)";
  char* at = std::copy(kHead.begin(), kHead.end(), room.data());
  at = std::to_chars(at, room.data() + room.size() - tail.size(), *number).ptr;
  at = std::copy(tail.begin(), tail.end(), at);
  return static_cast<std::size_t>(at - room.data());
}

// A server message rather than an answer: a JSON object whose "method" is a text. Notifications
// are taken and dropped; requests are answered (serverRequestReply). True when the line was one.
// The line is parsed in memory (the context's), whose blocks go back zeroed: it may hold a
// credential.
std::expected<bool, Failure> answerServerMessage(StdioProcess& process, Exchange& exchange, std::string_view line,
                                                 std::pmr::memory_resource& memory) {
  if (line.find("\"method\"") == std::string_view::npos) return false;
  platform::json::WipedDocument wiped(&memory);
  const auto value = wiped.document.parse(line);
  if (platform::json::ranOutOfMemory(value)) return std::unexpected(Failure::internal);
  if (!value || !value->isObject()) return false;
  const std::optional<platform::json::Node> method = value->find("method");
  if (!method || !method->isString()) return false;
  const std::optional<platform::json::Node> id = value->find("id");
  if (!id) return true;
  std::array<char, kServerReplyBytes> room;
  const std::optional<std::size_t> reply = serverRequestReply(*method->asString(), *id, value->find("params"), room);
  if (!reply) return true;
  auto wrote = writeLine(process, exchange, std::string_view(room.data(), *reply));
  if (!wrote) return std::unexpected(wrote.error());
  return true;
}

std::expected<void*, McpTransportCode> stdioOpen(void* contextPointer, std::uint32_t, std::uint32_t,
                                                 std::uint32_t value) {
  auto& context = *static_cast<McpStdioContext*>(contextPointer);
  if (value == 0) return std::unexpected(McpTransportCode::unusable);
  std::uint64_t live = context.liveConnections.load();
  do {
    if (live >= kMcpStdioMaxConnections) return std::unexpected(McpTransportCode::unusable);
  } while (!context.liveConnections.compare_exchange_weak(live, live + 1));

  auto failOpen = [&](McpTransportCode code) {
    giveSlotBack(context);
    return std::unexpected(code);
  };

  // The connection and its process record are blocks of the context's allocator.
  const StateAllocator& allocator = context.memory.stateAllocator();
  StateRecord<StdioProcess> process;
  StateRecord<StdioConnection> connection;
  try {
    process = makeStateRecord<StdioProcess>(allocator);
    connection = makeStateRecord<StdioConnection>(allocator);
  } catch (const std::bad_alloc&) {
    return failOpen(McpTransportCode::unusable);
  }
  int errRead = -1;
  try {
    // The program and the argument vector exec takes: the resolved path and pointers to the
    // context's own argument texts, in the context's memory.
    const std::pmr::string program = resolveProgram(context);
    std::pmr::vector<const char*> argv(&context.memory);
    argv.reserve(context.argv.size() + 1);
    for (const std::pmr::string& argument : context.argv) argv.push_back(argument.c_str());
    argv.push_back(nullptr);
    // The "NAME=value" texts hold credentials: one room sized for all of them before any is
    // written, so none moves and leaves a copy behind, zeroed as soon as the child has them.
    std::size_t textBytes = 1;
    for (const McpStdioVariable& variable : context.environment) {
      textBytes += variable.name.size() + 1 + variable.value.view().size() + 1;
    }
    McpWipedRoom texts(allocator, textBytes);
    if (!texts.ok()) return failOpen(McpTransportCode::unusable);
    std::pmr::vector<const char*> envp(&context.memory);
    envp.reserve(context.environment.size() + 1);
    for (const McpStdioVariable& variable : context.environment) {
      envp.push_back(texts.data() + texts.size());
      const bool written = texts.append(variable.name) && texts.push('=') && texts.append(variable.value.view()) &&
                           texts.push('\0');
      if (!written) return failOpen(McpTransportCode::unusable);
    }
    envp.push_back(nullptr);

    int in[2], out[2], err[2];
    std::unique_lock lock(platform::process::spawnLock());
    if (::pipe2(in, O_CLOEXEC) != 0) return failOpen(McpTransportCode::processUnavailable);
    if (::pipe2(out, O_CLOEXEC) != 0) {
      ::close(in[0]), ::close(in[1]);
      return failOpen(McpTransportCode::processUnavailable);
    }
    if (::pipe2(err, O_CLOEXEC) != 0) {
      ::close(in[0]), ::close(in[1]), ::close(out[0]), ::close(out[1]);
      return failOpen(McpTransportCode::processUnavailable);
    }
    const char* const folder = context.workingDirectory ? context.workingDirectory->c_str() : nullptr;
    auto child = platform::process::spawnProcess(program.c_str(), argv.data(), folder,
                                                 std::array{in[0], out[1], err[1]}, envp.data());
    ::close(in[0]);
    ::close(out[1]);
    ::close(err[1]);
    lock.unlock();
    if (!child) {
      ::close(in[1]), ::close(out[0]), ::close(err[0]);
      if (context.note) {
        std::lock_guard guard(context.note->lock);
        context.note->last = McpFailureReport{McpFailureReason::notStarted, -1, 0, {}};
        context.note->errorTail.clear();
      }
      return failOpen(McpTransportCode::processUnavailable);
    }
    process->child = std::move(*child);
    process->input = in[1];
    process->output = out[0];
    errRead = err[0];
    (void)::fcntl(process->input, F_SETFL, O_NONBLOCK);
    (void)::fcntl(process->output, F_SETFL, O_NONBLOCK);
    if (context.note) {
      std::lock_guard guard(context.note->lock);
      context.note->errorTail.clear();
    }
    process->errorOutput = errRead;
    process->note = context.note;
    if (!process->drain.start(drainStandardError, process.get())) {
      ::close(errRead);
      stopProcess(std::move(process));
      return failOpen(McpTransportCode::unusable);
    }
    platform::nameThread(process->drain.native_handle(), "orv-mcp-stdio");
  } catch (...) {
    if (errRead >= 0 && !process->drain.joinable()) ::close(errRead);
    stopProcess(std::move(process));
    return failOpen(McpTransportCode::unusable);
  }
  connection->context = &context;
  connection->process = std::move(process);
  return connection.release();
}

std::expected<McpTransportReply, McpTransportCode> stdioRequest(void* connectionPointer, std::string_view message,
                                                                std::uint32_t timeoutMs, const McpCancelCheck* cancel) {
  auto& connection = *static_cast<StdioConnection*>(connectionPointer);
  std::lock_guard guard(connection.lock);
  if (connection.closed || timeoutMs == 0) return std::unexpected(McpTransportCode::unusable);
  if (cancel != nullptr && cancel->signalled()) return std::unexpected(McpTransportCode::cancelled);
  // The answer's room, the line limit whole, for this exchange only: it holds what the server
  // answered, and is zeroed before it goes back.
  McpWipedRoom answer(connection.context->memory.stateAllocator(), kMcpStdioMaxLine);
  if (!answer.ok()) {
    connection.closed = true;
    return std::unexpected(McpTransportCode::unusable);
  }
  StdioProcess& process = *connection.process;
  auto fail = [&](Failure failure) {
    connection.closed = true;
    noteFailure(*connection.context, process, failure, timeoutMs);
    if (failure != Failure::lineRule && failure != Failure::ended && failure != Failure::tooLong) process.kill();
    return std::unexpected(codeOf(failure));
  };
  if (process.stopped.load()) return fail(Failure::pipe);

  Exchange exchange(timeoutMs, cancel);
  try {
    auto wrote = writeLine(process, exchange, message);
    if (!wrote) return fail(wrote.error());
    for (;;) {
      auto got = readLine(process, exchange, answer);
      if (!got) return fail(got.error());
      if (answer.size() == 0) return fail(Failure::lineRule);
      auto serverMessage = answerServerMessage(process, exchange, answer.view(), connection.context->memory);
      if (!serverMessage) return fail(serverMessage.error());
      if (!*serverMessage) break;
    }
  } catch (const std::bad_alloc&) {
    return fail(Failure::internal);
  }
  const std::string_view line = answer.view();
  McpTransportReply reply;
  // The one copy of the answer, in the runtime's allocator, which the connector hands on.
  reply.body = McpWipedBuffer::copyOf(line, connection.context->memory.stateAllocator());
  if (reply.body.size() != line.size()) return fail(Failure::internal);
  return reply;
}

std::expected<void, McpTransportCode> stdioNotify(void* connectionPointer, std::string_view message,
                                                  std::uint32_t timeoutMs, const McpCancelCheck* cancel) {
  auto& connection = *static_cast<StdioConnection*>(connectionPointer);
  std::lock_guard guard(connection.lock);
  if (connection.closed || timeoutMs == 0) return std::unexpected(McpTransportCode::unusable);
  if (cancel != nullptr && cancel->signalled()) return std::unexpected(McpTransportCode::cancelled);
  StdioProcess& process = *connection.process;
  auto fail = [&](Failure failure) {
    connection.closed = true;
    noteFailure(*connection.context, process, failure, timeoutMs);
    process.kill();
    return std::unexpected(codeOf(failure));
  };
  if (process.stopped.load()) return fail(Failure::pipe);
  Exchange exchange(timeoutMs, cancel);
  auto wrote = writeLine(process, exchange, message);
  if (!wrote) return fail(wrote.error());
  return {};
}

void stdioClose(void* connectionPointer) {
  auto* connection = static_cast<StdioConnection*>(connectionPointer);
  {
    std::lock_guard guard(connection->lock);
    connection->closed = true;
  }
  McpStdioContext& context = *connection->context;
  stopProcess(std::move(connection->process));
  StateRecordDeleter<StdioConnection>{context.memory.stateAllocator()}(connection);
  giveSlotBack(context);
}

void stdioDestroy(void* contextPointer) {
  auto* context = static_cast<McpStdioContext*>(contextPointer);
  if (context->liveConnections.load() != 0) mcpFatal("MCP stdio owner released with live connections");
  // The variables' values wipe themselves as their blocks go back; the context's own block goes
  // last, to the allocator its memory is over.
  StateRecordDeleter<McpStdioContext>{context->memory.stateAllocator()}(context);
}

constexpr McpTransportOperations kStdioOperations{stdioOpen, stdioRequest, stdioNotify, stdioClose, stdioDestroy};

}  // namespace

bool checkStdioLaunch(const McpStdioContext& context) noexcept {
  if (context.argv.empty() || context.argv.size() > kMcpStdioMaxArguments || context.argv.front().empty()) return false;
  std::size_t total = 0;
  for (const std::pmr::string& argument : context.argv) {
    if (argument.find('\0') != std::string::npos) return false;
    total += argument.size();
  }
  if (total > kMcpStdioMaxArgumentBytes) return false;
  if (context.workingDirectory &&
      (context.workingDirectory->empty() || context.workingDirectory->find('\0') != std::string::npos)) {
    return false;
  }
  return true;
}

McpStdioContext* makeMcpStdioContext(const StateAllocator& allocator) {
  return makeStateRecord<McpStdioContext>(allocator, allocator).release();
}

const McpTransportOperations& mcpStdioOperations() noexcept { return kStdioOperations; }

int mcpStdioChildPidForTesting(void* connection) noexcept {
  auto* stdio = static_cast<StdioConnection*>(connection);
  if (!stdio->process) return -1;
  return stdio->process->child.pid();
}

}  // namespace app::mcp
