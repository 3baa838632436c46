#include "engine/tools/file_tools/read_tool.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <climits>
#include <cstdlib>
#include <memory>
#include <new>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "engine/providers/json_field.h"
#include "engine/support/file_io.h"
#include "engine/support/json_escape.h"
#include "engine/support/text.h"
#include "platform/codec/base64.h"
#include "platform/hash/wyhash.h"
#include "engine/lsp/document_symbols.h"
#include "engine/lsp/language_servers.h"
#include "engine/tools/code_search/code_map.h"
#include "engine/tools/core/tool_context.h"
#include "engine/tools/core/tool_paths.h"
#include "engine/tools/file_tools/read_state.h"

// Divisions: arguments and small pieces; the language-server outline; opening and reading; the
// text read; the streamed range read; the image read; the handler.

namespace engine::tools {

namespace {

constexpr std::string_view kLineTruncated = " … [line truncated]";
constexpr std::string_view kToolResultsFolder = "/.quarniks/tool-results/";
constexpr std::size_t kVisionNamesListed = 8;

// ---- Outline ----

using lsp::LspUnavailability;
using lsp::LspUnavailableKind;

// The most of a file handed to its language server for an outline, as CodeMap hands it.
constexpr std::uint64_t kOutlineFileLimitBytes = 2097152;

// A client is present, a server is registered for the file and its program is installed.
bool outlineServerAvailable(const ToolContext& context, std::string_view path) {
  if (context.lspManager == nullptr) return false;
  const lsp::LanguageServerRow* row = lsp::findLanguageServerForFile(path);
  return row != nullptr && lsp::findExecutableInPath(row->command).has_value();
}

// The reason an outline request cannot be served before the server is asked, or none when it
// may be asked.
std::optional<LspUnavailability> outlineRequestReason(const ToolContext& context,
                                                      std::string_view path) {
  if (context.lspManager == nullptr) return LspUnavailability{{}, LspUnavailableKind::NoManager};
  const lsp::LanguageServerRow* row = lsp::findLanguageServerForFile(path);
  if (row == nullptr) return LspUnavailability{{}, LspUnavailableKind::NoServerRegistered};
  if (!lsp::findExecutableInPath(row->command)) {
    return LspUnavailability{std::string(row->command), LspUnavailableKind::NotInstalled};
  }
  return std::nullopt;
}

// What the server said about a file: its outline text, nothing (no symbols, or a file too large
// to hand over), or why it could not say.
struct FetchedOutline {
  std::string text;
  std::optional<LspUnavailability> unavailable;
};

// ---- Opening and reading ----

struct OpenedFile {
  support::UniqueFd fd;
  std::uint64_t size = 0;
  Int128 mtimeNs = 0;
};

// The name the kernel gives an open descriptor (where its links led), or none.
std::optional<std::string> openedName(int fd) {
  std::array<char, PATH_MAX> name;
  const std::string link = fmt::format("/proc/self/fd/{}", fd);
  const ssize_t n = ::readlink(link.c_str(), name.data(), name.size());
  if (n <= 0 || static_cast<std::size_t>(n) >= name.size()) return std::nullopt;
  return std::string(name.data(), static_cast<std::size_t>(n));
}

// Opens a regular file for reading. O_NONBLOCK keeps a FIFO (or a device) from stalling the
// open; whatever is not a regular file is refused like a missing one (FileNotFound). The files
// of /proc are regular files, so process secrets are refused (DevicePathBlocked) by the name
// the kernel gives the opened descriptor: that is where every link led, "self" included, and
// no link swapped in after a check can change it.
std::expected<OpenedFile, Error> openRegularFile(const std::string& path) {
  if (path.size() >= kToolPathLimitBytes) return std::unexpected(Error::FileNotFound);
  support::UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY));
  if (!fd.valid()) return std::unexpected(Error::FileNotFound);
  struct stat st {};
  if (::fstat(fd.get(), &st) != 0 || !S_ISREG(st.st_mode)) {
    return std::unexpected(Error::FileNotFound);
  }
  if (const auto name = openedName(fd.get()); name && isRefusedProcessPath(*name)) {
    return std::unexpected(Error::DevicePathBlocked);
  }
  OpenedFile file;
  file.fd = std::move(fd);
  file.size = static_cast<std::uint64_t>(st.st_size);
  file.mtimeNs = wholeSecondMtimeNs(st.st_mtim.tv_sec);
  return file;
}

// One read of at most `capacity` bytes; retried on EINTR. Returns the count, 0 at the end.
std::expected<std::size_t, Error> readPiece(int fd, char* into, std::size_t capacity) {
  for (;;) {
    const ssize_t got = ::read(fd, into, capacity);
    if (got >= 0) return static_cast<std::size_t>(got);
    if (errno != EINTR) return std::unexpected(Error::ReadError);
  }
}

// The rest of the file in 64 KiB reads; more than `maxBytes` fails with `overLimit`.
std::expected<std::string, Error> readWhole(int fd, std::uint64_t maxBytes, Error overLimit) {
  std::string bytes;
  for (;;) {
    const std::size_t at = bytes.size();
    bytes.resize(at + kReadPieceBytes);
    auto got = readPiece(fd, bytes.data() + at, kReadPieceBytes);
    if (!got) return std::unexpected(got.error());
    bytes.resize(at + *got);
    if (*got == 0) break;
    if (bytes.size() > maxBytes) return std::unexpected(overLimit);
  }
  return bytes;
}

// Hands the open file to its language server and writes the outline of what it answers. A file
// over 2 MiB gets no outline (as in CodeMap); ReadError when a read fails; OutOfMemory.
std::expected<FetchedOutline, Error> fetchFileOutline(const ToolContext& context,
                                                      const std::string& path, OpenedFile& file) {
  FetchedOutline fetched;
  auto bytes = readWhole(file.fd.get(), kOutlineFileLimitBytes, Error::FileTooLarge);
  if (!bytes) {
    if (bytes.error() == Error::FileTooLarge) return fetched;
    return std::unexpected(bytes.error());
  }
  auto symbols = lsp::lspDocumentSymbols(context.lspManager, path, *bytes);
  if (!symbols) return std::unexpected(symbols.error());
  if (symbols->unavailable) {
    fetched.unavailable = std::move(symbols->unavailable);
  } else {
    writeOutlineTree(fetched.text, symbols->symbols);
  }
  return fetched;
}

std::string errorObject(std::string_view message) {
  std::string out = "{\"error\":";
  support::appendJsonString(out, message);
  out += '}';
  return out;
}

std::uint64_t countLineEnds(std::string_view text) noexcept {
  std::uint64_t count = 0;
  for (char c : text) count += (c == '\n') ? 1 : 0;
  return count;
}

// Appends the notice of a cut output: a paging hint when whole lines were kept, else the
// single-line notice.
void appendCutNotice(std::string& out, std::string_view kept, std::uint64_t offset) {
  const std::uint64_t lines = countLineEnds(kept);
  if (lines > 0) {
    fmt::format_to(std::back_inserter(out),
                   "\n… [output truncated at {} bytes to protect the context window. To continue, "
                   "Read this file again with offset={} (and an optional limit). Or use Grep to "
                   "jump to specific content.]",
                   kReadOutputCapBytes, offset + lines);
  } else {
    fmt::format_to(std::back_inserter(out),
                   "\n… [output truncated: this content is a single line longer than {} bytes "
                   "(each line is also per-line-truncated). offset paging can't advance within "
                   "one line — use Grep to find specific content.]",
                   kReadOutputCapBytes);
  }
}

std::uint64_t saturatingAdd(std::uint64_t a, std::uint64_t b) noexcept {
  return (a > UINT64_MAX - b) ? UINT64_MAX : a + b;
}

// ---- The text read ----

struct ReadRequest {
  std::string path;
  std::uint64_t offset = 1;
  std::uint64_t limit = kReadDefaultLimit;
  bool rangeMode = false;
  // Set: the outline was requested and is unavailable, for this reason.
  std::optional<LspUnavailability> outlineReason;
  // The server was asked already (the answer was no symbols, or a reason).
  bool outlineFetched = false;
};

std::string emptyReadResult(const ReadRequest& request) {
  if (!request.outlineReason) return {};
  return "<system-reminder>Outline was requested but is unavailable: " +
         lsp::lspUnavailableReason(*request.outlineReason) +
         ". The file (or the requested range) is empty.</system-reminder>";
}

// A file too large for a full read: its outline when its server gives one, else the refusal
// (naming why there is no outline when one was requested). A requested outline was fetched
// already, and its reason kept, before the file was opened for reading.
std::expected<std::string, Error> tooLargeAnswer(const ToolContext& context,
                                                 const ReadRequest& request, OpenedFile& file) {
  if (!request.outlineFetched && outlineServerAvailable(context, request.path)) {
    auto fetched = fetchFileOutline(context, request.path, file);
    if (!fetched) return std::unexpected(fetched.error());
    if (!fetched->text.empty()) {
      return fmt::format(
          "File too large to show in full ({} bytes, limit {}). Outline below; Read a range with "
          "offset+limit for bodies.\n\n{}",
          file.size, kFullReadLimitBytes, fetched->text);
    }
  }
  std::string message = fmt::format(
      "file too large ({} bytes, limit {}). Read a range with offset+limit, or use Grep to find "
      "specific content.",
      file.size, kFullReadLimitBytes);
  if (request.outlineReason) {
    message += " No outline was available: ";
    message += lsp::lspUnavailableReason(*request.outlineReason);
    message += '.';
  }
  return errorObject(message);
}

// Lines offset .. offset+limit-1 of the whole text; none when the file is empty or the skip
// runs past its last line.
std::optional<std::string_view> selectLines(std::string_view text, std::uint64_t offset,
                                            std::uint64_t limit) {
  std::size_t start = 0;
  for (std::uint64_t skipped = 0; skipped + 1 < offset; ++skipped) {
    const std::size_t end = text.find('\n', start);
    if (end == std::string_view::npos) return std::nullopt;
    start = end + 1;
  }
  if (start >= text.size()) return std::nullopt;
  std::size_t stop = start;
  for (std::uint64_t taken = 0; taken < limit && stop < text.size(); ++taken) {
    const std::size_t end = text.find('\n', stop);
    stop = (end == std::string_view::npos) ? text.size() : end + 1;
  }
  return text.substr(start, stop - start);
}

// Numbers the selected bytes and appends the cut notice and the reminders.
std::string renderText(const ToolContext& context, const ReadRequest& request,
                       std::string_view selected, std::string_view wholeFile) {
  const std::string clean = support::sanitizeUtf8(selected);
  const std::string_view kept = cutToOutputLimit(clean);
  std::string out = formatNumberedLines(kept, request.offset);
  if (kept.size() < clean.size()) appendCutNotice(out, kept, request.offset);
  if (request.outlineReason) {
    out += "\n\n<system-reminder>Outline was requested but is unavailable: ";
    out += lsp::lspUnavailableReason(*request.outlineReason);
    out += ". The file contents are shown above instead; this does NOT mean the file has no "
           "structure.</system-reminder>";
  } else if (!request.rangeMode) {
    const std::uint64_t lines = countLineEnds(wholeFile) + 1;
    if (lines > 150 && !largeFileHintShown(context.readState, request.path) &&
        outlineServerAvailable(context, request.path)) {
      markLargeFileHintShown(context.readState, request.path);
      fmt::format_to(std::back_inserter(out),
                     "\n\n<system-reminder>This is a {}-line source file. If you only need to find "
                     "where something is defined, CodeMap (a structural outline) or FindSymbol "
                     "(jump to a named definition) would be faster and cheaper than reading the "
                     "whole file.</system-reminder>",
                     lines);
    }
  }
  return out;
}

// ---- The streamed range read ----

// Reads the file in 64 KiB pieces and keeps only the requested lines, at most 102,400 bytes of
// them, so a file of any size is never held whole.
std::expected<std::string, Error> readLargeFileRange(ToolContext& context,
                                                     const ReadRequest& request,
                                                     OpenedFile& file) {
  const std::uint64_t last = saturatingAdd(request.offset, request.limit) - 1;  // offset >= 1
  std::string held;
  bool cut = false;
  bool done = request.limit == 0;
  std::uint64_t line = 1;
  std::vector<char> piece(kReadPieceBytes);
  while (!done) {
    auto got = readPiece(file.fd.get(), piece.data(), piece.size());
    if (!got) return std::unexpected(got.error());
    if (*got == 0) break;
    std::string_view rest(piece.data(), *got);
    while (!rest.empty() && !done) {
      const std::size_t end = rest.find('\n');
      const std::size_t span = (end == std::string_view::npos) ? rest.size() : end + 1;
      if (line >= request.offset && line <= last) {
        const std::size_t room = kReadOutputCapBytes - held.size();
        held.append(rest.substr(0, std::min(span, room)));
        if (span > room) {
          cut = true;
          done = true;
        }
      }
      if (end != std::string_view::npos) {
        if (line == last) done = true;
        ++line;
      }
      rest.remove_prefix(span);
    }
  }
  if (held.empty()) return std::string();
  if (cut) {
    const std::size_t lastEnd = held.rfind('\n');
    if (lastEnd != std::string::npos) held.resize(lastEnd + 1);
  }
  recordFileRead(context.readState, request.path, file.mtimeNs, file.size, 0);
  const std::string clean = support::sanitizeUtf8(held);
  std::string out = formatNumberedLines(clean, request.offset);
  if (cut) appendCutNotice(out, clean, request.offset);
  return out;
}

// ---- The image read ----

void appendVisionDetail(const ToolContext& context, std::string& detail) {
  std::vector<std::string> names;
  if (context.visionModelLister) {
    try {
      names = context.visionModelLister();
    } catch (...) {
      names.clear();  // a failing lister counts as an empty list
    }
  }
  if (names.empty()) {
    detail +=
        " cannot receive images on this route (image_input=false), and no model on this route "
        "declares image input. Extract what you need without viewing it (OCR / metadata / "
        "dimensions via a script), or ask the user to switch to a vision-capable provider. Do "
        "not retry this Read with the same model.";
    return;
  }
  detail +=
      " cannot receive images on this route (image_input=false). Models on this route that "
      "declare image input: ";
  const std::size_t listed = std::min(names.size(), kVisionNamesListed);
  for (std::size_t i = 0; i < listed; ++i) {
    if (i > 0) detail += ", ";
    detail += names[i];
  }
  if (names.size() > listed) detail += fmt::format(", … ({} more)", names.size() - listed);
  detail +=
      ". Switch with /model <id> and read the file again, or extract what you need without "
      "viewing it (OCR / metadata / dimensions via a script). Do not retry this Read with the "
      "same model.";
}

std::expected<std::string, Error> readImage(ToolContext& context, const std::string& path,
                                            std::string_view mediaType) {
  auto file = openRegularFile(path);
  if (!file) return std::unexpected(file.error());
  if (file->size > kImageCapBytes) return std::unexpected(Error::ImageTooLarge);
  if (context.imageCapabilityDeclared && !context.modelAcceptsImages) {
    if (context.errorDetail != nullptr) {
      std::string detail = fmt::format("Image file exists ({}, {} bytes) but model \"{}\"",
                                       mediaType, file->size,
                                       context.activeModelName.empty() ? "the active model"
                                                                       : context.activeModelName);
      appendVisionDetail(context, detail);
      *context.errorDetail = std::move(detail);
    }
    return std::unexpected(Error::ImageInputUnsupported);
  }
  // A file that grew past the cap since its status was taken is too large as well.
  auto bytes = readWhole(file->fd.get(), kImageCapBytes, Error::ImageTooLarge);
  if (!bytes) return std::unexpected(bytes.error());
  recordFileRead(context.readState, path, file->mtimeNs, file->size, platform::hash::wyhash(*bytes));
  std::string out = "{\"type\":\"image\",\"media_type\":";
  support::appendJsonString(out, mediaType);
  out += ",\"data\":\"";
  out += platform::codec::encodeBase64(*bytes);
  out += "\"}";
  return out;
}

// ---- Arguments ----

// The decoded path argument: "file_path", else "path".
std::expected<std::string, Error> pathArgument(std::string_view input) {
  auto raw = providers::findJsonField(input, "file_path");
  if (!raw) raw = providers::findJsonField(input, "path");
  if (!raw) return std::unexpected(Error::MissingPath);
  if (raw->empty()) return std::unexpected(Error::EmptyPath);
  auto decoded = support::unescapeJsonStringStrict(*raw);
  if (!decoded) return std::unexpected(decoded.error());
  if (decoded->empty()) return std::unexpected(Error::EmptyPath);
  return std::move(*decoded);
}

std::expected<std::string, Error> readText(ToolContext& context, ReadRequest& request) {
  auto file = openRegularFile(request.path);
  if (!file) {
    if (file.error() != Error::FileNotFound) return std::unexpected(file.error());
    if (request.path.find(kToolResultsFolder) != std::string::npos) {
      return errorObject(
          "This cached tool-result file no longer exists (expired by cache TTL or evicted by "
          "size limit). Re-run the original tool to regenerate its output.");
    }
    return std::unexpected(Error::FileNotFound);
  }
  if (request.rangeMode && file->size >= kStreamedRangeBytes) {
    return readLargeFileRange(context, request, *file);
  }
  if (!request.rangeMode && file->size > kFullReadLimitBytes) {
    return tooLargeAnswer(context, request, *file);
  }
  // The status said the file is under the streaming threshold; one that grows past it while it
  // is read fails rather than being held whole.
  auto bytes = readWhole(file->fd.get(), kStreamedRangeBytes, Error::ReadError);
  if (!bytes) return std::unexpected(bytes.error());
  const auto selected = selectLines(*bytes, request.offset, request.limit);
  if (!selected) return emptyReadResult(request);
  recordFileRead(context.readState, request.path, file->mtimeNs, file->size,
                 platform::hash::wyhash(*bytes));
  return renderText(context, request, *selected, *bytes);
}

// A FIFO or socket, or a link to one or to a device, is refused before anything is opened
// (opening a device can act on it, opening a FIFO can wait for a writer), and named for what
// it is rather than reported missing.
std::expected<void, Error> checkThroughLinks(ToolContext& context, const std::string& path) {
  std::unique_ptr<char, decltype(&std::free)> real(::realpath(path.c_str(), nullptr), &std::free);
  if (!real) return {};  // nothing there to read: the open reports it
  const std::string_view resolved = real.get();
  struct stat st {};
  if (::stat(real.get(), &st) != 0) return {};
  const bool fifo = S_ISFIFO(st.st_mode);
  const bool socket = S_ISSOCK(st.st_mode);
  // A device named directly is refused by its path before this (DevicePathBlocked).
  if (resolved == path ? !fifo && !socket : !S_ISCHR(st.st_mode) && !S_ISBLK(st.st_mode) && !fifo && !socket) {
    return {};
  }
  const std::string_view kind = fifo ? "FIFO" : socket ? "socket" : "device";
  if (context.errorDetail != nullptr) {
    *context.errorDetail =
        resolved == path
            ? fmt::format("'{}' is a {}, not a regular file. Read shows regular files only.", path, kind)
            : fmt::format("'{}' leads through a symbolic link to '{}', which is a {}, not a regular file. Read "
                          "shows regular files only.",
                          path, resolved, kind);
  }
  return std::unexpected(Error::NotRegularFile);
}

// The outline a request asked for, which then is the whole answer (nothing else is read or
// recorded); none when the server reported no symbols (the file is shown as if no outline had
// been asked for) or could not serve the file (the reason is kept in the request).
std::expected<std::optional<std::string>, Error> requestedOutline(const ToolContext& context,
                                                                  ReadRequest& request) {
  auto file = openRegularFile(request.path);
  if (!file) return std::unexpected(file.error());
  auto fetched = fetchFileOutline(context, request.path, *file);
  if (!fetched) return std::unexpected(fetched.error());
  request.outlineFetched = true;
  if (!fetched->text.empty()) return std::move(fetched->text);
  request.outlineReason = std::move(fetched->unavailable);
  return std::nullopt;
}

std::expected<std::string, Error> runRead(ToolContext& context, std::string_view input) {
  auto decoded = pathArgument(input);
  if (!decoded) return std::unexpected(decoded.error());
  auto normalized = normalizeToolPath(*decoded, pathResolveOptions(context));
  if (!normalized) return std::unexpected(normalized.error());
  ReadRequest request;
  request.path = std::move(*normalized);
  if (isRefusedDevicePath(request.path)) return std::unexpected(Error::DevicePathBlocked);
  if (auto checked = checkThroughLinks(context, request.path); !checked) {
    return std::unexpected(checked.error());
  }
  if (const auto media = imageMediaType(request.path)) {
    return readImage(context, request.path, *media);
  }
  if (providers::findJsonField(input, "outline") == std::optional<std::string_view>("true")) {
    request.outlineReason = outlineRequestReason(context, request.path);
    if (!request.outlineReason) {
      auto outline = requestedOutline(context, request);
      if (!outline) return std::unexpected(outline.error());
      if (*outline) return std::move(**outline);
    }
  }
  const auto rawOffset = providers::findJsonField(input, "offset");
  const auto rawLimit = providers::findJsonField(input, "limit");
  request.rangeMode = rawOffset.has_value() || rawLimit.has_value();
  if (rawOffset) request.offset = parseReadNumber(*rawOffset).value_or(1);
  if (rawLimit) request.limit = parseReadNumber(*rawLimit).value_or(kReadDefaultLimit);
  if (request.offset == 0) return std::unexpected(Error::InvalidOffset);
  return readText(context, request);
}

}  // namespace

// ---- Public pieces ----

std::string_view cutAtCharacter(std::string_view text, std::size_t limit) noexcept {
  if (text.size() <= limit) return text;
  std::string_view prefix = support::truncateUtf8(text, limit);
  if (prefix.empty() && !text.empty()) {
    const std::size_t first = support::utf8SequenceLength(text, 0);
    prefix = text.substr(0, first == 0 ? 1 : first);
  }
  return prefix;
}

std::string_view cutToOutputLimit(std::string_view text) noexcept {
  if (text.size() <= kReadOutputCapBytes) return text;
  const std::size_t lastEnd = text.rfind('\n', kReadOutputCapBytes - 1);
  if (lastEnd != std::string_view::npos) return text.substr(0, lastEnd + 1);
  return cutAtCharacter(text, kReadOutputCapBytes);
}

std::string formatNumberedLines(std::string_view text, std::uint64_t firstNumber) {
  std::string out;
  out.reserve(text.size() + text.size() / 8 + 16);
  std::uint64_t number = firstNumber;
  while (!text.empty()) {
    const std::size_t end = text.find('\n');
    const bool hasEnd = end != std::string_view::npos;
    const std::string_view line = hasEnd ? text.substr(0, end) : text;
    fmt::format_to(std::back_inserter(out), "{:>6}\t", number);
    if (line.size() > kReadLineCapBytes) {
      out += cutAtCharacter(line, kReadLineCapBytes);
      out += kLineTruncated;
    } else {
      out += line;
    }
    if (hasEnd) out += '\n';
    text.remove_prefix(hasEnd ? end + 1 : text.size());
    ++number;
  }
  return out;
}

std::optional<std::string_view> imageMediaType(std::string_view path) noexcept {
  struct Ending {
    std::string_view ending, mediaType;
  };
  static constexpr Ending kEndings[] = {{".png", "image/png"},   {".jpg", "image/jpeg"},
                                        {".jpeg", "image/jpeg"}, {".gif", "image/gif"},
                                        {".webp", "image/webp"}};
  for (const Ending& e : kEndings) {
    if (path.size() < e.ending.size()) continue;
    const std::string_view tail = path.substr(path.size() - e.ending.size());
    bool same = true;
    for (std::size_t i = 0; i < tail.size() && same; ++i) {
      char c = tail[i];
      if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
      same = c == e.ending[i];
    }
    if (same) return e.mediaType;
  }
  return std::nullopt;
}

bool isRefusedDevicePath(std::string_view path) noexcept {
  static constexpr std::string_view kDevices[] = {
      "/dev/zero",   "/dev/random", "/dev/urandom", "/dev/null", "/dev/stdin",
      "/dev/stdout", "/dev/stderr", "/dev/full",    "/dev/tty",  "/dev/ptmx"};
  for (std::string_view device : kDevices) {
    if (path == device) return true;
  }
  return path.starts_with("/dev/fd/");
}

std::optional<std::uint64_t> parseReadNumber(std::string_view raw) noexcept {
  bool negative = false;
  if (!raw.empty() && (raw.front() == '+' || raw.front() == '-')) {
    negative = raw.front() == '-';
    raw.remove_prefix(1);
  }
  if (raw.empty() || raw.front() == '_' || raw.back() == '_') return std::nullopt;
  std::uint64_t value = 0;
  char previous = 0;
  for (char c : raw) {
    if (c == '_') {
      if (previous == '_') return std::nullopt;
    } else if (c >= '0' && c <= '9') {
      const auto digit = static_cast<std::uint64_t>(c - '0');
      if (value > (UINT64_MAX - digit) / 10) return std::nullopt;
      value = value * 10 + digit;
    } else {
      return std::nullopt;
    }
    previous = c;
  }
  if (negative && value != 0) return std::nullopt;
  return value;
}

std::expected<std::string, Error> readToolHandler(ToolContext& context, std::string_view input) {
  try {
    return runRead(context, input);
  } catch (const std::bad_alloc&) {
    return std::unexpected(Error::OutOfMemory);
  } catch (const std::length_error&) {
    return std::unexpected(Error::OutOfMemory);
  }
}

std::expected<std::string, Error> describeReadTool(const ToolSetOptions& /*options*/) {
  return std::string(
      "Reads a file from the local filesystem. You can access any file directly by using this "
      "tool.\n"
      "Assume this tool is able to read all files on the machine. If the User provides a path to "
      "a file assume that path is valid. It is okay to read a file that does not exist; an error "
      "will be returned.\n"
      "\n"
      "Usage:\n"
      "- The file_path parameter must be an absolute path, not a relative path\n"
      "- By default, it reads up to 2000 lines starting from the beginning of the file\n"
      "- Files larger than 256KB are refused for a full read; use offset+limit to read a range, "
      "or Grep to find specific content\n"
      "- Very long lines are cut and marked \"[line truncated]\"\n"
      "- You can optionally specify a line offset and limit (especially handy for long files), "
      "but it's recommended to read the whole file by not providing these parameters\n"
      "- When you already know which part of the file you need, only read that part\n"
      "- Results are returned using cat -n format, with line numbers starting at 1\n"
      "- This tool can read images (PNG, JPG, GIF, WEBP) and shows them visually when the active "
      "model takes image input. Otherwise the read fails with error code capability_unsupported, "
      "whose detail names the models on this route that can view images; do not retry the same "
      "Read\n"
      "- PDF files cannot be read: there is no text extraction and no pages parameter; a .pdf "
      "yields its raw bytes\n"
      "- Jupyter notebooks (.ipynb) are read as raw JSON; use NotebookEdit to modify cells\n"
      "- This tool can only read files, not directories. To list a directory, use ls through the "
      "Bash tool\n"
      "- You will regularly be asked to read screenshots. If the user provides a path to a "
      "screenshot, ALWAYS use this tool to view the file at the path. This tool will work with "
      "all temporary file paths\n"
      "- If you read a file that exists but has empty contents you will receive a system "
      "reminder in place of file contents");
}

}  // namespace engine::tools
