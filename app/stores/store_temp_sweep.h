// The start-up sweep of a store's stale temporaries: a process killed between creating a
// replacement's temporary and renaming it over the store file leaves that temporary behind, up
// to the size of the store. Each store calls this once at start-up while it holds its lock, so
// no write of its own can be in flight.
//
// Only names of the store's own temporary pattern go: the prefix, exactly 16 lowercase hex
// digits, the suffix. Only entries the listing reports as regular files go; a symbolic link or a
// folder under such a name stays, and a deletion removes the name only, never what a link points
// at.
#pragma once

#include <cstdint>
#include <string_view>

#include "app/base/io.h"

namespace app {

// True when `name` is prefix + 16 lowercase hex digits + suffix.
[[nodiscard]] bool isStoreTemporaryName(std::string_view name, std::string_view prefix,
                                        std::string_view suffix) noexcept;

// Deletes every regular file of the folder whose name has the pattern; the number deleted. A
// folder that cannot be listed deletes nothing.
std::uint32_t sweepStoreTemporaries(IoInterface io, int folder, std::string_view prefix,
                                    std::string_view suffix) noexcept;

}  // namespace app
