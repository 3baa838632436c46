// The strict readers of bridge method arguments shared by the attachment, account, catalog and
// window methods: the empty argument object, the {"generation","batchId"} transfer reference,
// one chunk of a file transfer, the add request of a batch, the joiner of a native path list and
// the line counter of a file selection.
//
// Every reader checks its size limit first, then reads one JSON object with exactly its members,
// each once, in any order, nothing after it. A reader never partly succeeds: every fault is
// InvalidBridgePayload, whatever the JSON fault was. Results point into the payload's document,
// which the result owns (its `payload` member). Ids inside the results stay texts: the handler
// reads them with parseCanonicalDecimalId.
//
// Paths follow this system's rule: absolute means a leading "/"; "\" is an ordinary byte.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <span>
#include <string_view>
#include <vector>

#include "app/base/empty_arguments.h"
#include "app/base/errors.h"
#include "app/commands/strict_payload.h"

namespace app::commands {

using app::kEmptyArgumentsLimit;
using app::parseEmptyArguments;
inline constexpr std::size_t kTransferRefLimit = 4096;
inline constexpr std::size_t kTransferChunkLimit = 196'608;
inline constexpr std::size_t kAddRequestLimit = 16'384;
inline constexpr std::size_t kMaxJoinedPaths = 8;
inline constexpr std::size_t kJoinedPathCapacity = 8192;

struct TransferRef {
  std::string_view generation;
  std::string_view batchId;
  ParsedPayload payload;
};
// {"generation":"…","batchId":"…"} within 4,096 bytes.
[[nodiscard]] std::expected<TransferRef, Error> parseTransferRef(std::string_view payload);

struct TransferChunk {
  std::string_view batchId;
  std::string_view generation;
  std::uint32_t fileIndex = 0;
  std::string_view offset;
  std::string_view dataBase64;
  ParsedPayload payload;
};
// {"batchId","generation","fileIndex","offset","dataBase64"} within 196,608 bytes; "fileIndex"
// is a JSON integer that fits 32 bits unsigned, the others are strings handed over unparsed.
[[nodiscard]] std::expected<TransferChunk, Error> parseTransferChunk(std::string_view payload);

// clipboard: the native side reads the system clipboard (a picture's bytes, or the files a file
// manager copied) when the page's paste event brought no file.
enum class AddSourceKind : std::uint8_t { picker = 0, native_paths = 1, file_bytes = 2, clipboard = 3 };
// How an optional list member was given.
enum class ListPresence : std::uint8_t { absent = 0, null = 1, array = 2 };

struct AddSourceFile {
  std::string_view name;
  std::string_view sizeBytes;
};

struct AddSource {
  AddSourceKind kind = AddSourceKind::picker;
  ListPresence pathsGiven = ListPresence::absent;
  std::vector<std::string_view> paths;
  ListPresence filesGiven = ListPresence::absent;
  std::vector<AddSourceFile> files;
};

struct AddRequest {
  std::string_view generation;
  std::string_view batchId;
  AddSource source;
  ParsedPayload payload;
};
// {"batchId","generation","source":{"kind",["paths"],["files"]}} within 16,384 bytes. Which
// lists a kind may carry is the handler's check.
[[nodiscard]] std::expected<AddRequest, Error> parseAddRequest(std::string_view payload);
// The source object alone, and its files array alone (the add request reader's parts).
[[nodiscard]] std::expected<AddSource, Error> readAddSource(platform::json::Node source);
[[nodiscard]] std::expected<std::vector<AddSourceFile>, Error> readAddSourceFiles(platform::json::Node files);

// Joins 1 to 8 paths (else TooManyFiles) with one line feed between them into `buffer`; every
// path must be non-empty, absolute (a leading "/") and free of line feeds, and the joined text
// must fit the buffer (else InvalidBridgePayload). Gives the joined length.
[[nodiscard]] std::expected<std::size_t, Error> joinPathList(std::span<const std::string_view> paths,
                                                             std::span<char, kJoinedPathCapacity> buffer) noexcept;

// The number of lines of a line-feed-separated selection; an empty text or any empty line (a
// leading, trailing or doubled line feed) is InvalidSelection.
[[nodiscard]] std::expected<std::size_t, Error> countPathLines(std::string_view text) noexcept;

}  // namespace app::commands
