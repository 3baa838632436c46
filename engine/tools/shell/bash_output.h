// BashOutput: reads a background shell job's status and its captured standard output and
// standard error by byte cursor, optionally waiting on a running job until it exits, until new
// output arrives, until output pauses, until a literal pattern shows up, or until the wait time
// runs out.
//
// Bounds: a call reads at most its per-channel cap plus 3 bytes of each capture file for the
// answer (and, while it waits in the exit and quiet modes, at most the cap of each channel to
// size the unread backlog); a pattern search uses one fixed 16,640-byte buffer per channel and
// reads at most 8 MiB of new output per channel and pass in 16 KiB chunks. A wait sleeps in
// steps of at most 200 ms and looks at the run's abort flag at least every 20 ms.
//
// State between calls lives in the job's record: the resume cursors, the poll guard's count
// and time, and exit_reported. The table lock is held only to reap, look up, copy and write
// back; files are read and searched without it while the job keeps writing.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include "engine/support/errors.h"

namespace engine::tools {

struct ToolContext;

inline constexpr std::uint64_t kBashOutputDefaultWaitMs = 30000;
inline constexpr std::uint64_t kBashOutputMaxWaitMs = 600000;
inline constexpr std::uint64_t kBashOutputDefaultQuietMs = 2000;
inline constexpr std::uint64_t kBashOutputMinQuietMs = 200;
inline constexpr std::uint64_t kBashOutputMaxQuietMs = 600000;
inline constexpr std::size_t kBashOutputMaxPattern = 256;
inline constexpr std::uint64_t kBashOutputMaxBytes = 262144;
inline constexpr std::uint64_t kBashOutputRoom = 512;
inline constexpr std::uint64_t kBashOutputGuardRoom = 958;
inline constexpr std::uint64_t kBashOutputMaxSleepMs = 200;
inline constexpr std::uint64_t kPollGuardWindowMs = 60000;
inline constexpr std::uint8_t kPollGuardThreshold = 3;
inline constexpr std::uint64_t kLowYieldBytes = 255;
inline constexpr std::size_t kReadChunk = 4096;
inline constexpr std::size_t kSearchChunk = 16384;
inline constexpr std::size_t kSearchBufferBytes = kSearchChunk + kBashOutputMaxPattern;  // 16640
inline constexpr std::uint64_t kSearchPassBytes = std::uint64_t{8} << 20;

// The handler (plain form). Argument errors leave their message in the context's error-detail
// slot: InvalidBashOutputArgs, MissingJobId, InvalidJobId, InvalidChannelFlag, InvalidSinceByte,
// InvalidWaitMs, InvalidMaxBytes, InvalidUntil, InvalidQuietMs, InvalidPattern. Then
// JobsNotAvailable, JobNotFound, Aborted (abort flag raised during a wait), ReadFailed, and
// OutOfMemory.
[[nodiscard]] std::expected<std::string, Error> bashOutputTool(ToolContext& context,
                                                               std::string_view input);

// The guard's minimum wait for a low-yield count of 3 or more: 30 s, 60 s, 120 s, 240 s, then
// 300 s.
[[nodiscard]] std::uint64_t pollGuardMinWaitMs(std::uint8_t lowYieldPolls) noexcept;

// What one channel returns.
struct ChannelRead {
  std::string bytes;  // the kept bytes (at most the cap), before sharing the allowance
  std::uint64_t cursor = 0;
  std::uint64_t total = 0;      // the file's size when read
  std::uint64_t readBytes = 0;  // bytes read from the file (at most cap + 3)
  bool text = true;             // valid UTF-8: sent as "utf-8", else "base64"
};

// Reads [cursor, cursor + cap + 3) of the open capture file in 4,096-byte pieces and keeps at
// most cap bytes (text: ending on a character boundary). An fd below 0 reads as empty.
// ReadFailed.
[[nodiscard]] std::expected<ChannelRead, Error> readChannel(int fd, std::uint64_t cursor,
                                                            std::uint64_t cap);

// The JSON-escaped size of the bytes in a JSON string (quote, backslash, \b \f \n \r \t: 2;
// other bytes below 0x20: 6; everything else 1), or 4 * ceil(n / 3) for base64.
[[nodiscard]] std::uint64_t channelNeed(std::string_view bytes, bool text) noexcept;

// Writes the channel's text as a JSON string ("utf-8") or its base64 text.
void writeChannelText(std::string& out, std::string_view bytes, bool text);
// Writes ,"<name>_total_bytes":…,"<name>_next_offset":…,"<name>_truncated":….
void writeChannelCursors(std::string& out, std::string_view name, std::uint64_t total,
                         std::uint64_t nextOffset, bool truncated);

// A literal search over the growing output of one capture file, from a start offset on: each
// pass reads at most 8 MiB of output that arrived since the last pass, in 16 KiB chunks,
// keeping the last pattern length - 1 bytes so that a match across two chunks or two passes
// is found. Uses only its fixed buffer.
class PatternSearch {
 public:
  PatternSearch(std::string_view pattern, std::uint64_t start) noexcept;

  // Searches the file's bytes in [searchedTo(), size). The offset of the first match, or none.
  // ReadFailed.
  [[nodiscard]] std::expected<std::optional<std::uint64_t>, Error> pass(int fd,
                                                                         std::uint64_t size);
  // Everything before this offset has been searched.
  [[nodiscard]] std::uint64_t searchedTo() const noexcept { return searchedTo_; }
  // The last pass stopped at its 8 MiB limit before the size it was given.
  [[nodiscard]] bool stoppedShort() const noexcept { return stoppedShort_; }
  // Bytes read from the file by every pass so far.
  [[nodiscard]] std::uint64_t bytesRead() const noexcept { return bytesRead_; }

 private:
  std::array<char, kSearchBufferBytes> buffer_{};
  std::string_view pattern_;
  std::uint64_t searchedTo_;
  std::uint64_t bytesRead_ = 0;
  std::size_t carry_ = 0;  // bytes at the front of buffer_ that end at searchedTo_
  bool stoppedShort_ = false;
};

}  // namespace engine::tools
