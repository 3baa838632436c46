/*
 * Turns addresses into checked relative paths and those paths into responses read from one folder.
 * An address passes through assetPathFromUrl, which cuts, decodes and checks it in that order;
 * readAsset then opens the result relative to a descriptor of the root, so the text check and the
 * kernel's own path resolution both apply. The origin computed by normalizeOrigin also decides the
 * navigation patterns and whether resolveAssetUrl keeps a url's path. No state is kept between
 * calls, and descriptors and GLib strings are released within the call that obtained them.
 */
#include "ui/host_gtk/asset_serving.h"

#include <fcntl.h>
#include <linux/openat2.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <glib.h>

#include <cerrno>

#include "platform/codec/hex_digit.h"

namespace ui::host_gtk {
namespace {

std::string_view stripLeadingSeparators(std::string_view s) noexcept {
  while (!s.empty() && (s.front() == '/' || s.front() == '\\')) s.remove_prefix(1);
  return s;
}

using platform::codec::hexValue;

// Decodes in a single pass: the output is not scanned again, so "%252e" becomes "%2e" and not ".".
// On failure out may hold the part decoded so far.
bool percentDecode(std::string_view raw, std::string* out) {
  out->clear();
  for (std::size_t i = 0; i < raw.size(); ++i) {
    if (raw[i] != '%') {
      out->push_back(raw[i]);
      continue;
    }
    // In "a%2" the sign is at 1 and the size is 3, so 1 + 2 >= 3 fails; in "%2e" the sum 2 is
    // still below 3.
    if (i + 2 >= raw.size()) return false;  // fewer than two characters follow
    const int hi = hexValue(raw[i + 1]);
    const int lo = hexValue(raw[i + 2]);
    if (hi < 0 || lo < 0) return false;
    // For "2e" this is 2 * 16 + 14 = 46, the byte of ".".
    out->push_back(static_cast<char>(hi * 16 + lo));
    i += 2;
  }
  return true;
}

AssetResponse plain(int status, std::string_view reason, std::string_view body) {
  return {status, std::string(reason), "text/plain", std::string(body)};
}

AssetResponse notFound() { return plain(404, "Not Found", "Asset not found"); }

// A descriptor for relative beneath the folder rootFd, or -1 with errno set. Symbolic links are
// followed only while they stay beneath the folder; magic links (/proc) never. Opened without
// blocking, so a FIFO or device in the folder cannot hold the UI thread in open() (readWhole
// then refuses anything but a regular file; reads of one never block).
int openBeneath(int rootFd, const std::string& relative) {
  // Zeroed because openat2 refuses a non-zero mode when no file is being created.
  open_how how{};
  how.flags = O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK;
  how.resolve = RESOLVE_BENEATH | RESOLVE_NO_MAGICLINKS;
  return static_cast<int>(syscall(SYS_openat2, rootFd, relative.c_str(), &how, sizeof how));
}

bool readWhole(int fd, std::string* out) {
  struct stat st{};
  // The type is checked before any read, so folders, FIFOs and devices end here.
  if (fstat(fd, &st) != 0 || !S_ISREG(st.st_mode) || st.st_size < 0) return false;
  out->resize(static_cast<std::size_t>(st.st_size));
  std::size_t done = 0;
  while (done < out->size()) {
    // The size seen by fstat is the limit: bytes appended to the file later are not read.
    const std::size_t want = std::min<std::size_t>(out->size() - done, 65'536);
    const ssize_t n = read(fd, out->data() + done, want);
    // A signal may interrupt the read before any byte arrives; the same range is asked for again.
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;  // an error, or the file ended before its size
    done += static_cast<std::size_t>(n);
  }
  return true;
}

}  // namespace

std::string normalizeOrigin(std::string_view url) {
  if (url.empty() || url.starts_with("about:")) return "orbel://inline";
  const std::size_t sep = url.find("://");
  if (sep == std::string_view::npos) return "orbel://inline";
  const std::string_view scheme = url.substr(0, sep);
  if (scheme == "file") return "file://local";
  const std::size_t start = sep + 3;
  std::size_t end = url.find_first_of("/?#", start);
  if (end == std::string_view::npos) end = url.size();
  if (end == start) return std::string(scheme) + "://local";
  return std::string(url.substr(0, end));
}

bool isSafeAssetPath(std::string_view path) noexcept {
  if (path.empty()) return false;
  std::size_t start = 0;
  // The bound includes size() so that an empty last segment, as in "a//b/", is visited too. The
  // step to end + 1 then passes size() and ends the loop.
  while (start <= path.size()) {
    std::size_t end = path.find('/', start);
    if (end == std::string_view::npos) end = path.size();
    const std::string_view segment = path.substr(start, end - start);
    if (!segment.empty()) {
      if (segment == "." || segment == "..") return false;
      for (const char c : segment) {
        // Where char is signed, a UTF-8 byte such as 0xC3 would be negative and count as below
        // 0x20, refusing every non-ASCII name.
        const auto b = static_cast<unsigned char>(c);
        // Refusing control bytes also refuses a decoded "%00", which would otherwise cut the path
        // short when openBeneath passes it on as a C string.
        if (b < 0x20 || b == 0x7F || c == ':' || c == '\\') return false;
      }
    }
    start = end + 1;
  }
  return true;
}

// Does not percent-decode. "/start.html" gives "start.html"; "/" is empty once stripped, fails the
// check and gives "index.html".
std::string entryDocumentForm(std::string_view path) {
  std::string_view p = stripLeadingSeparators(path.empty() ? std::string_view("index.html") : path);
  if (!isSafeAssetPath(p)) return "index.html";
  return std::string(p);
}

bool assetPathFromUrl(std::string_view url, std::string_view entryDocument, std::string* out) {
  const std::string_view entry = entryDocument.empty() ? std::string_view("index.html") : entryDocument;
  // Stays in force when the url has no "://" or no slash after the authority.
  std::string_view raw = entry;
  const std::size_t sep = url.find("://");
  if (sep != std::string_view::npos) {
    const std::size_t slash = url.find('/', sep + 3);
    if (slash != std::string_view::npos) {
      raw = url.substr(slash + 1);
      // The query and fragment are cut before decoding, so an encoded "%3F" or "%23" remains part
      // of the file name.
      const std::size_t cut = raw.find_first_of("?#");
      if (cut != std::string_view::npos) raw = raw.substr(0, cut);
    }
  }
  std::string decoded;
  // Decoding has to come before the check: "%2e%2e%2fx" only shows its ".." segment afterwards.
  if (!percentDecode(raw, &decoded)) return false;
  // Stripped after decoding, so that a leading "%2F" cannot leave an absolute path.
  std::string path(stripLeadingSeparators(decoded));
  if (path.empty()) path = entryDocument.empty() ? std::string("index.html") : std::string(stripLeadingSeparators(entryDocument));
  if (!isSafeAssetPath(path)) return false;
  *out = std::move(path);
  return true;
}

std::string_view contentTypeForPath(std::string_view relativePath) noexcept {
  const std::size_t dot = relativePath.rfind('.');
  std::string ext;
  if (dot != std::string_view::npos) {
    for (const char c : relativePath.substr(dot + 1)) {
      // Lower-cases ASCII letters only, independent of the locale: "LOGO.PNG" is looked up as
      // "png".
      ext.push_back(c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c);
    }
  }
  struct Entry {
    std::string_view ext, type;
  };
  static constexpr Entry kTypes[] = {
      {"js", "text/javascript"}, {"mjs", "text/javascript"}, {"htm", "text/html"},
      {"html", "text/html"},     {"css", "text/css"},        {"json", "application/json"},
      {"svg", "image/svg+xml"},  {"png", "image/png"},       {"jpg", "image/jpeg"},
      {"jpeg", "image/jpeg"},    {"gif", "image/gif"},       {"webp", "image/webp"},
      {"woff", "font/woff"},     {"woff2", "font/woff2"},    {"ttf", "font/ttf"},
      {"otf", "font/otf"},       {"wasm", "application/wasm"},
  };
  for (const Entry& e : kTypes) {
    if (e.ext == ext) return e.type;
  }
  return "application/octet-stream";
}

std::vector<std::string> splitPatternList(std::string_view text) {
  std::vector<std::string> out;
  std::size_t start = 0;
  while (start <= text.size()) {
    std::size_t end = text.find('\n', start);
    if (end == std::string_view::npos) end = text.size();
    std::string_view line = text.substr(start, end - start);
    while (!line.empty() && (line.front() == ' ' || line.front() == '\t')) line.remove_prefix(1);
    while (!line.empty() && (line.back() == ' ' || line.back() == '\t' || line.back() == '\r' || line.back() == '\n')) {
      line.remove_suffix(1);
    }
    if (!line.empty()) out.emplace_back(line);
    start = end + 1;
  }
  return out;
}

bool matchesPatternList(const std::vector<std::string>& patterns, std::string_view url) {
  // Computed once for all patterns. Comparisons are case-sensitive, and a pattern naming an origin
  // covers every path under it.
  const std::string origin = normalizeOrigin(url);
  for (const std::string& pattern : patterns) {
    if (pattern == "*" || pattern == origin || pattern == url) return true;
    if (pattern.size() < 2 || pattern.back() != '*') continue;
    const std::string_view prefix = std::string_view(pattern).substr(0, pattern.size() - 1);
    const std::size_t sep = prefix.find("://");
    if (sep == std::string_view::npos) continue;
    const std::size_t slash = prefix.find('/', sep + 3);
    if (slash == std::string_view::npos || slash == sep + 3) continue;
    if (url.starts_with(prefix)) return true;
  }
  return false;
}

std::string resolveAssetUrl(std::string_view url, std::string_view appOrigin, std::string_view entryDocument) {
  // The given origin only decides whether the url belongs to the app; the result is built on
  // kAppOrigin in both cases.
  const std::string_view origin = appOrigin.empty() ? kAppOrigin : appOrigin;
  std::string path;
  if (!url.empty() && normalizeOrigin(url) == origin && assetPathFromUrl(url, entryDocument, &path)) {
    std::string resolved = std::string(kAppOrigin) + "/" + entryDocumentForm(path);
    const std::size_t sep = url.find("://");
    // Starts behind "://" and takes whatever comes first, so "?x=1#top" is carried over as one
    // piece, undecoded.
    const std::size_t tail = url.find_first_of("?#", sep + 3);
    if (tail != std::string_view::npos) resolved.append(url.substr(tail));
    return resolved;
  }
  return std::string(kAppOrigin) + "/" + entryDocumentForm(entryDocument);
}

std::string localPathsFromUriList(std::string_view uriList) {
  std::string joined;
  std::size_t start = 0;
  while (start < uriList.size()) {
    std::size_t end = uriList.find('\n', start);
    if (end == std::string_view::npos) end = uriList.size();
    std::string line(uriList.substr(start, end - start));
    start = end + 1;
    while (!line.empty() && (line.back() == '\r' || line.back() == ' ')) line.pop_back();
    if (line.empty() || line.front() == '#' || !line.starts_with("file://")) continue;
    gchar* hostname = nullptr;
    // GLib decodes the percent escapes and allocates both strings, which must go back through
    // g_free; it returns null for a URI it cannot convert.
    gchar* path = g_filename_from_uri(line.c_str(), &hostname, nullptr);
    // A file URI naming another machine is no local file.
    const bool local = hostname == nullptr || g_strcmp0(hostname, "localhost") == 0;
    g_free(hostname);
    if (path == nullptr) continue;
    if (local && path[0] != '\0') {
      // The zero byte goes in before a path, and only when one is already there, so the list has
      // none at its end.
      if (!joined.empty()) joined.push_back('\0');
      joined.append(path);
    }
    g_free(path);
  }
  return joined;
}

AssetResponse readAsset(std::string_view root, std::string_view url, std::string_view entryDocument,
                        bool spaFallback) {
  std::string relative;
  if (!assetPathFromUrl(url, entryDocument, &relative)) return plain(400, "Bad Request", "Unsafe asset path");
  const std::string rootPath = root.empty() ? std::string(".") : std::string(root);
  // O_PATH gives a descriptor that serves only as the starting point for openBeneath; the folder's
  // contents cannot be read through it.
  const int rootFd = open(rootPath.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC);
  if (rootFd < 0) return notFound();
  int fd = openBeneath(rootFd, relative);
  // Saved at once, because the fstat below may overwrite errno. It has meaning only when fd is
  // negative.
  const int openErrno = errno;
  bool isFolder = false;
  if (fd >= 0) {
    struct stat st{};
    isFolder = fstat(fd, &st) == 0 && S_ISDIR(st.st_mode);
  }
  // A missing route (or a folder) of a single-page application gets its entry document. A path
  // that exists but leaves the folder is not missing: it stays a 404.
  const bool missing = fd < 0 && (openErrno == ENOENT || openErrno == ENOTDIR);
  // A link that leaves the root fails with EXDEV, which is neither of the two "missing" errors, so
  // it gets no entry document.
  if (spaFallback && (missing || isFolder)) {
    if (fd >= 0) close(fd);
    // Replacing relative as well makes the content type follow the entry document and not the
    // requested name.
    relative = entryDocumentForm(entryDocument);
    fd = openBeneath(rootFd, relative);
  }
  close(rootFd);
  if (fd < 0) return notFound();
  AssetResponse response{200, "OK", std::string(contentTypeForPath(relative)), {}};
  const bool ok = readWhole(fd, &response.body);
  close(fd);
  // Without the fallback a folder arrives here too: it opened, but readWhole refused it.
  if (!ok) return notFound();
  return response;
}

}  // namespace ui::host_gtk
