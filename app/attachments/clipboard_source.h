// What the system clipboard holds that can become attachments, read through the platform's
// clipboard: a picture's bytes ("image/png"), else the files another program copied
// ("text/uri-list", their local file URIs turned into paths). The page asks for it when a paste
// brought it no file. UI thread (the platform's clipboard is the UI thread's).
#pragma once

#include <cstdint>
#include <expected>
#include <string>
#include <string_view>
#include <vector>

#include "app/base/errors.h"
#include "ui/runtime/platform_interface.h"

namespace app::attachments {

// The name a pasted picture is staged under.
inline constexpr std::string_view kPastedPictureName = "pasted-image.png";

struct ClipboardFiles {
  enum class Kind : std::uint8_t { nothing, picture, paths } kind = Kind::nothing;
  std::vector<std::uint8_t> picture;  // PNG bytes
  std::vector<std::string> paths;     // absolute local paths, in the list's order
};

// The local paths of a URI list (RFC 2483: one URI a line, "#" lines are comments): each
// "file:" URI with no host or the host "localhost", its path percent-decoded; a query or
// fragment is not part of the path. Other URIs, and file URIs that do not decode to an absolute
// path without zero bytes, are left out.
[[nodiscard]] std::vector<std::string> localPathsOfUriList(std::string_view list);

// Reads the clipboard: a picture of at most maxPictureBytes (a larger one is FileTooLarge), else
// the local files of a URI list, else nothing. A type the clipboard does not hold (the
// platform's UnsupportedService) is no content; any other failure is ReadFailed.
[[nodiscard]] std::expected<ClipboardFiles, Error> readClipboardFiles(const ui::PlatformInterface* platform,
                                                                      std::uint64_t maxPictureBytes);

}  // namespace app::attachments
