/*
 * Reads the clipboard through the platform's function table and yields either one PNG picture or a
 * list of local file paths. The picture is asked for first, and the URI list only when there is
 * none. Both reads use the same heap buffer, one after the other. The list is split into lines,
 * and a line that gives no local path is dropped without failing the rest.
 */
#include "app/attachments/clipboard_source.h"

#include <algorithm>
#include <memory>
#include <new>
#include <optional>

#include "platform/codec/hex_digit.h"

namespace app::attachments {

namespace {

constexpr std::size_t kUriListBytes = 65'536;

using platform::codec::hexValue;

// The prefix must be given in lower case: only the text's letters are folded, and only A to Z.
bool startsWithNoCase(std::string_view text, std::string_view prefix) noexcept {
  if (text.size() < prefix.size()) return false;
  for (std::size_t i = 0; i < prefix.size(); ++i) {
    char c = text[i];
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    if (c != prefix[i]) return false;
  }
  return true;
}

// The path of one file URI, or nothing.
std::optional<std::string> localPathOf(std::string_view uri) {
  if (!startsWithNoCase(uri, "file:")) return std::nullopt;
  std::string_view rest = uri.substr(5);
  if (rest.starts_with("//")) {
    rest.remove_prefix(2);
    const std::size_t slash = rest.find('/');
    if (slash == std::string_view::npos) return std::nullopt;
    const std::string_view host = rest.substr(0, slash);
    if (!host.empty() && (host.size() != 9 || !startsWithNoCase(host, "localhost"))) return std::nullopt;
    rest.remove_prefix(slash);
  }
  // Cut before the escapes are decoded, so that a "%3F" or "%23" in a file name stays part of the
  // path.
  rest = rest.substr(0, rest.find_first_of("?#"));
  if (!rest.starts_with('/')) return std::nullopt;
  std::string path;
  path.reserve(rest.size());
  for (std::size_t i = 0; i < rest.size(); ++i) {
    if (rest[i] != '%') {
      path.push_back(rest[i]);
      continue;
    }
    // Both hex digits must be there: "/a%20b" gives "/a b", but a path ending in "%2" is refused
    // whole.
    if (i + 2 >= rest.size()) return std::nullopt;
    const int high = hexValue(rest[i + 1]), low = hexValue(rest[i + 2]);
    if (high < 0 || low < 0) return std::nullopt;
    const char byte = static_cast<char>(high * 16 + low);
    // A zero byte would end the path early wherever it is used as a C string.
    if (byte == '\0') return std::nullopt;
    path.push_back(byte);
    i += 2;
  }
  return path;
}

// The clipboard's data of one type: Success with the bytes, Success with none when the
// clipboard holds no such data, or the platform's error.
ui::PlatformError readType(const ui::PlatformInterface& p, std::string_view mime, char* buffer, std::size_t capacity,
                           std::size_t& length) {
  length = 0;
  ui::Text out("", 0);
  const ui::PlatformError e = p.slots.readClipboardData(p.context, ui::Text(mime), buffer, capacity, &out);
  // An unsupported service counts as no data, so the caller goes on as with an empty clipboard.
  if (e == ui::PlatformError::UnsupportedService) return ui::PlatformError::Success;
  if (ui::failed(e)) return e;
  length = out.view().size();
  return ui::PlatformError::Success;
}

}  // namespace

std::vector<std::string> localPathsOfUriList(std::string_view list) {
  std::vector<std::string> paths;
  while (!list.empty()) {
    const std::size_t end = list.find('\n');
    std::string_view line = list.substr(0, end);
    list = end == std::string_view::npos ? std::string_view() : list.substr(end + 1);
    while (!line.empty() && (line.back() == '\r' || line.back() == ' ' || line.back() == '\t')) line.remove_suffix(1);
    while (!line.empty() && (line.front() == ' ' || line.front() == '\t')) line.remove_prefix(1);
    if (line.empty() || line.front() == '#') continue;
    if (auto path = localPathOf(line)) paths.push_back(std::move(*path));
  }
  return paths;
}

std::expected<ClipboardFiles, Error> readClipboardFiles(const ui::PlatformInterface* platform,
                                                        std::uint64_t maxPictureBytes) {
  ClipboardFiles found;
  if (platform == nullptr || platform->slots.readClipboardData == nullptr) return found;
  // One byte more than a picture may have: a full buffer is a picture too large.
  const std::size_t capacity = static_cast<std::size_t>(maxPictureBytes) + 1;
  std::unique_ptr<char[]> buffer(new (std::nothrow) char[capacity]);
  if (!buffer) return std::unexpected(Error::OutOfMemory);
  std::size_t length = 0;
  ui::PlatformError e = readType(*platform, "image/png", buffer.get(), capacity, length);
  // With a limit of 10 the buffer holds 11 bytes: a length of 10 passes, 11 is too large.
  if (e == ui::PlatformError::NoSpaceLeft || length > maxPictureBytes) return std::unexpected(Error::FileTooLarge);
  if (ui::failed(e)) return std::unexpected(Error::ReadFailed);
  if (length > 0) {
    found.kind = ClipboardFiles::Kind::picture;
    found.picture.assign(buffer.get(), buffer.get() + length);
    return found;
  }
  // The room is also bounded by the picture's buffer, so a small picture limit shortens it.
  // NoSpaceLeft here becomes ReadFailed, not FileTooLarge.
  e = readType(*platform, "text/uri-list", buffer.get(), std::min(capacity, kUriListBytes), length);
  if (ui::failed(e)) return std::unexpected(Error::ReadFailed);
  found.paths = localPathsOfUriList(std::string_view(buffer.get(), length));
  // A list without one usable path leaves the kind as it was built, the same result as no list.
  if (!found.paths.empty()) found.kind = ClipboardFiles::Kind::paths;
  return found;
}

}  // namespace app::attachments
