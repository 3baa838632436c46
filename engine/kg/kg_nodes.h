// Node-id files and the team directory routines: the small files a team directory keeps
// ("kg_inbox", the team's shared inbox task node; "kg_task_anchor", the project's task anchor),
// whether a node is a task node, the team inbox made on TeamCreate, and the removal of a team
// directory on TeamDelete, which never follows a link.
//
// A node-id file holds a node id in decimal followed by LF. File failures are silent: reading
// gives none, writing skips.
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <string_view>

#include "engine/kg/kg_transport.h"
#include "engine/support/errors.h"

namespace engine::tools {

inline constexpr std::string_view kKgInboxFile = "kg_inbox";
inline constexpr std::string_view kKgTaskAnchorFile = "kg_task_anchor";
inline constexpr std::string_view kTeamInboxTitle = "团队共享待办(teammates 自领)";
inline constexpr int kTeamDirectoryDepth = 64;

// The id in directory/name: at most 31 bytes read, trimmed of space, CR, LF and tab, plain
// decimal digits. None when the file is missing, empty or holds no number that fits 64 bits.
[[nodiscard]] std::optional<std::uint64_t> readNodeIdFile(std::string_view directory,
                                                          std::string_view name) noexcept;

// Creates or empties directory/name and writes the id and LF; nothing when it cannot be opened.
void writeNodeIdFile(std::string_view directory, std::string_view name,
                     std::uint64_t node) noexcept;

// True when the graph's "get" of the node names the kind "task". An unknown node (Data) is
// false; other runner errors are returned.
[[nodiscard]] std::expected<bool, Error> kgIsTaskNode(KgTransport& transport, std::uint64_t node);

// Makes sure the team directory's "kg_inbox" names a task node: a missing or stale one is
// replaced by a new task node under the project's task anchor, whose id is also written to
// "kg_task_anchor". Nothing happens without a ready transport or with an empty directory; no
// failure is reported.
void ensureTeamInbox(std::string_view teamDirectory, KgTransport* transport) noexcept;

// Removes the directory tree at path, at most depth levels deep. A link is removed itself and
// never followed (each level is opened relative to its parent without following links). Of
// each directory at most 512 entries with names shorter than 256 bytes are removed; what stays
// keeps its directory. Failures are ignored.
void removeTeamDirectory(std::string_view path, int depth) noexcept;

}  // namespace engine::tools
