// Replacing a file that belongs to the user (settings, sources, notebooks) so that an
// interrupted write never leaves it truncated.
//
// replaceUserFile(path, bytes):
// - A symbolic link is followed: the work happens beside its resolved target, and the link
//   stays a link.
// - An existing target is replaced through a temp sibling ("." + base name + ".quarniks-tmp-"
//   + 12 lower-case hex digits). The new bytes go first into a file of the target's folder that
//   has no name yet (O_TMPFILE), which gets the target's mode, owner and group, is written and
//   fsynced, then is linked under the temp sibling's name and renamed over the target; then the
//   folder is fsynced. A writer killed before the link leaves nothing behind; only one killed
//   between the link and the rename leaves the sibling; the next replacement of the target
//   removes such siblings once they are more than a minute old. Where the folder's file system refuses
//   O_TMPFILE (or the link cannot be made), the temp sibling is created by name and written
//   there instead. This is done only when the target is a regular file with one link and no
//   extended attributes (ACLs), in a folder we can write, and we own it or are root, so that the
//   rename loses nothing. Otherwise the file is written in place (overwritten from the start,
//   then cut to the new size, then fsynced).
// - A file that does not exist yet is created directly with the caller's mode (and exclusivity
//   when asked), written and fsynced: there is nothing to lose, so no temp is used. A failed
//   write or sync (a full disk) removes the file again, so no torn new file is left.
// - The rename comes right after the bytes are written and synced; the returned identity is
//   that of the descriptor that was written, which is the final file (a rename keeps the inode
//   and the modification time).
// - A failed write, sync or rename is WriteFailed and leaves no temp behind; the old file stays
//   whole unless the in-place path was taken. A failed sync of the folder after the rename is
//   WriteFailed too, although the new content is then already in place.
//
// Not guarded against other writers: two processes replacing one file at once leave one of the
// two contents. Safe to call from any thread.
//
//   auto written = replaceUserFile(path, text);
//   if (!written) return std::unexpected(written.error());
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <expected>
#include <functional>
#include <string>
#include <string_view>

#include "engine/support/errors.h"
#include "engine/support/int128.h"

namespace engine::support {

// How the bytes reached the file.
enum class ReplaceMethod : std::uint8_t {
  Created = 0,   // nothing was there; the file was created
  Renamed = 1,   // a temp sibling was renamed over the target
  InPlace = 2,   // the target was overwritten in place
};

struct ReplaceOptions {
  // Permission bits of a file created here (the umask applies). Existing files keep theirs.
  mode_t createMode = 0644;
  // True: the file must not exist yet; an existing one (or a link) fails with WriteFailed.
  bool exclusive = false;
  // Fault seam: called once the temp sibling is written and synced, right before the rename.
  // Returning false interrupts the replacement there: the temp is removed, the target is left
  // as it was, and the call fails with WriteFailed.
  std::function<bool(std::string_view tempPath)> beforeRenameForTesting;
  // Fault seam: true acts as if the folder's file system refused O_TMPFILE, so the temp sibling
  // is created by name.
  bool refuseAnonymousTempForTesting = false;
};

struct ReplacedFile {
  ReplaceMethod method = ReplaceMethod::Created;
  // The file that now holds the bytes: the resolved target when the path was a link.
  std::string targetPath;
  // The written descriptor's identity after the write.
  dev_t device = 0;
  ino_t inode = 0;
  std::uint64_t size = 0;
  Int128 mtimeNs = 0;
};

// Writes bytes as the whole content of the file at path (see above). PathTooLong for a path of
// kMaxPathBytes (file_io.h) bytes or more; WriteFailed for every other failure (logged once,
// module "fs", with the errno name and the path; errno holds the failed call's errno when this
// returns); OutOfMemory.
[[nodiscard]] std::expected<ReplacedFile, Error> replaceUserFile(std::string_view path,
                                                                  std::string_view bytes,
                                                                  const ReplaceOptions& options = {});

// What the choice between rename and in-place writing looks at.
struct ReplaceTargetFacts {
  mode_t mode = 0;  // st_mode of the resolved target
  nlink_t links = 1;
  uid_t owner = 0;
  bool hasExtendedAttributes = false;
  bool folderWritable = true;
  uid_t effectiveUser = 0;  // geteuid() of this process
};

// True when a temp sibling may replace the target without losing its kind, links, extended
// attributes, mode, owner or group. Pure.
[[nodiscard]] bool replaceByRenameAllowed(const ReplaceTargetFacts& facts) noexcept;

}  // namespace engine::support
