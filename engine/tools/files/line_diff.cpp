#include "engine/tools/files/line_diff.h"

#include <fmt/format.h>

#include <algorithm>
#include <iterator>
#include <new>

namespace engine::tools {
namespace {

constexpr std::size_t kContextLines = 3;

// Longest-common-subsequence alignment over the full (n+1)x(m+1) table.
void alignLines(const std::vector<std::string_view>& oldLines,
                const std::vector<std::string_view>& newLines, std::vector<DiffOp>& ops) {
  const std::size_t n = oldLines.size();
  const std::size_t m = newLines.size();
  const std::size_t width = m + 1;
  // Zero-filled: row n and column m stay 0.
  std::vector<std::uint64_t> table((n + 1) * width, 0);
  auto at = [&](std::size_t i, std::size_t j) -> std::uint64_t& { return table[i * width + j]; };
  for (std::size_t i = n; i-- > 0;) {
    for (std::size_t j = m; j-- > 0;) {
      // string_view equality compares bytes only when the lengths match.
      if (oldLines[i] == newLines[j]) {
        at(i, j) = at(i + 1, j + 1) + 1;
      } else {
        at(i, j) = std::max(at(i + 1, j), at(i, j + 1));
      }
    }
  }
  std::size_t i = 0;
  std::size_t j = 0;
  while (i < n && j < m) {
    if (oldLines[i] == newLines[j]) {
      ops.push_back({oldLines[i], DiffOpKind::Equal});
      ++i;
      ++j;
    } else if (at(i + 1, j) >= at(i, j + 1)) {
      ops.push_back({oldLines[i], DiffOpKind::Delete});
      ++i;
    } else {
      ops.push_back({newLines[j], DiffOpKind::Insert});
      ++j;
    }
  }
  for (; i < n; ++i) ops.push_back({oldLines[i], DiffOpKind::Delete});
  for (; j < m; ++j) ops.push_back({newLines[j], DiffOpKind::Insert});
}

void advanceCounters(DiffOpKind kind, std::uint64_t& oldLine, std::uint64_t& newLine) noexcept {
  if (kind != DiffOpKind::Insert) ++oldLine;
  if (kind != DiffOpKind::Delete) ++newLine;
}

// Groups the changes into hunks with up to three lines of leading and trailing context. The
// leading context is counted back over equal ops only, without regard to an earlier hunk, so
// hunks four or five equal lines apart repeat some context lines.
void groupHunks(const std::vector<DiffOp>& ops, std::vector<DiffHunk>& hunks) {
  std::uint64_t oldLine = 1;
  std::uint64_t newLine = 1;
  std::size_t k = 0;
  while (k < ops.size()) {
    if (ops[k].kind == DiffOpKind::Equal) {
      ++oldLine;
      ++newLine;
      ++k;
      continue;
    }
    std::size_t context = 0;
    while (context < kContextLines && context < k &&
           ops[k - context - 1].kind == DiffOpKind::Equal) {
      ++context;
    }
    DiffHunk hunk;
    hunk.bodyStart = k - context;
    hunk.oldStart = oldLine - context;
    hunk.newStart = newLine - context;
    hunk.oldCount = context;
    hunk.newCount = context;
    std::size_t end = ops.size();  // one past the body's last op
    std::size_t equalRun = 0;
    for (std::size_t p = k; p < ops.size(); ++p) {
      const DiffOpKind kind = ops[p].kind;
      if (kind == DiffOpKind::Delete) {
        ++hunk.oldCount;
        equalRun = 0;
      } else if (kind == DiffOpKind::Insert) {
        ++hunk.newCount;
        equalRun = 0;
      } else if (equalRun == kContextLines) {
        // A fourth equal line: the hunk ends after the third.
        end = p;
        break;
      } else {
        ++hunk.oldCount;
        ++hunk.newCount;
        ++equalRun;
      }
    }
    hunk.bodyCount = end - hunk.bodyStart;
    hunks.push_back(hunk);
    for (std::size_t p = k; p < end; ++p) advanceCounters(ops[p].kind, oldLine, newLine);
    k = end;
  }
}

}  // namespace

std::expected<std::vector<std::string_view>, Error> splitLines(std::string_view text) {
  try {
    std::vector<std::string_view> lines;
    std::size_t start = 0;
    while (start < text.size()) {
      const std::size_t feed = text.find('\n', start);
      if (feed == std::string_view::npos) {
        lines.push_back(text.substr(start));
        break;
      }
      lines.push_back(text.substr(start, feed - start));
      start = feed + 1;
    }
    return lines;
  } catch (const std::bad_alloc&) {
    return std::unexpected(Error::OutOfMemory);
  }
}

std::expected<LineDiff, Error> computeLineDiff(std::string_view oldText, std::string_view newText) {
  auto oldLines = splitLines(oldText);
  if (!oldLines) return std::unexpected(oldLines.error());
  auto newLines = splitLines(newText);
  if (!newLines) return std::unexpected(newLines.error());
  try {
    LineDiff diff;
    const std::size_t n = oldLines->size();
    const std::size_t m = newLines->size();
    if (n == 0 || m == 0) {
      diff.ops.reserve(n + m);
      for (std::string_view line : *oldLines) diff.ops.push_back({line, DiffOpKind::Delete});
      for (std::string_view line : *newLines) diff.ops.push_back({line, DiffOpKind::Insert});
    } else {
      // Past the bound the table alone would take more than 1 GiB: an allocation that the
      // kernel may grant and then answer by killing the process. The check also keeps
      // (n+1)·(m+1) from overflowing.
      const std::uint64_t rows = std::uint64_t{n} + 1;
      const std::uint64_t columns = std::uint64_t{m} + 1;
      if (columns > kMaxLineDiffCells / rows) return std::unexpected(Error::OutOfMemory);
      diff.ops.reserve(n + m);
      alignLines(*oldLines, *newLines, diff.ops);
    }
    groupHunks(diff.ops, diff.hunks);
    return diff;
  } catch (const std::bad_alloc&) {
    return std::unexpected(Error::OutOfMemory);
  } catch (const std::length_error&) {
    return std::unexpected(Error::OutOfMemory);
  }
}

std::expected<std::string, Error> writeUnifiedDiff(std::string_view path, const LineDiff& diff) {
  if (diff.hunks.empty()) return std::string();
  try {
    std::string out;
    out.append("--- a/").append(path).push_back('\n');
    out.append("+++ b/").append(path).push_back('\n');
    for (const DiffHunk& hunk : diff.hunks) {
      fmt::format_to(std::back_inserter(out), "@@ -{},{} +{},{} @@\n", hunk.oldStart,
                     hunk.oldCount, hunk.newStart, hunk.newCount);
      for (const DiffOp& op : diff.body(hunk)) {
        out.push_back(op.kind == DiffOpKind::Equal ? ' ' : op.kind == DiffOpKind::Delete ? '-' : '+');
        out.append(op.line).push_back('\n');
      }
    }
    return out;
  } catch (const std::bad_alloc&) {
    return std::unexpected(Error::OutOfMemory);
  }
}

}  // namespace engine::tools
