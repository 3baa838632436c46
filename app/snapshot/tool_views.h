// The typed views of a tool call in the snapshot: "bash" (a Bash call's command, description
// and captured result) and "presentation" (what one of nine built-in tools touched), and the
// "errorDetail" of a failed call. Each reads the call's stored input and content texts, parses
// them inside a 128 KiB scratch area on its stack (zero-filled before it returns), writes its
// member with the leading comma and key, and answers whether a text it showed holds a known
// secret. A stored text that cannot be parsed gives null, never an error.
#pragma once

#include <expected>

#include "app/base/errors.h"
#include "app/snapshot/snapshot_text.h"
#include "app/stores/workbench.h"

namespace app::snapshot {

// ,"bash":... ; the error is SnapshotTooLarge when the output is full.
[[nodiscard]] std::expected<bool, Error> writeBashCallSnapshot(SnapshotText& out, const ToolRow& call) noexcept;
// ,"presentation":...
[[nodiscard]] std::expected<bool, Error> writeToolPresentation(SnapshotText& out, const ToolRow& call) noexcept;
// ,"errorDetail":... : the "detail" of a failed call's {"error":{"detail":...}} envelope, or null.
[[nodiscard]] std::expected<bool, Error> writeToolErrorDetail(SnapshotText& out, const ToolRow& call) noexcept;

}  // namespace app::snapshot
