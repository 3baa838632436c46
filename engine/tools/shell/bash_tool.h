// The Bash tool: runs a shell command in the background (a job of the session's table) or in
// the foreground until it ends, its time-out passes, the run is aborted or, after 15 seconds
// with a job table, it is moved to the background. A finished foreground command comes back as
// the "quarniks.bash-result.v2" document: each stream as a preview sized to the call's result
// budget, with byte counts, SHA-256 and, for a cut stream, the artifact id of the whole stream
// (a pending capture the batch commit publishes).
//
// Modes, by what the context has: a job table (jobs, auto-background); no table but an
// artifact store root (a temporary table for the one call); neither (in memory: the streams go
// into anonymous memory files, at most 16 MiB each).
//
// Storing never fails the call: a stream that cannot be preserved keeps its preview and says
// why in "<stream>_storage_error". Foreground polling runs every 100 ms (abort, reaping,
// time-out and the 15 s switch share one loop); previews of large capture files read only a
// head and a tail window.
#pragma once

#include <atomic>
#include <cstdint>
#include <expected>
#include <string>
#include <string_view>

#include "engine/support/abort_flag.h"
#include "engine/support/errors.h"
#include "engine/tools/core/tool_context.h"
#include "engine/tools/core/tool_contract.h"
#include "engine/tools/shell/shell_launcher.h"

namespace engine::tools {

inline constexpr std::string_view kBashResultSchema = "quarniks.bash-result.v2";
inline constexpr std::uint64_t kDefaultBashTimeoutMs = 120000;
inline constexpr std::uint64_t kMaxBashTimeoutMs = 86400000;
inline constexpr std::uint64_t kAutoBackgroundMs = 15000;
// The longest sleep of a foreground wait: it sleeps on the shell's pidfd and the abort wake,
// and looks again at least this often (time-out, the move to the background, the 16 MiB cap
// of the in-memory mode, and an abort flag raised without a wake).
inline constexpr std::uint64_t kForegroundPollMs = 100;
inline constexpr std::uint64_t kCaptureReadCap = 16777216;

// Output statistics shared by the Bash calls of a run.
struct BashOutputCounters {
  std::atomic<std::uint64_t> totalBytes{0};
  std::atomic<std::uint64_t> preservedStreams{0};
  std::atomic<std::uint64_t> preservedBytes{0};
  std::atomic<std::uint64_t> lostStreams{0};
};

// The handler (calling form 1).
[[nodiscard]] std::expected<ToolOutcome, Error> bashTool(ToolContext& context,
                                                         std::string_view input);
// The same with the run's output counters (may be null).
[[nodiscard]] std::expected<ToolOutcome, Error> runBashTool(ToolContext& context,
                                                            std::string_view input,
                                                            BashOutputCounters* counters);

struct BashDescriptionContext {
  bool includeGitSection = false;
  std::string_view agentType = {};
};

// The text that describes the tool to the model.
[[nodiscard]] std::string describeBashTool(const BashDescriptionContext& context);

// The "timeout" argument's raw text: absent or not a non-negative decimal that fits 64 bits:
// 120,000; else capped at 86,400,000.
[[nodiscard]] std::uint64_t bashTimeoutMs(std::optional<std::string_view> raw) noexcept;

struct ForegroundOptions {
  std::string_view command;
  std::uint64_t timeoutMs = kDefaultBashTimeoutMs;
  const support::AbortFlag* abortFlag = nullptr;
  std::string_view cwd;
  // Empty: no artifact store; cut streams then carry "artifact_store_unavailable".
  std::string_view stateRoot;
  bool autoBackgroundAllowed = false;
  std::size_t resultBudget = 0;
  BashOutputCounters* counters = nullptr;
  OwnerKey ownerKey{};
};

// Runs the command as a job of the table and waits for it. The result text, or Aborted,
// Timeout, JobNotFound and the spawn errors. Pending captures go to outcome.captures.
[[nodiscard]] std::expected<std::string, Error> runShellForeground(JobTable& table,
                                                                   const ForegroundOptions& options,
                                                                   ToolOutcome& outcome);

// The engine error to report for a failed start, with the detail text written to the slot
// (when there is one) for ChildChdirFailed and ChildExecFailed. Cause texts name the errno:
// "errno NOENT (2)".
[[nodiscard]] Error describeSpawnFailure(std::string* detail, Error error, std::string_view cwd);

// ---- Result pieces ----

// The JSON string-body size of text without control bytes other than tab, line feed and
// carriage return (short escapes count 2, other controls 6), else the base64 length.
[[nodiscard]] std::uint64_t jsonEncodedSize(std::string_view bytes) noexcept;

struct StreamPreview {
  // The preview's bytes: head, the middle marker when cut with room for it, tail.
  std::string bytes;
  bool binary = false;
  // Head plus tail bytes of the stream.
  std::uint64_t represented = 0;
  bool truncated = false;
};

// A preview whose JSON form (text, or base64 for binary) fits `limit` bytes.
[[nodiscard]] StreamPreview buildStreamPreview(std::string_view bytes, std::uint64_t limit);

// The same preview for a file of `size` bytes open at fd, reading only a head and a tail
// window when it does not fit whole. ArtifactReadFailed.
[[nodiscard]] std::expected<StreamPreview, Error> buildFilePreview(int fd, std::uint64_t size,
                                                                   std::uint64_t limit);

struct PartialOutput {
  std::string text;
  // The bytes of the stream the text shows.
  std::uint64_t shown = 0;
};

// At most 30,000 bytes unchanged; more are cut (on a character start, at a line end when one
// lies at 15,000 bytes or later) and followed by "\n... [<k> lines truncated] ...\n".
[[nodiscard]] PartialOutput partialOutput(std::string_view bytes);

struct BudgetSplit {
  std::uint64_t stdoutShare = 0;
  std::uint64_t stderrShare = 0;
};

[[nodiscard]] BudgetSplit splitBudget(std::uint64_t stdoutSize, std::uint64_t stderrSize,
                                      std::uint64_t budget) noexcept;

}  // namespace engine::tools
