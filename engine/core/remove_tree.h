// Removing a directory and everything below it without ever following a symbolic link.
//
// The walk goes through directory descriptors: each directory is opened relative to its parent
// with O_NOFOLLOW|O_DIRECTORY and its entries are removed with unlinkat relative to it, so a link
// planted anywhere in the tree (to a file or to a directory) is removed as a link and what it
// points to is never touched, even when the link is swapped in during the walk. Each entry is
// first removed as a file; when the kernel answers that it is a directory, it is emptied and
// removed as a directory (and the other way round when it was taken for a directory but is not
// one any more).
//
// The walk keeps one descriptor per level it is inside, so a tree deeper than the descriptors
// the process may still open fails part way (UnlinkFailed) and leaves the rest in place. The
// first failure ends the walk; it is logged once with its call, errno and name. Safe to call
// from any thread; the tree must not be written by anyone else meanwhile if the call is to
// succeed, but a concurrent writer can make it fail, never make it delete outside the tree.
//
//   auto parent = UniqueFd(::open("/tmp", O_RDONLY | O_DIRECTORY | O_CLOEXEC));
//   auto removed = removeDirectoryTree(parent.get(), "sorvik-duvadavaz-0123...");
#pragma once

#include <expected>
#include <string_view>

#include "engine/support/errors.h"

namespace engine::core {

// Deletes `name` (one path component, no "/") under the directory `parentFd`, and everything
// below it when it is a directory. Nothing there counts as done. InvalidPath for an empty name,
// ".", ".." or a name with "/"; UnlinkFailed for any other failure; OutOfMemory.
[[nodiscard]] std::expected<void, Error> removeDirectoryTree(int parentFd, std::string_view name) noexcept;

// The same for an absolute path: its parent directory is opened (following links in the
// parent's path, as any path lookup does) and its last component removed as above. InvalidPath
// for a path that is not absolute or has no last component.
[[nodiscard]] std::expected<void, Error> removeDirectoryTreeAt(std::string_view path) noexcept;

}  // namespace engine::core
