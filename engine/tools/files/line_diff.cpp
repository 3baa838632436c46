#include "engine/tools/files/line_diff.h"

#include <fmt/format.h>

#include <algorithm>
#include <iterator>
#include <new>
#include <unordered_map>

namespace engine::tools {
namespace {

constexpr std::size_t kContextLines = 3;

// The alignment is the one a full table of suffix counts gives, where L(i, j) is the length of
// the longest common subsequence of old[i..] and new[j..], read from (0, 0): equal lines are
// taken together; otherwise the old line goes when L(i+1, j) >= L(i, j+1), else the new line
// comes. Three facts let it be read without that table:
// - Equal lines are taken at once, so a common head is a run of Equal ops.
// - Below a common tail of k lines, L is the count of the texts without it, plus k; so inside
//   the middle (old[h, h+n'), new[h, h+m')) every choice is that of the middle alone.
// - Where one side has reached the tail (i >= h+n' or j >= h+m'), L(i, j) = min(n-i, m-j): what
//   remains of the shorter side is a run of tail lines that the other side ends with. So the
//   side with more lines left gives up its line (an equal count there means equal lines).
// The middle is filled once, from its last row up, keeping two rolling rows of counts and one
// direction bit per cell; only the bits are kept for reading.

// Each distinct line of the middle gets a small number, so the fill compares integers.
struct InternedMiddle {
  std::vector<std::uint32_t> oldIds;
  std::vector<std::uint32_t> newIds;
};

InternedMiddle internLines(std::span<const std::string_view> oldLines, std::span<const std::string_view> newLines) {
  std::unordered_map<std::string_view, std::uint32_t> ids;
  ids.reserve(oldLines.size() + newLines.size());
  auto idOf = [&ids](std::string_view line) {
    return ids.try_emplace(line, static_cast<std::uint32_t>(ids.size())).first->second;
  };
  InternedMiddle out;
  out.oldIds.reserve(oldLines.size());
  out.newIds.reserve(newLines.size());
  for (std::string_view line : oldLines) out.oldIds.push_back(idOf(line));
  for (std::string_view line : newLines) out.newIds.push_back(idOf(line));
  return out;
}

// One bit per cell of the middle: set when the old line goes first at (i, j), that is when
// L(i+1, j) >= L(i, j+1). Meaningful only where the two lines differ.
class DirectionBits {
 public:
  // Rolling rows run along the shorter side, so they stay small (at most 2^15 + 1 counts
  // under the cell bound).
  DirectionBits(std::span<const std::uint32_t> oldIds, std::span<const std::uint32_t> newIds)
      : rowsAlongNew_(newIds.size() <= oldIds.size()),
        width_(rowsAlongNew_ ? newIds.size() : oldIds.size()),
        words_((oldIds.size() * newIds.size() + 63) / 64, 0) {
    if (rowsAlongNew_) {
      fill<true>(oldIds, newIds);
    } else {
      fill<false>(newIds, oldIds);
    }
  }

  [[nodiscard]] bool oldGoesFirst(std::size_t i, std::size_t j) const noexcept {
    const std::size_t index = rowsAlongNew_ ? i * width_ + j : j * width_ + i;
    return (words_[index / 64] >> (index % 64)) & 1u;
  }

 private:
  // Rows indexed by `outer` (old lines when rowsAlongNew_), each across `inner`. The cells are
  // visited in falling order of their bit index, so bits gather in one word at a time.
  template <bool kOuterIsOld>
  void fill(std::span<const std::uint32_t> outer, std::span<const std::uint32_t> inner) {
    const std::size_t q = inner.size();
    std::vector<std::uint32_t> below(q + 1, 0);  // the counts of row x+1
    std::vector<std::uint32_t> row(q + 1, 0);    // the counts of row x, filled from its end
    std::size_t index = outer.size() * q;
    std::uint64_t word = 0;
    for (std::size_t x = outer.size(); x-- > 0;) {
      const std::uint32_t line = outer[x];
      for (std::size_t y = q; y-- > 0;) {
        --index;
        std::uint32_t count;
        bool oldFirst = false;
        if (line == inner[y]) {
          count = below[y + 1] + 1;
        } else {
          const std::uint32_t nextOuter = below[y];  // L at (x+1, y)
          const std::uint32_t nextInner = row[y + 1];  // L at (x, y+1)
          // With rows along the new text, the next outer cell is L(i+1, j); otherwise it is
          // L(i, j+1).
          oldFirst = kOuterIsOld ? nextOuter >= nextInner : nextInner >= nextOuter;
          count = std::max(nextOuter, nextInner);
        }
        row[y] = count;
        word |= std::uint64_t{oldFirst} << (index % 64);
        if (index % 64 == 0) {
          words_[index / 64] = word;
          word = 0;
        }
      }
      below.swap(row);
    }
  }

  bool rowsAlongNew_;
  std::size_t width_;
  std::vector<std::uint64_t> words_;
};

// The alignment from the first line after the common head: through the middle by its bits,
// then, once one side reaches the common tail, by the closed form of the counts there.
void alignLines(std::span<const std::string_view> oldLines, std::span<const std::string_view> newLines,
                std::size_t head, std::size_t tail, std::vector<DiffOp>& ops) {
  const std::size_t n = oldLines.size();
  const std::size_t m = newLines.size();
  std::size_t i = head;
  std::size_t j = head;
  const std::size_t oldMiddle = n - head - tail;
  const std::size_t newMiddle = m - head - tail;
  if (oldMiddle > 0 && newMiddle > 0) {
    const InternedMiddle ids = internLines(oldLines.subspan(head, oldMiddle), newLines.subspan(head, newMiddle));
    const DirectionBits bits(ids.oldIds, ids.newIds);
    std::size_t a = 0;
    std::size_t b = 0;
    while (a < oldMiddle && b < newMiddle) {
      if (ids.oldIds[a] == ids.newIds[b]) {
        ops.push_back({oldLines[head + a], DiffOpKind::Equal});
        ++a;
        ++b;
      } else if (bits.oldGoesFirst(a, b)) {
        ops.push_back({oldLines[head + a], DiffOpKind::Delete});
        ++a;
      } else {
        ops.push_back({newLines[head + b], DiffOpKind::Insert});
        ++b;
      }
    }
    i += a;
    j += b;
  }
  while (i < n && j < m) {
    if (oldLines[i] == newLines[j]) {
      ops.push_back({oldLines[i], DiffOpKind::Equal});
      ++i;
      ++j;
    } else if (n - i >= m - j) {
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
      std::size_t head = 0;
      while (head < n && head < m && (*oldLines)[head] == (*newLines)[head]) ++head;
      std::size_t tail = 0;
      while (tail < n - head && tail < m - head && (*oldLines)[n - 1 - tail] == (*newLines)[m - 1 - tail]) ++tail;
      // Past the bound the direction bits alone would take more than 128 MiB: refused before
      // anything is allocated for them. Up to 8 diffs may run at once.
      const std::uint64_t oldMiddle = n - head - tail;
      const std::uint64_t newMiddle = m - head - tail;
      if (oldMiddle != 0 && newMiddle > kMaxLineDiffCells / oldMiddle) return std::unexpected(Error::OutOfMemory);
      diff.ops.reserve(n + m);
      for (std::size_t k = 0; k < head; ++k) diff.ops.push_back({(*oldLines)[k], DiffOpKind::Equal});
      alignLines(*oldLines, *newLines, head, tail, diff.ops);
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
