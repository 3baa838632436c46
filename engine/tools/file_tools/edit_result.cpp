/*
 * Turns a line diff into compact JSON, records what a mutation did to one file, and reads a whole
 * file under a size cap. The patch writer walks hunks and their operations in order, appending to
 * one output string. The mutation record goes through two steps: the filler builds it aside and
 * commits it once, and the accessor checks its version before handing out the contents. Failures
 * take three forms: the filler clears a flag, the reader returns an error value, and a read of the
 * wrong variant aborts the process.
 */
#include "engine/tools/file_tools/edit_result.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <new>

#include <fmt/format.h>

#include "engine/support/digest.h"
#include "engine/support/file_io.h"
#include "engine/support/json_escape.h"
#include "engine/support/logger.h"

namespace engine::tools {
namespace {

char linePrefix(DiffOpKind kind) noexcept {
  switch (kind) {
    case DiffOpKind::Equal:
      return ' ';
    case DiffOpKind::Delete:
      return '-';
    case DiffOpKind::Insert:
      return '+';
  }
  // Reached only by a kind outside the three enumerators, which is then shown as an unchanged
  // line.
  return ' ';
}

constexpr std::size_t kReadPieceBytes = 64 * 1024;

}  // namespace

std::string writeStructuredPatch(const LineDiff& diff) {
  std::string out = "[";
  // One buffer serves all operations, so its capacity is reused from line to line.
  std::string line;
  bool firstHunk = true;
  for (const DiffHunk& hunk : diff.hunks) {
    if (!firstHunk) out.push_back(',');
    firstHunk = false;
    // Doubled braces are fmt's escape for a literal brace; the single pairs take the four numbers.
    fmt::format_to(std::back_inserter(out),
                   "{{\"oldStart\":{},\"oldLines\":{},\"newStart\":{},\"newLines\":{},\"lines\":[",
                   hunk.oldStart, hunk.oldCount, hunk.newStart, hunk.newCount);
    bool firstLine = true;
    for (const DiffOp& op : diff.body(hunk)) {
      if (!firstLine) out.push_back(',');
      firstLine = false;
      // The marker goes in before escaping, so it becomes part of the JSON string: a deleted b is
      // written as "-b".
      line.assign(1, linePrefix(op.kind));
      line.append(op.line);
      support::appendJsonString(out, line);
    }
    out.append("]}");
  }
  out.push_back(']');
  return out;
}

void fillFileMutationRecord(FileMutationRecord* slot, std::string_view path,
                            const BeforeContent& before, std::string_view newContent) noexcept {
  if (slot == nullptr) return;
  if (slot->filled || path.empty() || path.size() > kMaxMutationPathBytes) {
    slot->trailingFlag = 0;
    return;
  }
  // The function is noexcept, so a bad_alloc that left it would terminate the process.
  try {
    FileMutationEffect effect;
    effect.version = 1;
    FileMutation& m = effect.mutation;
    // Size, digest and comparison use the before bytes only in the Known state; otherwise the size
    // is 0.
    const bool known = before.state == BeforeState::Known;
    m.beforeBytes = known ? before.bytes.size() : 0;
    m.afterBytes = newContent.size();
    m.pathSha256 = support::sha256Hex(path);
    m.beforeState = before.state;
    m.beforeSha256 = known ? support::sha256Hex(before.bytes)
                           : std::string(support::kHexDigestLength, '0');
    m.afterSha256 = support::sha256Hex(newContent);
    switch (before.state) {
      case BeforeState::Known:
        m.change = before.bytes == newContent ? MutationChange::Unchanged : MutationChange::Changed;
        break;
      case BeforeState::Missing:
        m.change = MutationChange::Changed;
        break;
      case BeforeState::Unknown:
        m.change = MutationChange::Unknown;
        break;
    }
    // The path copy is the last step that can run out of memory. It comes before the slot is
    // touched, so a failure cannot leave a half-written record.
    std::string copy(path);
    slot->effect = std::move(effect);
    slot->path = std::move(copy);
    slot->filled = true;
  } catch (const std::bad_alloc&) {
    // Out of memory: the record stays unfilled and says so through its flag.
    slot->trailingFlag = 0;
  }
}

std::string_view mutationVariantName(std::uint8_t version) noexcept {
  return version == 1 ? "file_mutation_v1" : "file_mutation_v2";
}

const FileMutation& fileMutationAs(const FileMutationRecord& record, std::uint8_t wanted) noexcept {
  // Both sides are reduced to 1 or 2 before the comparison, so a wanted value of 3 matches a
  // record of version 2.
  const std::uint8_t active = record.effect.version == 1 ? 1 : 2;
  if ((wanted == 1 ? 1 : 2) != active) raiseInactiveVariant(wanted, active);
  return record.effect.mutation;
}

void raiseInactiveVariant(std::uint8_t wanted, std::uint8_t active) noexcept {
  // The names are views without a promised terminating zero, so they are printed with an explicit
  // length, which printf expects as an int.
  const std::string_view wantedName = mutationVariantName(wanted);
  const std::string_view activeName = mutationVariantName(active);
  // A fatal stop writes straight to standard error: no log configuration may hide it.
  std::fprintf(stderr, "file mutation record read as %.*s while %.*s is active\n",
               static_cast<int>(wantedName.size()), wantedName.data(),
               static_cast<int>(activeName.size()), activeName.data());
  std::abort();
}

std::expected<std::string, Error> readFileCapped(std::string_view path, std::uint64_t maxBytes) {
  if (path.size() > support::kMaxPathBytes) return std::unexpected(Error::FileNotFound);
  try {
    // The view need not end in a zero byte, which the open call needs.
    const std::string zpath(path);
    support::UniqueFd fd(support::openPosix(zpath.c_str(), support::OpenFlags{}));
    if (!fd.valid()) return std::unexpected(Error::FileNotFound);
    struct stat st {};
    if (::fstat(fd.get(), &st) == 0) {
      if (!S_ISREG(st.st_mode)) return std::unexpected(Error::FileNotFound);
      // Refuses an oversized file before any of it is read; the loop checks again, since the file
      // may grow meanwhile.
      if (static_cast<std::uint64_t>(st.st_size) > maxBytes) {
        return std::unexpected(Error::FileTooLarge);
      }
    }
    std::string content;
    if (st.st_size > 0) content.reserve(static_cast<std::size_t>(st.st_size));
    for (;;) {
      const std::size_t at = content.size();
      // Grows the buffer by a full piece, reads into the new tail, then cuts it back to what
      // arrived.
      content.resize(at + kReadPieceBytes);
      const ssize_t n = ::read(fd.get(), content.data() + at, kReadPieceBytes);
      if (n < 0 && errno == EINTR) {
        // An interrupted read delivered nothing, so the added tail is dropped before the retry.
        content.resize(at);
        continue;
      }
      if (n < 0) {
        // Saved at once, because the logging calls may overwrite errno.
        const int err = errno;
        support::logCallSite("fs", support::LogLevel::Warn, "read failed: {} errno={} ({})",
                             path, err, support::errnoName(err));
        return std::unexpected(Error::ReadError);
      }
      content.resize(at + static_cast<std::size_t>(n));
      if (n == 0) break;
      // Exactly maxBytes passes. The content can exceed the cap by at most one piece before the
      // read is given up.
      if (content.size() > maxBytes) return std::unexpected(Error::FileTooLarge);
    }
    return content;
  } catch (const std::bad_alloc&) {
    return std::unexpected(Error::OutOfMemory);
  }
}

}  // namespace engine::tools
