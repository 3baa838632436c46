// The Read tool: shows a file to the agent as numbered lines, or an image as an inline image
// object, and records what it read in the context's ReadStateMap so that Write and Edit can
// check the file is still what the agent saw.
//
// - Text: up to `limit` lines (default 2000) from line `offset` (default 1), each as its number
//   right-aligned in six columns, a tab and the line; at most 102,400 bytes of file text per
//   call and 2,000 bytes per line, with notices that say how to page on. A file over 262,144
//   bytes without offset and limit is not shown (a successful answer that says so, and no read
//   is recorded). A ranged read of a file of 10 MiB or more is streamed in 64 KiB pieces and
//   never held whole; it records hash 0.
// - Images (.png, .jpg, .jpeg, .gif, .webp, any case): {"type":"image","media_type":...,
//   "data":<base64>} when the model takes images, else ImageInputUnsupported with a detail.
// - Refused: the device paths (/dev/zero, /dev/null, /dev/fd/..., ...) and the secrets of
//   processes (/proc/<pid>/environ and its kin, named or reached through links) with
//   DevicePathBlocked; a link to a device or a FIFO with NotRegularFile; anything else that is
//   not a regular file (directories, FIFOs, devices) with FileNotFound. Files are opened
//   without blocking, so a FIFO never stalls the call.
// - A relative path is resolved against the Session's working directory.
// - Outline ("outline": true): the file's symbols from its language server (the context's
//   lspManager), written as CodeMap writes them, are the whole answer, and no read is recorded.
//   When no server can serve the file, the file is shown with a notice that names the reason;
//   when the server reports no symbols, the file is shown as if no outline had been asked for.
//   A file too large for a full read is answered with its outline whenever its server is
//   installed, asked or not. Files over 2 MiB are never handed to a server.
//
// Runs on the calling thread; the shared state it touches is the ReadStateMap and the Session's
// language-server clients (an outline blocks the thread while the server starts and answers).
#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include "engine/support/errors.h"
#include "engine/tools/core/tool_contract.h"
#include "engine/tools/core/tool_paths.h"

namespace engine::tools {

struct ToolContext;

inline constexpr std::uint64_t kReadDefaultLimit = 2000;
inline constexpr std::uint64_t kFullReadLimitBytes = 262144;
inline constexpr std::uint64_t kStreamedRangeBytes = 10485760;
inline constexpr std::size_t kReadOutputCapBytes = 102400;
inline constexpr std::size_t kReadLineCapBytes = 2000;
inline constexpr std::uint64_t kImageCapBytes = 3750000;
inline constexpr std::size_t kReadPieceBytes = 64 * 1024;
// A normalized path this long or longer is treated as not found.
inline constexpr std::size_t kToolPathLimitBytes = 98303;

// The Read handler (calling form 0): the output text, or an engine error (MissingPath,
// EmptyPath, InvalidEscape, the path normalisation's errors, DevicePathBlocked, InvalidOffset,
// NotRegularFile, FileNotFound, ReadError, ImageTooLarge, ImageInputUnsupported, OutOfMemory).
[[nodiscard]] std::expected<std::string, Error> readToolHandler(ToolContext& context,
                                                                std::string_view input);

// The model-facing description of Read.
[[nodiscard]] std::expected<std::string, Error> describeReadTool(const ToolSetOptions& options);

// ---- Pieces of the output, exposed for tests and for the other file tools ----

// Each line (split at "\n") as its number right-aligned in six columns, a tab, the line's
// bytes (a "\r" stays) and its "\n" if it had one; a line over 2,000 bytes is cut at a
// character boundary and followed by " … [line truncated]". Empty text gives "".
[[nodiscard]] std::string formatNumberedLines(std::string_view text, std::uint64_t firstNumber);

// The longest UTF-8-complete prefix of at most `limit` bytes; at least one whole character
// (one byte when the first byte does not start a valid sequence). Empty text gives "".
[[nodiscard]] std::string_view cutAtCharacter(std::string_view text, std::size_t limit) noexcept;

// Text of at most 102,400 bytes passes whole; longer text is cut just after its last "\n" at
// or before byte 102,399, else at a character boundary within 102,400 bytes.
[[nodiscard]] std::string_view cutToOutputLimit(std::string_view text) noexcept;

// The media type of an image path by its ending, compared without regard to case.
[[nodiscard]] std::optional<std::string_view> imageMediaType(std::string_view path) noexcept;

// The device paths Read refuses, compared exactly: /dev/zero, /dev/random, /dev/urandom,
// /dev/null, /dev/stdin, /dev/stdout, /dev/stderr, /dev/full, /dev/tty, /dev/ptmx and every
// path beginning with "/dev/fd/".
[[nodiscard]] bool isRefusedDevicePath(std::string_view path) noexcept;

// isRefusedProcessPath (tool_paths.h) names the files of /proc that Read refuses like device
// paths; Read tests the name of the descriptor it opened, which is where the path's links led.

// A raw JSON number token read as an unsigned decimal: an optional "+", digits with single
// "_" between them; "-" followed by zeros only is 0. None for anything else (a negative number,
// a fraction, an exponent, overflow, text).
[[nodiscard]] std::optional<std::uint64_t> parseReadNumber(std::string_view raw) noexcept;

}  // namespace engine::tools
