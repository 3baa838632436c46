// A damaged store file kept aside before a reset or recovery writes over it: its bytes, flushed,
// under "." + stem + ".recovery." + 16 lowercase hex digits + ".bak" beside it. The copy goes
// through a plain temporary ("." + stem + "." + 16 hex digits + ".tmp", the store's own temporary
// pattern, which its start-up sweep removes when a copy is cut short) renamed into place, and
// the folder is flushed, so the backup is durable before the caller replaces the file.
#pragma once

#include <expected>
#include <string>
#include <string_view>

#include "app/base/errors.h"
#include "app/base/io.h"

namespace app {

// The backup's name, or WriteFailed (nothing of the copy is left then).
[[nodiscard]] std::expected<std::string, Error> keepStoreFileAside(IoInterface io, int folder, std::string_view stem,
                                                                   std::string_view bytes) noexcept;

}  // namespace app
