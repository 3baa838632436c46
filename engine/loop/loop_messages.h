// Small routines the turn loop and its neighbours share: appending a text message to a
// transcript (how every nudge, queued user message and notification enters the conversation),
// resolving a configured store path against the state root, and reading a descriptor to its
// end with a size limit.
//
// None leaves a partial result: appendTextMessage changes the transcript only once every
// allocation succeeded, and the other two release what they read before they fail.
// appendTextMessage takes the transcript's lock and may be called from any thread.
#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <string>
#include <string_view>

#include "engine/providers/transcript.h"
#include "engine/support/errors.h"

namespace engine::loop {

// Appends one message of one text block (an empty text gives an empty block) and advances the
// generation. OutOfMemory leaves the transcript unchanged.
[[nodiscard]] std::expected<void, Error> appendTextMessage(providers::Transcript& transcript,
                                                           bool assistant, std::string_view text);
[[nodiscard]] inline std::expected<void, Error> appendUserMessage(
    providers::Transcript& transcript, std::string_view text) {
  return appendTextMessage(transcript, false, text);
}

// An absolute path (a leading "/") unchanged; otherwise the state root and the path joined with
// "/" (an empty part skipped), with a warning (module "kg") when that is absolute.
// RelativeStorePath when the joined path is still relative (the state root is relative).
[[nodiscard]] std::expected<std::string, Error> resolveStorePath(std::string_view path,
                                                                 std::string_view stateRoot);

// Reads the descriptor in chunks of 65,536 bytes until end of file. FileTooLarge as soon as more
// than maxBytes arrived (exactly maxBytes is accepted); ReadError when a read fails.
[[nodiscard]] std::expected<std::string, Error> readFdToEnd(int fd, std::uint64_t maxBytes);

}  // namespace engine::loop
