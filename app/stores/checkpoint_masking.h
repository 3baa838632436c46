// Masking a written checkpoint image: the engine's image keeps the conversation's texts as the
// model and the tools gave them, so a secret a model or tool echoed would sit in the checkpoint
// file in the clear. Before the file is committed, every occurrence of a secret of the
// known-secret set (app/base/known_secrets.h: the captured MCP secrets and the provider keys of
// the open task sessions) is overwritten in place with one '*' per byte, and the image's
// trailer (the SHA-256 of every byte before it) is rewritten so the engine still reads the
// image. Lengths do not change, so every length field of the image stays true; a restored
// session sees the asterisks where the secret was.
//
// Any thread; reads and writes only the descriptor it is given (opened for reading and writing).
#pragma once

#include <cstdint>
#include <expected>
#include <optional>

#include "app/base/errors.h"
#include "app/base/io.h"
#include "platform/crypto/sha256.h"

namespace app {

inline constexpr std::uint64_t kCheckpointImageTrailerBytes = 32;

// The image of `size` bytes in fd masked as above. nullopt when nothing was masked (the file is
// untouched); else the SHA-256 of the whole file as it now is. ReadFailed or WriteFailed when
// the file could not be read or rewritten, OutOfMemory, InvalidIdentity for a size below the
// trailer's.
[[nodiscard]] std::expected<std::optional<platform::crypto::Sha256Digest>, Error> maskCheckpointImageFile(
    IoInterface io, int fd, std::uint64_t size) noexcept;

}  // namespace app
