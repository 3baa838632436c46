// The single-instance guard: one primary per user and state root. The primary holds an
// exclusive flock on ".orvane-instance.lock" in the state root and serves a per-user Unix
// socket (SOCK_SEQPACKET, so every request and reply is one message) from a thread of its own.
// A later launch finds the lock held, sends its activation request (identity, working folder,
// arguments) and ends once the primary accepted it; while the primary stops it answers busy and
// the launch retries until it can take the lock itself.
//
// Socket: $XDG_RUNTIME_DIR/orvane-<64 hex>.sock, the hex being SHA-256(SHA-256(decimal euid)
// || canonical state root); without XDG_RUNTIME_DIR the folder "orvane-<euid>" under TMPDIR
// (or /tmp), made 0700 and checked. Both ends check SO_PEERCRED: the server drops a connection
// of another user unanswered, the client takes a server of another user as unresponsive.
//
// Threads: the server thread and the UI thread share only the pending and stopping flags,
// always under the guard's mutex; the activation callback runs on the server thread after the
// mutex is released.
#pragma once

#include <array>
#include <atomic>
#include <cstdint>
#include <expected>
#include <functional>
#include <mutex>
#include <span>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "app/base/errors.h"
#include "app/shell/environment.h"
#include "ui/runtime/platform_interface.h"

namespace app::shell {

using InstanceIdentity = std::array<std::uint8_t, 64>;

inline constexpr std::size_t kActivationHeaderBytes = 82;
inline constexpr std::size_t kActivationMaxBytes = 65'536;
inline constexpr std::size_t kActivationReplyBytes = 12;
inline constexpr std::size_t kActivationMaxArguments = 64;
inline constexpr std::size_t kActivationMaxArgumentBytes = 4096;
inline constexpr std::size_t kActivationMaxTotalArgumentBytes = 32'768;
inline constexpr std::size_t kActivationMaxWorkingDirectoryBytes = 4096;
inline constexpr int kActivationReplyDeadlineMs = 3000;
inline constexpr int kActivationAttempts = 60;
inline constexpr int kActivationRetryPauseMs = 50;

enum class ActivationStatus : std::uint8_t { accepted = 1, busy = 2, incompatible = 3, malformed = 4 };

// The launch failure statuses of reportActivationFailure.
enum class ActivationFailure : std::uint8_t { startupFailed = 0, incompatible = 1, primaryUnresponsive = 2, rejected = 3 };
std::string_view activationFailureWord(ActivationFailure status) noexcept;

// SHA-256 of the identifier followed by SHA-256 of the canonical state root.
InstanceIdentity computeInstanceIdentity(std::string_view identifier, std::string_view stateRoot);

bool validUtf8(std::string_view text) noexcept;

struct InstanceLease {
  int folder = -1;
  int lockFile = -1;
  bool heldElsewhere = false;
};
// InvalidDataRoot (not absolute), DataRootUnavailable, LeaseUnavailable.
std::expected<InstanceLease, Error> acquireInstanceLease(std::string_view stateRoot);
void closeInstanceLease(InstanceLease& lease) noexcept;

// The socket path for this user and state root; makes and checks the fallback folder.
// NameTooLong past 107 bytes.
// `attempted`, when given, receives the path even when it is refused for its length.
std::expected<std::string, Error> activationSocketPath(const Environment& environment, std::string_view stateRoot,
                                                       std::string* attempted = nullptr);

// The longest socket path a Unix socket address holds (sun_path less its terminating zero).
inline constexpr std::size_t kActivationSocketPathLimit = 107;

// A second line after the activation failure's warning, saying what failed and where:
// "orvane: start-up failed: " + cause. The same cause goes to the application log (the file the
// failure box points to) once setStartupLogFolder named its folder.
void reportStartupCause(std::string_view cause) noexcept;
// The folder of the application log, as the run would use it (DUREZI_ZAD_LOG_DIR, else the
// logs folder); empty: no log file.
void setStartupLogFolder(std::string folder) noexcept;
// Why the state root's instance lease cannot be taken: the folder or its lock file named, with
// the errno text (probed again; nothing is created beyond what the lease itself creates).
std::string instanceLeaseFailureCause(std::string_view stateRoot);

struct SingleInstanceGuard {
  // What the last startActivationServer failure was, with its path and errno text.
  std::string startFailure;
  std::mutex lock;
  bool activationPending = false;
  bool stopping = false;
  InstanceIdentity identity{};
  // Asks the UI thread for one wake; empty until the runtime can take it.
  std::mutex callbackLock;
  std::function<void()> onActivation;
  InstanceLease lease;
  std::string socketPath;
  int listenSocket = -1;
  std::thread server;
  std::atomic<bool> stopFlag{false};
  // The connection the server thread is reading, which a stop shuts down so that the join does
  // not wait for a silent client; the receive time-out still bounds one that never sends.
  std::mutex clientLock;
  int activeClient = -1;
  int receiveTimeoutSeconds = 3;
  bool running = false;
  std::atomic<std::uint32_t> busyAnswers{0};  // requests answered "busy" while stopping
};

// Answers one request: the reply's length (12, or 0 when capacity is under 12).
std::size_t handleActivationRequest(SingleInstanceGuard& guard, std::span<const std::uint8_t> request,
                                    std::uint8_t* reply, std::size_t capacity);

// The primary's set-up: the lease goes into the guard, the stale socket is removed, the socket
// bound (0600) and the server thread started.
std::expected<void, Error> startActivationServer(SingleInstanceGuard& guard, InstanceLease lease,
                                                 std::string socketPath);
// Idempotent; joins the thread.
void stopActivationPipeServer(SingleInstanceGuard& guard) noexcept;
// Stops the server, removes the socket and closes the lease (the lock ends with it).
void releaseSingleInstance(SingleInstanceGuard& guard) noexcept;

// The request bytes; TooManyArguments, WorkingDirectoryTooLarge, InvalidWorkingDirectory,
// ArgumentTooLarge, InvalidArgument, ArgumentsTooLarge, FrameTooLarge.
std::expected<std::vector<std::uint8_t>, Error> buildActivationRequest(const InstanceIdentity& identity,
                                                                       std::string_view workingDirectory,
                                                                       std::span<const std::string> arguments);

// One exchange: connect, send, wait for the reply. The status the server answered, or what the
// launch must do instead: retry (no server listening) or give up with a failure status.
struct ExchangeResult {
  enum class Kind : std::uint8_t { answered, retry, failed } kind;
  ActivationStatus status = ActivationStatus::accepted;  // answered
  ActivationFailure failure = ActivationFailure::primaryUnresponsive;  // failed
};
ExchangeResult exchangeActivation(const std::string& socketPath, std::span<const std::uint8_t> request,
                                  int deadlineMs = kActivationReplyDeadlineMs);

// The second launch. Activated: the primary took it. Primary: the lease became free while
// retrying and is now held in lease. An error: the launch ends with it (ActivationFailed after
// reporting the failure).
enum class LaunchOutcome : std::uint8_t { activated, primary };
struct LaunchCounters {
  int attempts = 0;
  int pauses = 0;
};
// The message box of a failed launch: caption "Orvane", the error icon, the status's text, the
// cause on a paragraph of its own when there is one, and one button. `cause` must outlive the
// box's use of its text.
[[nodiscard]] ui::MessageDialog activationFailureDialog(ActivationFailure status, std::string_view cause = {},
                                                        std::string* storage = nullptr) noexcept;
// "warning: single-instance activation failed: <word>\n" on standard error.
void writeActivationFailureLine(ActivationFailure status) noexcept;
// That line, then the cause's line (reportStartupCause) when there is a cause.
void writeActivationFailureLines(ActivationFailure status, std::string_view cause) noexcept;
// Those lines, then, when a display can be opened, the status's message box with the cause,
// until it is dismissed.
void reportActivationFailure(ActivationFailure status, std::string_view cause = {}) noexcept;

// How the launch reports a failure and its cause: reportActivationFailure, or
// writeActivationFailureLines alone where no one could dismiss a box.
using ActivationFailureReport = void (*)(ActivationFailure status, std::string_view cause) noexcept;
void reportActivationFailureWithCause(ActivationFailure status, std::string_view cause) noexcept;
std::expected<LaunchOutcome, Error> runActivationClient(std::string_view stateRoot, const std::string& socketPath,
                                                        std::span<const std::uint8_t> request, InstanceLease& lease,
                                                        LaunchCounters* counters = nullptr,
                                                        int pauseMs = kActivationRetryPauseMs,
                                                        ActivationFailureReport report = &reportActivationFailureWithCause);

}  // namespace app::shell
