// Where outside programs are: the search of PATH that every engine child start uses, the path
// of the running program's own file, and the location of ripgrep.
//
// The PATH search never looks in the current directory: empty entries and entries that are
// not absolute are skipped, so a file planted in a project folder is never run in place of a
// system program. The ripgrep location is searched once per process and remembered, a failed
// search included; changes of RG_BIN or PATH after the first call have no effect.
//
// Thread safety: every function may be called from any thread. findRipgrep searches under a
// lock on its first call only; later calls read the cache without locking.
#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include "engine/support/errors.h"

namespace engine::support {

// Longest path, in bytes, that these look-ups hand out (the terminator not counted).
inline constexpr std::size_t kMaxProgramPathBytes = 98301;

// What makes a PATH candidate a hit.
enum class ProgramTest : std::uint8_t {
  Exists,      // anything exists there (file or directory)
  Executable,  // a regular file that we may execute, as exec's own search requires
};

// Looks name up along pathValue (entries separated by ":"). Returns the first candidate
// entry + "/" + name that passes test, or none. Empty and relative entries are skipped, and
// so are candidates longer than kMaxProgramPathBytes. name must not contain "/".
[[nodiscard]] std::optional<std::string> findProgramOnPath(std::string_view name,
                                                           std::string_view pathValue,
                                                           ProgramTest test);

// The same along the process's PATH; when PATH is unset, along "/usr/bin:/bin".
[[nodiscard]] std::optional<std::string> findProgramOnPath(std::string_view name, ProgramTest test);

// The full path of the running program's file with symbolic links resolved, or none when the
// system does not tell it or it is longer than kMaxProgramPathBytes.
[[nodiscard]] std::optional<std::string> executablePath();

// The path of ripgrep: RG_BIN when it names something that exists, else the first "rg" along
// PATH, else "rg" beside the running program. RipgrepNotFound when none exists. The text stays
// valid for the life of the process.
[[nodiscard]] std::expected<std::string_view, Error> findRipgrep();

}  // namespace engine::support
