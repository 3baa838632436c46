// The JSON object that describes one view to the page: 114 keys in a fixed order, written in one
// pass from a ViewStateSnapshot with no whitespace. Enumerations are written as their texts, the
// parent and the dirty rectangle as null when absent, and a float that is not finite as null
// (the records hold finite values; a non-finite one must not make the whole reply invalid JSON).
// Pure: reads the snapshot only, allocates nothing.
#pragma once

#include <cstddef>

#include "ui/bridge/bridge_json.h"
#include "ui/runtime/view_lookup.h"

namespace ui::bridge {

inline constexpr std::size_t kViewJsonKeyCount = 114;

// Appends the object; WriteFailed when it does not fit (what fit stays in the writer).
[[nodiscard]] PlatformError writeViewJson(const ViewStateSnapshot& view, BridgeWriter& out) noexcept;
// Appends "[", the objects joined by single commas, "]".
[[nodiscard]] PlatformError writeViewListJson(const ViewStateSnapshot* views, std::size_t count,
                                              BridgeWriter& out) noexcept;

}  // namespace ui::bridge
