/*
 * Cuts a page of lines out of ripgrep's output and builds the definitions block for identifier
 * patterns. Both pagers walk their whole input, ask lineKept about each line, and call pageBounds
 * only at the end, because the notice needs a total that is not known sooner. The spool readers go
 * through rewindSource first, since they read on from the descriptor's position. The definitions
 * block shares no state with the paging; a caller joins the two.
 */
#include "engine/tools/code_search/grep_paging.h"

#include <unistd.h>

#include <algorithm>
#include <array>
#include <cstring>
#include <new>
#include <stdexcept>

#include <fmt/format.h>

#include "engine/lsp/document_symbols.h"
#include "engine/tools/code_search/find_symbol.h"
#include "engine/tools/core/tool_context.h"

namespace engine::tools {
namespace {

// The page a selection keeps, computed once every line is counted.
struct PageBounds {
  std::uint64_t first = 0;
  std::uint64_t end = 0;
  std::uint64_t total = 0;

  // Every line was shown: no notice.
  [[nodiscard]] bool whole() const noexcept { return first == 0 && end >= total; }
};

// The clamping keeps the arithmetic from wrapping: first never exceeds total, and shown never
// exceeds what is left. With total 600, offset 500 and limit 250, left is 100, shown is 100 and
// end is 600.
PageBounds pageBounds(std::uint64_t total, std::uint64_t offset, std::uint64_t limit) noexcept {
  const std::uint64_t first = std::min(offset, total);
  const std::uint64_t left = total - first;
  const std::uint64_t shown = limit == 0 ? left : std::min(limit, left);
  return PageBounds{.first = first, .end = first + shown, .total = total};
}

bool lineKept(std::uint64_t line, std::uint64_t offset, std::uint64_t limit) noexcept {
  return line >= offset && (limit == 0 || line - offset < limit);
}

// A sealed source moved back to its start: both readers walk it from the first byte whatever
// was read from it before.
std::expected<void, Error> rewindSource(ToolCaptureSpool& source) noexcept {
  if (!source.sealed) return std::unexpected(Error::ArtifactCaptureNotSealed);
  if (::lseek(source.descriptor, 0, SEEK_SET) != 0) return std::unexpected(Error::ArtifactSeekFailed);
  return {};
}

}  // namespace

std::string_view writeAppliedLimitNotice(std::span<char, kAppliedLimitNoticeBufferBytes> buffer,
                                         std::uint64_t firstShown, std::uint64_t end,
                                         std::uint64_t total, std::uint64_t nextOffset) noexcept {
  const auto written = fmt::format_to_n(
      buffer.data(), buffer.size(),
      "\n[appliedLimit: showing lines {}-{} of {}; pass offset={} for the next page]\n", firstShown,
      end, total, nextOffset);
  // format_to_n reports the length the full text would have had, even if it was cut, so the view
  // is clamped to the buffer.
  return std::string_view(buffer.data(), std::min(written.size, buffer.size()));
}

std::expected<void, Error> pageCaptureSpool(ToolCaptureSpool& source, ToolCaptureSpool& destination,
                                            std::uint64_t offset, std::uint64_t limit) {
  if (auto rewound = rewindSource(source); !rewound) return rewound;
  std::array<char, kCaptureChunkBytes> chunk{};
  // Zero-based index of the current line, carried across chunks; once the input ends it becomes
  // the total.
  std::uint64_t line = 0;
  // A non-empty piece of the current line came in an earlier chunk.
  bool pending = false;
  for (;;) {
    auto got = readToolCaptureSpoolChunk(source, chunk);
    if (!got) return std::unexpected(got.error());
    if (*got == 0) break;
    const char* const data = chunk.data();
    const std::size_t size = *got;
    // The kept lines form one run, so what a chunk contributes is one contiguous range: each
    // kept line with its line feed, and a kept piece that the next chunk continues.
    std::size_t keptFrom = size;
    // Starting with keptFrom at size and keptTo at 0 marks an empty range, so a chunk without kept
    // lines appends nothing.
    std::size_t keptTo = 0;
    std::size_t at = 0;
    while (at < size) {
      const void* found = std::memchr(data + at, '\n', size - at);
      const std::size_t lineEnd = found == nullptr ? size : static_cast<std::size_t>(
                                                                static_cast<const char*>(found) - data);
      // The index rises only at a line feed, so all pieces of a line split between chunks get the
      // same answer. For the chunk "a\nb\nc" with offset 1 and limit 1, the range becomes bytes 2
      // to 4, which is "b\n".
      if (lineKept(line, offset, limit)) {
        keptFrom = std::min(keptFrom, at);
        keptTo = found == nullptr ? size : lineEnd + 1;
      }
      if (found == nullptr) {
        pending = pending || lineEnd > at;
        break;
      }
      ++line;
      pending = false;
      at = lineEnd + 1;
    }
    if (keptFrom < keptTo) {
      const std::string_view kept(data + keptFrom, keptTo - keptFrom);
      if (auto w = appendToolCaptureSpool(destination, kept); !w) return w;
    }
  }
  // An unended last line has no line feed to count it: "a\nb" leaves the loop with 1 and needs 2.
  if (pending) ++line;
  const PageBounds page = pageBounds(line, offset, limit);
  // An empty source also ends here whatever the offset, since first, end and total are then all 0.
  if (page.whole()) return {};
  std::array<char, kAppliedLimitNoticeBufferBytes> notice{};
  return appendToolCaptureSpool(
      destination, writeAppliedLimitNotice(notice, page.first + 1, page.end, page.total, page.end));
}

std::expected<void, Error> copyCaptureSpool(ToolCaptureSpool& source, ToolCaptureSpool& destination) {
  if (auto rewound = rewindSource(source); !rewound) return rewound;
  std::array<char, kCaptureChunkBytes> chunk{};
  for (;;) {
    auto got = readToolCaptureSpoolChunk(source, chunk);
    if (!got) return std::unexpected(got.error());
    // An empty source returns at its first read and leaves the destination as it was.
    if (*got == 0) return {};
    if (auto w = appendToolCaptureSpool(destination, std::string_view(chunk.data(), *got)); !w) {
      return w;
    }
  }
}

std::expected<std::string, Error> pageTextLines(std::string_view text, std::uint64_t offset,
                                                std::uint64_t limit) {
  try {
    std::string out;
    std::uint64_t line = 0;
    std::string_view rest = text;
    while (!rest.empty()) {
      const std::size_t lf = rest.find('\n');
      // Without a line feed, lf is npos and substr takes all that remains.
      const std::string_view piece = rest.substr(0, lf);
      if (lineKept(line, offset, limit)) {
        out.append(piece);
        out.push_back('\n');
      }
      ++line;
      // npos needs its own case: npos + 1 wraps to 0, nothing would be removed and the loop would
      // never end. After "a\n" the rest is empty, so no extra line is counted.
      rest.remove_prefix(lf == std::string_view::npos ? rest.size() : lf + 1);
    }
    const PageBounds page = pageBounds(line, offset, limit);
    if (!page.whole()) {
      std::array<char, kAppliedLimitNoticeBufferBytes> notice{};
      out.append(writeAppliedLimitNotice(notice, page.first + 1, page.end, page.total, page.end));
    }
    return out;
  } catch (const std::bad_alloc&) {
    return std::unexpected(Error::OutOfMemory);
  } catch (const std::length_error&) {
    // Thrown when a string would grow past its maximum size; callers see the same error as for
    // failed allocation.
    return std::unexpected(Error::OutOfMemory);
  }
}

bool isDefinitionsHeaderPattern(std::string_view pattern) noexcept {
  if (pattern.empty() || pattern.size() > kDefinitionsHeaderMaxPatternBytes) return false;
  // Explicit ranges do not depend on the locale, and bytes above 0x7F fail them even where char is
  // signed.
  const auto letter = [](char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '_'; };
  if (!letter(pattern.front())) return false;
  return std::all_of(pattern.begin() + 1, pattern.end(),
                     [&](char c) { return letter(c) || (c >= '0' && c <= '9'); });
}

std::optional<std::string> grepDefinitionsHeader(std::string_view pattern, std::string_view target,
                                                 ToolContext& context) {
  if (!isDefinitionsHeaderPattern(pattern)) return std::nullopt;
  // Without a language-server manager every candidate is skipped: no definitions, so the
  // search's own ripgrep run is not worth starting.
  if (context.lspManager == nullptr) return std::nullopt;
  try {
    auto found = searchSymbolDefinitions(pattern, target, std::nullopt, context);
    // A failed search and an empty one look the same to the caller, who then shows the plain
    // matches.
    if (!found || found->definitions.empty()) return std::nullopt;
    std::string header =
        fmt::format("Definitions of `{}` (via FindSymbol — exact symbol definitions):\n", pattern);
    for (const lsp::SymbolDefinition& d : found->definitions) {
      header += fmt::format("  {}:{}  {}  {}\n", d.file, d.startLine, lsp::symbolKindName(d.kind),
                            d.signature);
    }
    header += "── all grep matches below ──\n";
    return header;
  } catch (const std::exception&) {
    // A header that cannot be built is simply left out.
    return std::nullopt;
  }
}

}  // namespace engine::tools
