// The one line diff the file-changing tools share, and its unified-diff text.
//
// computeLineDiff splits two texts into lines (pieces between line feeds; a carriage return
// stays part of its line), aligns them by a longest common subsequence, and groups the changed
// lines into hunks with three lines of context. writeUnifiedDiff renders the hunks with
// "--- a/<path>" and "+++ b/<path>" headers. No marker is written for a missing final line feed
// (a change of the final line feed alone gives no hunk).
//
// Cost: the common head and tail lines are taken as they are; the n' and m' lines between them
// are compared by number (each distinct line interned once) over n'·m' cells, with one direction
// bit kept per cell and two rows of counts along the shorter side: about n'·m'/8 bytes. More
// than kMaxLineDiffCells cells (two files of 32,768 differing lines, 128 MiB of bits) are not
// attempted: the diff then fails with OutOfMemory before the bits are allocated, like a failed
// allocation. Callers leave a failed diff out of their result and go on; a failed diff never
// fails a tool call.
//
// Lines are views into the two input texts: a LineDiff is valid only while both texts live.
// Pure and reentrant.
//
//   auto diff = computeLineDiff(before, after);
//   if (diff) report.unifiedDiff = writeUnifiedDiff(path, *diff);   // may also fail
#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "engine/support/errors.h"

namespace engine::tools {

// The most cells computeLineDiff aligns between the common head and tail: 2^30 cells of one bit.
inline constexpr std::uint64_t kMaxLineDiffCells = std::uint64_t{1} << 30;

enum class DiffOpKind : std::uint8_t { Equal = 0, Delete = 1, Insert = 2 };

// One aligned line: an Equal or Delete op holds the old text's line, an Insert op the new's.
struct DiffOp {
  std::string_view line;
  DiffOpKind kind = DiffOpKind::Equal;
};

// One hunk: 1-based starts and the line counts of each side (Equal and Delete ops count on the
// old side, Equal and Insert ops on the new side), and its body, a run of consecutive ops.
// A side without lines still gives its counter's value as start (1 at the top of a text).
struct DiffHunk {
  std::uint64_t oldStart = 0;
  std::uint64_t oldCount = 0;
  std::uint64_t newStart = 0;
  std::uint64_t newCount = 0;
  // The body: ops[bodyStart, bodyStart + bodyCount) of the LineDiff.
  std::size_t bodyStart = 0;
  std::size_t bodyCount = 0;
};

struct LineDiff {
  std::vector<DiffOp> ops;
  std::vector<DiffHunk> hunks;

  [[nodiscard]] std::span<const DiffOp> body(const DiffHunk& hunk) const noexcept {
    return std::span<const DiffOp>(ops).subspan(hunk.bodyStart, hunk.bodyCount);
  }
};

// The lines of a text: split at every line feed; the empty piece after a final line feed is
// not a line, so "a\nb" and "a\nb\n" both give two lines, "a\n\n" gives "a" and "", and ""
// gives none. OutOfMemory.
[[nodiscard]] std::expected<std::vector<std::string_view>, Error> splitLines(std::string_view text);

// The alignment of the two texts' lines and its hunks. On a tie the deletion comes first, so a
// replaced line shows as its Delete followed by the Insert. OutOfMemory when the lines between
// the common head and tail span more than kMaxLineDiffCells cells or an allocation fails;
// nothing partial is returned.
[[nodiscard]] std::expected<LineDiff, Error> computeLineDiff(std::string_view oldText,
                                                             std::string_view newText);

// The unified-diff text of the hunks: empty without hunks; otherwise "--- a/" path LF,
// "+++ b/" path LF, then per hunk "@@ -os,oc +ns,nc @@" LF and one line per body op prefixed
// with " ", "-" or "+". The path is written as given. OutOfMemory.
[[nodiscard]] std::expected<std::string, Error> writeUnifiedDiff(std::string_view path,
                                                                 const LineDiff& diff);

}  // namespace engine::tools
